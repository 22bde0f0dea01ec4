# xkt_add_plugin_bundle(NAME SOURCES...): a plug-in of the family, built from
# the kit (xkt_kit) and the given sources as ${XKT_PLUGINS_DIR}/NAME.so. The
# library exports REALPluginMain and nothing else; every symbol must resolve
# at link time, so a missing dependency shows up in the build, not at load.
set(XKT_PLUGIN_EXPORTS_MAP ${CMAKE_CURRENT_LIST_DIR}/frame/exports.map CACHE INTERNAL "the plug-ins' export list")

function(xkt_add_plugin_bundle name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${XKT_PLUGINS_DIR}
    LINK_DEPENDS ${XKT_PLUGIN_EXPORTS_MAP})
  target_link_libraries(${name} PRIVATE xkt_kit)
  target_link_options(${name} PRIVATE
    -Wl,--undefined=REALPluginMain
    -Wl,--version-script=${XKT_PLUGIN_EXPORTS_MAP}
    -Wl,-z,defs
    -Wl,--enable-new-dtags)
endfunction()
