#!/usr/bin/env python3
"""The X display of the picker window tests: a virtual X server (Xvfb).

  display.py start STATE   starts Xvfb on a free display number (chosen by
                           the server, -displayfd) and writes "DISPLAY PID"
                           to STATE
  display.py stop STATE    stops the server named in STATE

Run as the set-up and clean-up tests of a CTest fixture.
"""
import os
import select
import signal
import subprocess
import sys
import time


def start(state):
    read_end, write_end = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        start_new_session=True)
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 20
    while not number.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([read_end], [], [], left)[0]:
            server.kill()
            sys.exit("Xvfb did not report its display within 20 s")
        chunk = os.read(read_end, 16)
        if not chunk:
            sys.exit("Xvfb ended before it reported its display (exit %s)" % server.wait())
        number += chunk
    os.close(read_end)
    with open(state, "w") as f:
        f.write(":%d %d\n" % (int(number), server.pid))
    print("Xvfb on :%d (pid %d)" % (int(number), server.pid))


def stop(state):
    try:
        with open(state) as f:
            display, pid = f.read().split()
    except OSError:
        return
    try:
        os.kill(int(pid), signal.SIGTERM)
    except ProcessLookupError:
        pass
    os.remove(state)
    print("stopped Xvfb on " + display)


if __name__ == "__main__":
    {"start": start, "stop": stop}[sys.argv[1]](sys.argv[2])
