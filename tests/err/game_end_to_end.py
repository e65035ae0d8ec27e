#!/usr/bin/env python3
"""The crash story end to end: the sample game crashes on a virtual X server,
Kiln writes its crash log and dump, the game's error handler starts ZevError
on the log, ZevError's window is driven through the accessibility tree and
sends the report to the real local error server, which stores it.

Skipped (exit 77) only when Xvfb cannot start.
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

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import on_virtual_display  # noqa: E402
import zeverror_drive  # noqa: E402  (found through on_virtual_display)
DESCRIPTION = "The game crashed when the caves loaded"


def log(text):
    print("game_end_to_end: " + text, flush=True)


def read_line(process, timeout):
    ready, _, _ = select.select([process.stdout], [], [], timeout)
    return process.stdout.readline().strip() if ready else ""


def inner(args):
    asan = os.environ.get("ASAN_OPTIONS", "")
    os.environ["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0"
    work = tempfile.mkdtemp(prefix="kiln-game-e2e-")
    game = os.path.join(work, "sample-game")
    shutil.copy2(args.game, game)
    received = os.path.join(work, "received")
    # A copy of ZevError that sends to a port of the test's own, so another
    # program holding the shipped port cannot fail the story; the port is
    # held until the server listens on it.
    reservation = zeverror_drive.PortReservation()
    port = reservation.port
    os.environ["SAMPLE_GAME_ZEVERROR"] = zeverror_drive.copy_with_port(args.zeverror, port, work)
    server = subprocess.Popen([args.server, "--port", str(port), "--output", received],
                              stdout=subprocess.PIPE, text=True)
    try:
        first = read_line(server, 30)
        reservation.release()
        assert first.startswith("listening on"), "the server did not start on port %s: %r" % (port, first)
        drive = argparse.Namespace(app=game, report="write-null", description=DESCRIPTION, screenshot=None)
        assert zeverror_drive.submit(drive) == 0, "ZevError did not send the report"
        stored_line = read_line(server, 60)
        match = re.match(r"stored (.*) \((\d+) bytes\) from 127\.0\.0\.1:\d+$", stored_line)
        assert match, "server said %r" % stored_line
        with open(match.group(1), "rb") as stored_file:
            stored = stored_file.read().decode("latin-1")

        logs = [name for name in os.listdir(os.path.join(work, "Errors")) if name.endswith(" Crash.txt")]
        assert len(logs) == 1, logs
        with open(os.path.join(work, "Errors", logs[0]), "rb") as crash_file:
            crash = crash_file.read().decode("latin-1")
        summary = re.search(r"Exception:\t0xC0000005 \(ACCESS_VIOLATION\) at 0033:[0-9A-F]{16}", crash)
        assert summary, crash[:2000]
        assert os.path.exists(os.path.join(work, "Errors", logs[0][:-4] + ".dmp")), "no mini-dump"
        for expected in (DESCRIPTION, summary.group(0), "Sample Game 1.0 (Kiln crash sample)",
                         "Level:    3 (The Ember Caves)", "Hardware/Driver Information:"):
            assert expected in stored, "%r is not in the stored report:\n%s" % (expected, stored[:3000])
        log("stored %s holds the crash log's summary and the hardware block" % match.group(1))
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=30)
        print("1 passed, 0 failed")
        return 0
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--game", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--zeverror", required=True)
    return on_virtual_display.run(__file__, parser, inner, "game_end_to_end", 400)


if __name__ == "__main__":
    sys.exit(main())
