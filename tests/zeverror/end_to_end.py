#!/usr/bin/env python3
"""ZevError end to end: the real program on a virtual X server, driven and read
through the accessibility tree, sending to the real local error server.

The outer run starts Xvfb (the test is skipped, exit 77, only when Xvfb cannot
start) and runs the inner part under its own session bus, where the
accessibility bus starts on demand. Every wait polls with a generous time-out,
so a slow two-core machine passes too. A screenshot of the window after the
send is kept in the artifacts folder.
"""
import argparse
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DESCRIPTION_TYPED = "The game froze while loading level 3"
DESCRIPTION_INSERTED = " (caf\u00e9, 5 \u20ac)"
REPORT_BYTES = (b"ZevError test report\r\n"
                b"Exception: 0xC0000005 at 0x00401234\r\n"
                b"Caf\xe9 \x80 \x93quoted\x94\r\n"
                b"LF only line\n")
STATUSES = {"Press Send to Send", "Connecting", "Sending", "Send successful",
            "Can't connect to server", "Error sending data"}
SKIP = 77


def log(text):
    print("end_to_end: " + text, flush=True)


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


# --- outer: the X server and the session bus ----------------------------------

def start_xvfb(artifacts):
    xvfb = shutil.which("Xvfb")
    if not xvfb:
        return None, None
    os.makedirs(artifacts, exist_ok=True)
    read_end, write_end = os.pipe()
    process = subprocess.Popen(
        [xvfb, "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
        pass_fds=(write_end,), stdout=subprocess.DEVNULL,
        stderr=open(os.path.join(artifacts, "xvfb.log"), "wb"))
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


def outer(args):
    xvfb, display = start_xvfb(args.artifacts)
    if not xvfb:
        log("SKIP: Xvfb cannot start")
        return SKIP
    try:
        env = dict(os.environ, DISPLAY=display, GDK_BACKEND="x11", NO_AT_BRIDGE="0",
                   GTK_A11Y="atk", LC_ALL="C.UTF-8")
        env.pop("WAYLAND_DISPLAY", None)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        command = ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), "--inner"] + sys.argv[1:]
        return subprocess.call(command, env=env, timeout=args.timeout)
    finally:
        xvfb.terminate()
        try:
            xvfb.wait(timeout=20)
        except subprocess.TimeoutExpired:
            xvfb.kill()


# --- inner: the program, the server and the accessibility tree ----------------

def inner(args):
    import gi
    gi.require_version("Atspi", "2.0")
    gi.require_version("Gdk", "3.0")
    from gi.repository import Atspi, Gdk

    work = tempfile.mkdtemp(prefix="zeverror-e2e-")
    report_path = os.path.join(work, "crash report.txt")
    with open(report_path, "wb") as report:
        report.write(REPORT_BYTES)
    received = os.path.join(work, "received")
    server = subprocess.Popen([args.server, "--port", str(args.port), "--output", received],
                              stdout=subprocess.PIPE, text=True)
    app = None
    try:
        first = read_server_line(server, 30)
        assert first.startswith("listening on"), "the server did not start (port %s busy?): %r" % (args.port, first)

        # A path that does not open ends the program with 0 before any window:
        # with a display there, an exit on its own proves there was none.
        for path in ['"%s"' % report_path, os.path.join(work, "missing.txt")]:
            code = subprocess.call([args.app, path], timeout=60)
            assert code == 0, "exit code %d for %r" % (code, path)
        log("paths that do not open: exit 0, no window")

        app = subprocess.Popen([args.app, report_path])
        tree = Tree(Atspi)
        frame = wait_for("the ZevError window", lambda: tree.frame("ZevError"), 90)
        status = wait_for("the status line", lambda: tree.find(frame, "label", lambda n: n in STATUSES), 30)
        assert status.get_name() == "Press Send to Send", status.get_name()
        send = tree.find(frame, "push button", lambda n: n == "Send")
        cancel = tree.find(frame, "push button", lambda n: n == "Cancel")
        assert send and cancel, "buttons missing"
        texts = tree.find_all(frame, "text")
        assert len(texts) == 2, "expected the report and description boxes"
        description = [t for t in texts if t.get_state_set().contains(Atspi.StateType.EDITABLE)][0]
        report_box = [t for t in texts if t is not description][0]
        shown = report_box.get_text(0, -1)
        assert shown.startswith("ZevError test report"), shown[:80]
        assert "Caf\u00e9 \u20ac \u201cquoted\u201d" in shown, "report not shown as Windows-1252: %r" % shown[:120]
        log("window up: %r, report shown as Windows-1252" % status.get_name())

        click(Atspi, description)
        check_about_box(Atspi, tree, frame, "question")
        check_about_box(Atspi, tree, frame, "slash")

        click(Atspi, description)
        Atspi.generate_keyboard_event(0, DESCRIPTION_TYPED, Atspi.KeySynthType.STRING)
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
        check_stored_report(stored, typed)
        log("stored report %s matches (%d bytes)" % (match.group(1), len(stored)))

        screenshot(Gdk, Atspi, frame, os.path.join(args.artifacts, "zeverror-window.png"))

        cancel.do_action(0)
        code = app.wait(timeout=60)
        app = None
        assert code == 0, "ZevError exited with %d" % code
        server.send_signal(signal.SIGTERM)
        assert server.wait(timeout=30) == 0, "the server did not stop cleanly"
        log("Done closes the window, exit code 0; the server stops on SIGTERM")
        print("1 passed, 0 failed")
        return 0
    finally:
        if app:
            app.kill()
            app.wait()
        if server.poll() is None:
            server.kill()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


def read_server_line(server, timeout):
    ready, _, _ = select.select([server.stdout], [], [], timeout)
    return server.stdout.readline().rstrip("\n") if ready else ""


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


def check_about_box(atspi, tree, frame, key):
    """Alt with the key opens the About box; Escape closes it after "question",
    OK after "slash"."""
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
    if key == "question":
        wait_for("OK to take the focus", lambda: ok.get_state_set().contains(atspi.StateType.FOCUSED), 30)
        atspi.generate_keyboard_event(0xFF1B, None, atspi.KeySynthType.SYM)  # Escape
    else:
        ok.do_action(0)
    wait_for("the About box to close", lambda: tree.frame("About") is None, 60)
    log("Alt+%s opens the About box, %s closes it" % (key, "Escape" if key == "question" else "OK"))


def check_stored_report(stored, typed):
    prefix = b"Description:\r\n" + typed.encode("utf-8") + b"\r\n" + REPORT_BYTES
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
    expected = {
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
    log("screenshot: " + path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--inner", action="store_true")
    parser.add_argument("--app", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--port", type=int, default=8086)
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
