#!/usr/bin/env python3
"""Runs one script test and compares what it prints with its .expected file.

  check.py XKT SCRIPT [--update]

The .expected file holds standard output, then "--- stderr" and standard
error when there is any, then "--- exit N" when the exit code is not 0.
A script made of cases ("'=== name" lines) runs each case as a program of
its own (NAME.xkt in a scratch folder) and expects "=== name" and its result
for each. A line "' args: A B" passes arguments; scripts in language/ run
without plug-ins. Each run gets a fresh address book database and HOME.
"""
import os
import shlex
import subprocess
import sys
import tempfile


def run(xkt, folder, name, text, plugins, args):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, name)
        with open(path, "w") as f:
            f.write(text)
        env = dict(os.environ)
        env["HOME"] = tmp
        env["XKT_ADDRESSBOOK"] = os.path.join(tmp, "AddressBook.sqlite")
        env["XKT_TEST_DATA"] = folder
        env.setdefault("TZ", "UTC")
        cmd = [xkt, "run"] + ([] if plugins else ["--no-default-plugins"]) + [name] + args
        p = subprocess.run(cmd, cwd=tmp, env=env, capture_output=True, timeout=120)
        out = p.stdout.decode("utf-8", "replace")
        err = p.stderr.decode("utf-8", "replace")
        # Sanitizer reports are failures of their own; keep them visible.
        res = out
        if err:
            res += "--- stderr\n" + err
        if p.returncode != 0:
            res += "--- exit %d\n" % p.returncode
        return res


def main():
    xkt, script = os.path.abspath(sys.argv[1]), sys.argv[2]
    update = "--update" in sys.argv[3:]
    folder = os.path.dirname(os.path.abspath(script))
    plugins = os.path.basename(folder) != "language"
    with open(script) as f:
        lines = f.read().split("\n")
    args = []
    for ln in lines[:5]:
        if ln.lower().startswith("' args:"):
            args = shlex.split(ln[7:])
    cases = []
    for ln in lines:
        if ln.startswith("'=== "):
            cases.append([ln[5:].strip(), []])
        elif cases:
            cases[-1][1].append(ln)
    if cases:
        got = ""
        for name, body in cases:
            got += "=== %s\n" % name
            got += run(xkt, folder, name + ".xkt", "\n".join(body), plugins, args)
    else:
        got = run(xkt, folder, os.path.basename(script), "\n".join(lines), plugins, args)
    expected_path = os.path.splitext(script)[0] + ".expected"
    if update:
        with open(expected_path, "w") as f:
            f.write(got)
        return 0
    try:
        with open(expected_path) as f:
            want = f.read()
    except FileNotFoundError:
        want = ""
    if got == want:
        return 0
    import difflib
    sys.stdout.writelines(difflib.unified_diff(want.splitlines(True), got.splitlines(True),
                                               "expected", "got"))
    return 1


if __name__ == "__main__":
    sys.exit(main())
