"""Recordings on the Linux backend: the real X server and PulseAudio daemon (the private ones of
scripts/with-test-services.sh), content drawn by orvo_animate and orvo_xwin, sound played into
the null sinks, and the written files decoded and checked."""
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import unittest
import wave

import media_probe as mp
from helperproc import HELPER, TIME_SCALE, Helper

BIN = os.path.dirname(HELPER)
ANIMATE = os.path.join(BIN, "orvo_animate")
XWIN = os.path.join(BIN, "orvo_xwin")
SYNC = 4 / 30
RATE = 48000


def answers(cmd):
    if not shutil.which(cmd[0]):
        return False
    return subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def pactl(*args, check=True):
    return subprocess.run(["pactl", *args], capture_output=True, text=True, check=check).stdout


def pulse_has_test_devices():
    if not answers(["pactl", "info"]):
        return False
    sinks = {l.split("\t")[1] for l in pactl("list", "short", "sinks").splitlines() if "\t" in l}
    sources = {l.split("\t")[1] for l in pactl("list", "short", "sources").splitlines() if "\t" in l}
    return {"speakers", "mic1_src", "mic2_src"} <= sinks and {"mic1", "mic2"} <= sources


HAVE_X = answers(["xdpyinfo"]) and os.path.exists(ANIMATE) and os.path.exists(XWIN)
HAVE_PULSE = pulse_has_test_devices()
# Tests that unload devices only touch a daemon the test services started.
PRIVATE_PULSE = HAVE_PULSE and bool(os.environ.get("ORVO_TEST_PRIVATE_PULSE"))
needs_stack = unittest.skipUnless(HAVE_X and HAVE_PULSE, "needs an X server and the test PulseAudio devices "
                                                          "(run under scripts/with-test-services.sh)")

# Modules of the two microphones, as scripts/with-test-services.sh loads them.
MIC_MODULES = {
    "mic1": ["module-remap-source", "source_name=mic1", "master=mic1_src.monitor",
             "source_properties='device.description=\"Test Microphone\"'"],
    "mic2": ["module-remap-source", "source_name=mic2", "master=mic2_src.monitor",
             "source_properties='device.description=\"Second Microphone\"'"],
}


def mic_module_index(name):
    for line in pactl("list", "short", "modules").splitlines():
        f = line.split("\t")
        if len(f) > 2 and f[1] == "module-remap-source" and f"source_name={name} " in f[2] + " ":
            return f[0]
    return None


class Program:
    """A test drawing program that keeps its window until the block ends."""

    def __init__(self, *argv):
        self.proc = subprocess.Popen(list(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        words = self.proc.stdout.readline().split()
        if not words or words[0] != "ready":
            self.proc.kill()
            raise AssertionError(f"{argv[0]} did not start")
        self.ids = [int(w) for w in words[1:]]

    def lines_until(self, last):
        out = []
        for line in self.proc.stdout:
            if line.strip() == last:
                return out
            out.append(line.split())
        raise AssertionError(f"no {last!r} from the drawing program")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        self.proc.wait(timeout=10 * TIME_SCALE)
        self.proc.stdout.close()


class Player:
    """A tone file played into a sink until the block ends: pacat with a short buffer (a steady
    sink, audio rendered just before it plays), or paplay with the default deep buffer."""

    def __init__(self, device, path, low_latency=True):
        if low_latency:
            argv = ["pacat", f"--device={device}", "--latency-msec=20", "--file-format=wav", path]
        else:
            argv = ["paplay", f"--device={device}", path]
        self.proc = subprocess.Popen(argv)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(timeout=10)


def write_tone(path, freq, seconds, amplitude=0.25, rate=RATE):
    frames = bytearray()
    for i in range(int(seconds * rate)):
        frames += int(32767 * amplitude * math.sin(2 * math.pi * freq * i / rate)).to_bytes(2, "little", signed=True)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(frames))


def rgb_frames(path, size):
    """Decoded pictures scaled to `size` as RGB bytes, one per frame."""
    w, h = size
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-vsync", "passthrough", "-vf",
                          f"scale={w}:{h}:flags=neighbor", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, check=True).stdout
    n = w * h * 3
    return [raw[i:i + n] for i in range(0, len(raw) - n + 1, n)]


def cycle_colour(n):
    """Background of step n of orvo_animate's cycle."""
    return ((n * 53) % 200 + 20, (n * 97) % 200 + 20, (n * 31) % 200 + 20)


def sound_onsets(samples, threshold=0.1, quiet=0.3, rate=RATE):
    """Sample indices where sound starts after at least `quiet` seconds below the threshold."""
    onsets, last = [], -10 ** 9
    gap = int(quiet * rate)
    for i, x in enumerate(samples):
        if abs(x) > threshold:
            if i - last > gap:
                onsets.append(i)
            last = i
    return onsets


def is_state(*words):
    return lambda r: r.get("type") == "status" and r.get("state") in words


class LinuxRecording(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvo-linux-rec-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def helper(self):
        return Helper(env={"ORVO_PLATFORM": "linux"})

    def start(self, h, **cmd):
        """Starts a recording; returns the session start on the host clock."""
        h.send(dict({"cmd": "start"}, **cmd))
        r, seen = h.wait_for(lambda r: r.get("type") == "error" or is_state("started")(r), timeout=20 * TIME_SCALE)
        self.assertEqual(r.get("state"), "started", f"{seen}\n{h.stderr_text()[-3000:]}")
        # The first frame can come before the answer.
        session = [x for x in seen if x.get("type") == "debug" and x["state"].startswith("Asset writer session started")]
        if not session:
            try:
                session = h.wait_for(lambda r: r.get("type") == "debug" and
                                     r["state"].startswith("Asset writer session started"), timeout=10 * TIME_SCALE)[:1]
            except AssertionError as e:
                raise AssertionError(f"no first frame: {e}\n{h.stderr_text()[-3000:]}") from None
        return float(re.search(r"at ([0-9.]+)", session[0]["state"]).group(1))

    def stop(self, h):
        h.send({"cmd": "stop"})
        r, seen = h.wait_for(lambda r: r.get("type") == "error" or is_state("stopped")(r), timeout=30 * TIME_SCALE)
        self.assertEqual(r.get("state"), "stopped", seen)
        return seen


@needs_stack
class ScreenContent(LinuxRecording):
    def test_animated_full_screen_gives_every_frame_and_a_static_screen_only_a_few(self):
        animated, still = self.path("animated.mp4"), self.path("static.mp4")
        with Program(ANIMATE, "--geometry", "0,0,1920,1080", "cycle"), self.helper() as h:
            self.start(h, outfile=animated, includeMic=False)
            time.sleep(5.0)
            self.stop(h)
        with self.helper() as h:
            self.start(h, outfile=still, includeMic=False)
            time.sleep(5.0)
            self.stop(h)

        v = mp.streams(animated, "video")[0]
        self.assertEqual((v["codec_name"], v["width"], v["height"]), ("h264", 1920, 1080))
        frames = mp.gray_frames(animated, 1920, 1080, scale_to=(96, 54))
        times = mp.frame_times(animated)
        same = [i for i in range(1, len(frames)) if max(abs(x - y) for x, y in zip(frames[i - 1], frames[i])) < 16]
        print(f"\nanimated 5 s: {len(frames)} frames, {len(same)} repeated, last at {times[-1]:.3f} s", file=sys.stderr)
        self.assertEqual(len(frames), len(times))
        if TIME_SCALE == 1:
            self.assertEqual(same, [], "consecutive frames with the same picture")
        else:
            # A sanitizer's capture leaves gaps of several frame lengths, which the writer fills
            # as for a still screen: the last picture again, whole frame lengths after it. A
            # picture delivered twice would sit at its capture time instead.
            steps = [(times[i] - times[i - 1]) * 30 for i in same]
            self.assertTrue(all(s > 0.5 and abs(s - round(s)) < 0.05 for s in steps), steps)
        self.assertGreaterEqual(len(frames) - len(same), 140 / TIME_SCALE, "too few distinct pictures")
        self.assertTrue(all(b > a for a, b in zip(times, times[1:])))

        info = mp.probe(still)
        self.assertEqual(sorted(s["codec_type"] for s in info["streams"]), ["audio", "video"])
        still_frames = mp.frame_times(still)
        print(f"static 5 s: {len(still_frames)} frames", file=sys.stderr)
        self.assertGreaterEqual(len(still_frames), 1)
        self.assertAlmostEqual(still_frames[0], 0.0, places=3)
        self.assertGreater(mp.stream_duration(still, "audio"), 4.0)
        # Idle frames bring no new picture: the writer only repeats the one it has, so the track
        # lasts the recording with that picture throughout.
        still_pictures = mp.gray_frames(still, 1920, 1080, scale_to=(96, 54))
        self.assertTrue(all(max(abs(x - y) for x, y in zip(p, still_pictures[0])) < 16 for p in still_pictures))
        self.assertGreater(mp.stream_duration(still, "video"), 4.5)

    def test_window_mode_records_the_covered_window_itself(self):
        out = self.path("window.mp4")
        with Program(ANIMATE, "--geometry", "200,150,640,480", "--title", "Covered Animation", "cycle") as anim, \
                Program(XWIN, "150,100,800,600,Cover,cover,Cover,self") as cover, self.helper() as h:
            h.send({"cmd": "list-windows"})
            listed = [w["id"] for w in h.wait_type("windows")["windows"]]
            self.assertIn(anim.ids[0], listed)
            self.assertLess(listed.index(cover.ids[0]), listed.index(anim.ids[0]))  # the cover is in front
            self.start(h, outfile=out, window=anim.ids[0], includeMic=False)
            time.sleep(3.0)
            self.stop(h)
        v = mp.streams(out, "video")[0]
        self.assertEqual((v["width"], v["height"]), (640, 480))
        palette = [cycle_colour(n) for n in range(200)]
        frames = rgb_frames(out, (64, 48))
        seen = set()
        for i, f in enumerate(frames):
            # (32, 7) lies between two rows of bars: always the background.
            px = tuple(f[(7 * 64 + 32) * 3:(7 * 64 + 32) * 3 + 3])
            best = min(range(len(palette)), key=lambda n: sum(abs(a - b) for a, b in zip(px, palette[n])))
            self.assertLess(max(abs(a - b) for a, b in zip(px, palette[best])), 24, f"frame {i}: {px}")
            seen.add(best)
        print(f"\nwindow: {len(frames)} frames, {len(seen)} distinct backgrounds", file=sys.stderr)
        self.assertGreater(len(frames), 60)
        self.assertGreater(len(seen), 40)


@needs_stack
class AudioContent(LinuxRecording):
    def test_system_and_microphone_tones_and_their_toggles(self):
        sys_wav, mic_wav = self.path("440.wav"), self.path("1k.wav")
        write_tone(sys_wav, 440, 16)
        write_tone(mic_wav, 1000, 16)
        out = self.path("mix.mp4")
        marks = []
        with Player("speakers", sys_wav), Player("mic1_src", mic_wav), self.helper() as h:
            time.sleep(2.5)  # an idle null sink takes up to 2 s to settle at the players' latency
            start = self.start(h, outfile=out)
            time.sleep(2.5)
            marks.append(time.monotonic())
            h.send({"cmd": "toggle-system-audio", "enabled": False})
            self.assertEqual(h.wait_type("system-audio-status"), {"type": "system-audio-status", "enabled": False})
            time.sleep(2.0)
            marks.append(time.monotonic())
            h.send({"cmd": "toggle-system-audio", "enabled": True})
            h.wait_type("system-audio-status", enabled=True)
            h.send({"cmd": "toggle-mic", "enabled": False})
            self.assertEqual(h.wait_type("mic-status"), {"type": "mic-status", "enabled": False})
            marks.append(time.monotonic())
            time.sleep(2.0)
            marks.append(time.monotonic())
            self.stop(h)
        samples = mp.channel(mp.audio_samples(out), 0)

        def levels(a, b):
            # Host-clock span [a, b] in the file, with a margin for the toggles' reach.
            s = int((a - start + SYNC + 0.4) * RATE)
            n = int((b - a - 0.6) * RATE)
            return mp.tone_level(samples, 440, start=s, length=n), mp.tone_level(samples, 1000, start=s, length=n)

        phases = {
            "both": levels(start + 0.3, marks[0]),
            "system off": levels(marks[0], marks[1]),
            "microphone off": levels(marks[2], marks[3]),
        }
        print("\ntone levels (input 0.25): " + "; ".join(
            f"{k}: 440 Hz {20 * math.log10(max(a, 1e-6) / 0.25):.1f} dB, 1 kHz {20 * math.log10(max(b, 1e-6) / 0.25):.1f} dB"
            for k, (a, b) in phases.items()), file=sys.stderr)
        present_440, present_1k, absent = (0.15, 0.35), 0.02, 0.004
        a, b = phases["both"]
        self.assertTrue(present_440[0] < a < present_440[1], phases)
        self.assertGreater(b, present_1k, phases)
        a, b = phases["system off"]
        self.assertLess(a, absent, phases)
        self.assertGreater(b, present_1k, phases)
        a, b = phases["microphone off"]
        self.assertTrue(present_440[0] < a < present_440[1], phases)
        self.assertLess(b, absent, phases)


    def test_steady_tone_stays_on_its_own_time_after_the_sink_changes_latency(self):
        # paplay asks for a deep buffer, so the sink renders far ahead until the helper's own
        # stream asks for less. At that switch the server skips some of the tone (the file gets
        # silence there, on the host clock); afterwards the latency estimate sits tens of
        # milliseconds off for a while although nothing is lost, and the file must not follow
        # it: every later sample stays at its own time, so the tone's phase against the file
        # clock stays put.
        tone, out = self.path("440.wav"), self.path("steady.mp4")
        write_tone(tone, 440, 12)
        with Player("speakers", tone, low_latency=False), self.helper() as h:
            time.sleep(0.5)
            self.start(h, outfile=out, includeMic=False)
            time.sleep(8.0)
            self.stop(h)
        samples = mp.channel(mp.audio_samples(out), 0)
        first = mp.first_sound_time(out)
        self.assertIsNotNone(first)
        block = RATE // 100
        begin, end = int(first * RATE) + 10 * block, len(samples) - 20 * block
        quiet = [i for i in range(begin, end, block) if mp.rms(samples, i, block) < 0.1]
        runs = []  # [first, last] quiet block of each silent stretch
        for i in quiet:
            if runs and i == runs[-1][1] + block:
                runs[-1][1] = i
            else:
                runs.append([i, i])

        def phase(start, n=5 * block):
            re = sum(samples[start + k] * math.cos(2 * math.pi * 440 * (start + k) / RATE) for k in range(n))
            im = sum(samples[start + k] * math.sin(2 * math.pi * 440 * (start + k) / RATE) for k in range(n))
            return math.atan2(im, re)

        # Between silences the tone must keep its phase against the file clock.
        edges = [begin] + [x for r in runs for x in (r[0], r[1] + block)] + [end]
        steps, measured = [], 0
        for lo, hi in zip(edges[::2], edges[1::2]):
            lo, hi = lo + 10 * block, hi - 10 * block
            if hi - lo < RATE:
                continue
            ps = [phase(i) for i in range(lo, hi - 5 * block, 25 * block)]
            steps += [abs(math.remainder(p - ps[0], 2 * math.pi)) for p in ps]
            measured += hi - lo
        lengths = [(r[1] - r[0] + block) * 1000 // RATE for r in runs]
        print(f"\nsteady tone: first sound at {first:.2f} s, silences of {lengths} ms after it, "
              f"largest phase step {max(steps, default=0):.3f} rad over {measured / RATE:.1f} s", file=sys.stderr)
        self.assertGreaterEqual(measured, 3 * RATE)
        self.assertLess(max(steps), 0.3)
        # What the server skips comes back as one silence of more than 0.1 s (a fresh anchor);
        # a short one would be the timeline chasing the estimate.
        self.assertTrue(all(80 <= n <= 500 for n in lengths), lengths)

@needs_stack
class AudioVideoAlignment(LinuxRecording):
    def test_flashes_and_beeps_at_the_same_instants_line_up_with_the_sync_offset(self):
        from pulse_player import BeepStream
        out = self.path("sync.mp4")
        beeps = BeepStream("speakers")
        try:
            with self.helper() as h:
                t0 = time.monotonic() + 2.0
                # About a second apart, stepping through the capture's frame interval.
                instants = [t0 + i * (1 + 1 / 150) for i in range(5)]
                with Program(ANIMATE, "--geometry", "0,0,1920,1080", "flash", "--at",
                             ",".join(f"{t:.6f}" for t in instants)) as anim:
                    start = self.start(h, outfile=out, includeMic=False)
                    beeps.beep_at(instants)
                    flashes = anim.lines_until("done")
                    time.sleep(0.6)
                    self.stop(h)
        finally:
            played = beeps.close()
        self.assertLess(start, t0 - 0.2, "the recording started too late for the first flash")
        flash_times = [(float(f[1]) + float(f[2])) / 2 for f in flashes]
        self.assertEqual(len(flash_times), 5)
        self.assertEqual(len(played), 5)

        frames = mp.gray_frames(out, 1920, 1080, scale_to=(48, 27))
        times = mp.frame_times(out)
        self.assertEqual(len(frames), len(times))
        bright = [sum(f) / len(f) > 128 for f in frames]
        video = [times[i] for i in range(1, len(frames)) if bright[i] and not bright[i - 1]]
        audio = [i / RATE for i in sound_onsets(mp.audio_samples(out, channels=1))]
        self.assertEqual(len(audio), 5, audio)
        if TIME_SCALE != 1:
            # A sanitizer's capture of 1080p runs at a third of the frame rate with stalls of up
            # to a second, so a 0.2 s flash can fall between two frames: only the audio side
            # (every beep at its own time, within a looser estimate) is judged there.
            for p, a in zip(played, audio):
                self.assertAlmostEqual(a + start - p, SYNC, delta=0.03 * TIME_SCALE)
            return
        self.assertEqual(len(video), 5, times)

        # Each side against the host clock: a frame is stamped when it is grabbed, so the first
        # bright one comes at most one frame interval after the flash; audio sits 4/30 s later
        # than it was played.
        video_lag = [v + start - f for v, f in zip(video, flash_times)]
        audio_shift = [a + start - p for a, p in zip(audio, played)]
        # What a viewer sees: beep onset minus flash onset in the file, less what separated
        # them on the host clock.
        seen = [(a - v) - (p - f) for a, v, p, f in zip(audio, video, played, flash_times)]
        ms = lambda xs: ", ".join(f"{1000 * x:.1f}" for x in xs)
        print(f"\nflash -> first bright frame (ms): {ms(video_lag)}"
              f"\nbeep played -> file (ms, ideal {1000 * SYNC:.1f}): {ms(audio_shift)}"
              f"\naudio after video in the file (ms): {ms(seen)}; mean {1000 * statistics.mean(seen):.1f}, "
              f"spread {1000 * (max(seen) - min(seen)):.1f}; beep schedule error (ms): "
              f"{ms(p - t for p, t in zip(played, instants))}", file=sys.stderr)
        for lag in video_lag:
            self.assertGreater(lag, -0.015)
            self.assertLess(lag, 1 / 30 + 0.02)
        for shift in audio_shift:
            self.assertAlmostEqual(shift, SYNC, delta=0.03)
        for s in seen:
            # Less than a frame interval earlier than the shift itself: the frame grid.
            self.assertGreater(s, SYNC - 1 / 30 - 0.03)
            self.assertLess(s, SYNC + 0.03)


@unittest.skipUnless(PRIVATE_PULSE, "unloads microphones: only on the private PulseAudio of with-test-services.sh")
class MicrophoneReconnect(LinuxRecording):
    def restore(self):
        for name in ("mic1", "mic2"):
            if mic_module_index(name) is None:
                pactl("load-module", *MIC_MODULES[name])
        pactl("set-default-source", "mic1")

    def tearDown(self):
        self.restore()
        super().tearDown()

    def test_unloaded_microphone(self):
        cases = [
            (["mic1"], {"type": "mic-reconnected", "state": "Switched to Second Microphone"}, []),
            (["mic1", "mic2"], {"type": "mic-lost"},
             [f"No audio input devices available (attempt {i}/3)" for i in (1, 2, 3)]),
        ]
        for unloaded, outcome, logged in cases:
            with self.subTest(unloaded=unloaded):
                self.restore()
                out = self.path("mic.mp4")
                with self.helper() as h:
                    self.start(h, outfile=out)
                    time.sleep(1.0)
                    for name in unloaded:
                        pactl("unload-module", mic_module_index(name))
                    r, seen = h.wait_for(lambda r: r.get("type") in ("mic-reconnected", "mic-lost"),
                                         timeout=10 * TIME_SCALE)
                    self.assertEqual(r, outcome)
                    time.sleep(1.0)
                    after = self.stop(h)
                    self.assertFalse([x for x in seen + after if x.get("type") in ("mic-reconnected", "mic-lost")
                                      and x is not r])
                    log = h.stderr_text()
                for text in logged:
                    self.assertEqual(log.count(text), 1, text)
                self.assertGreater(mp.stream_duration(out, "audio"), 1.5)
                self.assertGreater(len(mp.frame_times(out)), 0)


if __name__ == "__main__":
    unittest.main()
