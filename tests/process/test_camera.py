"""The camera bubble on the synthetic backend: decoded from the written file, the camera's pattern
sits inside the rounded rectangle and the screen around it and in its cut corners; the toggles
and switches change it as their responses say; cameras that fail leave the recording without a
bubble; audio-only recordings refuse both commands."""
import math
import os
import shutil
import statistics
import sys
import tempfile
import time
import unittest

import media_probe as mp
from helperproc import TIME_SCALE, Helper
from test_linux_recording import needs_stack

W, H = 640, 360
FRONT = {"uid": "cam-front", "name": "Front Camera", "default": True, "width": 320, "height": 180}
SIDE = {"uid": "cam-side", "name": "Side Camera", "width": 320, "height": 240}


def scene(*cameras, width=W, height=H):
    return {"displays": [{"id": 1, "width": width, "height": height, "frame": [0, 0, width, height]}],
            "audioInputs": [{"uid": "mic-a", "name": "Desk Microphone", "default": True}],
            "cameras": list(cameras)}


def bubble(fraction, cam_w, cam_h, corner="bottomRight"):
    """The bubble's rectangle (x, y, w, h) on the W x H screen."""
    ow = int(W * fraction)
    oh = int(ow / (cam_w / cam_h))
    x = 20 if corner in ("topLeft", "bottomLeft") else W - ow - 20
    y = 20 if corner in ("topLeft", "topRight") else H - oh - 20
    return x, y, ow, oh


def rgb(frame, x, y):
    i = (y * W + x) * 3
    return frame[i], frame[i + 1], frame[i + 2]


GREEN, MAGENTA = (40, 200, 120), (230, 40, 200)  # the synthetic camera's background and square


def is_magenta(p):
    r, g, b = p
    return r > 170 and b > 140 and g < 110


def is_camera(p):
    """A colour of the synthetic camera: its green background, its magenta square or a blend of
    the two at the square's edge. The synthetic screen (dark, every channel at most 80, with a
    yellow bar) stays more than 80 away from that line in RGB; its grey code strip is far from
    every bubble these tests draw."""
    v = [m - g for m, g in zip(MAGENTA, GREEN)]
    w = [c - g for c, g in zip(p, GREEN)]
    t = max(0.0, min(1.0, sum(a * b for a, b in zip(v, w)) / sum(a * a for a in v)))
    return math.dist(p, [g + t * a for g, a in zip(GREEN, v)]) < 55


class CameraRecording(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvo-cam-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self, h, **cmd):
        h.send(dict({"cmd": "start", "includeMic": False}, **cmd))
        r, seen = h.wait_for(lambda r: r.get("type") == "error" or r.get("state") == "started", timeout=20 * TIME_SCALE)
        self.assertEqual(r.get("state"), "started", seen)
        return seen

    def stop(self, h):
        h.send({"cmd": "stop"})
        r, seen = h.wait_for(lambda r: r.get("type") == "error" or r.get("state") == "stopped", timeout=30 * TIME_SCALE)
        self.assertEqual(r.get("state"), "stopped", seen)
        return seen

    def command(self, h, cmd, expect_type, **keys):
        h.send(dict({"cmd": cmd}, **keys))
        return h.wait_type(expect_type, timeout=20 * TIME_SCALE)

    def phases(self, frames, classify):
        """The classes of the frames in order, each run of equal classes once."""
        runs = []
        for f in frames:
            c = classify(f)
            if not runs or runs[-1] != c:
                runs.append(c)
        return runs


class Compositing(CameraRecording):
    def test_camera_inside_the_rounded_bubble_screen_outside_and_in_the_cut_corners(self):
        out = self.path("bubble.mp4")
        with Helper(scene=scene(FRONT)) as h:
            seen = self.start(h, outfile=out, includeCamera=True, cameraSize="large", cameraPosition="bottomRight")
            time.sleep(2.0)
            self.stop(h)
            lines = list(h.all_lines)
        self.assertIn({"type": "camera-status", "state": "Front Camera", "enabled": True, "cameraDeviceId": "cam-front"},
                      seen)
        for line in ("CAMERA DEBUG: includeCamera is true, attempting to start camera",
                     "Camera capture session started running", "CAMERA DEBUG: Camera capture started successfully",
                     "Camera frame received - width: 320, height: 180", "CAMERA DEBUG: Camera is ready with frames"):
            self.assertIn(line, lines)

        x, y, ow, oh = bubble(0.35, 320, 180)  # 224 x 126 at (396, 214), corner radius 18.9
        self.assertEqual((x, y, ow, oh), (396, 214, 224, 126))
        frames = mp.rgb_frames(out, W, H)
        self.assertGreater(len(frames), 30)
        inside = [(x + dx, y + dy) for dx in range(22, ow - 22, 20) for dy in range(8, oh - 8, 12)]
        inside += [(x + 6, y + oh // 2), (x + ow - 7, y + oh // 2), (x + ow // 2, y + 4), (x + ow // 2, y + oh - 5)]
        outside = [(x - 5, y + oh // 2), (x + ow + 4, y + oh // 2), (x + ow // 2, y - 5), (x + ow // 2, y + oh + 4)]
        corners = [(x + 2, y + 2), (x + ow - 3, y + 2), (x + 2, y + oh - 3), (x + ow - 3, y + oh - 3)]
        marker_x = []
        for n, f in enumerate(frames):
            for p in inside:
                self.assertTrue(is_camera(rgb(f, *p)), (n, p, rgb(f, *p)))
            for p in outside + corners:
                self.assertFalse(is_camera(rgb(f, *p)), (n, p, rgb(f, *p)))
            # The camera's moving square: vertically centred in the bubble.
            row = y + oh // 2
            xs = [px for px in range(x, x + ow) if is_magenta(rgb(f, px, row))]
            if xs:
                marker_x.append(sum(xs) / len(xs))
                self.assertFalse(is_magenta(rgb(f, int(marker_x[-1]), y + 10)), n)
        self.assertGreater(len(marker_x), len(frames) // 2)
        self.assertGreater(max(marker_x) - min(marker_x), ow / 3, "the camera's square moves")

    def test_toggles_grow_hide_and_bring_back_the_bubble(self):
        out = self.path("toggles.mp4")
        small, large = bubble(0.15, 320, 180), bubble(0.35, 320, 180)
        in_small = (small[0] + small[2] // 2, small[1] + small[3] // 2)
        in_large_only = (large[0] + 24, large[1] + 24)
        self.assertLess(in_large_only[0], small[0])

        def classify(f):
            if is_camera(rgb(f, *in_large_only)):
                return "large"
            return "small" if is_camera(rgb(f, *in_small)) else "none"

        with Helper(scene=scene(FRONT)) as h:
            self.start(h, outfile=out, includeCamera=True)
            time.sleep(1.0)
            r = self.command(h, "toggle-camera", "camera-status", enabled=True, cameraSize="large")
            self.assertEqual(r, {"type": "camera-status", "state": "Front Camera", "enabled": True,
                                 "cameraDeviceId": "cam-front"})
            time.sleep(1.0)
            r = self.command(h, "toggle-camera", "camera-status", enabled=False)
            self.assertEqual(r, {"type": "camera-status", "enabled": False})
            time.sleep(1.0)
            r = self.command(h, "toggle-camera", "camera-status")  # enabled when absent; the camera restarts
            self.assertEqual(r, {"type": "camera-status", "state": "Front Camera", "enabled": True,
                                 "cameraDeviceId": "cam-front"})
            time.sleep(1.0)
            self.stop(h)
        self.assertEqual(self.phases(mp.rgb_frames(out, W, H), classify), ["small", "large", "none", "large"])

    def test_switches_unknown_identifier_and_failed_switch(self):
        out = self.path("switch.mp4")
        broken = {"uid": "cam-broken", "name": "Broken Camera", "openError": "The device is busy"}
        front, side = bubble(0.35, 320, 180), bubble(0.35, 320, 240)
        in_both = (front[0] + front[2] // 2, front[1] + front[3] // 2)
        in_side_only = (side[0] + side[2] // 2, side[1] + 10)
        self.assertLess(in_side_only[1], front[1])

        def classify(f):
            if is_camera(rgb(f, *in_side_only)):
                return "side"
            return "front" if is_camera(rgb(f, *in_both)) else "none"

        with Helper(scene=scene(FRONT, SIDE, broken)) as h:
            self.start(h, outfile=out, includeCamera=True, cameraSize="large")
            time.sleep(0.8)
            # An unknown identifier: the default camera, named by the identifier given.
            r = self.command(h, "switch-camera", "camera-status", cameraDeviceId="no-such-camera")
            self.assertEqual(r, {"type": "camera-status", "state": "no-such-camera", "enabled": True,
                                 "cameraDeviceId": "cam-front"})
            time.sleep(0.8)
            r = self.command(h, "switch-camera", "camera-status", cameraDeviceId="cam-side")
            self.assertEqual(r, {"type": "camera-status", "state": "Side Camera", "enabled": True,
                                 "cameraDeviceId": "cam-side"})
            time.sleep(0.8)
            r = self.command(h, "switch-camera", "error", cameraDeviceId="cam-broken")
            self.assertEqual(r, {"type": "error", "error": "Failed to switch camera: The device is busy"})
            time.sleep(0.8)
            # The camera kept is the one toggles report.
            r = self.command(h, "toggle-camera", "camera-status", enabled=True)
            self.assertEqual(r["cameraDeviceId"], "cam-side")
            self.stop(h)
        self.assertEqual(self.phases(mp.rgb_frames(out, W, H), classify), ["front", "side"])


class Failures(CameraRecording):
    def test_camera_that_never_delivers(self):
        silent = {"uid": "cam-silent", "name": "Silent Camera", "default": True, "delivers": False}
        out = self.path("silent.mp4")
        with Helper(scene=scene(silent, FRONT | {"default": False})) as h:
            seen = self.start(h, outfile=out, includeCamera=True)
            self.assertIn({"type": "debug", "state": "Camera error: Camera failed to produce frames"}, seen)
            self.assertNotIn("camera-status", [r["type"] for r in seen])
            # The toggle waits for a first frame without holding up other commands.
            h.send({"cmd": "toggle-camera", "enabled": True})
            h.send({"cmd": "list-camera-devices"})
            r, before = h.wait_for(lambda r: r["type"] == "camera-status", timeout=20 * TIME_SCALE)
            self.assertEqual(r, {"type": "camera-status", "enabled": False})
            self.assertIn("videoDevices", [x["type"] for x in before])
            # isCameraEnabled is false now, as the next toggle's first log line shows.
            r = self.command(h, "toggle-camera", "camera-status", enabled=False)
            self.assertEqual(r, {"type": "camera-status", "enabled": False})
            self.stop(h)
            lines = list(h.all_lines)
            self.assertIn("toggleCamera called: 0 -> 0", h.stderr_text())
        self.assertIn("CAMERA DEBUG: Failed to start camera: Camera failed to produce frames", lines)
        frames = mp.rgb_frames(out, W, H)
        self.assertGreater(len(frames), 10)
        x, y, ow, oh = bubble(0.15, 320, 180)
        self.assertFalse(any(is_camera(rgb(f, x + ow // 2, y + oh // 2)) for f in frames))

    def test_audio_only_refuses_both_commands_and_idle_acts_normally(self):
        out = self.path("audio.m4a")
        with Helper(scene=scene(FRONT)) as h:
            seen = self.start(h, outfile=out, audioOnly=True, includeCamera=True)
            self.assertNotIn("camera-status", [r["type"] for r in seen])
            for cmd in ({"cmd": "toggle-camera", "enabled": True}, {"cmd": "switch-camera", "cameraDeviceId": "cam-front"}):
                h.send(cmd)
                r, before = h.wait_for(lambda r: r["type"] in ("camera-status", "error"), timeout=20 * TIME_SCALE)
                self.assertEqual(r, {"type": "camera-status", "enabled": False}, cmd)
            during = self.stop(h)
            self.assertNotIn("camera-status", [r["type"] for r in during])
            # Idle again: the camera commands act normally.
            r = self.command(h, "toggle-camera", "camera-status", enabled=True)
            self.assertEqual(r, {"type": "camera-status", "state": "Front Camera", "enabled": True,
                                 "cameraDeviceId": "cam-front"})
            r = self.command(h, "toggle-camera", "camera-status", enabled=False)
            self.assertEqual(r, {"type": "camera-status", "enabled": False})


@needs_stack
class LinuxCamera(CameraRecording):
    def test_recording_with_this_machines_camera(self):
        """The real backend: the first V4L2 camera in the bubble, or, with none, the start says so
        and records on."""
        out = self.path("linux.mp4")
        with Helper(env={"ORVO_PLATFORM": "linux"}) as h:
            cameras = self.command(h, "list-camera-devices", "videoDevices")["videoDevices"]
            seen = self.start(h, outfile=out, includeCamera=True)
            status = [r for r in seen if r["type"] == "camera-status"]
            errors = [r["state"] for r in seen if r["type"] == "debug" and r["state"].startswith("Camera error: ")]
            if not cameras:
                self.assertEqual(errors, ["Camera error: No camera found"])
                self.assertEqual(status, [])
            elif status:
                self.assertEqual(status[0]["cameraDeviceId"], cameras[0]["id"])
                self.assertEqual(status[0]["state"], cameras[0]["name"])
            else:
                print(f"\nthe camera of this machine did not start: {errors}", file=sys.stderr)
            time.sleep(1.0)
            self.stop(h)
        # The private X server's screen stands still: few frames, but a whole file.
        self.assertEqual(len(mp.streams(out, "video")), 1)


class FrameRate(CameraRecording):
    def test_1080p30_with_the_camera_keeps_every_frame_an_undisturbed_recording_keeps(self):
        """Alternated with undisturbed runs, so a busy machine weighs on both alike."""
        cam = {"uid": "cam-hd", "name": "HD Camera", "default": True, "width": 1280, "height": 720}
        counts = {"plain": [], "camera": []}
        for n, kind in enumerate(("plain", "camera") * 3):
            out = self.path(f"{n}.mp4")
            with Helper(scene=scene(cam, width=1920, height=1080)) as h:
                seen = self.start(h, outfile=out, includeSystemAudio=False, includeCamera=kind == "camera",
                                  cameraSize="medium")
                if kind == "camera":
                    self.assertIn("camera-status", [r["type"] for r in seen])
                time.sleep(4.0)
                self.stop(h)
            counts[kind].append(len(mp.frame_times(out)))
        print(f"\n1080p30 frames without camera {counts['plain']}, with {counts['camera']}", file=sys.stderr)
        # Give or take what the undisturbed runs themselves differ by on this machine now. A
        # sanitizer's build instruments the compositing but not the libraries that convert and
        # encode, so the camera costs it a few frames more than it costs the default build.
        noise = max(3 * TIME_SCALE, max(counts["plain"]) - min(counts["plain"]))
        self.assertGreaterEqual(statistics.median(counts["camera"]), statistics.median(counts["plain"]) - noise,
                                counts)

if __name__ == "__main__":
    unittest.main()
