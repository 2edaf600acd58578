"""Window recordings on a Wayland desktop: the same private stack as wayland_stack.py but with
the whole GNOME Shell as compositor (ORVO_TEST_COMPOSITOR=gnome-shell), since the portal's window
chooser lists the windows the shell tells it about. A start that asks for a window puts that
chooser up; the stack's watcher picks the first window (orvo_wl_animate, full screen) or cancels.

Run only inside that stack (ctest's process.wayland_shell does so); elsewhere it fails, never
skips. The cases run in order: the chooser is cancelled before any choice is kept."""
import os
import stat
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media_probe as mp  # noqa: E402
from helperproc import TIME_SCALE, Helper  # noqa: E402
from wayland_stack import PERMISSION, Animation, choosers, frame_codes, set_chooser  # noqa: E402

APP_DATA = os.path.join(os.environ.get("XDG_DATA_HOME", "/nonexistent"), "OrvoHelper")
WINDOW_TOKEN = os.path.join(APP_DATA, "wayland-window-7.token")
DISPLAY_TOKEN = os.path.join(APP_DATA, "wayland-screencast-Meta-0.token")


class WaylandShellWindows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("ORVO_TEST_WAYLAND") or os.environ.get("ORVO_TEST_CHOOSER_DY") is None:
            raise AssertionError("run inside ORVO_TEST_COMPOSITOR=gnome-shell scripts/with-test-services.sh --wayland")
        cls.animation = Animation()

    @classmethod
    def tearDownClass(cls):
        cls.animation.__exit__()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvo-wayland-window-")
        set_chooser("first")

    def helper(self):
        return Helper(env={"ORVO_PLATFORM": ""})

    def record_window(self, out, seconds):
        with self.helper() as h:
            h.send({"cmd": "start", "window": 7, "includeMic": False, "outfile": out})
            r, seen = h.wait_for(lambda r: r.get("type") == "error" or r.get("state") == "started",
                                 timeout=45 * TIME_SCALE)
            self.assertEqual(r.get("state"), "started", f"{seen}\n{h.stderr_text()[-3000:]}")
            time.sleep(seconds)
            h.send({"cmd": "stop"})
            r, seen = h.wait_for(lambda r: r.get("type") == "error" or r.get("state") == "stopped",
                                 timeout=30 * TIME_SCALE)
            self.assertEqual(r.get("file"), out, seen)

    def assertWindowRecorded(self, out, seconds):
        v = mp.streams(out, "video")[0]
        self.assertEqual((v["width"], v["height"]), (1920, 1080))  # the full-screen client's size
        codes = frame_codes(out)
        print(f"\n{os.path.basename(out)}: {len(codes)} frames, {len(set(codes))} distinct codes", file=sys.stderr)
        self.assertEqual(codes, sorted(codes), "frame codes out of order")
        self.assertGreaterEqual(len(set(codes)), max(3, int(seconds)), "too few distinct pictures")

    def test_1_cancel_in_the_window_chooser(self):
        set_chooser("cancel")
        before = len(choosers())
        with self.helper() as h:
            h.send({"cmd": "start", "window": 7, "outfile": os.path.join(self.dir, "cancelled.mp4")})
            r, seen = h.wait_for(lambda r: r.get("type") == "error", timeout=60 * TIME_SCALE)
            self.assertEqual(r["error"], PERMISSION, seen)
            self.assertEqual(choosers()[before:], ["chooser cancel"])
            h.send({"cmd": "list-displays"})
            self.assertEqual(len(h.wait_type("displays")["displays"]), 1)
        self.assertFalse(os.path.exists(WINDOW_TOKEN))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "cancelled.mp4")))

    # Open: on this stack (GNOME Shell 43 headless, software rendering) the chooser lists the
    # client and a double click on its row closes the chooser, but the portal never answers
    # Start after that (the window's stream never comes), so the helper waits in the chooser
    # step. Kept as an expected failure to be found out; an unexpected success fails the run.
    @unittest.expectedFailure
    def test_2_window_chosen_once_then_restored(self):
        before = len(choosers())
        first = os.path.join(self.dir, "window.mp4")
        self.record_window(first, 3.0)
        self.assertEqual(choosers()[before:], ["chooser first"])
        self.assertWindowRecorded(first, 3.0)
        st = os.stat(WINDOW_TOKEN)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        with open(WINDOW_TOKEN) as f:
            self.assertTrue(f.read().strip())
        # Kept apart from the displays' choices: no display token was written or replaced.
        self.assertFalse(os.path.exists(DISPLAY_TOKEN))

        again = os.path.join(self.dir, "window-again.mp4")
        self.record_window(again, 2.0)
        self.assertEqual(choosers()[before + 1:], [], "the kept window choice was not restored")
        self.assertWindowRecorded(again, 2.0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
