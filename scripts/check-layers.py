#!/usr/bin/env python3
"""The layers' include rules, checked over the sources (run by `make test`).

Every source file belongs to one part by its folder. Each #include is
resolved to the part it names (quoted includes first against the file's own
folder, then against the parts' include folders; <xkt/...> is the SDK or the
host, <AddressBook/...> the contacts framework, <objc/...> and the other
framework folders the general platform). A part may include only the parts
listed for it below. Besides, no part below the plug-ins (platform, kit,
SDK) and not the host may name a class that a plug-in registers: those
names are collected from the plug-ins' sources. The kit may name the
family's shared classes (it bridges them), no class of the address-book
plug-in. The script runner makes none of the file-system calls that the
host's FolderItem makes (it uses that class's members).

Usage: check-layers.py [REPOSITORY]   (default: the folder above this script)
Exit 0 when every rule holds, 1 with one line per breach otherwise.
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                       os.path.join(os.path.dirname(__file__), '..'))

# Part of a path relative to the repository; the first matching prefix wins.
PARTS = [
    ('platform/base/', 'base'),
    ('platform/addressbook/', 'contacts'),
    ('platform/', 'platform'),
    ('sdk/', 'sdk'),
    ('kit/', 'kit'),
    ('plugin/', 'plugin'),
    ('family/', 'family'),
    ('host/include/', 'host-api'),
    ('host/script/', 'runner'),
    ('host/', 'host'),
]

# What each part may include (besides itself and the system's headers).
# The base library is the bottom: every part may include it. The script
# runner is a client of the host's public API (host/include) only.
ALLOWED = {
    'base': set(),
    'platform': {'base'},
    'contacts': {'platform', 'base'},
    'sdk': set(),
    'kit': {'platform', 'sdk', 'base'},
    'plugin': {'kit', 'contacts', 'platform', 'sdk', 'base'},
    'family': {'kit', 'platform', 'sdk', 'base'},
    'host-api': {'sdk'},
    'host': {'host-api', 'runner', 'platform', 'sdk', 'base'},
    'runner': {'host-api', 'base'},
}

# Parts that must not name a class a plug-in registers, and the plug-ins
# whose classes count. The kit bridges the family's shared classes (the
# sibling plug-in's exceptions, errors, images, geometry), so it may name
# those, and no class of the address-book plug-in.
CLASS_BLIND = {
    'platform': {'plugin', 'family'},
    'contacts': {'plugin', 'family'},
    'sdk': {'plugin', 'family'},
    'host-api': {'plugin', 'family'},
    'host': {'plugin', 'family'},
    'runner': {'plugin', 'family'},
    'kit': {'plugin'},
}

# Calls a part must leave to another: the script runner reaches the file
# system's items (what exists, listings, making folders, deleting) only
# through the host's FolderItem, so a FolderItem member of its own, which
# would need these, is a breach. (Reading and writing a file's bytes and
# the streams are the runner's own.)
FORBIDDEN_CALLS = {
    'runner': re.compile(r'(?<![\w.>:])(?:::)?(stat|lstat|fstatat|opendir|readdir|scandir|mkdir|rmdir|unlink|'
                         r'std::remove)\s*\('),
}

# Folders searched for quoted includes after the including file's folder
# (the include folders the targets export to each other).
QUOTED_ROOTS = ['kit', 'plugin', 'platform/addressbook', 'platform', 'host/src', 'host/script/src']

# Known breaches as (file, part or 'class'), each with the change that
# removes it. None at present.
EXCEPTIONS = set()

PLATFORM_FOLDERS = {'objc', 'Foundation', 'CoreFoundation', 'Carbon', 'AppKit'}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
CLASS_LITERAL = re.compile(r'"([A-Za-z][A-Za-z0-9]*)"')
XKT_NAME = re.compile(r'"([A-Z][A-Za-z0-9]*XKT)"')
SOURCE_EXT = ('.c', '.cc', '.cpp', '.h', '.hpp')


def part_of(rel):
    for prefix, part in PARTS:
        if rel.startswith(prefix):
            return part
    return None


def sources():
    for prefix, _ in PARTS:
        base = os.path.join(ROOT, prefix)
        for dirpath, _, files in os.walk(base):
            for f in files:
                if f.endswith(SOURCE_EXT):
                    rel = os.path.relpath(os.path.join(dirpath, f), ROOT)
                    if part_of(rel) is not None:
                        yield rel


def target_of(rel, bracket, name):
    """The part an include names, or None for a system header."""
    if bracket == '<':
        top = name.split('/', 1)[0]
        if name == 'xkt/plugin_interface.h' or name.startswith('xkt/plugin'):
            return 'sdk'
        if top == 'xkt':
            return 'host-api'
        if top == 'base':
            return 'base'
        if top == 'AddressBook':
            return 'contacts'
        if top in PLATFORM_FOLDERS:
            return 'platform'
        return None
    candidates = [os.path.join(os.path.dirname(rel), name)]
    candidates += [os.path.join(r, name) for r in QUOTED_ROOTS]
    for c in candidates:
        c = os.path.normpath(c)
        if os.path.isfile(os.path.join(ROOT, c)):
            return part_of(c)
    return None


def plugin_class_names(files):
    """The class names of each plug-in: the names ending in "XKT" that its
    sources spell out, the family's shared classes counting for the sibling
    plug-in that registers them (the contacts plug-in refers to them too)."""
    found = {'plugin': set(), 'family': set()}
    for rel in files:
        part = part_of(rel)
        if part in found:
            with open(os.path.join(ROOT, rel), encoding='utf-8', errors='replace') as f:
                found[part].update(XKT_NAME.findall(f.read()))
    found['plugin'] -= found['family']
    return found


def main():
    files = sorted(sources())
    classes = plugin_class_names(files)
    breaches = []
    for rel in files:
        part = part_of(rel)
        with open(os.path.join(ROOT, rel), encoding='utf-8', errors='replace') as f:
            text = f.read()
        for m in INCLUDE.finditer(text):
            target = target_of(rel, m.group(1), m.group(2))
            if target is None or target == part or target in ALLOWED[part]:
                continue
            if (rel, target) in EXCEPTIONS:
                continue
            line = text.count('\n', 0, m.start()) + 1
            breaches.append(f'{rel}:{line}: the {part} part includes {m.group(2)} ({target})')
        if part in FORBIDDEN_CALLS:
            for m in FORBIDDEN_CALLS[part].finditer(text):
                line = text.count('\n', 0, m.start()) + 1
                breaches.append(f'{rel}:{line}: the {part} part calls {m.group(1)} (the host\'s FolderItem does)')
        if part in CLASS_BLIND and (rel, 'class') not in EXCEPTIONS:
            blind = set().union(*(classes[p] for p in CLASS_BLIND[part]))
            for m in CLASS_LITERAL.finditer(text):
                if m.group(1) in blind:
                    line = text.count('\n', 0, m.start()) + 1
                    breaches.append(f'{rel}:{line}: the {part} part names the plug-in class {m.group(1)}')
    for b in breaches:
        print(b)
    if breaches:
        print(f'{len(breaches)} breach(es) of the layers (see docs/architecture.md)')
        return 1
    print(f'layers hold: {len(files)} files, '
          f'{sum(len(v) for v in classes.values())} plug-in classes')
    return 0


if __name__ == '__main__':
    sys.exit(main())
