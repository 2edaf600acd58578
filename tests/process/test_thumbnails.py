"""Thumbnails of displays and windows through the helper: on the synthetic backend, and on the
private Xvfb of scripts/with-test-services.sh with windows drawn by the test. Every thumbnail is
decoded from its Base64 PNG with ffmpeg and its pixels are checked."""
import base64
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import media_probe as mp
from helperproc import HELPER, TIME_SCALE, XWIN, Helper, Windows

BIN = os.path.dirname(HELPER)
ANIMATE = os.path.join(BIN, "orvo_animate")
HAVE_PRIVATE_X = bool(os.environ.get("ORVO_TEST_PRIVATE_X")) and os.path.exists(XWIN) and \
    subprocess.run(["xdpyinfo"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
FAILED = {"type": "error", "error": "Failed to generate thumbnail"}


class Picture:
    def __init__(self, text):
        data = base64.b64decode(text, validate=True)
        assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:8]
        self.width, self.height = struct.unpack(">II", data[16:24])
        self.rgba = subprocess.run(["ffmpeg", "-v", "error", "-f", "png_pipe", "-i", "-", "-f", "rawvideo",
                                    "-pix_fmt", "rgba", "-"], input=data, capture_output=True, check=True).stdout
        assert len(self.rgba) == self.width * self.height * 4

    def at(self, x, y):
        i = (y * self.width + x) * 4
        return tuple(self.rgba[i:i + 4])

    def rgb(self, x, y):
        return self.at(x, y)[:3]


def rgb_of(hex_colour):
    v = int(hex_colour.lstrip("#"), 16)
    return (v >> 16, (v >> 8) & 255, v & 255)


def close(a, b, tolerance=4):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def thumbnail(h, timeout=15, **cmd):
    h.send(cmd)
    return h.wait_for(lambda r: r.get("type") in ("thumbnail", "error"), timeout=timeout * TIME_SCALE)[0]


SCENE = {
    "displays": [{"id": 1, "width": 1920, "height": 1080, "frame": [0, 0, 1920, 1080]}],
    "windows": [
        {"id": 7, "title": "Red", "frame": [0, 0, 960, 540], "color": "#FF0000"},
        {"id": 9, "title": "Wide", "frame": [900, 700, 1000, 333], "color": "#00FF00"},
        {"id": 11, "title": "Minimised", "frame": [0, 0, 400, 400], "onScreen": False},
    ],
}


class SyntheticThumbnails(unittest.TestCase):
    def test_display_and_window_sizes_and_pixels(self):
        with Helper(scene=SCENE) as h:
            r = thumbnail(h, cmd="get-display-thumbnail", display=1)
            self.assertEqual(sorted(r), ["thumbnail", "type"])
            p = Picture(r["thumbnail"])
            self.assertEqual((p.width, p.height), (900, 506))
            self.assertTrue(close(p.rgb(350, 200), (255, 0, 0)), p.rgb(350, 200))  # top-left quadrant: the red window
            self.assertTrue(close(p.rgb(700, 100), (48, 48, 48)), p.rgb(700, 100))   # top right: desktop
            self.assertEqual(p.at(450, 250)[3], 255)
            p = Picture(thumbnail(h, cmd="get-window-thumbnail", window=9, width=300)["thumbnail"])
            self.assertEqual((p.width, p.height), (300, 99))
            self.assertTrue(close(p.rgb(250, 80), (0, 255, 0)), p.rgb(250, 80))

    def test_unknown_missing_and_refused(self):
        with Helper(scene=SCENE) as h:
            for cmd, error in [({"cmd": "get-display-thumbnail"}, "No display found"),
                               ({"cmd": "get-display-thumbnail", "display": 3}, "No display found"),
                               ({"cmd": "get-window-thumbnail"}, "No window found"),
                               ({"cmd": "get-window-thumbnail", "window": 11}, "No window found"),
                               ({"cmd": "get-window-thumbnail", "window": 12, "width": 0}, "No window found")]:
                self.assertEqual(thumbnail(h, **cmd), {"type": "error", "error": error}, cmd)

            # Refused at once: nothing of the asked size is ever allocated, and the helper goes on.
            thumbnail(h, cmd="get-display-thumbnail", display=1)  # the allocator warmed up
            before = rss_kib(h.proc.pid)
            for width in (0, -5, 10 ** 9):
                for target in ({"cmd": "get-display-thumbnail", "display": 1},
                               {"cmd": "get-window-thumbnail", "window": 9}):
                    self.assertEqual(thumbnail(h, width=width, **target), FAILED, (width, target))
            grown = rss_kib(h.proc.pid) - before
            self.assertLess(grown, 2048, f"resident memory grew by {grown} KiB")
            self.assertIsNone(h.proc.poll())
            self.assertEqual(thumbnail(h, cmd="get-window-thumbnail", window=9, width=50)["type"], "thumbnail")

    def test_a_screenshot_that_fails_is_a_failed_thumbnail(self):
        with Helper(scene=dict(SCENE, screenshotFails=True)) as h:
            self.assertEqual(thumbnail(h, cmd="get-display-thumbnail", display=1), FAILED)
            self.assertEqual(thumbnail(h, cmd="get-window-thumbnail", window=9), FAILED)


def linux_helper():
    return Helper(env={"ORVO_PLATFORM": "linux"})


def main_display(h):
    h.send({"cmd": "list-displays"})
    d = h.wait_type("displays", timeout=15 * TIME_SCALE)["displays"][0]
    assert (d["width"], d["height"]) == (1920, 1080), d
    return d["id"]


@unittest.skipUnless(HAVE_PRIVATE_X, "needs the private Xvfb of with-test-services.sh")
class X11Thumbnails(unittest.TestCase):
    def test_display_quadrant_covered_window_and_unmapped_window(self):
        red, green, blue = "#E02020", "#20C040", "#2040E0"
        # A red window fills the main display's top-left quadrant. A 1000x333 green window sits
        # lower down, half covered by a blue one. A third window exists but was never mapped.
        with Windows(f"0,0,960,540,Quadrant,q,Q,self,{red}",
                     f"200,600,1000,333,Covered,c,C,self,{green}",
                     f"100,550,500,300,Cover,v,V,self,{blue}",
                     f"300,300,400,400,Hidden,h,H,self,{blue},unmapped") as (quadrant, covered, cover, hidden), \
                linux_helper() as h:
            display = main_display(h)
            p = Picture(thumbnail(h, cmd="get-display-thumbnail", display=display)["thumbnail"])
            self.assertEqual((p.width, p.height), (900, 506))
            for x, y in ((20, 20), (430, 20), (20, 240), (430, 240)):
                self.assertTrue(close(p.rgb(x, y), rgb_of(red)), (x, y, p.rgb(x, y)))
            for x, y in ((700, 100), (700, 480)):
                self.assertFalse(close(p.rgb(x, y), rgb_of(red), 40), (x, y, p.rgb(x, y)))
            self.assertTrue(close(p.rgb(150, 300), rgb_of(blue)), p.rgb(150, 300))  # the cover, in front

            w = Picture(thumbnail(h, cmd="get-window-thumbnail", window=covered, width=300)["thumbnail"])
            self.assertEqual((w.width, w.height), (300, 99))
            # The window's own pixels, also where the cover hides it; no frame, no shadow.
            for x, y in ((2, 2), (60, 50), (150, 50), (297, 96)):
                self.assertTrue(close(w.rgb(x, y), rgb_of(green)), (x, y, w.rgb(x, y)))

            self.assertEqual(thumbnail(h, cmd="get-window-thumbnail", window=hidden),
                             {"type": "error", "error": "No window found"})
            self.assertEqual(thumbnail(h, cmd="get-display-thumbnail", display=display + 1000),
                             {"type": "error", "error": "No display found"})

    @unittest.skipUnless(os.path.exists(ANIMATE), "orvo_animate is not built")
    def test_thumbnails_leave_a_running_recording_alone(self):
        """Frames of a 1080p recording of a screen that changes every frame, with and without a
        thumbnail every half second; alternated, so a busy machine weighs on both alike."""
        tmp = tempfile.mkdtemp(prefix="orvo-thumb-rec-")
        counts = {"plain": [], "thumbnails": []}
        anim = subprocess.Popen([ANIMATE, "--geometry", "0,0,1920,1080", "--title", "Busy", "cycle"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            words = anim.stdout.readline().split()
            self.assertEqual(words[:1], ["ready"])
            window = int(words[1])
            for n, kind in enumerate(("plain", "thumbnails", "plain")):
                out = os.path.join(tmp, f"{n}.mp4")
                with linux_helper() as h:
                    display = main_display(h)
                    h.send({"cmd": "start", "display": display, "outfile": out, "includeMic": False,
                            "includeSystemAudio": False})
                    h.wait_type("status", timeout=20 * TIME_SCALE, state="started")
                    made = 0
                    for i in range(8):
                        time.sleep(0.5)
                        if kind == "thumbnails":
                            cmd = {"cmd": "get-display-thumbnail", "display": display} if i % 2 == 0 else \
                                {"cmd": "get-window-thumbnail", "window": window, "width": 400}
                            r = thumbnail(h, **cmd)
                            self.assertEqual(r["type"], "thumbnail", r)
                            made += 1
                    h.send({"cmd": "stop"})
                    h.wait_type("status", timeout=30 * TIME_SCALE, state="stopped")
                counts[kind].append(len(mp.frame_times(out)))
                self.assertEqual(made, 8 if kind == "thumbnails" else 0)
        finally:
            anim.stdin.close()
            anim.wait(timeout=10)
            anim.stdout.close()
            subprocess.run(["rm", "-rf", tmp])
        print(f"\nframes without thumbnails {counts['plain']}, with {counts['thumbnails']}", file=sys.stderr)
        # As many frames as an undisturbed run, give or take what the two undisturbed runs
        # themselves differ by on this machine right now.
        noise = max(3, abs(counts["plain"][0] - counts["plain"][1]))
        self.assertGreaterEqual(counts["thumbnails"][0], min(counts["plain"]) - noise, counts)


if __name__ == "__main__":
    unittest.main()
