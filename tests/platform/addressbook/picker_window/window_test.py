#!/usr/bin/env python3
"""Tests of the people picker's window on a virtual X display, with real X
input (xdotool) and the window read through the accessibility bus (AT-SPI).

  window_test.py XKT STATE CASE [OUTPUT-DIR]

XKT is the xkt tool, STATE the file the display fixture wrote (display.py),
CASE one of the cases below. Runs inside its own session bus
(dbus-run-session), so that the accessibility bus is the test's own. Each
case makes a known book in a scratch folder (three people, the group
Engineers of Ada and Grace) and runs a program that shows a picker.
"""
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import pyatspi

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "data")
EXAMPLES = os.path.normpath(os.path.join(HERE, "..", "..", "..", "..", "examples"))
TIMEOUT = 15.0


class Failure(Exception):
    pass


def wait_until(what, test, timeout=TIMEOUT):
    """Polls test() until it answers something true; fails after timeout."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = test()
        except Exception as e:  # a widget that is being rebuilt
            last = e
        if last and not isinstance(last, Exception):
            return last
        time.sleep(0.02)
    raise Failure("timed out waiting for %s (last: %r)" % (what, last))


class Book:
    """A scratch folder with its own address book, and the programs run on it."""

    def __init__(self, xkt, display):
        self.xkt = xkt
        self.tmp = tempfile.mkdtemp(prefix="picker-window-")
        self.env = dict(os.environ)
        for k in ("XDG_DATA_HOME", "XDG_CONFIG_HOME"):
            self.env[k] = os.path.join(self.tmp, k.lower())
        self.env["HOME"] = self.tmp
        self.env["XKT_ADDRESSBOOK"] = os.path.join(self.tmp, "AddressBook.sqlite")
        self.env["DISPLAY"] = display
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.pop("NO_AT_BRIDGE", None)
        self.env["GTK_THEME"] = "Adwaita"
        self.env["LANG"] = "C.UTF-8"
        self.run(os.path.join(EXAMPLES, "import-vcards.xkt"), os.path.join(DATA, "people.vcf"))
        self.run(os.path.join(EXAMPLES, "groups.xkt"), "new", "Engineers")
        self.run(os.path.join(EXAMPLES, "groups.xkt"), "add", "Engineers", "Ada Lovelace")
        self.run(os.path.join(EXAMPLES, "groups.xkt"), "add", "Engineers", "Grace Hopper")

    def run(self, script, *args):
        p = subprocess.run([self.xkt, "run", script] + list(args), cwd=self.tmp, env=self.env,
                           capture_output=True, text=True, timeout=60)
        if p.returncode != 0:
            raise Failure("%s failed (%d): %s%s" % (script, p.returncode, p.stdout, p.stderr))
        return p.stdout

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)


class App:
    """A program that shows a picker: its output line by line, its window."""

    def __init__(self, book, script, *args):
        self.proc = subprocess.Popen([book.xkt, "run", script] + list(args), cwd=book.tmp, env=book.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.stderr = []
        self._queue = queue.Queue()
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self._queue), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, None), daemon=True)]
        for r in self._readers:
            r.start()
        self.expected = []
        self.frame = None

    def _read(self, stream, q):
        for line in stream:
            if q is not None:
                q.put(line.rstrip("\n"))
            else:
                self.stderr.append(line)

    def _drain(self):
        while True:
            try:
                self.lines.append(self._queue.get_nowait())
            except queue.Empty:
                return

    def expect(self, *lines, timeout=TIMEOUT):
        """The program prints exactly these lines next (and nothing between)."""
        self.expected.extend(lines)
        deadline = time.monotonic() + timeout
        while True:
            self._drain()
            if len(self.lines) >= len(self.expected):
                break
            if self.proc.poll() is not None:  # ended: all it printed is read
                for r in self._readers:
                    r.join(5)
                self._drain()
                break
            if time.monotonic() > deadline:
                break
            time.sleep(0.02)
        got = self.lines[:len(self.expected)]
        if got != self.expected:
            raise Failure("output differs\n--- expected\n%s\n--- got\n%s\n--- stderr\n%s" % (
                "\n".join(self.expected), "\n".join(self.lines), "".join(self.stderr)))

    def window(self):
        """The picker's frame on the accessibility bus."""
        def find():
            for app in pyatspi.Registry.getDesktop(0):
                if app is None:
                    continue
                try:
                    if app.get_process_id() != self.proc.pid:
                        continue
                except Exception:
                    continue
                for child in app:
                    if child is not None and child.name == "People Picker" and \
                            child.getState().contains(pyatspi.STATE_SHOWING):
                        return child
            return None
        self.frame = wait_until("the picker window", find)
        return self.frame

    def finish(self, timeout=TIMEOUT):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise Failure("the program did not end after its window closed")
        self.expect()
        self._drain()
        if self.lines != self.expected:
            raise Failure("more output than expected: %r" % self.lines[len(self.expected):])
        if code != 0:
            raise Failure("exit %d: %s" % (code, "".join(self.stderr)))

    def close(self, *lines):
        """Ctrl+W closes the window; the program prints these lines and ends."""
        key("ctrl+w")
        self.expect(*lines)
        self.finish()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


# ---- The window's widgets ----

def find(node, role, name=None):
    """The first descendant with the role (and name)."""
    stack = [node]
    while stack:
        n = stack.pop(0)
        if n is None:
            continue
        try:
            if n.getRoleName() == role and (name is None or n.name == name):
                return n
            if n.getRoleName() == "table cell":
                continue
            stack.extend(n[i] for i in range(n.childCount))
        except Exception:
            continue
    return None


def table(frame, name):
    return wait_until("the table " + name, lambda: find(frame, "table", name))


def rows(t, column=0):
    """The cells of one column of a table: (text, selected) per row."""
    ti = t.queryTable()
    out = []
    for r in range(ti.nRows):
        cell = ti.getAccessibleAt(r, column)
        out.append((cell.name, cell.getState().contains(pyatspi.STATE_SELECTED)))
    return out


def texts(t, column=0):
    return [text for text, _ in rows(t, column)]


def selected(t, column=0):
    return [text for text, sel in rows(t, column) if sel]


def headers(t):
    ti = t.queryTable()
    return [ti.getColumnHeader(c).name for c in range(ti.nColumns)]


def cell(t, text, column=0):
    def look():
        ti = t.queryTable()
        for r in range(ti.nRows):
            c = ti.getAccessibleAt(r, column)
            if c.name == text and c.getState().contains(pyatspi.STATE_SHOWING):
                return c
        return None
    return wait_until("the row " + text, look)


def label_text(frame, name):
    label = find(frame, "label", name)
    text = label.queryText()
    return text.getText(0, text.characterCount)


def center(acc):
    e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return e.x + e.width // 2, e.y + e.height // 2


def focused(acc):
    return acc.getState().contains(pyatspi.STATE_FOCUSED)


# ---- Real input ----

def xdotool(*args):
    subprocess.run(["xdotool"] + [str(a) for a in args], check=True, timeout=20)


def click(acc, modifier=None, double=False):
    x, y = center(acc)
    args = ["mousemove", "--sync", x, y]
    if modifier:
        args = ["keydown", modifier] + args
    args += ["click", "--repeat", 2, "--delay", 80, 1] if double else ["click", 1]
    if modifier:
        args += ["keyup", modifier]
    xdotool(*args)


def key(*names):
    xdotool("key", "--delay", 40, *names)


def wait_rows(t, want, what):
    wait_until(what + " " + repr(want), lambda: texts(t) == want)


# ---- Cases ----

def event(name, people, values="(none)"):
    return ["    event: " + name, "      people: " + people, "      values: " + values]


OPEN = "The picker is open: choose people and values, then close the window."


def case_mouse(book, out):
    """The example's window driven with the mouse and typed text: the events
    reach the script in order, each with the choice it left."""
    with App(book, os.path.join(EXAMPLES, "picker.xkt")) as app:
        app.expect(OPEN)
        frame = app.window()
        groups, names, values = table(frame, "Groups"), table(frame, "Names"), table(frame, "Values")
        wait_rows(names, ["Ada Lovelace", "Charles Babbage", "Grace Hopper"], "all people listed")
        if texts(groups) != ["All", "Engineers"] or selected(groups) != ["All"]:
            raise Failure("group column: %r" % rows(groups))

        click(cell(groups, "Engineers"))
        app.expect(*event("GroupSelectionChanged", "Engineers"))
        wait_rows(names, ["Ada Lovelace", "Grace Hopper"], "the group's members")

        click(cell(names, "Ada Lovelace"))
        app.expect(*event("NameSelectionChanged", "Engineers, Ada Lovelace"))
        click(cell(names, "Grace Hopper"), modifier="ctrl")
        app.expect(*event("NameSelectionChanged", "Engineers, Ada Lovelace, Grace Hopper"))
        wait_until("both names selected", lambda: selected(names) == ["Ada Lovelace", "Grace Hopper"])
        if headers(values)[1] != "E-mail":
            raise Failure("value column title: %r" % headers(values))
        wait_until("the e-mail addresses of both",
                   lambda: texts(values, 1) == ["ada@engines.example", "ada@home.example", "grace@navy.example"])

        click(cell(values, "ada@home.example", 1))
        app.expect(*event("ValueSelectionChanged", "Engineers, Ada Lovelace, Grace Hopper", "ada@home.example"))
        # One value per person: a Ctrl-click adds Grace's.
        click(cell(values, "grace@navy.example", 1), modifier="ctrl")
        app.expect(*event("ValueSelectionChanged", "Engineers, Ada Lovelace, Grace Hopper",
                          "ada@home.example, grace@navy.example"))
        wait_until("the two values selected",
                   lambda: selected(values, 1) == ["ada@home.example", "grace@navy.example"])

        chooser = find(frame, "combo box", "Displayed property")
        click(chooser)
        phone = wait_until("the menu item Phone", lambda: (lambda m: m if m is not None and m.getState().contains(
            pyatspi.STATE_SHOWING) else None)(find(chooser, "menu item", "Phone")))
        click(phone)
        app.expect("    event: DisplayedPropertyChanged (now Phone)",
                   "      people: Engineers, Ada Lovelace, Grace Hopper", "      values: (none)",
                   *event("ValueSelectionChanged", "Engineers, Ada Lovelace, Grace Hopper"))
        wait_until("the phone column", lambda: headers(values)[1] == "Phone")

        click(cell(names, "Ada Lovelace"), double=True)
        app.expect(*event("NameSelectionChanged", "Engineers, Ada Lovelace"),
                   *event("NameDoubleClicked", "Engineers, Ada Lovelace"))

        click(cell(groups, "All"))
        app.expect(*event("GroupSelectionChanged", "Ada Lovelace"))
        wait_rows(names, ["Ada Lovelace", "Charles Babbage", "Grace Hopper"], "all people listed")
        # Shift: the rows from the last plain click (Ada) to this one.
        click(cell(names, "Grace Hopper"), modifier="shift")
        app.expect(*event("NameSelectionChanged", "Ada Lovelace, Charles Babbage, Grace Hopper"))
        click(find(frame, "text", "Search"))
        xdotool("type", "--delay", 60, "bab")
        app.expect(*event("NameSelectionChanged", "Charles Babbage"))
        wait_rows(names, ["Charles Babbage"], "the search's match")

        click(cell(groups, "Engineers"), double=True)
        app.expect(*event("GroupSelectionChanged", "Engineers"), *event("NameSelectionChanged", "Engineers"),
                   *event("GroupDoubleClicked", "Engineers"))
        wait_rows(names, [], "no member of Engineers matching")

        app.close("The window is closed. Chosen:", "      people: Engineers", "      values: (none)")


def case_keyboard(book, out):
    """The same window used from the keyboard: Tab between the columns,
    arrows, Shift and Ctrl, Space, Enter as a double click."""
    with App(book, os.path.join(EXAMPLES, "picker.xkt")) as app:
        app.expect(OPEN)
        frame = app.window()
        groups, names, values = table(frame, "Groups"), table(frame, "Names"), table(frame, "Values")
        search = find(frame, "text", "Search")
        wait_rows(names, ["Ada Lovelace", "Charles Babbage", "Grace Hopper"], "all people listed")
        click(search)
        wait_until("focus in the search field", lambda: focused(search))
        key("Tab")
        wait_until("focus in the group column", lambda: focused(groups))
        key("Down")
        app.expect(*event("GroupSelectionChanged", "Engineers"))
        key("Tab")
        wait_until("focus in the name column", lambda: focused(names))
        key("space")
        app.expect(*event("NameSelectionChanged", "Engineers, Ada Lovelace"))
        key("shift+Down")
        app.expect(*event("NameSelectionChanged", "Engineers, Ada Lovelace, Grace Hopper"))
        key("ctrl+Up", "ctrl+space")
        app.expect(*event("NameSelectionChanged", "Engineers, Grace Hopper"))
        wait_until("Grace alone selected", lambda: selected(names) == ["Grace Hopper"])
        key("Return")
        app.expect(*event("NameSelectionChanged", "Engineers, Ada Lovelace"),
                   *event("NameDoubleClicked", "Engineers, Ada Lovelace"))
        # The property chooser (its button is not on the bus by itself), then
        # the value column.
        key("Tab")
        wait_until("focus out of the name column", lambda: not focused(names) and not focused(values))
        key("Tab")
        wait_until("focus in the value column", lambda: focused(values))
        key("Down", "Return")
        app.expect(*event("ValueSelectionChanged", "Engineers, Ada Lovelace", "ada@home.example"))
        app.close("The window is closed. Chosen:", "      people: Engineers, Ada Lovelace",
                   "      values: ada@home.example")


def case_accessible(book, out):
    """A programmatic choice shows in the window (columns, selection, column
    title, card) and sends no event; saves of another process and of this
    one update the columns and keep the selection of the records that still
    exist."""
    with App(book, os.path.join(DATA, "shown.xkt")) as app:
        app.expect("shown")
        frame = app.window()
        groups, names, values = table(frame, "Groups"), table(frame, "Names"), table(frame, "Values")
        wait_until("the programmatic selection", lambda: selected(names) == ["Ada Lovelace", "Grace Hopper"])
        checks = [
            ("group column", rows(groups), [("All", True), ("Engineers", False)]),
            ("name column", rows(names), [("Ada Lovelace", True), ("Charles Babbage", False), ("Grace Hopper", True)]),
            ("value column titles", headers(values)[:2], ["Label", "Mail"]),
            ("values", rows(values, 1), [("ada@engines.example", False), ("ada@home.example", True),
                                         ("grace@navy.example", False)]),
            ("labels", texts(values, 0), ["work", "home", "work"]),
            ("card name", label_text(frame, "Card name"), "Ada Lovelace"),
            ("card organization", label_text(frame, "Card organization"), "Analytical Engines"),
        ]
        for what, got, want in checks:
            if got != want:
                raise Failure("%s: got %r, want %r" % (what, got, want))
        details = label_text(frame, "Card details")
        for part in ("Mail", "ada@home.example", "Phone", "+44 20 7946 0001"):
            if part not in details:
                raise Failure("card details lack %r: %r" % (part, details))
        photo = find(frame, "icon", "Photo")
        size = photo.queryImage().getImageSize()
        if not photo.getState().contains(pyatspi.STATE_SHOWING) or size[0] <= 0:
            raise Failure("the card shows no photo")

        # Another process adds a person, then removes Grace.
        book.run(os.path.join(EXAMPLES, "import-vcards.xkt"), os.path.join(DATA, "later.vcf"))
        wait_rows(names, ["Ada Lovelace", "Charles Babbage", "Grace Hopper", "Alan Turing"], "the added person")
        if selected(names) != ["Ada Lovelace", "Grace Hopper"]:
            raise Failure("selection after an insertion: %r" % rows(names))

        book.run(os.path.join(DATA, "remove.xkt"), "Grace Hopper")
        wait_rows(names, ["Ada Lovelace", "Charles Babbage", "Alan Turing"], "the removal")
        wait_until("Ada still selected", lambda: selected(names) == ["Ada Lovelace"])

        # A save of this process (the script's handler of the double click).
        click(cell(names, "Ada Lovelace"), double=True)
        app.expect("event: NameDoubleClicked")
        wait_rows(names, ["Ada Lovelace", "Charles Babbage", "Alan Turing", "Mary Somerville"], "the added person")
        if selected(names) != ["Ada Lovelace"]:
            raise Failure("selection after a save of this process: %r" % rows(names))

        # Without multiple selection a Ctrl-click replaces the selection.
        click(cell(names, "Charles Babbage"), modifier="ctrl")
        app.expect("event: NameSelectionChanged", "event: ValueSelectionChanged")
        wait_until("Charles alone selected", lambda: selected(names) == ["Charles Babbage"])

        app.close("closed: Charles Babbage / ")


def case_screenshot(book, out):
    """What a person sees: the example's window after two people and a value
    are picked, captured; the names on it as rendered text, the picture not
    blank."""
    with App(book, os.path.join(EXAMPLES, "picker.xkt")) as app:
        app.expect(OPEN)
        frame = app.window()
        names, values = table(frame, "Names"), table(frame, "Values")
        click(cell(names, "Ada Lovelace"))
        click(cell(names, "Grace Hopper"), modifier="ctrl")
        click(cell(values, "ada@home.example", 1))
        app.expect(*event("NameSelectionChanged", "Ada Lovelace"),
                   *event("NameSelectionChanged", "Ada Lovelace, Grace Hopper"),
                   *event("ValueSelectionChanged", "Ada Lovelace, Grace Hopper", "ada@home.example"))
        wait_until("the choice shown", lambda: selected(values, 1) == ["ada@home.example"])
        wait_until("the card's photo", lambda: find(frame, "icon", "Photo").getState().contains(pyatspi.STATE_SHOWING))
        win = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(app.proc.pid),
                              "--name", "^People$"], capture_output=True, text=True, timeout=20).stdout.split()
        if not win:
            raise Failure("no X window of the picker")
        fx = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        for text in ("Ada Lovelace", "Charles Babbage", "Grace Hopper"):
            c = cell(names, text)
            e = c.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            inside = fx.x <= e.x and e.x + e.width <= fx.x + fx.width and fx.y <= e.y and e.y + e.height <= fx.y + fx.height
            if not (c.getState().contains(pyatspi.STATE_VISIBLE) and inside and e.width > 0):
                raise Failure("%s is not drawn inside the window (%s)" % (text, (e.x, e.y, e.width, e.height)))
        if label_text(frame, "Card name") != "Ada Lovelace":
            raise Failure("the card shows %r" % label_text(frame, "Card name"))
        os.makedirs(out, exist_ok=True)
        shot = os.path.join(out, "picker-window.png")

        def shoot():
            """The screenshot's size and the window's at that moment: a window
            just shown may still be taking the size its contents ask for, so
            the picture is taken again until the two agree."""
            subprocess.run(["import", "-window", win[0], shot], check=True, timeout=30)
            geometry = subprocess.run(["identify", "-format", "%w %h", shot], capture_output=True, text=True,
                                      check=True).stdout.split()
            e = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            return [int(g) for g in geometry], [e.width, e.height]

        wait_until("a screenshot of the window's size", lambda: (lambda g, w: g == w and (g, w))(*shoot()))
        colours = int(subprocess.run(["identify", "-format", "%k", shot], capture_output=True, text=True,
                                     check=True).stdout.strip())
        if colours < 16:
            raise Failure("the window looks blank: %d colours" % colours)
        print("screenshot: " + shot)
        app.close("The window is closed. Chosen:", "      people: Ada Lovelace, Grace Hopper",
                   "      values: ada@home.example")


def case_unreachable(book, out):
    """A display that cannot be opened: the shown picker is the model alone
    and works as ever."""
    book.env["DISPLAY"] = ":%d" % (60000 + os.getpid() % 1000)  # no server there
    book.env["XKT_PICKER_USER_ACTIONS"] = "1"  # the script clicks a name
    with App(book, os.path.join(DATA, "no_window.xkt")) as app:
        app.expect("event: NameSelectionChanged", "visible", "selected: Charles Babbage")
        app.finish()


CASES = {"mouse": case_mouse, "keyboard": case_keyboard, "accessible": case_accessible,
         "screenshot": case_screenshot, "unreachable": case_unreachable}


def main():
    xkt, state, name = sys.argv[1:4]
    out = sys.argv[4] if len(sys.argv) > 4 else os.getcwd()
    if name == "unreachable":
        display = ":0"  # replaced by the case
    else:
        with open(state) as f:
            display = f.read().split()[0]
    os.environ["DISPLAY"] = display  # for xdotool and ImageMagick
    os.environ.pop("WAYLAND_DISPLAY", None)
    book = Book(xkt, display)
    try:
        CASES[name](book, out)
    except Failure as e:
        print("FAIL: " + str(e))
        sys.exit(1)
    finally:
        book.close()
    print("ok")


if __name__ == "__main__":
    main()
