#!/usr/bin/env python3
"""Deep nesting and long flat chains in the script front end.

  nesting.py XKT

Nesting deeper than the fixed limit (parentheses, calls, blocks, right-
nested exponents) is a compile error with its position, exit 2; long flat
chains (a + b + c ..., runs of signs and of Not) compile and run whatever
their length. Each program runs in a scratch folder without plug-ins.
"""
import os
import subprocess
import sys
import tempfile

LIMIT = 256  # levels of nesting the front end accepts
LONG = 100000  # terms of a flat chain

CASES = [
    # name, source, expected exit code, expected output (stdout, or the
    # start of the first error line on stderr, after the file name)
    ("sum of constants", "Print " + " + ".join(["1"] * LONG), 0, "%d" % LONG),
    ("sum of a variable", "Dim x As Integer = 2\nPrint " + " + ".join(["x"] * LONG), 0, "%d" % (2 * LONG)),
    ("differences", "Dim x As Double = 0.5\nPrint " + " - ".join(["x"] * LONG) + " < 0", 0, "True"),
    ("concatenation", 'Dim s As String = "ab"\nPrint Len(' + " & ".join(["s"] * LONG) + ")", 0, "%d" % (2 * LONG)),
    ("conjunctions", "Dim t As Boolean = True\nPrint " + " And ".join(["t"] * LONG), 0, "True"),
    ("even run of minus signs", "Dim x As Integer = 7\nPrint " + "-" * LONG + "x", 0, "7"),
    ("odd run of minus signs", "Dim x As Integer = 7\nPrint " + "- " * (LONG + 1) + "x", 0, "-7"),
    ("run of signs on a string", 'Print ' + "-" * LONG + '"a"', 2, ":1:7: error: operator '-' needs a number, found String"),
    ("run of Not", "Dim t As Boolean = True\nPrint " + "Not " * (LONG + 1) + "t", 0, "False"),
    ("parentheses at the limit", "Print " + "(" * (LIMIT - 1) + "1" + ")" * (LIMIT - 1), 0, "1"),
    ("parentheses beyond the limit", "Print " + "(" * 9000 + "1" + ")" * 9000, 2,
     ":1:%d: error: nesting is too deep (more than %d levels" % (7 + LIMIT, LIMIT)),
    ("nested calls beyond the limit", "Print " + "Abs(" * 9000 + "1" + ")" * 9000, 2,
     "error: nesting is too deep"),
    ("nested If beyond the limit", "If True Then\n" * 9500 + "Print 1\n" + "End If\n" * 9500, 2,
     # the condition of the If one level too deep
     "case.xkt:%d:4: error: nesting is too deep" % (LIMIT + 1)),
    ("nested If within the limit", "If True Then\n" * (LIMIT - 1) + "Print 1\n" + "End If\n" * (LIMIT - 1), 0, "1"),
    ("exponent chain beyond the limit", "Print " + "1^" * 40000 + "1", 2, "error: nesting is too deep"),
]


def main():
    xkt = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, HOME=tmp, XKT_ADDRESSBOOK=os.path.join(tmp, "AddressBook.sqlite"))
        for name, source, code, want in CASES:
            path = os.path.join(tmp, "case.xkt")
            with open(path, "w") as f:
                f.write(source + "\n")
            p = subprocess.run([xkt, "run", "--no-default-plugins", "case.xkt"], cwd=tmp, env=env,
                               capture_output=True, timeout=120)
            out = p.stdout.decode().strip()
            err = p.stderr.decode()
            first = err.splitlines()[0] if err else ""
            ok = p.returncode == code and (out == want if code == 0 else
                                           want in first and first.startswith("case.xkt:"))
            if not ok:
                failures += 1
                print("FAIL %s: exit %d, out %r, err %r" % (name, p.returncode, out[:200], err[:300]))
            else:
                print("ok   %s" % name)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
