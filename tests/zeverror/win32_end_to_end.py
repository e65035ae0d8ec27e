#!/usr/bin/env python3
"""ZevError's Win32 window end to end: the Windows program under Wine on a
virtual X server, worked from another Windows process (zeverror_win_drive)
through the window's own handles, keyboard and mouse, sending to the build
machine's local error server.

The program under test is a copy of the built one that sends to a port the
test has chosen, so the run never depends on 8086 being free. Wine runs in a
prefix of its own with a virtual desktop, so the windows have their frames
and the screenshots (kept in the artifacts folder) show what a player sees.
The test is skipped (exit 77) only when Xvfb cannot start.
"""
import argparse
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "zeverror-server"))
import zeverror_drive  # noqa: E402
from zeverror_drive import copy_with_port, free_port, start_xvfb  # noqa: E402

SKIP = 77
REPORT_BYTES = (b"ZevError test report\r\n"
                b"Exception: 0xC0000005 at 0x00401234\r\n"
                b"Caf\xe9 \x80 \x93quoted\x94\r\n"
                b"LF only line\n")
FIRST_DESCRIPTION = "First try"
DESCRIPTION = "The game froze while loading level 3 (caf\u00e9, 5 \u20ac)"
INTRO = ("The following data will be sent to Ambervale when you click Send\\n"
         "Though you can opt not to send this information, doing so will help us to improve the game.")
DESCRIBE = "Describe what you were doing when the crash occurred"
WS_CAPTION, WS_SYSMENU, WS_THICKFRAME = 0x00C00000, 0x00080000, 0x00040000
WS_MINIMIZEBOX, WS_MAXIMIZEBOX, WS_EX_CONTROLPARENT = 0x00020000, 0x00010000, 0x00010000
ES_MULTILINE, ES_READONLY, WS_VSCROLL, WS_BORDER, SS_CENTER = 0x4, 0x800, 0x00200000, 0x00800000, 0x1


def log(text):
    print("win32_end_to_end: " + text, flush=True)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Wine:
    """Programs of the build under Wine, in the test's own prefix and on the
    test's display."""

    def __init__(self, args, display):
        self.command = [args.wine_run, "--arch", args.arch, "--prefix", args.prefix]
        self.env = dict(os.environ, DISPLAY=display)
        self.server = "/usr/lib/wine/wineserver64"
        if not os.access(self.server, os.X_OK):
            self.server = "/usr/lib/wine/wineserver32"
        self.prefix = args.prefix

    def start(self, argv, **options):
        return subprocess.Popen(self.command + argv, env=self.env, **options)

    def call(self, argv, timeout):
        return subprocess.call(self.command + argv, env=self.env, timeout=timeout, stdout=subprocess.DEVNULL)

    def stop(self):
        """Ends the prefix's server and every Wine process of it, the virtual
        desktop among them, before the display goes away."""
        subprocess.call([self.server, "-k"], env=dict(self.env, WINEPREFIX=self.prefix))


class Driver:
    """The driver program's conversation: one command, its facts, "ok"."""

    def __init__(self, wine, program):
        self.process = wine.start([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def ask(self, command):
        self.process.stdin.write(command.encode("cp1252") + b"\n")
        self.process.stdin.flush()
        facts = []
        while True:
            line = self.process.stdout.readline()
            assert line, "the driver ended during %r" % command
            line = line.decode("cp1252").rstrip("\r\n")
            if line == "ok":
                return facts
            assert not line.startswith("fail"), "%s: %s" % (command, line)
            facts.append(line)

    def fact(self, command, name):
        for line in self.ask(command):
            if line.startswith(name + " "):
                return line[len(name) + 1:]
        raise AssertionError("%s: no %s" % (command, name))

    def close(self):
        try:
            self.process.stdin.write(b"quit\n")
            self.process.stdin.close()
            self.process.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()


def controls(driver):
    """Each control: class, id, client rectangle, style, enabled, text."""
    found = {}
    for line in driver.ask("controls"):
        fields = line.split(" ", 10)
        name = fields[1]
        found[name] = {"class": fields[2], "id": int(fields[3]), "box": tuple(int(f) for f in fields[4:8]),
                       "style": int(fields[8], 16), "enabled": fields[9] == "1",
                       "text": fields[10] if len(fields) > 10 else ""}
    return found


def expected_layout(width, height, created_width):
    """The layout rule; the two labels keep the place they got at creation."""
    return {
        "intro": (5, 0, created_width - 10, 30),
        "describe": (5, 30, created_width - 10, 18),
        "report": (5, 103, width - 10, height - 153),
        "description": (5, 48, width - 10, 50),
        "send": (int(width / 2) - 50, height - 25, 100, 20),
        "cancel": (width - 105, height - 25, 100, 20),
        "status": (5, height - 45, width - 7, 15),
    }


def check_window(driver):
    window = {line.split(" ", 1)[0]: line.split(" ", 1)[1] for line in driver.ask("window")}
    assert window["class"] == "ZEVERROR" and window["title"] == "ZevError", window
    style, exstyle = int(window["style"], 16), int(window["exstyle"], 16)
    assert style & (WS_CAPTION | WS_SYSMENU | WS_THICKFRAME) == WS_CAPTION | WS_SYSMENU | WS_THICKFRAME, hex(style)
    assert not style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX), "a minimise or maximise box: %s" % hex(style)
    assert exstyle & WS_EX_CONTROLPARENT, hex(exstyle)
    assert window["size"] == "640 400", window["size"]

    found = controls(driver)
    texts = {name: found[name]["text"] for name in found}
    assert texts["intro"] == INTRO and texts["describe"] == DESCRIBE, texts
    assert (texts["send"], texts["cancel"], texts["status"]) == ("Send", "Cancel", "Press Send to Send"), texts
    shown = texts["report"].encode("cp1252")
    # The report box shows the text as it is: the LF-only line is not converted.
    expected = REPORT_BYTES.replace(b"\r", b"\\r").replace(b"\n", b"\\n")
    assert shown.startswith(expected + b"\\r\\n====="), "report box: %r" % shown[:200]
    assert b"Hardware/Driver Information:" in shown
    assert [found[name]["id"] for name in ("description", "send", "cancel")] == [1002, 1000, 1001]
    report_style, description_style = found["report"]["style"], found["description"]["style"]
    for style in (report_style, description_style):
        assert style & (ES_MULTILINE | WS_VSCROLL | WS_BORDER) == ES_MULTILINE | WS_VSCROLL | WS_BORDER, hex(style)
    assert report_style & ES_READONLY and not description_style & ES_READONLY
    assert found["status"]["style"] & SS_CENTER
    log("window: class, title, styles, 640x400, the seven controls and their texts")
    return found


def check_layout(driver, width, height, created_width):
    assert driver.fact("resize %d %d" % (width, height), "client") == "%d %d" % (width, height)
    found = controls(driver)
    wanted = expected_layout(width, height, created_width)
    for name, box in wanted.items():
        assert found[name]["box"] == box, "%s at client %dx%d: %r, expected %r" % (
            name, width, height, found[name]["box"], box)
    log("layout at client %dx%d: Send at x %d" % (width, height, found["send"]["box"][0]))
    return found


def check_about_box(driver, key, close_with, picture=None):
    driver.ask("click-at description")
    driver.ask("key %s alt" % key)
    facts = driver.ask("about")
    assert "caption About" in facts and "main-enabled 0" in facts, facts
    items = [line for line in facts if line.startswith("item ")]
    assert items[0].startswith("item Static 2 "), items  # the icon
    assert items[1:] == ["item Static 65535 ZevError Version 1.0",
                         "item Static 65535 Sends crash reports to Ambervale",
                         "item Button 1 OK"], items
    if picture:
        screenshot(driver, None, picture, status_blue=False)
    driver.ask("close-about " + close_with)
    log('Alt+"%s" from the description box opens the About box; %s closes it' % (key, close_with))


def screenshot(driver, found, path, status_blue=True):
    """The desktop around the window, saved; the status line is pure blue."""
    _, gdk = zeverror_drive.atspi_modules()
    time.sleep(1)  # the loop paints on its next passes
    root = gdk.get_default_root_window()
    pixbuf = gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    assert pixbuf is not None, "no screenshot"
    os.makedirs(os.path.dirname(path), exist_ok=True)
    pixbuf.savev(path, "png", [], [])
    log("screenshot: " + path)
    if status_blue:
        x0, y0 = (int(v) for v in driver.fact("origin", "origin").split())
        x, y, _, height = found["status"]["box"]
        pixels, stride, channels = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
        at = (y0 + y + height // 2) * stride + (x0 + x + 2) * channels
        assert tuple(pixels[at:at + 3]) == (0, 0, 255), "status line colour %r" % (tuple(pixels[at:at + 3]),)


def read_server_line(server, timeout):
    ready, _, _ = select.select([server.stdout], [], [], timeout)
    return server.stdout.readline().rstrip("\n") if ready else ""


def check_stored_report(stored):
    prefix = (b"Description:\r\n" + DESCRIPTION.encode("cp1252") + b"\r\n" +
              b"Description:\r\n" + FIRST_DESCRIPTION.encode("cp1252") + b"\r\n" + REPORT_BYTES)
    assert stored.startswith(prefix), "stored report begins %r" % stored[:200]
    block = stored[len(prefix):]
    heading = b"\r\n" + b"=" * 70 + b"\r\nHardware/Driver Information:\r\n"
    assert block.startswith(heading), "hardware heading missing: %r" % block[:120]
    lines = block[len(heading):].decode("ascii").split("\r\n")
    assert len(lines) == 17 and lines[10] == "" and lines[-1] == "", lines
    for line in lines[:10] + lines[11:16]:
        assert re.fullmatch(r"[A-Za-z /]+: +(0x[0-9a-f]+|\d+)", line), line


def check_cancel_while_connecting(wine, args, work, report):
    """Cancel while the connection is still being made closes the window at
    once, with exit code 0. A listener whose queue is full lets the
    program's connection attempt wait without an answer."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    for _ in range(2):  # the queue holds one; the second waits unanswered
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(("127.0.0.1", port))
        fillers.append(filler)
    time.sleep(0.2)
    program = copy_with_port(args.app, port, work) + ".exe"
    os.rename(program[:-4], program)
    app = wine.start([program, windows_path(report)])
    driver = Driver(wine, args.driver)
    try:
        driver.ask("wait-window 120")
        driver.ask("click send")
        driver.ask("wait-status Connecting 30")
        time.sleep(0.5)
        assert driver.fact("status", "status") == "Connecting", "the connection did not stay under way"
        driver.ask("click cancel")
        code = app.wait(timeout=60)
        app = None
        assert code == 0, "ZevError exited with %d" % code
        log("Cancel while connecting: the window closes at once, exit code 0")
    finally:
        driver.close()
        if app:
            app.kill()
            app.wait()
        for filler in fillers:
            filler.close()
        listener.close()


def run(args, wine, work):
    # The virtual desktop, before any window of the prefix exists.
    for key, name, value in (("Explorer", "Desktop", "Default"), ("Explorer\\Desktops", "Default", "800x600")):
        wine.call(["reg.exe", "add", "HKCU\\Software\\Wine\\" + key, "/v", name, "/d", value, "/f"], 120)
    wine.stop()  # the desktop that the prefix started with goes; the next program opens the virtual one

    report = os.path.join(work, "crash-report.txt")
    with open(report, "wb") as out:
        out.write(REPORT_BYTES)
    # Paths that do not open end the program with 0 before any window: with a
    # display there, ending on its own shows there was none.
    for path in ['"%s"' % windows_path(report), windows_path(os.path.join(work, "missing.txt"))]:
        code = wine.call([args.app, path], 120)
        assert code == 0, "exit code %d for %r" % (code, path)
    log("paths that do not open: exit 0, no window")

    port = free_port()
    program = copy_with_port(args.app, port, work) + ".exe"
    os.rename(program[:-4], program)
    app = wine.start([program, windows_path(report)])
    driver = Driver(wine, args.driver)
    server = None
    try:
        driver.ask("wait-window 120")
        found = check_window(driver)
        created_width = found["intro"]["box"][2] + 10
        check_layout(driver, 641, 400, created_width)
        check_layout(driver, 800, 480, created_width)
        found = check_layout(driver, created_width, found["report"]["box"][3] + 153, created_width)
        screenshot(driver, found, os.path.join(args.artifacts, "zeverror-win32-window.png"))

        check_about_box(driver, "?", "escape", os.path.join(args.artifacts, "zeverror-win32-about.png"))
        check_about_box(driver, "/", "ok")
        check_about_box(driver, "?", "close")
        driver.ask("click-at description")
        driver.ask("key ? plain")
        assert controls(driver)["description"]["text"] == "?", "a plain \"?\" is typed, not a command"

        # No server yet: the attempt cannot connect and Send comes back.
        driver.ask("set-description " + FIRST_DESCRIPTION)
        driver.ask("click send")
        driver.ask("wait-status Can't connect to server 60")
        assert driver.fact("status", "send-enabled") == "1"
        log('without a server: "Can\'t connect to server", Send enabled again')

        server = subprocess.Popen([args.server, "--port", str(port), "--output", os.path.join(work, "received")],
                                  stdout=subprocess.PIPE, text=True)
        first = read_server_line(server, 30)
        assert first.startswith("listening on"), "the server did not start (port %s taken since?): %r" % (port, first)
        driver.ask("set-description " + DESCRIPTION)
        driver.ask("click send")
        driver.ask("wait-status Send successful 60")
        facts = driver.ask("status")
        assert "cancel Done" in facts and "send-enabled 0" in facts, facts
        log('status "Send successful", Cancel reads "Done", Send disabled')

        stored_line = read_server_line(server, 60)
        match = re.match(r"stored (.*) \((\d+) bytes\) from 127\.0\.0\.1:\d+$", stored_line)
        assert match, "server said %r" % stored_line
        with open(match.group(1), "rb") as stored:
            check_stored_report(stored.read())
        log("stored report matches: both descriptions, newest first, the report, the hardware block")
        screenshot(driver, found, os.path.join(args.artifacts, "zeverror-win32-sent.png"))

        driver.ask("click cancel")
        code = app.wait(timeout=60)
        app = None
        assert code == 0, "ZevError exited with %d" % code
        log("Done closes the window, exit code 0")
        check_cancel_while_connecting(wine, args, work, report)
        print("1 passed, 0 failed")
        return 0
    finally:
        driver.close()
        if app:
            app.kill()
            app.wait()
        if server:
            server.terminate()
            server.wait(timeout=30)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--arch", required=True, choices=["win32", "win64"])
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--artifacts", required=True)
    args = parser.parse_args()
    os.makedirs(args.artifacts, exist_ok=True)
    xvfb, display = start_xvfb(os.path.join(args.artifacts, "xvfb.log"))
    if not xvfb:
        log("SKIP: Xvfb cannot start")
        return SKIP
    os.environ["DISPLAY"] = display
    wine = Wine(args, display)
    wine.stop()  # a server of an earlier run may still hold the prefix
    work = tempfile.mkdtemp(prefix="zeverror-win32-")
    try:
        return run(args, wine, work)
    except AssertionError as failure:
        log("FAILED: %s" % failure)
        return 1
    finally:
        wine.stop()
        xvfb.terminate()
        xvfb.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
