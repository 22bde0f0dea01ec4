#!/usr/bin/env python3
"""Reads every .vcf file of a folder with python3-vobject, as another
program would, and names each one it rejects.

A file is rejected when vobject cannot parse it as exactly one card, when
vobject's validation fails (FN missing, N twice, ...), when it cannot write
the card again, or when the card breaks what a 3.0 export must keep to:
UTF-8 text, no quoted-printable, no CHARSET, no bare 2.1 parameters and
no PROFILE line. Prints "REJECTED <file>: <reason>" per rejected file and
"checked <n> files"; exits 1 when a file was rejected.
"""
import os
import sys

import vobject


def content_lines(text):
    """The unfolded lines of the text (vobject hides some parameters)."""
    lines = []
    for physical in text.replace("\r\n", "\n").split("\n"):
        if physical[:1] in (" ", "\t") and lines:
            lines[-1] += physical[1:]
        elif physical:
            lines.append(physical)
    return lines


def split_params(head):
    """Name and parameters of a line head, split on ';' outside quotes."""
    parts, cur, quoted = [], "", False
    for ch in head:
        if ch == '"':
            quoted = not quoted
        if ch == ";" and not quoted:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    parts.append(cur)
    return parts[0], parts[1:]


def problems(text, version):
    for line in content_lines(text):
        quoted, colon = False, -1
        for i, ch in enumerate(line):
            if ch == '"':
                quoted = not quoted
            elif ch == ":" and not quoted:
                colon = i
                break
        if colon < 0:
            yield "no ':' in %r" % line[:60]
            continue
        name, params = split_params(line[:colon])
        name = name.split(".")[-1].upper()
        if name == "PROFILE":
            yield "PROFILE line"
        for param in params:
            if "=" not in param:
                yield "bare parameter %s on %s" % (param, name)
                continue
            p, value = param.split("=", 1)
            p = p.upper()
            if p == "CHARSET":
                yield "CHARSET on %s" % name
            if p == "ENCODING" and version == "4.0":
                yield "ENCODING on %s in a 4.0 card" % name
            if p == "ENCODING" and version != "4.0" and value.upper() != "B":
                yield "ENCODING=%s on %s" % (value, name)


def check(path):
    with open(path, "rb") as f:
        raw = f.read()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        return "not UTF-8 (%s)" % e
    try:
        cards = list(vobject.readComponents(text, validate=True))
    except Exception as e:  # vobject raises many kinds
        return "%s: %s" % (type(e).__name__, str(e)[:300])
    if len(cards) != 1:
        return "%d cards" % len(cards)
    card = cards[0]
    version = card.contents["version"][0].value if "version" in card.contents else "?"
    found = list(problems(text, version))
    if found:
        return "; ".join(found)
    try:
        card.serialize()
    except Exception as e:
        return "cannot be written again: %s: %s" % (type(e).__name__, str(e)[:300])
    return None


def main():
    folder = sys.argv[1]
    names = sorted(n for n in os.listdir(folder) if n.endswith(".vcf"))
    rejected = 0
    for name in names:
        why = check(os.path.join(folder, name))
        if why:
            rejected += 1
            print("REJECTED %s: %s" % (name, why))
    print("checked %d files" % len(names))
    return 1 if rejected else 0


if __name__ == "__main__":
    sys.exit(main())
