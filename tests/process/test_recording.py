"""Recordings on the synthetic backend, with the written files decoded and checked."""
import copy
import json
import os
import re
import shutil
import tempfile
import time
import unittest

import media_probe as mp
from helperproc import TIME_SCALE, Helper

SYNC = 4 / 30

BASE_SCENE = {
    "mainDisplay": 1,
    "displays": [
        {"id": 1, "width": 640, "height": 360, "frame": [0, 0, 320, 180]},
        {"id": 2, "width": 320, "height": 240, "frame": [320, 0, 320, 240]},
    ],
    "windows": [
        {"id": 11, "title": "Left Window", "frame": [10, 10, 200, 100], "app": {"bundleId": "a.b", "name": "A"}},
        {"id": 12, "title": "Straddling", "frame": [220, 10, 200, 100], "app": {"bundleId": "a.b", "name": "A"}},
        {"id": 13, "title": "Minimised", "frame": [0, 0, 300, 300], "onScreen": False,
         "app": {"bundleId": "a.b", "name": "A"}},
    ],
    "audioInputs": [
        {"uid": "mic-a", "name": "Desk Microphone", "default": True},
        {"uid": "mic-b", "name": "Headset Microphone"},
    ],
    "cameras": [],
    "capture": {"systemTone": {"frequency": 440, "amplitude": 0.25}},
    "microphone": {"tone": {"frequency": 1000, "amplitude": 0.25},
                   "hardwareFormat": {"sampleRate": 44100, "channels": 2, "interleaved": False}},
}


def scene(**changes):
    s = copy.deepcopy(BASE_SCENE)
    for k, v in changes.items():
        if isinstance(v, dict) and isinstance(s.get(k), dict):
            s[k].update(v)
        else:
            s[k] = v
    return s


def is_state(*words):
    return lambda r: r.get("type") == "status" and r.get("state") in words


def is_error(r):
    return r.get("type") == "error"


class Recording(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvo-rec-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def start(self, h, **cmd):
        h.send(dict({"cmd": "start"}, **cmd))
        r, seen = h.wait_for(lambda r: is_error(r) or is_state("started")(r), timeout=15)
        self.assertEqual(r.get("state"), "started", seen)
        return seen

    def stop(self, h):
        h.send({"cmd": "stop"})
        r, seen = h.wait_for(lambda r: is_error(r) or is_state("stopped")(r), timeout=20)
        self.assertEqual(r.get("state"), "stopped", seen)
        return r, seen


class StartStop(Recording):
    def test_first_frame_at_zero_audio_after_sync_offset_and_no_repeated_frames(self):
        out = self.path("a.mp4")
        with Helper(scene=scene()) as h:
            seen = self.start(h, outfile=out)
            levels_start = time.monotonic()
            time.sleep(2.5)
            r, during = self.stop(h)
            levels = [x for x in seen + during if x["type"] == "level"]
            span = time.monotonic() - levels_start
        self.assertEqual(r, {"type": "status", "state": "stopped", "file": out})
        # The first report comes before any sound was measured. Not so under a sanitizer: the start
        # waits for the first frame, whose instrumented drawing lets audio blocks through first.
        if TIME_SCALE == 1:
            self.assertEqual({levels[0][k] for k in ("rms", "peak", "micRms", "micPeak")}, {-60.0})
        self.assertGreaterEqual(len(levels), int(span * 10) - 3)
        self.assertLessEqual(len(levels), int(span * 10) + 3)
        mix = [x for x in during if x["type"] == "debug" and x["state"].startswith("Mic mix: ")]
        self.assertEqual(len(mix), 1)
        self.assertRegex(mix[0]["state"], r"^Mic mix: delay \d+ms, underruns \d+, resyncs \d+; echo cancellation: "
                                          r"echo delay -?\d+ms, ERLE (-?\d+\.\d|nan)dB$")
        self.assertLess(during.index(mix[0]), len(during) - 1)

        v = mp.streams(out, "video")[0]
        a = mp.streams(out, "audio")[0]
        self.assertEqual((v["codec_name"], v["width"], v["height"]), ("h264", 640, 360))
        self.assertEqual((a["codec_name"], int(a["sample_rate"]), a["channels"]), ("aac", 48000, 2))
        self.assertAlmostEqual(mp.first_frame_time(out, "v:0"), 0.0, places=3)
        # The track opens at the session start; the first captured sound sits 4/30 s in.
        self.assertAlmostEqual(mp.first_sound_time(out), SYNC, delta=0.03)
        codes = [mp.decode_frame_code(f, 640) for f in mp.gray_frames(out, 640, 360)]
        self.assertGreater(len(codes), 50)
        self.assertTrue(all(b > a for a, b in zip(codes, codes[1:])), codes[:20])

    def test_pauses_are_cut_out_of_the_file(self):
        for pauses in ([2.0], [1.0, 2.0]):
            with self.subTest(pauses=pauses), Helper(scene=scene()) as h:
                out = self.path("p.mp4")
                self.start(h, outfile=out, includeMic=False)
                t0 = time.monotonic()
                levels_paused = 0
                for p in pauses:
                    time.sleep(0.8)
                    h.send({"cmd": "pause"})
                    h.wait_for(is_state("paused"))
                    levels_paused += sum(1 for l in h.drain(p) if '"type":"level"' in l)
                    h.send({"cmd": "resume"})
                    h.wait_for(is_state("resumed"))
                time.sleep(0.8)
                self.stop(h)
                wall = time.monotonic() - t0
                self.assertGreater(levels_paused, 8 * sum(pauses))
                duration = mp.frame_times(out)[-1]
                # The wall clock also holds the answers to pause, resume and stop, which a
                # sanitizer's build gives more slowly.
                self.assertAlmostEqual(duration, wall - sum(pauses), delta=(0.15 + 0.1) * TIME_SCALE)
                codes = [mp.decode_frame_code(f, 640) for f in mp.gray_frames(out, 640, 360)]
                # A pause leaves out 30 frames a second; a sanitizer's busy encoder drops a few
                # in a row now and then, so there a jump must be longer to count.
                jumps = [b - a for a, b in zip(codes, codes[1:]) if b - a > 3 * TIME_SCALE]
                self.assertEqual(len(jumps), len(pauses))

    def test_pause_and_resume_errors_and_stop_while_paused(self):
        out = self.path("s.mp4")
        with Helper(scene=scene()) as h:
            h.send({"cmd": "resume"})
            self.assertEqual(h.wait_for(is_error)[0]["error"], "Cannot resume: not paused")
            h.send({"cmd": "pause"})
            self.assertEqual(h.wait_for(is_error)[0]["error"], "Cannot pause: not recording")
            h.send({"cmd": "stop"})
            self.assertEqual(h.wait_for(is_error)[0]["error"], "Not recording")
            self.start(h, outfile=out, includeMic=False)
            time.sleep(1.0)
            h.send({"cmd": "pause"})
            h.wait_for(is_state("paused"))
            h.send({"cmd": "pause"})
            self.assertEqual(h.wait_for(is_error)[0]["error"], "Cannot pause: not recording")
            time.sleep(1.0)
            r, _ = self.stop(h)
            self.assertEqual(r["file"], out)
        self.assertAlmostEqual(mp.frame_times(out)[-1], 1.0, delta=0.2)

    def test_consecutive_recordings_no_outfile_and_replaced_file(self):
        first, second = self.path("one.mp4"), self.path("two.mp4")
        with open(second, "wb") as f:
            f.write(b"old contents that must go")
        with Helper(scene=scene()) as h:
            for out in (first, second):
                self.start(h, outfile=out)
                time.sleep(1.0)
                self.stop(h)
            self.start(h)
            time.sleep(0.5)
            r, _ = self.stop(h)
            self.assertEqual(r, {"type": "status", "state": "stopped"})
        for out in (first, second):
            self.assertAlmostEqual(mp.first_frame_time(out, "v:0"), 0.0, places=3)
            self.assertAlmostEqual(mp.frame_times(out)[-1], 1.0, delta=0.25)
        self.assertEqual(sorted(os.listdir(self.dir)), ["one.mp4", "two.mp4"])

    def test_audio_only(self):
        out = self.path("voice.m4a")
        with Helper(scene=scene()) as h:
            seen = self.start(h, outfile=out, audioOnly=True, includeCamera=True, window=11)
            time.sleep(1.5)
            self.stop(h)
        self.assertIn({"type": "debug", "state": "Camera settings - include: false, position: bottomRight, "
                                                 "size: small, rounded: true"}, seen)
        info = mp.probe(out)
        self.assertEqual([s["codec_type"] for s in info["streams"]], ["audio"])
        self.assertAlmostEqual(mp.first_sound_time(out), 0.0, delta=0.01)
        self.assertAlmostEqual(mp.stream_duration(out, "audio"), 1.5, delta=0.3)


class AudioContent(Recording):
    def levels(self, out, start_s, end_s):
        samples = mp.channel(mp.audio_samples(out), 0)
        s, n = int(start_s * 48000), int((end_s - start_s) * 48000)
        return mp.tone_level(samples, 440, start=s, length=n), mp.tone_level(samples, 1000, start=s, length=n)

    def test_system_and_microphone_tones_and_toggles(self):
        out = self.path("mix.mp4")
        with Helper(scene=scene()) as h:
            self.start(h, outfile=out)
            time.sleep(1.5)
            h.send({"cmd": "toggle-system-audio", "enabled": False})
            self.assertEqual(h.wait_type("system-audio-status"), {"type": "system-audio-status", "enabled": False})
            time.sleep(1.5)
            h.send({"cmd": "toggle-mic", "enabled": False})
            self.assertEqual(h.wait_type("mic-status"), {"type": "mic-status", "enabled": False})
            time.sleep(1.5)
            self.stop(h)
        sys1, mic1 = self.levels(out, 0.6, 1.3)
        sys2, mic2 = self.levels(out, 2.0, 2.8)
        sys3, mic3 = self.levels(out, 3.5, 4.2)
        # The echo canceller reshapes a steady tone on the near end, so the microphone tone is
        # judged against its absence rather than its full amplitude.
        self.assertGreater(sys1, 0.2)
        self.assertGreater(mic1, 0.03)
        self.assertLess(sys2, 0.01)
        self.assertGreater(mic2, 0.03)
        self.assertLess(max(sys3, mic3), 0.01)

    def test_system_audio_off_without_microphone_is_silence_of_full_length(self):
        out = self.path("quiet.mp4")
        with Helper(scene=scene()) as h:
            seen = self.start(h, outfile=out, includeMic=False, includeSystemAudio=False)
            time.sleep(2.0)
            _, during = self.stop(h)
            levels = [x for x in seen + during if x["type"] == "level"]
        self.assertGreater(levels[-1]["rms"], -20)  # the meter still shows the system signal
        self.assertFalse(any(x["type"] == "debug" and x["state"].startswith("Mic mix") for x in during))
        samples = mp.audio_samples(out)
        self.assertEqual(max(abs(x) for x in samples), 0.0)
        self.assertAlmostEqual(len(samples) / 2 / 48000, mp.frame_times(out)[-1] + SYNC, delta=0.15)

    def test_switch_microphone(self):
        with Helper(scene=scene()) as h:
            self.start(h)
            h.send({"cmd": "switch-mic", "micDeviceId": "mic-b"})
            self.assertEqual(h.wait_type("mic-status"),
                             {"type": "mic-status", "state": "Headset Microphone", "enabled": True})
            h.send({"cmd": "switch-mic", "micDeviceId": "nope"})
            self.assertEqual(h.wait_for(is_error)[0], {"type": "error", "error": "Audio device not found: nope"})
            h.send({"cmd": "toggle-mic", "enabled": True, "micDeviceId": "mic-a"})
            self.assertEqual(h.wait_type("mic-status"), {"type": "mic-status", "enabled": True})
            self.stop(h)


class MicReconnect(Recording):
    def run_events(self, events, inputs=None, wait=3.0, stop_after=None):
        """Records through scripted device events; returns the reconnect responses and the log."""
        s = scene(events=events)
        if inputs is not None:
            s["audioInputs"] = inputs
        with Helper(scene=s) as h:
            self.start(h)
            time.sleep(stop_after if stop_after is not None else wait)
            h.send({"cmd": "stop"})
            h.wait_for(is_state("stopped"), timeout=20)
            if stop_after is not None:
                h.drain(1.5)  # the cancelled sequence would have answered by now
            log = h.stderr_text()
            got = [l for l in h.all_lines if '"mic-lost"' in l or '"mic-reconnected"' in l]
        return got, log

    def test_only_microphone_unplugged(self):
        got, log = self.run_events([{"at": 0.5, "action": "unplug", "uid": "mic-a"}],
                                   inputs=[{"uid": "mic-a", "name": "Desk Microphone", "default": True}])
        self.assertEqual(got, ['{"type":"mic-lost"}'])
        attempts = re.findall(r"No audio input devices available \(attempt (\d)/3\)", log)
        self.assertEqual(attempts, ["1", "2", "3"])

    def test_only_microphone_back_after_it_was_lost(self):
        got, log = self.run_events([{"at": 0.5, "action": "unplug", "uid": "mic-a"},
                                    {"at": 3.5, "action": "replug", "uid": "mic-a"}],
                                   inputs=[{"uid": "mic-a", "name": "Desk Microphone", "default": True}], wait=6.0)
        self.assertEqual(got, ['{"type":"mic-lost"}',
                               '{"type":"mic-reconnected","state":"Switched to Desk Microphone"}'])
        self.assertIn("Mic reconnected to Desk Microphone", log)

    def test_one_of_two_unplugged_and_two_changes_give_one_sequence(self):
        got, _ = self.run_events([{"at": 0.5, "action": "unplug", "uid": "mic-a"}], wait=2.0)
        self.assertEqual(got, ['{"type":"mic-reconnected","state":"Switched to Headset Microphone"}'])
        got, _ = self.run_events([{"at": 0.5, "action": "setDefault", "uid": "mic-b"},
                                  {"at": 0.7, "action": "setDefault", "uid": "mic-a"}], wait=2.5)
        self.assertEqual(got, ['{"type":"mic-reconnected","state":"Switched to Desk Microphone"}'])

    def test_stop_during_the_wait_reports_nothing(self):
        got, _ = self.run_events([{"at": 0.5, "action": "unplug", "uid": "mic-a"}],
                                 inputs=[{"uid": "mic-a", "name": "Desk Microphone", "default": True}],
                                 stop_after=0.8)
        self.assertEqual(got, [])


class Failures(Recording):
    def test_unknown_display_then_corrected_start(self):
        with Helper(scene=scene()) as h:
            h.send({"cmd": "start", "display": 99, "outfile": self.path("x.mp4")})
            self.assertEqual(h.wait_for(is_error)[0]["error"], "No display found")
            h.send({"cmd": "start", "window": 13})
            self.assertEqual(h.wait_for(is_error)[0]["error"], "No window found")
            self.start(h, display=2, outfile=self.path("ok.mp4"), includeMic=False)
            time.sleep(0.5)
            self.stop(h)
        v = mp.streams(self.path("ok.mp4"), "video")[0]
        self.assertEqual((v["width"], v["height"]), (320, 240))

    def test_refused_permissions(self):
        with Helper(scene=scene(contentError="The user declined TCCs for application")) as h:
            h.send({"cmd": "start"})
            first = h.wait_for(is_error)[0]
            second = h.wait_for(is_error)[0]
        self.assertTrue(first["error"].startswith("Screen recording permission required. Please open System "
                                                  "Settings > Privacy & Security"))
        self.assertEqual(second["error"], "The user declined TCCs for application")
        with Helper(scene=scene(contentError="The display is asleep")) as h:
            h.send({"cmd": "start"})
            self.assertEqual(h.wait_for(is_error)[0]["error"], "Failed to access screen content: The display is asleep")
        with Helper(scene=scene(microphoneAuthorization="denied")) as h:
            h.send({"cmd": "start"})
            self.assertEqual(h.wait_for(is_error)[0]["error"], "Microphone permission denied")
            self.start(h, includeMic=False)
            self.stop(h)

    def test_unwritable_directory_then_new_start(self):
        with Helper(scene=scene()) as h:
            h.send({"cmd": "start", "outfile": "/nonexistent-dir/sub/x.mp4"})
            self.assertEqual(h.wait_for(is_error)[0]["error"], "Failed to start writer")
            self.start(h, outfile=self.path("after.mp4"))
            self.stop(h)

    def test_no_screen_frame_is_an_error_and_leaves_no_file(self):
        # The screen never sends a picture while system audio and the microphone flow: the file
        # the writer leaves holds nothing and must not be answered as the recording.
        out, voice = self.path("silent-screen.mp4"), self.path("voice.m4a")
        with Helper(scene=scene(capture={"noScreenFrames": True})) as h:
            self.start(h, outfile=out, includeMic=True)
            time.sleep(1.0)
            h.send({"cmd": "stop"})
            r, seen = h.wait_for(is_state("stopped"), timeout=20)
            self.assertEqual(r, {"type": "status", "state": "stopped"})
            self.assertEqual([x["error"] for x in seen if is_error(x)],
                             ["Recording has no video: no screen frame arrived"])
            # Audio-only needs no picture; the process records on as before.
            self.start(h, outfile=voice, audioOnly=True)
            time.sleep(1.0)
            r, seen = self.stop(h)
            self.assertEqual(r["file"], voice)
        self.assertEqual(os.listdir(self.dir), ["voice.m4a"])
        self.assertAlmostEqual(mp.stream_duration(voice, "audio"), 1.0, delta=0.3)

    def test_main_stream_error_stops_the_recording(self):
        out = self.path("broken.mp4")
        s = scene(capture={"failMainStreamAfter": {"seconds": 1.0, "error": "Display was disconnected"}})
        with Helper(scene=s) as h:
            self.start(h, outfile=out)
            err, seen = h.wait_for(is_error, timeout=5)
            self.assertEqual(err["error"], "Display was disconnected")
            r = h.wait_for(is_state("stopped"))[0]
            self.assertEqual(r["file"], out)
        self.assertAlmostEqual(mp.frame_times(out)[-1], 1.0, delta=0.2)

    def test_window_mode_audio_stream_error_and_geometry(self):
        out = self.path("window.mp4")
        s = scene(capture={"failAudioStreamAfter": {"seconds": 0.8, "error": "Audio device went away"}})
        with Helper(scene=s) as h:
            self.start(h, outfile=out, window=12, includeMic=False)
            time.sleep(2.0)
            _, seen = self.stop(h)
            lost = [l for l in h.all_lines if '"audio-lost"' in l]
            log = h.stderr_text()
        self.assertEqual(lost, ['{"type":"audio-lost","state":"System audio capture was interrupted: '
                                'Audio device went away"}'])
        # Centre (320, 60) lies on display 2 (scale 1.0), so the first display's factor 2.0 is used.
        self.assertIn("Using main display scale factor: 2.000000", log)
        self.assertIn("Recording window with dimensions: 400x200 (scale factor: 2.000000)", log)
        self.assertIn("Created separate display-level audio stream for window capture", log)
        self.assertAlmostEqual(mp.frame_times(out)[-1], 2.0, delta=0.3)
        v = mp.streams(out, "video")[0]
        self.assertEqual((v["width"], v["height"]), (400, 200))


class StalledParent(Recording):
    def test_parent_that_stops_reading_loses_no_frame_and_gets_every_response_after(self):
        out = self.path("stalled.mp4")
        with Helper(scene=scene()) as h:
            self.start(h, outfile=out, includeMic=False)
            t0 = time.monotonic()
            time.sleep(0.5)
            h.stop_reading()
            # Long answers fill the pipe at once; levels keep coming behind them.
            for i in range(3):
                h.send({"cmd": f"fill-{i}-" + "x" * 3000})
            time.sleep(10.0)
            h.resume_reading()
            for _ in range(3):
                h.wait_for(is_error)
            time.sleep(0.5)
            r, during = self.stop(h)
            span = time.monotonic() - t0
            lines = list(h.all_lines)
        self.assertEqual(r["file"], out)
        responses = [json.loads(l) for l in lines if l.startswith("{")]
        self.assertEqual(sorted(x["error"][:24] for x in responses if x["type"] == "error"),  # every answer, once
                         ["Unknown command: fill-0-", "Unknown command: fill-1-", "Unknown command: fill-2-"])
        levels = sum(1 for x in responses if x["type"] == "level")
        self.assertGreaterEqual(levels, int(span * 10) - 3 * TIME_SCALE)  # none dropped while waiting
        self.assertEqual(responses[-1]["state"], "stopped")
        duration = mp.frame_times(out)[-1]
        self.assertAlmostEqual(duration, span, delta=0.5 * TIME_SCALE)
        codes = [mp.decode_frame_code(f, 640) for f in mp.gray_frames(out, 640, 360)]
        jumps = [b - a for a, b in zip(codes, codes[1:]) if b - a > 1]
        # Capture held up by the unread pipe would leave a gap of the whole 10 s (300 frames).
        self.assertLess(max(jumps, default=1), 15)
        if TIME_SCALE == 1:  # a sanitizer's encoder may fall behind and drop a frame here and there
            self.assertEqual([j for j in jumps if j > 3], [])  # no frame lost


class Concurrency(Recording):
    def test_two_starts_back_to_back(self):
        with Helper(scene=scene()) as h:
            h.send_raw(b'{"cmd":"start"}\n{"cmd":"start"}\n')
            h.wait_for(is_state("started"), timeout=15)
            time.sleep(0.5)
            h.send({"cmd": "stop"})
            h.wait_for(is_state("stopped"), timeout=20)
            errors = [l for l in h.all_lines if '"error"' in l]
        self.assertEqual(errors, ['{"type":"error","error":"Already recording"}'])

    def test_shutdown_during_recording_finishes_the_file(self):
        out = self.path("cut.mp4")
        with Helper(scene=scene()) as h:
            self.start(h, outfile=out)
            time.sleep(1.0)
            h.send({"cmd": "shutdown"})
            self.assertEqual(h.wait_exit(), 0)
            h.drain(0.2)
        self.assertEqual([l for l in h.all_lines if '"shutting_down"' in l],
                         ['{"type":"status","state":"shutting_down"}'])
        # The user keeps the recording: finished, index in front, every track.
        boxes = mp.top_level_boxes(out)
        self.assertLess(boxes.index("moov"), boxes.index("mdat"), boxes)
        self.assertEqual(mp.decode_errors(out), "")
        self.assertGreater(mp.stream_duration(out, "video"), 0.5)

    def shutdown_during_recording(self, s):
        """Sends "shutdown" to a running recording; returns exit status, seconds taken and the log."""
        with Helper(scene=s) as h:
            self.start(h)
            t0 = time.monotonic()
            h.send({"cmd": "shutdown"})
            status = h.wait_exit(timeout=10)
            return status, time.monotonic() - t0, h.stderr_text()

    def test_hanging_capture_stop_is_abandoned_after_two_seconds(self):
        status, elapsed, log = self.shutdown_during_recording(scene(capture={"stopHangs": True}))
        self.assertEqual(status, 0)
        self.assertAlmostEqual(elapsed, 2.0, delta=0.5 * TIME_SCALE)
        self.assertIn("synchronousCleanup: SCStream stopCapture timed out after 2s", log)

    def test_watchdog_when_cleanup_blocks(self):
        # The microphone engine's stop has no time limit of its own: only the watchdog ends it.
        status, elapsed, log = self.shutdown_during_recording(
            scene(capture={"stopHangs": True}, microphone={"stopHangs": True}))
        self.assertEqual(status, 1)
        self.assertAlmostEqual(elapsed, 3.0, delta=0.5 * TIME_SCALE)
        self.assertIn("Watchdog: Forced exit after 3s timeout - using _exit()", log)

if __name__ == "__main__":
    unittest.main()
