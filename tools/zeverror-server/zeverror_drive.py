#!/usr/bin/env python3
"""zeverror_drive - drives ZevError's real window through the accessibility
tree, on a virtual X server when there is no display: types a description,
presses Send, waits for the outcome and presses Done.

Used by the run command on a machine without a display and, as a module, by
the end-to-end test. Every wait polls with a generous time-out.

    zeverror_drive.py --app ZevError --report FILE [--description TEXT] [--screenshot PNG]
"""
import argparse
import os
import select
import shutil
import subprocess
import sys
import time

OUTCOMES = {"Send successful", "Can't connect to server", "Error sending data"}
STATUSES = OUTCOMES | {"Press Send to Send", "Connecting", "Sending"}


def wait_for(what, probe, timeout):
    """Polls until probe() gives a true value. An accessible object that goes
    away while it is read (a window closing) raises; that counts as "not yet"."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            value = probe()
        except AssertionError:
            raise
        except Exception as failure:  # the accessibility bus's errors
            value = None
            last = failure
        if value:
            return value
        if time.monotonic() > deadline:
            detail = " (last error: %s)" % last if last else ""
            raise AssertionError("timed out after %d s waiting for %s%s" % (timeout, what, detail))
        time.sleep(0.1)



# --- the program's port ----------------------------------------------------------

PORT_MARKER = b"ZevError server port:\0"
PORT_OFFSET = 24  # the port's two bytes, little-endian, follow the marker's field


def _port_at(data):
    at = data.find(PORT_MARKER)
    if at < 0 or data.find(PORT_MARKER, at + 1) >= 0:
        raise AssertionError("the program does not hold exactly one port record")
    return at + PORT_OFFSET


def built_port(app):
    """The port the program was built to send to."""
    with open(app, "rb") as program:
        data = program.read()
    at = _port_at(data)
    return int.from_bytes(data[at:at + 2], "little")


def copy_with_port(app, port, folder):
    """A copy of the program in the folder that sends to the port instead."""
    with open(app, "rb") as program:
        data = bytearray(program.read())
    at = _port_at(data)
    data[at:at + 2] = port.to_bytes(2, "little")
    path = os.path.join(folder, "ZevError-port-%d" % port)
    with open(path, "wb") as copy:
        copy.write(data)
    os.chmod(path, 0o755)
    return path


class PortReservation:
    """A TCP port on 127.0.0.1 kept for the caller from the moment it is
    chosen: a socket bound to it that never listens. A connection to the
    port is refused, and no other program can take it, not even as the local
    port of an outgoing connection; yet the local server, which binds with
    SO_REUSEADDR, can listen on it beside the reservation. Release it once
    the server listens (a port merely found free and let go could be taken
    by anything on the machine before the server binds it)."""

    def __init__(self):
        import socket
        self._socket = socket.socket()
        self._socket.bind(("127.0.0.1", 0))
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.port = self._socket.getsockname()[1]

    def release(self):
        if self._socket is not None:
            self._socket.close()
            self._socket = None


# --- the virtual display and the session bus ----------------------------------

def start_xvfb(log_path):
    xvfb = shutil.which("Xvfb")
    if not xvfb:
        return None, None
    os.makedirs(os.path.dirname(os.path.abspath(log_path)), exist_ok=True)
    read_end, write_end = os.pipe()
    process = subprocess.Popen(
        [xvfb, "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL,
        stderr=open(log_path, "wb"))
    os.close(write_end)
    # Xvfb writes the number and the newline separately and fails when the
    # pipe is gone in between, so read up to the newline.
    text = b""
    deadline = time.monotonic() + 60
    while not text.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], max(deadline - time.monotonic(), 0))
        chunk = os.read(read_end, 64) if ready else b""
        if not chunk:
            break
        text += chunk
    os.close(read_end)
    number = text.decode().strip() if text.endswith(b"\n") else ""
    if not number:
        process.kill()
        process.wait()
        return None, None
    return process, ":" + number



def run_on_virtual_display(argv, log_path, timeout):
    """Runs argv with DISPLAY on a fresh Xvfb and its own session bus (where
    the accessibility bus starts on demand). None when Xvfb cannot start."""
    xvfb, display = start_xvfb(log_path)
    if not xvfb:
        return None
    try:
        env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="0", LC_ALL="C.UTF-8")
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        return subprocess.call(["dbus-run-session", "--"] + argv, env=env, timeout=timeout)
    finally:
        xvfb.terminate()
        try:
            xvfb.wait(timeout=20)
        except subprocess.TimeoutExpired:
            xvfb.kill()


# --- the accessibility tree ------------------------------------------------------

def atspi_modules():
    import gi
    gi.require_version("Atspi", "2.0")
    gi.require_version("Gdk", "3.0")
    from gi.repository import Atspi, Gdk
    return Atspi, Gdk


class Tree:
    """The program's part of the accessibility tree."""

    def __init__(self, atspi):
        self.atspi = atspi

    def application(self):
        desktop = self.atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            child = desktop.get_child_at_index(i)
            if child is not None and child.get_name() == "ZevError":
                return child
        return None

    def frame(self, title):
        app = self.application()
        if app is None:
            return None
        for i in range(app.get_child_count()):
            child = app.get_child_at_index(i)
            if child is not None and child.get_name() == title and \
                    child.get_state_set().contains(self.atspi.StateType.SHOWING):
                return child
        return None

    def find_all(self, node, role, accept=lambda name: True):
        found = []
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is None:
                continue
            if child.get_role_name() == role and accept(child.get_name()):
                found.append(child)
            found.extend(self.find_all(child, role, accept))
        return found

    def find(self, node, role, accept):
        found = self.find_all(node, role, accept)
        return found[0] if found else None


def click(atspi, widget):
    box = widget.get_extents(atspi.CoordType.SCREEN)
    x, y = box.x + box.width // 2, box.y + box.height // 2
    atspi.generate_mouse_event(x, y, "abs")
    atspi.generate_mouse_event(x, y, "b1c")
    wait_for("focus", lambda: widget.get_state_set().contains(atspi.StateType.FOCUSED), 30)



def type_text(atspi, widget, text):
    """Clicks into the widget and types the text as key presses."""
    click(atspi, widget)
    atspi.generate_keyboard_event(0, text, atspi.KeySynthType.STRING)


def screenshot(gdk, atspi, frame, path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    box = frame.get_extents(atspi.CoordType.SCREEN)
    root = gdk.get_default_root_window()
    x, y = max(box.x, 0), max(box.y, 0)
    width = min(box.width, root.get_width() - x)
    height = min(box.height, root.get_height() - y)
    pixbuf = gdk.pixbuf_get_from_window(root, x, y, width, height)
    assert pixbuf is not None, "no screenshot"
    pixbuf.savev(path, "png", [], [])
    print("zeverror_drive: screenshot: " + path, flush=True)



class Window:
    """ZevError's main window and its controls, found by role and text."""

    def __init__(self, atspi, tree, frame):
        self.frame = frame
        self.status = wait_for("the status line", lambda: tree.find(frame, "label", lambda n: n in STATUSES), 30)
        self.send = tree.find(frame, "push button", lambda n: n == "Send")
        self.cancel = tree.find(frame, "push button", lambda n: n in ("Cancel", "Done"))
        texts = tree.find_all(frame, "text")
        editable = [t for t in texts if t.get_state_set().contains(atspi.StateType.EDITABLE)]
        assert self.send and self.cancel and len(texts) == 2 and len(editable) == 1, "ZevError's controls missing"
        self.description = editable[0]
        self.report = [t for t in texts if t is not self.description][0]


def open_window(atspi, timeout=90):
    tree = Tree(atspi)
    frame = wait_for("the ZevError window", lambda: tree.frame("ZevError"), timeout)
    return tree, Window(atspi, tree, frame)


def submit(args):
    """Inner part of the command line: one report through the window."""
    atspi, gdk = atspi_modules()
    app = subprocess.Popen([args.app, args.report])
    try:
        tree, window = open_window(atspi)
        type_text(atspi, window.description, args.description)
        wait_for("the typed description", lambda: window.description.get_text(0, -1) == args.description, 60)
        window.send.do_action(0)
        outcome = wait_for("the outcome of the send", lambda: window.status.get_name() in OUTCOMES and
                           window.status.get_name(), 120)
        print("zeverror_drive: status line: " + outcome, flush=True)
        if args.screenshot:
            screenshot(gdk, atspi, window.frame, args.screenshot)
        window.cancel.do_action(0)
        app.wait(timeout=60)
        app = None
        return 0 if outcome == "Send successful" else 1
    finally:
        if app:
            app.kill()
            app.wait()


def main():
    parser = argparse.ArgumentParser(description="Sends a report through ZevError's window without a person.")
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--app", required=True)
    parser.add_argument("--report", required=True)
    parser.add_argument("--description", default="Sent by zeverror_drive on a virtual display")
    parser.add_argument("--screenshot")
    parser.add_argument("--xvfb-log", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "zeverror-xvfb.log"))
    args = parser.parse_args()
    try:
        if args.inner:
            return submit(args)
        code = run_on_virtual_display([sys.executable, os.path.abspath(__file__), "--inner"] + sys.argv[1:],
                                      args.xvfb_log, 400)
        if code is None:
            print("zeverror_drive: Xvfb cannot start", file=sys.stderr)
            return 1
        return code
    except AssertionError as failure:
        print("zeverror_drive: " + str(failure), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
