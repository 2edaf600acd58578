#!/usr/bin/env python3
"""Answers GNOME's "Screen Share" chooser the way a user would: pointer input sent to mutter
through its org.gnome.Mutter.RemoteDesktop interface (by orvo_wl_pointer).

Watches the private session bus (dbus-monitor --profile) for ScreenCast.Start calls. When the
portal has not answered a Start within a moment, a chooser is on screen: it clicks the first
row (monitor or window) and then "Share" (or "Cancel"), retrying until the portal answers. The
choice is read at each chooser from the file named by ORVO_TEST_CHOOSER_FILE when it exists
(first|cancel, or none to leave the chooser up), else
from ORVO_TEST_CHOOSER (default first). Each chooser answered is logged as one line
"chooser <choice>" in ORVO_TEST_CHOOSER_LOG.
"""
import os
import subprocess
import sys
import threading
import time

# Where the chooser of xdg-desktop-portal-gnome 43 puts its controls on a 1920x1080 monitor
# under mutter alone; GNOME Shell centres it ORVO_TEST_CHOOSER_DY pixels lower. The first row of
# the list (the first monitor, or the first window of a window chooser) is at the same place in
# both choosers (measured on screenshots with the chooser up).
DY = int(os.environ.get("ORVO_TEST_CHOOSER_DY", "0"))
FIRST_ROW = (960, 566 + DY)
SHARE = (1172, 413 + DY)
CANCEL = (750, 413 + DY)
ESCAPE = 0xFF1B
POINTER = os.environ.get("ORVO_TEST_POINTER_BIN", os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                               "../build/bin/orvo_wl_pointer"))


class Pointer:
    """orvo_wl_pointer: it holds the remote-desktop session (mutter ends one whose connection
    goes away)."""

    def __init__(self):
        self.proc = subprocess.Popen([POINTER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            self.proc.kill()
            raise RuntimeError(f"orvo_wl_pointer: {line or 'no answer'}")

    def click(self, x, y):
        self.command(f"click {x} {y}")

    def key(self, keysym):
        self.command(f"key {keysym}")

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        line = self.proc.stdout.readline().strip()
        if line != "ok":
            self.proc.kill()
            raise RuntimeError(f"orvo_wl_pointer: {line or 'gone'}")


def choice():
    name = os.environ.get("ORVO_TEST_CHOOSER_FILE")
    if name and os.path.exists(name):
        with open(name) as f:
            text = f.read().strip()
        if text:
            return text
    return os.environ.get("ORVO_TEST_CHOOSER", "first")


def log(line):
    name = os.environ.get("ORVO_TEST_CHOOSER_LOG")
    if name:
        with open(name, "a") as f:
            f.write(line + "\n")


class Watcher:
    def __init__(self):
        self.lock = threading.Lock()
        self.generation = 0   # Start calls seen
        self.answered = 0     # Responses seen after the latest Start
        self.pointer = None

    def on_start(self):
        with self.lock:
            self.generation += 1
            gen = self.generation
            self.answered = 0
        threading.Thread(target=self.answer, args=(gen,), daemon=True).start()

    def on_response(self):
        with self.lock:
            self.answered += 1

    def pending(self, gen):
        with self.lock:
            return self.generation == gen and self.answered == 0

    def answer(self, gen):
        time.sleep(1.5)  # a Start that restores a session answers at once, without a chooser
        if not self.pending(gen):
            return
        what = choice()
        log(f"chooser {what}")
        if what == "none":  # left up, for looking at it
            return
        for attempt in range(20):
            if not self.pending(gen):
                return
            try:
                if self.pointer is None:
                    self.pointer = Pointer()
                if what == "cancel":
                    # Escape dismisses the dialog as its Cancel button does; the button too, in
                    # case the dialog has no keyboard focus.
                    self.pointer.key(ESCAPE)
                    time.sleep(0.5)
                    if self.pending(gen):
                        self.pointer.click(*CANCEL)
                else:
                    # A double click on a row shares it; the window chooser's rows take no
                    # single click (the monitor chooser's do, then "Share").
                    self.pointer.click(*FIRST_ROW)
                    self.pointer.click(*FIRST_ROW)
                    time.sleep(0.3)
                    if self.pending(gen):
                        self.pointer.click(*SHARE)
            except Exception as e:  # mutter gone or session closed: start over next time
                print(f"wayland_chooser: {e}", file=sys.stderr)
                self.pointer = None
            time.sleep(1.0)


def main():
    w = Watcher()
    mon = subprocess.Popen(["dbus-monitor", "--session", "--profile",
                            "type='method_call',interface='org.freedesktop.portal.ScreenCast',member='Start'",
                            "type='signal',interface='org.freedesktop.portal.Request',member='Response'"],
                           stdout=subprocess.PIPE, text=True)
    print("ready", flush=True)
    for line in mon.stdout:
        f = line.split()
        if len(f) < 8:
            continue
        if f[0] == "mc" and f[-1] == "Start" and f[-2] == "org.freedesktop.portal.ScreenCast":
            w.on_start()
        elif f[0] == "sig" and f[-1] == "Response":
            w.on_response()


if __name__ == "__main__":
    main()
