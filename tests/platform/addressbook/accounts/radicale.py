#!/usr/bin/env python3
"""Starts and stops a Radicale CardDAV server for the tests.

  radicale.py start DIR [PORT]   a server on 127.0.0.1 (a free port unless
                                 given) with its storage, plain htpasswd
                                 users and one address book below DIR
  radicale.py stop DIR

DIR/url holds the server's URL, DIR/book the address book's URL,
DIR/password the password of the user "ann" (mode 0600).
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import time


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start(folder, port=None, fresh=True):
    stop(folder)  # a server left from an earlier run of the same folder
    if fresh:
        shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder, exist_ok=True)
    port = port or free_port()
    book = os.path.join(folder, "store", "collection-root", "ann", "contacts")
    os.makedirs(book, exist_ok=True)
    props = os.path.join(book, ".Radicale.props")
    if not os.path.exists(props):
        with open(props, "w") as f:
            f.write('{"tag": "VADDRESSBOOK", "D:displayname": "Contacts"}')
    with open(os.path.join(folder, "users"), "w") as f:
        f.write("ann:secret\nbob:builder\n")
    pw = os.path.join(folder, "password")
    with open(pw, "w") as f:
        f.write("secret\n")
    os.chmod(pw, 0o600)
    with open(os.path.join(folder, "config"), "w") as f:
        f.write("[server]\nhosts = 127.0.0.1:%d\n"
                "[auth]\ntype = htpasswd\nhtpasswd_filename = %s\nhtpasswd_encryption = plain\n"
                "[storage]\nfilesystem_folder = %s\n"
                "[logging]\nlevel = warning\n" % (port, os.path.join(folder, "users"), os.path.join(folder, "store")))
    exe = shutil.which("radicale") or "/usr/bin/radicale"
    log = open(os.path.join(folder, "log"), "ab")
    p = subprocess.Popen([exe, "--config", os.path.join(folder, "config")], stdout=log, stderr=log,
                         stdin=subprocess.DEVNULL, start_new_session=True)
    with open(os.path.join(folder, "pid"), "w") as f:
        f.write(str(p.pid))
    url = "http://127.0.0.1:%d/" % port
    with open(os.path.join(folder, "url"), "w") as f:
        f.write(url)
    with open(os.path.join(folder, "book"), "w") as f:
        f.write(url + "ann/contacts/")
    deadline = time.time() + 20
    while time.time() < deadline:
        if p.poll() is not None:
            sys.exit("radicale.py: the server stopped at once; see " + os.path.join(folder, "log"))
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return 0
        except OSError:
            time.sleep(0.05)
    sys.exit("radicale.py: the server did not answer within 20 s")


def stop(folder):
    try:
        with open(os.path.join(folder, "pid")) as f:
            pid = int(f.read())
    except (OSError, ValueError):
        return 0
    try:
        os.kill(pid, signal.SIGTERM)
        for _ in range(100):
            os.kill(pid, 0)
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    os.unlink(os.path.join(folder, "pid"))
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] not in ("start", "stop", "restart"):
        sys.exit(__doc__)
    if sys.argv[1] == "start":
        sys.exit(start(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else None))
    if sys.argv[1] == "restart":
        sys.exit(start(sys.argv[2], int(sys.argv[3]), fresh=False))
    sys.exit(stop(sys.argv[2]))
