// A loadable library that is no plug-in: it exports no REALPluginMain.
extern "C" __attribute__((visibility("default"))) int XKTNotAPlugin() { return 1; }
