#!/usr/bin/env python3
"""The layer check against a small tree of its own: every kind of breach it
must find, and the includes it must let through.

  check_layers_test.py CHECK-LAYERS-SCRIPT
"""
import os
import subprocess
import sys
import tempfile

FILES = {
    # Allowed: the plug-in uses the contacts framework, the kit and the SDK;
    # the family its kit; the host the platform; everyone the base library.
    'plugin/records/ABPersonXKT.cpp':
        '#include <AddressBook/ABPerson.h>\n#include "frame/frame.h"\n'
        '#include <xkt/plugin_interface.h>\n#include <base/utf8.h>\n'
        'const char* k = "ABPersonXKT";\n',
    'family/error.cpp': '#include "frame/frame.h"\nconst char* k = "NSErrorXKT";\n',
    'kit/frame/frame.h': '#include <Foundation/NSString.h>\nconst char* k = "NSErrorXKT";\n',
    'host/src/api.cpp': '#include <CoreFoundation/CFString.h>\n#include <xkt/host/runtime.h>\n',
    'host/include/xkt/host/runtime.h': '#include <xkt/plugin_interface.h>\n',
    'sdk/include/xkt/plugin_interface.h': '',
    'platform/base/include/base/utf8.h': '',
    'platform/foundation/NSString.cpp': '#include <base/utf8.h>\n#include <string>\n',
    # Breaches.
    'platform/foundation/bad.cpp': '#include <xkt/host/runtime.h>\n',
    'platform/addressbook/framework/bad.cpp': 'const char* k = "ABPersonXKT";\n',
    'kit/bridge/bad.cpp': '#include <AddressBook/ABPerson.h>\nconst char* k = "ABPersonXKT";\n',
    'plugin/bad.cpp': '#include <xkt/host/runtime.h>\n',
    'family/bad.cpp': '#include <AddressBook/ABPerson.h>\n',
    'host/src/bad.cpp': '#include "frame/frame.h"\n',
    'host/script/src/bad.cpp': '#include <Foundation/NSString.h>\nconst char* k = "NSErrorXKT";\n',
    'host/script/src/files.cpp': 'bool e = ::lstat(p, &st) == 0;\nstd::fopen(p, "rb");\nx.stat();\n',
}

EXPECTED = {
    'platform/foundation/bad.cpp:1: the platform part includes xkt/host/runtime.h (host-api)',
    'platform/addressbook/framework/bad.cpp:1: the contacts part names the plug-in class ABPersonXKT',
    'kit/bridge/bad.cpp:1: the kit part includes AddressBook/ABPerson.h (contacts)',
    'kit/bridge/bad.cpp:2: the kit part names the plug-in class ABPersonXKT',
    'plugin/bad.cpp:1: the plugin part includes xkt/host/runtime.h (host-api)',
    'family/bad.cpp:1: the family part includes AddressBook/ABPerson.h (contacts)',
    'host/src/bad.cpp:1: the host part includes frame/frame.h (kit)',
    'host/script/src/bad.cpp:1: the runner part includes Foundation/NSString.h (platform)',
    'host/script/src/bad.cpp:2: the runner part names the plug-in class NSErrorXKT',
    "host/script/src/files.cpp:1: the runner part calls lstat (the host's FolderItem does)",
}


def main():
    script = sys.argv[1]
    with tempfile.TemporaryDirectory() as root:
        for rel, text in FILES.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write(text)
        run = subprocess.run([sys.executable, script, root], capture_output=True, text=True)
    found = {line for line in run.stdout.splitlines() if ': the ' in line}
    ok = run.returncode == 1 and found == EXPECTED
    if not ok:
        print('exit', run.returncode)
        for line in sorted(EXPECTED - found):
            print('missed:', line)
        for line in sorted(found - EXPECTED):
            print('unexpected:', line)
        return 1
    print(f'{len(EXPECTED)} breaches found, nothing else')
    return 0


if __name__ == '__main__':
    sys.exit(main())
