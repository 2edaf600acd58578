"""Recordings on a Wayland desktop: mutter headless, PipeWire, pipewire-pulse and the GNOME
ScreenCast portal started by `scripts/with-test-services.sh --wayland`, which also answers the
portal's chooser through mutter's remote-desktop pointer. Content comes from orvo_wl_animate,
sound from the null sinks; the written files are decoded and checked.

Run only inside that stack (ctest's process.wayland does so); elsewhere it fails, never skips.
The cases run in order: the chooser is cancelled before any choice is kept, mutter is stopped
last."""
import math
import os
import re
import signal
import stat
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import media_probe as mp  # noqa: E402
from helperproc import HELPER, TIME_SCALE, Helper  # noqa: E402
from test_linux_recording import Player, is_state, write_tone  # noqa: E402
from test_mic_monitor import Monitor, Recorder, event  # noqa: E402
from test_thumbnails import Picture  # noqa: E402

ANIMATE = os.path.join(os.path.dirname(HELPER), "orvo_wl_animate")
PERMISSION = ("Screen recording permission required. Please open System Settings > Privacy & Security > Screen & "
              "System Audio Recording, enable 'Orvo Helper' or 'Electron', then restart the app.")
CHOOSER_FILE = os.environ.get("ORVO_TEST_CHOOSER_FILE", "/nonexistent/chooser")
TOKEN = os.path.join(os.environ.get("XDG_DATA_HOME", "/nonexistent"), "OrvoHelper", "wayland-screencast-Meta-0.token")
# Where the chooser watcher leaves the pointer: on "Share", inside the animation's plain band.
POINTER = (1172, 413)


def choosers():
    """Choosers answered so far."""
    try:
        with open(os.environ["ORVO_TEST_CHOOSER_LOG"]) as f:
            return f.read().split("\n")[:-1]
    except FileNotFoundError:
        return []


def set_chooser(answer):
    with open(CHOOSER_FILE, "w") as f:
        f.write(answer)


def frame_codes(path):
    """The 16-bit step number orvo_wl_animate drew into each decoded frame."""
    codes = []
    for f in mp.rgb_frames(path, 1920, 1080):
        n = 0
        for bit in range(16):
            i = (30 * 1920 + bit * 60 + 30) * 3
            n = n * 2 + (1 if sum(f[i:i + 3]) > 3 * 128 else 0)
        codes.append(n)
    return codes


def cursor_drawn(path):
    """Whether the pointer shows at its place: the pixels under its arrow differ from the plain
    background beside it, in most frames."""
    hits = frames = 0
    for f in mp.rgb_frames(path, 1920, 1080)[5:]:
        def px(x, y):
            i = (y * 1920 + x) * 3
            return f[i:i + 3]
        background = px(POINTER[0] - 80, POINTER[1] + 5)
        under = [px(POINTER[0] + dx, POINTER[1] + dy) for dx in range(1, 6) for dy in range(2, 12)]
        frames += 1
        hits += any(sum(abs(a - b) for a, b in zip(p, background)) > 60 for p in under)
    return frames > 0 and hits > frames * 0.8


class Animation:
    def __init__(self):
        self.proc = subprocess.Popen([ANIMATE, "--fps", "30"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            self.proc.kill()
            raise AssertionError("orvo_wl_animate did not start")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


class WaylandStack(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.environ.get("ORVO_TEST_WAYLAND"):
            raise AssertionError("run inside scripts/with-test-services.sh --wayland")
        cls.animation = Animation()

    @classmethod
    def tearDownClass(cls):
        cls.animation.__exit__()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvo-wayland-")
        set_chooser("first")

    def path(self, name):
        return os.path.join(self.dir, name)

    def helper(self):
        # Chosen by the session alone (empty means automatic): WAYLAND_DISPLAY is set and there
        # is no X server.
        return Helper(env={"ORVO_PLATFORM": ""})

    def start(self, h, **cmd):
        """Starts a recording; returns its first picture's time on the host clock."""
        h.send(dict({"cmd": "start", "includeMic": False}, **cmd))
        r, seen = h.wait_for(lambda r: r.get("type") == "error" or is_state("started")(r), timeout=60 * TIME_SCALE)
        self.assertEqual(r.get("state"), "started", f"{seen}\n{h.stderr_text()[-3000:]}")
        first = lambda r: r.get("type") == "debug" and r["state"].startswith("Asset writer session started")
        session = [x for x in seen if first(x)] or h.wait_for(first, timeout=10 * TIME_SCALE)[:1]
        return float(re.search(r"at ([0-9.]+)", session[0]["state"]).group(1))

    def stop(self, h):
        h.send({"cmd": "stop"})
        r, seen = h.wait_for(lambda r: r.get("type") == "error" or is_state("stopped")(r), timeout=30 * TIME_SCALE)
        self.assertEqual(r.get("state"), "stopped", seen)

    def assertMoving(self, path, seconds):
        codes = frame_codes(path)
        distinct = len(set(codes))
        print(f"\n{os.path.basename(path)}: {len(codes)} frames, {distinct} distinct codes", file=sys.stderr)
        self.assertEqual(codes, sorted(codes), "frame codes out of order")
        # Moving pictures, not a frame rate: a software-rendering compositor on a busy machine
        # sends few frames, and how many is the benchmark's business.
        self.assertGreaterEqual(distinct, max(3, int(seconds)), "too few distinct pictures: black or frozen capture")
        return codes

    def assertTokenKept(self):
        st = os.stat(TOKEN)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        with open(TOKEN) as f:
            token = f.read()
        self.assertTrue(token.strip())
        return token

    def test_1_displays_and_windows(self):
        with self.helper() as h:
            h.send({"cmd": "list-displays"})
            r = h.wait_type("displays")
            self.assertEqual([(d["id"], d["width"], d["height"]) for d in r["displays"]], [(1, 1920, 1080)], r)
            h.send({"cmd": "list-windows"})
            self.assertEqual(h.wait_type("windows")["windows"], [])

    def test_2_cancel_in_the_chooser_is_a_refused_permission(self):
        set_chooser("cancel")
        before = len(choosers())
        with self.helper() as h:
            h.send({"cmd": "start", "outfile": self.path("cancelled.mp4")})
            try:
                r, seen = h.wait_for(lambda r: r.get("type") == "error", timeout=60 * TIME_SCALE)
            except AssertionError as e:
                raise AssertionError(f"{e}\n{h.stderr_text()[-3000:]}") from None
            self.assertEqual(r["error"], PERMISSION, seen)
            self.assertEqual(choosers()[before:], ["chooser cancel"])
            h.send({"cmd": "list-displays"})
            self.assertEqual(len(h.wait_type("displays")["displays"]), 1)
        self.assertFalse(os.path.exists(TOKEN))

    def test_3_recording_with_cursor_audio_and_pause(self):
        sys_wav, mic_wav = self.path("440.wav"), self.path("1k.wav")
        write_tone(sys_wav, 440, 20)
        write_tone(mic_wav, 1000, 20)
        out = self.path("wayland.mp4")
        before = len(choosers())
        with Player("speakers", sys_wav), Player("mic1_src", mic_wav), self.helper() as h:
            time.sleep(2.0)
            start = self.start(h, outfile=out, includeMic=True)
            self.assertEqual(choosers()[before:], ["chooser first"])
            time.sleep(2.5)
            h.send({"cmd": "pause"})
            h.wait_for(is_state("paused"))
            paused = time.monotonic()
            time.sleep(1.5)
            resume_sent = time.monotonic()
            h.send({"cmd": "resume"})
            h.wait_for(is_state("resumed", "recording"))
            time.sleep(2.5)
            stop_sent = time.monotonic()
            self.stop(h)
        v = mp.streams(out, "video")[0]
        self.assertEqual((v["codec_name"], v["width"], v["height"]), ("h264", 1920, 1080))
        duration = mp.stream_duration(out, "video")
        # At most what ran from the first picture (which comes before the answer to start, long
        # before it in a sanitizer's build) until the pause was answered, and from the resume
        # until the stop, with the sound the server still held at the stop.
        recorded = (paused - start) + (stop_sent - resume_sent)
        print(f"\nvideo {duration:.3f} s, at most {recorded:.3f} s recorded", file=sys.stderr)
        self.assertGreater(duration, 4.0)  # 5 s recorded, the 1.5 s pause left out
        self.assertLess(duration, recorded + 0.5 * TIME_SCALE)
        if TIME_SCALE == 1:
            self.assertLess(duration, 6.0)
        codes = self.assertMoving(out, 4)
        self.assertGreater(max(b - a for a, b in zip(codes, codes[1:])), 30)  # the pause's 1.5 s jump
        self.assertTrue(cursor_drawn(out), "no pointer in the recording")
        samples = mp.channel(mp.audio_samples(out), 0)
        n = len(samples)

        def level(freq):
            if TIME_SCALE == 1:
                return mp.tone_level(samples, freq, start=n // 10, length=n // 3)
            # A sanitizer's audio threads fall behind now and then, and the mixer's resyncs break
            # the tone's phase across a long window: there its level is judged a tenth of a
            # second at a time.
            tenth = 4800
            return statistics.median(mp.tone_level(samples, freq, start=i, length=tenth)
                                     for i in range(n // 10, n // 10 + n // 3 - tenth + 1, tenth))
        a440, a1k = level(440), level(1000)
        first = mp.first_sound_time(out)
        print(f"tone levels (input 0.25): 440 Hz {a440:.3f}, 1 kHz {a1k:.3f}; first sound at {first} s", file=sys.stderr)
        self.assertTrue(0.15 < a440 < 0.35, a440)
        self.assertGreater(a1k, 0.02)
        self.assertTokenKept()

    def test_4_three_in_a_row_and_a_new_process_without_the_chooser(self):
        before = len(choosers())
        tokens = [self.assertTokenKept()]
        with self.helper() as h:
            for i in range(3):
                out = self.path(f"row{i}.mp4")
                self.start(h, outfile=out)
                time.sleep(2.0)
                self.stop(h)
                self.assertMoving(out, 1.5)
                tokens.append(self.assertTokenKept())
        with self.helper() as h:
            out = self.path("new-process.mp4")
            self.start(h, outfile=out)
            time.sleep(2.0)
            self.stop(h)
            self.assertMoving(out, 1.5)
            tokens.append(self.assertTokenKept())
        self.assertEqual(choosers()[before:], [])
        # The kept token is what the portal handed back last; GNOME's portal hands back the token
        # it restored from, so the same one may stay (never an empty one: assertTokenKept).
        self.assertTrue(all(tokens), tokens)

    def test_5_thumbnail_from_the_kept_choice(self):
        with self.helper() as h:
            h.send({"cmd": "get-display-thumbnail", "display": 1})
            r = h.wait_for(lambda r: r.get("type") in ("thumbnail", "error"), timeout=30 * TIME_SCALE)[0]
            self.assertEqual(r.get("type"), "thumbnail", r)
            p = Picture(r["thumbnail"])
            self.assertEqual((p.width, p.height), (900, 506))
            self.assertGreater(sum(p.rgb(450, 250)), 30)  # the animation, not black

    def test_6_deleted_token_brings_the_chooser_back(self):
        os.unlink(TOKEN)
        before = len(choosers())
        with self.helper() as h:
            h.send({"cmd": "get-display-thumbnail", "display": 1})
            r = h.wait_for(lambda r: r.get("type") in ("thumbnail", "error"), timeout=30 * TIME_SCALE)[0]
            self.assertEqual(r, {"type": "error", "error": "Failed to generate thumbnail"})
            out = self.path("again.mp4")
            self.start(h, outfile=out)
            time.sleep(1.5)
            self.stop(h)
            self.assertMoving(out, 1)
        self.assertEqual(choosers()[before:], ["chooser first"])
        self.assertTokenKept()

    def test_7_sigkill_keeps_all_but_the_last_second(self):
        out = self.path("killed.mp4")
        # A sanitizer's build starts its encoder seconds late, so its run is longer and what it
        # may lose is scaled with it.
        kill_after, lost = 4.0 * TIME_SCALE, 2.0 * TIME_SCALE
        with self.helper() as h:
            self.start(h, outfile=out)
            time.sleep(kill_after)
            h.proc.kill()
            h.proc.wait()
        video = mp.stream_duration(out, "video")
        print(f"\nkilled after {kill_after:.0f} s: video {video:.2f} s", file=sys.stderr)
        self.assertGreater(video, kill_after - lost)
        self.assertEqual(mp.decode_errors(out), "")

    def test_8_microphone_monitor_on_pipewire_pulse(self):
        env = dict(os.environ, ORVO_PLATFORM="linux", LANG="C")
        with Monitor(env=env) as m:
            self.assertEqual(m.next_event(), event(False))
            r = Recorder(os.environ, "Wayland Recorder", source="mic1")
            try:
                r.tell("record", "recording")
                e, _ = m.event_where(lambda e: e["active"], timeout=15)
                self.assertEqual([(a["pid"], a["name"]) for a in e["apps"]], [(r.pid, "Wayland Recorder")], e)
            finally:
                r.proc.kill()
                r.end()
            m.event_where(lambda e: e == event(False))
            m.end_input(self)

    def test_9_mutter_stopped_mid_recording(self):
        out = self.path("compositor-gone.mp4")
        with self.helper() as h:
            self.start(h, outfile=out)
            time.sleep(2.0)
            os.kill(int(os.environ["ORVO_TEST_MUTTER_PID"]), signal.SIGTERM)
            try:
                r, seen = h.wait_for(is_state("stopped"), timeout=30 * TIME_SCALE)
            except AssertionError as e:
                raise AssertionError(f"{e}\n{h.stderr_text()[-3000:]}") from None
            self.assertEqual(r.get("file"), out)
            errors = [x for x in seen if x.get("type") == "error"]
            self.assertEqual(len(errors), 1, seen)
            h.send({"cmd": "list-displays"})
            self.assertIn(h.next_response(timeout=10)["type"], ("displays", "error"))
        self.assertGreater(mp.stream_duration(out, "video"), 1.0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
