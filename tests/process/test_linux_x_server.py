"""The X server dying or hanging under the helper on the Linux backend: every command still
answers at once (an error where the display is needed) and the helper keeps running. The X
server here is the test's own, so killing it touches no other test."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from helperproc import TIME_SCALE, Helper
from test_linux_recording import HAVE_PULSE


class PrivateX:
    """An Xvfb on a display number nobody uses, with the extensions the capture backend wants."""

    def __init__(self):
        self.proc = None
        for n in range(150, 200):
            if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
                continue
            self.display = f":{n}"
            self.proc = subprocess.Popen(["Xvfb", self.display, "-screen", "0", "640x480x24", "-noreset",
                                          "-nolisten", "tcp", "+extension", "RANDR", "+extension", "MIT-SHM", "+extension", "DAMAGE",
                                          "+extension", "Composite"],
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and self.proc.poll() is None:
                if subprocess.run(["xdpyinfo", "-display", self.display], capture_output=True).returncode == 0:
                    return
                time.sleep(0.1)
            self.close()
        raise unittest.SkipTest("no private Xvfb could be started")

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=10)

    def close(self):
        self.kill()
        # A killed server leaves its lock and socket behind.
        for path in (f"/tmp/.X{self.display[1:]}-lock", f"/tmp/.X11-unix/X{self.display[1:]}"):
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xdpyinfo") and HAVE_PULSE,
                     "needs Xvfb and the test PulseAudio (run under scripts/with-test-services.sh)")
class XServerDies(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvo-x-dies-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.x = PrivateX()
        self.addCleanup(self.x.close)

    def ask(self, h, cmd, types):
        sent = time.monotonic()
        h.send({"cmd": cmd})
        r, _ = h.wait_for(lambda r: r.get("type") in types, timeout=10 * TIME_SCALE)
        return r, time.monotonic() - sent

    def test_commands_answer_when_the_server_is_gone_or_hangs_mid_recording(self):
        # Killed: its socket refuses. Stopped: its socket still takes connections, nothing answers.
        for how in (signal.SIGSTOP, signal.SIGKILL):
            with self.subTest(signal=how.name):
                out = os.path.join(self.dir, f"{how.name}.mp4")
                with Helper(env={"ORVO_PLATFORM": "linux", "DISPLAY": self.x.display}) as h:
                    r, took = self.ask(h, "list-displays", ("displays", "error"))
                    self.assertEqual(r["type"], "displays", r)
                    h.send({"cmd": "start", "outfile": out, "includeMic": False})
                    r, seen = h.wait_for(lambda r: r.get("type") == "error" or r.get("state") == "started",
                                         timeout=20 * TIME_SCALE)
                    self.assertEqual(r.get("state"), "started", seen)
                    time.sleep(1.5)
                    self.x.proc.send_signal(how)
                    if how == signal.SIGKILL:
                        self.x.proc.wait(timeout=10)
                        # The recording ends with its stream.
                        h.wait_for(lambda r: r.get("error") == "The connection to the X server was lost",
                                   timeout=10 * TIME_SCALE)
                    for cmd, answer in [("list-displays", "displays"), ("list-windows", "windows"),
                                        ("list-displays", "displays"), ("get-display-thumbnail", "thumbnail")]:
                        r, took = self.ask(h, cmd, (answer, "error"))
                        self.assertEqual(r["type"], "error", r)
                        self.assertLess(took, 2.0 * TIME_SCALE, r)
                    if how == signal.SIGSTOP:
                        # The stop does not wait for the server either.
                        h.send({"cmd": "stop"})
                        r, seen = h.wait_for(lambda r: r.get("state") == "stopped", timeout=15 * TIME_SCALE)
                        self.assertEqual(r, {"type": "status", "state": "stopped", "file": out})
                        # Back once the server has worked through the connections that waited.
                        self.x.proc.send_signal(signal.SIGCONT)
                        deadline = time.monotonic() + 10 * TIME_SCALE
                        while True:
                            r, took = self.ask(h, "list-displays", ("displays", "error"))
                            if r["type"] == "displays" or time.monotonic() > deadline:
                                break
                            time.sleep(0.2)
                        self.assertEqual(r["type"], "displays", r)
                    else:
                        h.send({"cmd": "stop"})
                        h.wait_for(lambda r: r.get("state") == "stopped" or r.get("error") == "Not recording",
                                   timeout=30 * TIME_SCALE)
                    r, took = self.ask(h, "list-audio-devices", ("audioDevices", "error"))
                    self.assertEqual(r["type"], "audioDevices", r)
                    self.assertIsNone(h.proc.poll())
                self.assertTrue(os.path.exists(out))

if __name__ == "__main__":
    unittest.main()
