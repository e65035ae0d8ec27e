#!/usr/bin/env python3
"""ZevError end to end: the real program on a virtual X server, driven and read
through the accessibility tree, sending to the real local error server and to
servers that misbehave.

The program under test is a copy of the built one that sends to a port the
test has reserved for itself, so the run never depends on 8086 being free and
two runs at once never meet. The outer run starts Xvfb (the test is skipped,
exit 77, only when Xvfb cannot start) and runs the inner part under its own
session bus, where the accessibility bus starts on demand. Every wait polls
with a generous time-out, so a slow two-core machine passes too. Screenshots
of the window are kept in the artifacts folder.
"""
import argparse
import ctypes
import ctypes.util
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "zeverror-server"))
import zeverror_drive  # noqa: E402
from zeverror_drive import click, screenshot, wait_for, copy_with_port, PortReservation  # noqa: E402

FIRST_DESCRIPTION = "First try"
DESCRIPTION_TYPED = "The game froze while loading level 3"
DESCRIPTION_INSERTED = " (caf\u00e9, 5 \u20ac)"
REPORT_BYTES = (b"ZevError test report\r\n"
                b"Exception: 0xC0000005 at 0x00401234\r\n"
                b"Caf\xe9 \x80 \x93quoted\x94\r\n"
                b"LF only line\n")
SKIP = 77
BIG_REPORT_SIZE = 50 << 20
# From Send to "Send successful" for the 50 MB report; loopback takes well
# under a second, a program that starves its sender takes tens of seconds.
BIG_SEND_SECONDS = 15


def log(text):
    print("end_to_end: " + text, flush=True)


def outer(args):
    code = zeverror_drive.run_on_virtual_display(
        [sys.executable, os.path.abspath(__file__), "--inner"] + sys.argv[1:],
        os.path.join(args.artifacts, "xvfb.log"), args.timeout)
    if code is None:
        log("SKIP: Xvfb cannot start")
        return SKIP
    return code


def inner(args):
    Atspi, Gdk = zeverror_drive.atspi_modules()
    # GTK and fontconfig keep their caches until the process ends; a leak
    # check of the program under AddressSanitizer would only list those.
    asan = os.environ.get("ASAN_OPTIONS", "")
    os.environ["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0"

    work = tempfile.mkdtemp(prefix="zeverror-e2e-")
    report_path = os.path.join(work, "crash report.txt")
    with open(report_path, "wb") as report:
        report.write(REPORT_BYTES)
    received = os.path.join(work, "received")
    server = None
    app = None
    reservation = None
    try:
        # A path that does not open ends the program with 0 before any window:
        # with a display there, an exit on its own proves there was none.
        fifo = os.path.join(work, "pipe")
        os.mkfifo(fifo)
        for path in ['"%s"' % report_path, os.path.join(work, "missing.txt"), fifo]:
            code = subprocess.call([args.app, path], timeout=60)
            assert code == 0, "exit code %d for %r" % (code, path)
        log("paths that do not open (a named pipe among them): exit 0, no window")

        # The port stays reserved until the server listens on it: the first
        # attempt below meets a refusal, and nothing else can take the port.
        reservation = PortReservation()
        port = reservation.port
        program = copy_with_port(args.app, port, work)
        app = subprocess.Popen([program, report_path])
        tree, window = zeverror_drive.open_window(Atspi)
        frame, status, send, cancel = window.frame, window.status, window.send, window.cancel
        description, report_box = window.description, window.report
        assert status.get_name() == "Press Send to Send", status.get_name()
        assert cancel.get_name() == "Cancel", cancel.get_name()
        shown = report_box.get_text(0, -1)
        assert shown.startswith("ZevError test report"), shown[:80]
        assert "Caf\u00e9 \u20ac \u201cquoted\u201d" in shown, "report not shown as Windows-1252: %r" % shown[:120]
        log("window up: %r, report shown as Windows-1252" % status.get_name())
        check_layout(Atspi, window)
        check_fonts(window)
        check_copy(Atspi, window)
        check_class_and_resizing(Atspi, window)

        click(Atspi, description)
        check_about_box(Atspi, tree, frame, "question", "Escape")
        check_about_box(Atspi, tree, frame, "slash", "OK")
        check_about_box(Atspi, tree, frame, "question", "the close button")

        # No server yet: the first attempt cannot connect and Send comes back.
        zeverror_drive.type_text(Atspi, description, FIRST_DESCRIPTION)
        wait_for("the first description", lambda: description.get_text(0, -1) == FIRST_DESCRIPTION, 60)
        send.do_action(0)
        wait_for('"Can\'t connect to server"', lambda: status.get_name() == "Can't connect to server", 120)
        wait_for("Send enabled again", lambda: send.get_state_set().contains(Atspi.StateType.SENSITIVE), 30)
        log('without a server: "Can\'t connect to server", Send enabled again')

        server = subprocess.Popen([args.server, "--port", str(port), "--output", received,
                                   "--max-size", str(2 * BIG_REPORT_SIZE)],
                                  stdout=subprocess.PIPE, text=True)
        first = read_server_line(server, 30)
        assert first.startswith("listening on"), "the server did not start on port %s: %r" % (port, first)
        reservation.release()

        description.delete_text(0, len(FIRST_DESCRIPTION))
        wait_for("an empty description box", lambda: description.get_text(0, -1) == "", 30)
        zeverror_drive.type_text(Atspi, description, DESCRIPTION_TYPED)
        wait_for("the typed description", lambda: description.get_text(0, -1) == DESCRIPTION_TYPED, 60)
        description.insert_text(len(DESCRIPTION_TYPED), DESCRIPTION_INSERTED, -1)
        typed = DESCRIPTION_TYPED + DESCRIPTION_INSERTED
        wait_for("the whole description", lambda: description.get_text(0, -1) == typed, 30)

        send.do_action(0)
        wait_for('"Send successful"', lambda: status.get_name() == "Send successful", 120)
        wait_for('Cancel reading "Done"', lambda: cancel.get_name() == "Done", 30)
        assert not send.get_state_set().contains(Atspi.StateType.SENSITIVE), "Send still enabled after success"
        log('status "Send successful", Cancel reads "Done"')

        stored_line = read_server_line(server, 60)
        match = re.match(r"stored (.*) \((\d+) bytes\) from 127\.0\.0\.1:\d+$", stored_line)
        assert match, "server said %r" % stored_line
        with open(match.group(1), "rb") as stored_file:
            stored = stored_file.read()
        check_stored_report(stored, typed, FIRST_DESCRIPTION)
        log("stored report %s matches (%d bytes)" % (match.group(1), len(stored)))

        screenshot(Gdk, Atspi, frame, os.path.join(args.artifacts, "zeverror-window.png"))
        check_colours(Gdk, Atspi, frame)

        cancel.do_action(0)
        code = app.wait(timeout=60)
        app = None
        assert code == 0, "ZevError exited with %d" % code

        big_path = os.path.join(work, "big report.txt")
        write_big_report(big_path)
        check_big_report(Atspi, Gdk, args, program, big_path, server)
        check_cancel_while_sending(Atspi, program, big_path, server, received)
        check_server_that_closes_at_once(Atspi, args, work)

        server.send_signal(signal.SIGTERM)
        assert server.wait(timeout=30) == 0, "the server did not stop cleanly"
        log("Done closes the window, exit code 0; the server stops on SIGTERM")
        print("1 passed, 0 failed")
        return 0
    finally:
        if reservation:
            reservation.release()
        if app:
            app.kill()
            app.wait()
        if server and server.poll() is None:
            server.kill()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


def write_big_report(path):
    """50 MB of report lines: columns of addresses and bytes, CR LF ends."""
    line = b"0x%08X  48 8B 05 F1 3C 20 00 48 85 C0 74 05 FF D0 48 83 C4 08 C3  H...< .H..t...H....\r\n"
    with open(path, "wb") as report:
        written = 0
        number = 0
        while written < BIG_REPORT_SIZE:
            chunk = b"".join(line % (number + i) for i in range(4096))
            chunk = chunk[:BIG_REPORT_SIZE - written]
            report.write(chunk)
            written += len(chunk)
            number += 4096


def start_window(atspi, program, report):
    app = subprocess.Popen([program, report])
    try:
        tree, window = zeverror_drive.open_window(atspi)
    except BaseException:
        app.kill()
        app.wait()
        raise
    return app, tree, window


def close_window(app, window):
    window.cancel.do_action(0)
    code = app.wait(timeout=60)
    assert code == 0, "ZevError exited with %d" % code


def check_big_report(atspi, gdk, args, program, path, server):
    """A 50 MB report: the window comes up showing it, Send pressed soon after
    reaches "Send successful" within seconds, the server stores every byte, and
    the view still draws its text when scrolled to the end."""
    app, _, window = start_window(atspi, program, path)
    try:
        shown = window.report.get_text(0, 60)
        assert shown.startswith("0x00000000  48 8B 05"), "the big report is not shown: %r" % shown
        time.sleep(1.5)
        started = time.monotonic()
        window.send.do_action(0)
        wait_for('"Send successful" for 50 MB', lambda: window.status.get_name() == "Send successful",
                 BIG_SEND_SECONDS)
        seconds = time.monotonic() - started
        line = read_server_line(server, 60)
        match = re.match(r"stored (.*) \((\d+) bytes\)", line)
        assert match, "server said %r" % line
        with open(match.group(1), "rb") as stored, open(path, "rb") as report:
            head = stored.read(len(b"Description:\r\n\r\n"))
            assert head == b"Description:\r\n\r\n", head
            assert stored.read(BIG_REPORT_SIZE) == report.read(), "the stored report differs from the file"
        os.unlink(match.group(1))
        log("50 MB: Send to \"Send successful\" in %.1f s, stored whole" % seconds)

        click(atspi, window.report)
        atspi.generate_keyboard_event(0xFF57, None, atspi.KeySynthType.SYM)  # End
        time.sleep(1)
        picture = os.path.join(args.artifacts, "zeverror-50mb-end.png")
        screenshot(gdk, atspi, window.frame, picture)
        check_view_draws(gdk, atspi, window)
        log("50 MB: the view scrolled to the end still draws its text")
        close_window(app, window)
        app = None
    finally:
        if app:
            app.kill()
            app.wait()


def check_view_draws(gdk, atspi, window):
    """The report view shows a light background with dark text, not black."""
    box = window.report.get_extents(atspi.CoordType.SCREEN)
    pixbuf = gdk.pixbuf_get_from_window(gdk.get_default_root_window(), box.x, box.y, box.width, box.height)
    pixels, stride, channels = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
    light = dark = 0
    for y in range(0, box.height, 2):
        for x in range(0, box.width, 2):
            at = y * stride + x * channels
            level = sum(pixels[at:at + 3])
            light += level > 600
            dark += level < 200
    total = light + dark
    assert total and light > total * 0.5 and dark > 0, "the view is not drawn: %d light, %d dark" % (light, dark)


def check_cancel_while_sending(atspi, program, path, server, received):
    """Cancel while the report is still going out (the server is held still,
    so the connection stalls in "Sending") leaves no stored report: the
    connection ends with a reset, which the server drops."""
    before = set(os.listdir(received))
    app, _, window = start_window(atspi, program, path)
    try:
        server.send_signal(signal.SIGSTOP)
        # kill() returns before the server has stopped; Send waits until it has.
        wait_for("the server to be held", lambda: process_state(server) == "stopped", 30)
        window.send.do_action(0)
        wait_for('"Sending"', lambda: window.status.get_name() == "Sending", 60)
        time.sleep(1)
        status = window.status.get_name()
        assert status == "Sending", "%r while the server is %s" % (status, process_state(server))
        close_window(app, window)
        app = None
    finally:
        server.send_signal(signal.SIGCONT)
        if app:
            app.kill()
            app.wait()
    line = read_server_line(server, 60)
    assert line.startswith("dropped report from 127.0.0.1:"), "server said %r" % line
    stored = [name for name in set(os.listdir(received)) - before if name.startswith("report-")]
    assert not stored, "a cut report was stored: %r" % stored
    log("Cancel while sending: the server dropped the cut report (%s)" % line.split(": ", 1)[1])


# A server that accepts every connection and closes it at once without
# reading, in a process of its own. Its small receive buffer leaves most of
# the report unacknowledged however late the close comes, so the close
# always meets unacknowledged bytes and answers them with a reset.
CLOSER = """
import socket, sys
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
listener.bind(("127.0.0.1", 0))
listener.listen(4)
print(listener.getsockname()[1], flush=True)
while True:
    connection, _ = listener.accept()
    connection.close()
"""


def check_server_that_closes_at_once(atspi, args, work):
    """A server that accepts and closes at once took nothing: the sender says
    "Error sending data", never "Send successful", though the local socket
    takes the whole report (256 KB) at once."""
    report_path = os.path.join(work, "closer report.txt")
    with open(report_path, "wb") as report:
        report.write(REPORT_BYTES * (256 * 1024 // len(REPORT_BYTES)))
    closer = subprocess.Popen([sys.executable, "-c", CLOSER], stdout=subprocess.PIPE, text=True)
    app = None
    try:
        port = int(read_server_line(closer, 30))
        program = copy_with_port(args.app, port, work)
        app, _, window = start_window(atspi, program, report_path)
        window.send.do_action(0)
        wait_for("the outcome", lambda: window.status.get_name() in zeverror_drive.OUTCOMES, 60)
        assert window.status.get_name() == "Error sending data", window.status.get_name()
        assert window.send.get_state_set().contains(atspi.StateType.SENSITIVE), "Send not enabled again"
        close_window(app, window)
        app = None
        log('a server that closes at once: "Error sending data", Send enabled again')
    finally:
        closer.kill()
        closer.wait()
        if app:
            app.kill()
            app.wait()


def process_state(process):
    """The process's state as the kernel has it: stopped, running (or
    sleeping), or gone with its exit code."""
    if process.poll() is not None:
        return "gone with %d" % process.returncode
    with open("/proc/%d/stat" % process.pid) as stat:
        state = stat.read().rsplit(")", 1)[1].split()[0]
    return "stopped" if state in ("T", "t") else "running"


def read_server_line(server, timeout):
    ready, _, _ = select.select([server.stdout], [], [], timeout)
    return server.stdout.readline().rstrip("\n") if ready else ""


# Xlib's XClientMessageEvent inside the XEvent union, for WM_DELETE_WINDOW.
class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("client", XClientMessage), ("pad", ctypes.c_long * 24)]


class X11:
    """The few Xlib calls the test needs, through ctypes: find the top-level
    window by title, read its class, resize and close it as a window manager
    would."""

    class ClassHint(ctypes.Structure):
        _fields_ = [("res_name", ctypes.c_char_p), ("res_class", ctypes.c_char_p)]

    def __init__(self):
        self.lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.lib.XDefaultRootWindow.restype = ctypes.c_ulong
        self.lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.lib.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                        ctypes.POINTER(ctypes.c_ulong),
                                        ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                        ctypes.POINTER(ctypes.c_uint)]
        self.lib.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        self.lib.XGetClassHint.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(X11.ClassHint)]
        self.lib.XResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint]
        self.lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.lib.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
        self.display = self.lib.XOpenDisplay(None)
        assert self.display, "cannot open the display through Xlib"

    def size(self, window):
        values = [ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()] + [ctypes.c_uint() for _ in range(4)]
        self.lib.XGetGeometry(self.display, window, *[ctypes.byref(v) for v in values])
        return values[3].value, values[4].value

    def toplevels(self):
        """The windows directly under the root, as the X server has them now."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        self.lib.XQueryTree(self.display, self.lib.XDefaultRootWindow(self.display), ctypes.byref(root),
                            ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count))
        return [children[i] for i in range(count.value)]

    def window_named(self, title, size):
        """The top-level window with the title and size (GTK's unmapped group
        leader carries the title too)."""
        for window in self.toplevels():
            name = ctypes.c_char_p()
            if self.lib.XFetchName(self.display, window, ctypes.byref(name)) and name.value == title and \
                    self.size(window) == size:
                return window
        return None

    def has_toplevel(self, window):
        return window in self.toplevels()

    def window_class(self, window):
        hint = X11.ClassHint()
        assert self.lib.XGetClassHint(self.display, window, ctypes.byref(hint)), "no WM_CLASS"
        return hint.res_class.decode()

    def close(self, window):
        """What a window manager's close button does: WM_DELETE_WINDOW."""
        intern = self.lib.XInternAtom
        intern.restype = ctypes.c_ulong
        intern.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        event = XEvent()
        event.client.type = 33  # ClientMessage
        event.client.window = window
        event.client.message_type = intern(self.display, b"WM_PROTOCOLS", 0)
        event.client.format = 32
        event.client.data[0] = intern(self.display, b"WM_DELETE_WINDOW", 0)
        self.lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                        ctypes.c_void_p]
        self.lib.XSendEvent(self.display, window, 0, 0, ctypes.byref(event))
        self.lib.XSync(self.display, 0)

    def resize(self, window, width, height):
        self.lib.XResizeWindow(self.display, window, width, height)
        self.lib.XSync(self.display, 0)


def check_class_and_resizing(atspi, window):
    """The window class is "ZEVERROR", and the layout rule follows every size
    change, an odd width and a window smaller than at the start included."""
    x11 = X11()
    box = window.frame.get_extents(atspi.CoordType.SCREEN)
    toplevel = wait_for("the X window titled ZevError",
                        lambda: x11.window_named(b"ZevError", (box.width, box.height)), 30)
    assert x11.window_class(toplevel) == "ZEVERROR", x11.window_class(toplevel)
    for width, height in [(641, 400), (400, 260), (640, 400)]:
        x11.resize(toplevel, width, height)
        wait_for("the window at %dx%d" % (width, height),
                 lambda: (window.frame.get_extents(atspi.CoordType.SCREEN).width,
                          window.frame.get_extents(atspi.CoordType.SCREEN).height) == (width, height), 30)
        wait_for("the layout at %dx%d" % (width, height), lambda: layout_holds(atspi, window), 30)
    log('class "ZEVERROR"; the layout follows sizes 641x400 (Send at 270), 400x260 and back')


def layout_holds(atspi, window):
    try:
        check_layout(atspi, window, quiet=True)
        return True
    except AssertionError:
        return False


def check_layout(atspi, window, quiet=False):
    """The layout rule at the window's size: Send centred, Cancel 5 pixels from
    the right, the status line above them (client coordinates)."""
    client = window.frame.get_extents(atspi.CoordType.SCREEN)
    width, height = client.width, client.height

    def place(widget):
        box = widget.get_extents(atspi.CoordType.SCREEN)
        return (box.x - client.x, box.y - client.y, box.width, box.height)

    expected = {
        "Send": (window.send, (int(width / 2) - 50, height - 25, 100, 20)),
        "Cancel": (window.cancel, (width - 105, height - 25, 100, 20)),
        "status line": (window.status, (5, height - 45, width - 7, 15)),
        "description box": (box_of(atspi, window.description, client), (5, 48, width - 10, 50)),
        "report box": (box_of(atspi, window.report, client), (5, 103, width - 10, height - 153)),
    }
    for name, (widget, rect) in expected.items():
        assert place(widget) == rect, "%s at %r, expected %r (client %dx%d)" % (name, place(widget), rect,
                                                                                width, height)
    if not quiet:
        log("layout at %dx%d: the two text boxes, Send, Cancel and the status line in place" % (width, height))


def box_of(atspi, text, client):
    """The control a text object belongs to: its ancestor placed directly in
    the client area (the frame with the border and the scroll bar)."""
    node = text
    while True:
        parent = node.get_parent()
        assert parent is not None, "no control around the text"
        box = parent.get_extents(atspi.CoordType.SCREEN)
        if (box.x, box.y, box.width, box.height) == (client.x, client.y, client.width, client.height):
            return node
        node = parent


def monospace_families():
    listed = subprocess.run(["fc-list", ":spacing=mono", "family"], stdout=subprocess.PIPE, text=True).stdout
    return {name.strip() for line in listed.splitlines() for name in line.split(",") if name.strip()}


def clipboard_text():
    import gi
    gi.require_version("Gtk", "3.0")
    from gi.repository import Gdk, Gtk
    return Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).wait_for_text()


def check_copy(atspi, window):
    """Text dragged over in the report box, or all of it after Ctrl+A, is
    what Ctrl+C copies."""
    control = 1 << 2  # ControlMask
    box = window.report.get_extents(atspi.CoordType.SCREEN)
    y = box.y + 4
    atspi.generate_mouse_event(box.x + 1, y, "abs")
    atspi.generate_mouse_event(box.x + 1, y, "b1p")
    atspi.generate_mouse_event(box.x + box.width - 20, y, "abs")
    atspi.generate_mouse_event(box.x + box.width - 20, y, "b1r")

    def copied():
        atspi.generate_keyboard_event(control, None, atspi.KeySynthType.LOCKMODIFIERS)
        atspi.generate_keyboard_event(0x63, None, atspi.KeySynthType.SYM)  # c
        atspi.generate_keyboard_event(control, None, atspi.KeySynthType.UNLOCKMODIFIERS)
        return clipboard_text()

    first = REPORT_BYTES.split(b"\r\n")[0].decode("cp1252")
    wait_for("the first line on the clipboard", lambda: copied() == first, 30)
    atspi.generate_keyboard_event(control, None, atspi.KeySynthType.LOCKMODIFIERS)
    atspi.generate_keyboard_event(0x61, None, atspi.KeySynthType.SYM)  # a
    atspi.generate_keyboard_event(control, None, atspi.KeySynthType.UNLOCKMODIFIERS)
    # The toolkit hands clipboard text over with LF line ends.
    whole = window.report.get_text(0, -1).replace("\r\n", "\n")
    wait_for("the whole report on the clipboard", lambda: (copied() or "").replace("\r\n", "\n") == whole, 30)
    log("the report box copies a dragged-over line and, after Ctrl+A, the whole report")


def check_fonts(window):
    """The report in a font the font configuration knows as monospace, so
    its columns line up; the description box in the normal font."""
    mono = monospace_families()
    report = text_attributes(window.report).get("family-name", "")
    assert report in mono, "the report's font %r is not monospace (%r)" % (report, sorted(mono))
    description = text_attributes(window.description).get("family-name", "")
    assert description and description not in mono, "the description's font %r" % description
    log("fonts: the report in %s, the description in %s" % (report, description))


def text_attributes(text):
    return dict(text.get_default_attributes())


def check_colours(gdk, atspi, frame):
    """The status line is pure blue; what no control covers shows the window
    class's brush, the system's scroll-bar colour (200, 200, 200)."""
    box = frame.get_extents(atspi.CoordType.SCREEN)
    width, height = box.width, box.height
    pixbuf = gdk.pixbuf_get_from_window(gdk.get_default_root_window(), box.x, box.y, width, height)
    assert pixbuf is not None, "no picture of the window"
    pixels, stride, channels = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()

    def colour(x, y):
        at = y * stride + x * channels
        return tuple(pixels[at:at + 3])

    expected = {
        "status line, left of its text": ((7, height - 38), (0, 0, 255)),
        "left margin beside the gap above the report box": ((2, 100), (200, 200, 200)),
        "right of the status line": ((width - 1, height - 38), (200, 200, 200)),
        "between the status line and the buttons": ((2, height - 28), (200, 200, 200)),
    }
    for name, ((x, y), rgb) in expected.items():
        assert colour(x, y) == rgb, "%s at %d,%d is %r, expected %r" % (name, x, y, colour(x, y), rgb)
    log("colours: the status line pure blue, the client area's background the scroll-bar grey")


def check_about_box(atspi, tree, frame, key, close_with):
    """Alt with the key opens the About box; close_with ("Escape", "OK" or
    "the close button") closes it."""
    alt = 1 << 3  # Mod1
    keysym = {"question": 0x3F, "slash": 0x2F}[key]
    atspi.generate_keyboard_event(alt, None, atspi.KeySynthType.LOCKMODIFIERS)
    atspi.generate_keyboard_event(keysym, None, atspi.KeySynthType.SYM)
    atspi.generate_keyboard_event(alt, None, atspi.KeySynthType.UNLOCKMODIFIERS)
    about = wait_for("the About box after Alt+" + key, lambda: tree.frame("About"), 60)
    version = tree.find(about, "label", lambda n: n == "ZevError Version 1.0")
    assert version, "About box without its version line"
    ok = tree.find(about, "push button", lambda n: n == "OK")
    assert ok, "About box without OK"
    x11 = X11()
    box = about.get_extents(atspi.CoordType.SCREEN)
    window = wait_for("the About box's X window", lambda: x11.window_named(b"About", (box.width, box.height)), 30)
    if close_with == "Escape":
        wait_for("OK to take the focus", lambda: ok.get_state_set().contains(atspi.StateType.FOCUSED), 30)
        atspi.generate_keyboard_event(0xFF1B, None, atspi.KeySynthType.SYM)
    elif close_with == "OK":
        ok.do_action(0)
    else:
        x11.close(window)
    # The next key the test sends goes where the X server puts it: the box is
    # closed only once it is gone from the X server as well as from the
    # accessibility tree, or that key could meet the box on its way out.
    wait_for("the About box to close", lambda: tree.frame("About") is None and not x11.has_toplevel(window), 60)
    log("Alt+%s opens the About box, %s closes it" % (key, close_with))


def check_stored_report(stored, typed, earlier):
    """The newest description first, then the one of the failed attempt, the
    report and the hardware block."""
    # The description goes out in the report's code page: "é" as E9, "€" as 80.
    prefix = (b"Description:\r\n" + typed.encode("cp1252") + b"\r\n" +
              b"Description:\r\n" + earlier.encode("cp1252") + b"\r\n" + REPORT_BYTES)
    assert stored.startswith(prefix), "stored report begins %r" % stored[:200]
    block = stored[len(prefix):]
    heading = b"\r\n" + b"=" * 70 + b"\r\nHardware/Driver Information:\r\n"
    assert block.startswith(heading), "hardware heading missing: %r" % block[:120]
    lines = block[len(heading):].decode("ascii").split("\r\n")
    assert lines[-1] == "" and len(lines) == 17, "hardware block lines: %r" % lines
    values = {}
    for line in lines[:-1]:
        if line == "":
            continue
        label, value = line.split(":", 1)
        assert re.fullmatch(r" +(0x[0-9a-f]+|\d+)", value), line
        values[label] = value.strip()
    meminfo = open("/proc/meminfo").read()
    total = int(re.search(r"MemTotal:\s+(\d+)", meminfo).group(1)) * 1024
    swap = int(re.search(r"SwapTotal:\s+(\d+)", meminfo).group(1)) * 1024
    expected = {
        "Page file": str(total + swap),
        "Page Size": str(os.sysconf("SC_PAGE_SIZE")),
        "Number of Processors": str(os.sysconf("SC_NPROCESSORS_ONLN")),
        "Total physical memory": str(total),
    }
    if os.uname().machine == "x86_64":
        expected["Processor"] = "0x9"
        expected["Processor Type"] = "8664"
    for label, value in expected.items():
        assert values.get(label) == value, "%s: %r, expected %r" % (label, values.get(label), value)
    assert list(values) == ["Processor", "Page Size", "Min App Address", "Max App Address", "Processor Mask",
                            "Number of Processors", "Processor Type", "Allocation Granularity",
                            "Processor Level", "Processor Revision", "Percent memory used",
                            "Total physical memory", "Free Memory", "Page file", "Total virtual memory"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--inner", action="store_true")
    parser.add_argument("--app", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--timeout", type=int, default=360)
    args = parser.parse_args()
    try:
        return inner(args) if args.inner else outer(args)
    except AssertionError as failure:
        log("FAILED: %s" % failure)
        print("0 passed, 1 failed")
        return 1


if __name__ == "__main__":
    sys.exit(main())
