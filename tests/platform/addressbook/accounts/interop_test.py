#!/usr/bin/env python3
"""The address book against Radicale with vdirsyncer and khard as
independent clients, through the xkt command line and scripts.

  interop_test.py XKT RADICALE_FIXTURE_DIR

1. `xkt accounts add` on a new address book of the server; a script imports
   cards; `xkt sync` sends them: vdirsyncer fetches them and khard reads the
   same names, e-mails and phones.
2. Cards vdirsyncer uploads (from ../shared/fixtures/vcards; that part is
   skipped when the folder is absent) reach a running script as
   DatabaseChanged with Externally true.
3. A script lists the server's contacts, edits one and saves; the edit is on
   the server (vdirsyncer fetches it).
4. Offline: with the server's address wrong, edits are kept, `xkt sync`
   fails with the reason, and once the address is right they are sent.
"""
import base64
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

XKT = sys.argv[1]
FIXTURE = os.path.abspath(sys.argv[2])
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", "..", "..", ".."))
SHARED = os.path.normpath(os.path.join(REPO, "..", "shared", "fixtures", "vcards"))
SERVER = open(os.path.join(FIXTURE, "url")).read().strip()
PASSWORD_FILE = os.path.join(FIXTURE, "password")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL: " + what)


def mkcol(url):
    req = urllib.request.Request(url, method="MKCOL", data=(
        b'<?xml version="1.0"?><D:mkcol xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:carddav"><D:set><D:prop>'
        b'<D:resourcetype><D:collection/><C:addressbook/></D:resourcetype></D:prop></D:set></D:mkcol>'))
    req.add_header("Authorization", "Basic " + base64.b64encode(b"ann:secret").decode())
    req.add_header("Content-Type", "application/xml")
    urllib.request.urlopen(req).close()


def main():
    tmp = tempfile.mkdtemp(prefix="xkt-interop-")
    env = dict(os.environ)
    env.update(HOME=tmp, XDG_CONFIG_HOME=os.path.join(tmp, "config"), XDG_DATA_HOME=os.path.join(tmp, "data"),
               XKT_ADDRESSBOOK=os.path.join(tmp, "book.sqlite"), TZ="UTC")
    env.pop("XKT_ACCOUNTS_FILE", None)

    def xkt(*args, check_rc=0):
        p = subprocess.run([XKT] + list(args), env=env, cwd=tmp, capture_output=True, text=True, timeout=120)
        if check_rc is not None and p.returncode != check_rc:
            failures.append("xkt %s: exit %d: %s%s" % (" ".join(args), p.returncode, p.stdout, p.stderr))
            print(failures[-1])
        return p

    book = SERVER + "ann/interop-%d-%d/" % (os.getpid(), random.randrange(10**6))
    mkcol(book)
    vdir = os.path.join(tmp, "vdir")
    os.makedirs(vdir)
    with open(os.path.join(tmp, "vdirsyncer.conf"), "w") as f:
        f.write('[general]\nstatus_path = "%s/status/"\n[pair p]\na = "dav"\nb = "fs"\ncollections = null\n'
                'conflict_resolution = "a wins"\n[storage dav]\ntype = "carddav"\nurl = "%s"\n'
                'username = "ann"\npassword = "secret"\n[storage fs]\ntype = "filesystem"\npath = "%s/"\n'
                'fileext = ".vcf"\n' % (tmp, book, vdir))
    with open(os.path.join(tmp, "khard.conf"), "w") as f:
        f.write("[addressbooks]\n[[c]]\npath = %s/\n[general]\ndefault_action = list\n" % vdir)

    def vdirsyncer(*args):
        p = subprocess.run(["vdirsyncer", "-c", os.path.join(tmp, "vdirsyncer.conf")] + list(args), env=env,
                           capture_output=True, text=True, input="y\n", timeout=120)
        check(p.returncode == 0, "vdirsyncer %s: %s%s" % (" ".join(args), p.stdout, p.stderr))

    def khard(*args):
        p = subprocess.run(["khard", "-c", os.path.join(tmp, "khard.conf")] + list(args), env=env,
                           capture_output=True, text=True, timeout=60)
        return p.stdout

    # 1. Ours, read by them.
    xkt("accounts", "add", "work", book, "--user", "ann", "--password-file", PASSWORD_FILE, "--default")
    cards = os.path.join(tmp, "mine")
    os.makedirs(cards)
    people = [("Ada", "Quill", "ada@quill.example", "+44 20 7946 0001"),
              ("Bruno", "Kett", "bruno@kett.example", "+49 30 901820")]
    for first, last, mail, phone in people:
        with open(os.path.join(cards, last + ".vcf"), "w") as f:
            f.write("BEGIN:VCARD\r\nVERSION:3.0\r\nN:%s;%s;;;\r\nFN:%s %s\r\nEMAIL;TYPE=INTERNET,WORK:%s\r\n"
                    "TEL;TYPE=CELL:%s\r\nEND:VCARD\r\n" % (last, first, first, last, mail, phone))
    xkt("run", os.path.join(REPO, "examples", "import-vcards.xkt"), cards)
    p = xkt("sync")
    check("work:" in p.stdout, "xkt sync reports the account: " + p.stdout)
    vdirsyncer("discover", "p")
    vdirsyncer("sync")
    emails = khard("email", "--parsable")
    phones = khard("phone", "--parsable")
    names = khard("list", "--parsable")
    for first, last, mail, phone in people:
        check(re.search(r"^%s\t%s %s" % (re.escape(mail), first, last), emails, re.M), "khard e-mail of %s: %s" % (last, emails))
        check(re.search(r"^%s\t%s %s" % (re.escape(phone), first, last), phones, re.M), "khard phone of %s: %s" % (last, phones))
        check("%s %s" % (first, last) in names, "khard name of %s" % last)

    # 2. Theirs, reaching a running script.
    status = xkt("accounts", "status").stdout
    check(re.search(r"^work\tcarddav\t2 records\t.*\t0 pending\tok$", status, re.M), "status after sync: " + status)
    settings = os.path.join(tmp, "config", "xkt-addressbook", "accounts.toml")
    text = open(settings).read()
    open(settings, "w").write(re.sub(r"interval = \d+", "interval = 1", text))
    if os.path.isdir(SHARED):
        chosen = []
        for root, _, files in sorted(os.walk(SHARED)):
            for name in sorted(files):
                if not name.endswith(".vcf"):
                    continue
                data = open(os.path.join(root, name), "rb").read()
                try:
                    s = data.decode("utf-8")
                except UnicodeDecodeError:
                    continue
                if s.count("BEGIN:VCARD") == 1 and "\nUID:" in s and "VERSION:3.0" in s and "\nFN:" in s:
                    chosen.append((name, data))
        chosen = chosen[:4]
        watch = subprocess.Popen([XKT, "run", os.path.join(REPO, "examples", "watch.xkt"), "40", "1"], env=env,
                                 cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = watch.stdout.readline()
        check(first.startswith("Watching"), "watch starts: " + first)
        for i, (name, data) in enumerate(chosen):
            with open(os.path.join(vdir, "shared-%d.vcf" % i), "wb") as f:
                f.write(data)
        vdirsyncer("sync")
        out, err = watch.communicate(timeout=60)
        check("Changed by another program:" in out and "inserted:" in out,
              "a running script sees the cards vdirsyncer uploaded: %s %s" % (out, err))
        status = xkt("accounts", "status").stdout
        check(re.search(r"^work\tcarddav\t%d records" % (2 + len(chosen)), status, re.M), "status: " + status)
    else:
        print("skipped: no ../shared/fixtures/vcards beside the repository")

    # 3. A script edits a server contact; the edit reaches the server.
    script = os.path.join(tmp, "edit.xkt")
    with open(script, "w") as f:
        f.write('Dim book As ABAddressBookXKT = ABAddressBookXKT.sharedAddressbook\n'
                'Dim n As Integer = 0\n'
                'For Each p As ABPersonXKT In book.people\n'
                '  If p.valueForProperty(ABAddressBookXKT.kABLastNameProperty) = "Quill" Then\n'
                '    Call p.setValue("Countess", ABAddressBookXKT.kABNicknameProperty)\n'
                '  End If\n'
                '  n = n + 1\n'
                'Next\n'
                'Print Str(n) + " people"\n'
                'If Not book.save Then Print "save failed"\n'
                'DoEvents 3000\n')
    p = xkt("run", script)
    check(p.stdout.strip().endswith("people"), "the script lists the people: " + p.stdout + p.stderr)
    vdirsyncer("sync")
    found = [f for f in os.listdir(vdir) if "NICKNAME:Countess" in open(os.path.join(vdir, f), encoding="utf-8", errors="replace").read()]
    check(len(found) == 1, "the script's edit is on the server (vdirsyncer): %s" % os.listdir(vdir))

    # 4. Offline: the edit waits, the reason is given, it is sent later.
    text = open(settings).read()
    port = re.search(r"127\.0\.0\.1:(\d+)", book).group(1)
    open(settings, "w").write(text.replace("127.0.0.1:" + port, "127.0.0.1:9"))
    # A stale stored address would hide the change: the discovery runs from the new URL.
    shutil.copy(env["XKT_ADDRESSBOOK"], env["XKT_ADDRESSBOOK"] + ".bak")
    with open(script, "w") as f:
        f.write('Dim book As ABAddressBookXKT = ABAddressBookXKT.sharedAddressbook\n'
                'For Each p As ABPersonXKT In book.people\n'
                '  If p.valueForProperty(ABAddressBookXKT.kABLastNameProperty) = "Kett" Then\n'
                '    Call p.setValue("Offline edit", ABAddressBookXKT.kABJobTitleProperty)\n'
                '  End If\n'
                'Next\n'
                'If book.save Then Print "saved offline"\n')
    p = xkt("run", script)
    check("saved offline" in p.stdout, "saving works offline: " + p.stdout + p.stderr)
    p = xkt("sync", check_rc=None)
    check(p.returncode != 0 and "work:" in p.stderr, "xkt sync fails with the reason offline: %d %s" % (p.returncode, p.stderr))
    status = xkt("accounts", "status").stdout
    check(re.search(r"^work\t.*\t1 pending\terror: ", status, re.M), "the change is pending: " + status)
    open(settings, "w").write(text)
    xkt("sync")
    vdirsyncer("sync")
    found = [f for f in os.listdir(vdir) if "TITLE:Offline edit" in open(os.path.join(vdir, f), encoding="utf-8", errors="replace").read()]
    check(len(found) == 1, "the offline edit reached the server once it was back")

    shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
