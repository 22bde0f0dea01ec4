#!/usr/bin/env python3
"""Runs one script test and compares what it prints with its .expected file.

  check.py XKT SCRIPT [--update]

The .expected file holds standard output, then "--- stderr" and standard
error when there is any, then "--- exit N" when the exit code is not 0.
A script made of cases ("'=== name" lines) runs each case as a program of
its own (NAME.xkt in a scratch folder) and expects "=== name" and its result
for each. A line "' args: A B" passes arguments; lines "' stdin: TEXT" in
a case are its standard input (each a line); scripts in language/ run
without plug-ins. Each run gets a fresh address book database and HOME.

A session ("'$ " lines) runs programs one after another in one scratch
folder on one address book, as a user types them, and expects "$ line" and
the result of each:
  '$ [VAR=value...] SCRIPT [ARGS...]   runs SCRIPT (a name without a folder
                                       is one of examples/) with `xkt run`
  '$& [VAR=value...] SCRIPT [ARGS...]  starts it in the background and goes
                                       on once it has printed its first line
  '$ wait                              waits for the background runs and
                                       shows their results
  '$ new-book                          switches to a fresh address book
{data} stands for the test's data/ folder, {examples} for examples/.
Unique identifiers of records (UUIDs) are shown as <id> in the results.
"""
import os
import re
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
        env["XDG_CONFIG_HOME"] = os.path.join(tmp, ".config")
        env["XDG_DATA_HOME"] = os.path.join(tmp, ".local", "share")
        env.pop("XKT_ACCOUNTS_FILE", None)
        env["XKT_ADDRESSBOOK"] = os.path.join(tmp, "AddressBook.sqlite")
        env["XKT_TEST_DATA"] = folder
        env.setdefault("TZ", "UTC")
        # Script tests are headless: a picker is the model alone.
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        cmd = [xkt, "run"] + ([] if plugins else ["--no-default-plugins"]) + [name] + args
        stdin = "".join(ln[9:] + "\n" for ln in text.split("\n") if ln.startswith("' stdin: "))
        p = subprocess.run(cmd, cwd=tmp, env=env, capture_output=True, timeout=120,
                           input=stdin.encode("utf-8"))
        # Sanitizer reports are failures of their own; they show on stderr.
        return result_of(p.stdout, p.stderr, p.returncode)


EXAMPLES = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))


def session_env(tmp, book, folder):
    env = dict(os.environ)
    env["HOME"] = tmp
    env["XDG_CONFIG_HOME"] = os.path.join(tmp, ".config")
    env["XDG_DATA_HOME"] = os.path.join(tmp, ".local", "share")
    env.pop("XKT_ACCOUNTS_FILE", None)
    env["XKT_ADDRESSBOOK"] = os.path.join(tmp, "book%d.sqlite" % book)
    env["XKT_TEST_DATA"] = folder
    env.setdefault("TZ", "UTC")
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def session_command(xkt, line, folder, env):
    words = [w.replace("{data}", os.path.join(folder, "data")).replace("{examples}", EXAMPLES)
             for w in shlex.split(line)]
    env = dict(env)
    while words and "=" in words[0] and not words[0].startswith("="):
        k, v = words.pop(0).split("=", 1)
        env[k] = v
    script = words[0]
    if os.path.dirname(script) == "":
        script = os.path.join(EXAMPLES, script)
    return [xkt, "run", script] + words[1:], env


UUID = re.compile(r"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}", re.I)


def result_of(out, err, code):
    res = UUID.sub("<id>", out.decode("utf-8", "replace"))
    err = UUID.sub("<id>", err.decode("utf-8", "replace"))
    if err:
        res += "--- stderr\n" + err
    if code != 0:
        res += "--- exit %d\n" % code
    return res


def run_session(xkt, folder, lines):
    got = ""
    with tempfile.TemporaryDirectory() as tmp:
        book = 0
        env = session_env(tmp, book, folder)
        background = []
        for ln in lines:
            if not ln.startswith("'$"):
                continue
            bg = ln.startswith("'$&")
            line = ln[3:].strip()
            if line == "new-book":
                book += 1
                env = session_env(tmp, book, folder)
                got += "$ new-book\n"
                continue
            if line == "wait":
                got += finish(background)
                background = []
                continue
            cmd, cenv = session_command(xkt, line, folder, env)
            if bg:
                err = tempfile.TemporaryFile(dir=tmp)
                p = subprocess.Popen(cmd, cwd=tmp, env=cenv, stdout=subprocess.PIPE, stderr=err, bufsize=0)
                first = b""
                while not first.endswith(b"\n"):
                    c = p.stdout.read(1)
                    if not c:
                        break
                    first += c
                background.append((line, p, first, err))
                continue
            p = subprocess.run(cmd, cwd=tmp, env=cenv, capture_output=True, timeout=120)
            got += "$ " + line + "\n" + result_of(p.stdout, p.stderr, p.returncode)
        got += finish(background)
    return got


def finish(background):
    got = ""
    for shown, p, first, err in background:
        out = p.stdout.read()
        p.wait(timeout=120)
        err.seek(0)
        got += "$& " + shown + "\n" + result_of(first + out, err.read(), p.returncode)
        err.close()
    return got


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
    if any(ln.startswith("'$") for ln in lines):
        got = run_session(xkt, folder, lines)
    elif cases:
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
