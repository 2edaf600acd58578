"""The sound server dying mid-recording on the Linux backend: system audio is lost and said so
("audio-lost"), the pictures go on to the stop. The daemon here is the test's own, so killing it
touches no other test."""
import math
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import media_probe as mp
from helperproc import TIME_SCALE, Helper
from test_linux_recording import ANIMATE, RATE, SYNC, Program, sound_onsets


def have_x():
    return bool(shutil.which("xdpyinfo")) and subprocess.run(["xdpyinfo"], capture_output=True).returncode == 0


class PrivatePulse:
    """A PulseAudio daemon in a runtime folder of its own, with a default sink and a microphone."""

    def __init__(self):
        self.tmp = tempfile.mkdtemp(prefix="orvo-pulse-")
        runtime = os.path.join(self.tmp, "runtime")
        os.makedirs(runtime, mode=0o700)
        self.socket = os.path.join(runtime, "pulse", "native")
        self.env = dict(os.environ, HOME=self.tmp, XDG_RUNTIME_DIR=runtime,
                        PULSE_RUNTIME_PATH=os.path.join(runtime, "pulse"), PULSE_SERVER=f"unix:{self.socket}")
        self.env.pop("PULSE_COOKIE", None)
        # The test's own way in, open while the devices are made; the helper's opens last.
        self.setup_server = f"unix:{os.path.join(runtime, 'pulse', 'setup')}"
        self.proc = None
        self.start()

    def start(self, speakers_ready=None):
        """Starts the daemon (again) with the same devices; `speakers_ready` is called (and its
        result returned) once the speakers exist and before the helper's socket opens."""
        self.proc = subprocess.Popen(["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n",
                                      "-L", f"module-native-protocol-unix socket={self.setup_server[5:]}"],
                                     env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not self.answers():
            time.sleep(0.1)
        if not self.answers():
            self.close()
            raise unittest.SkipTest("a private PulseAudio daemon did not start")
        self.pactl("load-module", "module-null-sink", "sink_name=speakers")
        self.pactl("load-module", "module-null-sink", "sink_name=mic_src")
        self.pactl("load-module", "module-remap-source", "source_name=mic", "master=mic_src.monitor")
        self.pactl("set-default-sink", "speakers")
        self.pactl("set-default-source", "mic")
        ready = speakers_ready() if speakers_ready else None
        self.pactl("load-module", "module-native-protocol-unix", f"socket={self.socket}")
        return ready

    def answers(self):
        return subprocess.run(["pactl", "info"], env=dict(self.env, PULSE_SERVER=self.setup_server),
                              capture_output=True).returncode == 0

    def pactl(self, *args):
        subprocess.run(["pactl", *args], env=dict(self.env, PULSE_SERVER=self.setup_server), capture_output=True,
                       check=True)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=10)

    def close(self):
        if self.proc.poll() is None:
            self.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)


@unittest.skipUnless(shutil.which("pulseaudio") and shutil.which("pactl") and have_x() and os.path.exists(ANIMATE),
                     "needs pulseaudio and an X server (run under scripts/with-test-services.sh)")
class SoundServerDies(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvo-pulse-rec-")
        if not os.environ.get("ORVO_KEEP_TEST_FILES"):
            self.addCleanup(shutil.rmtree, self.dir, True)
        self.pulse = PrivatePulse()
        self.addCleanup(self.pulse.close)

    def test_audio_lost_and_video_goes_on(self):
        out = os.path.join(self.dir, "lost.mp4")
        env = {k: self.pulse.env[k] for k in ("HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_SERVER")}
        env["ORVO_PLATFORM"] = "linux"
        # Moving pictures: a still screen gives a frame only now and then.
        with Program(ANIMATE, "--geometry", "0,0,640,360", "cycle"), Helper(env=env) as h:
            h.send({"cmd": "start", "outfile": out})
            r, seen = h.wait_for(lambda r: r.get("type") == "error" or r.get("state") == "started",
                                 timeout=20 * TIME_SCALE)
            self.assertEqual(r.get("state"), "started", seen)
            time.sleep(2.0)
            self.pulse.kill()
            r, seen = h.wait_for(lambda r: r.get("type") in ("audio-lost", "error")
                                 or r.get("state") == "stopped", timeout=10 * TIME_SCALE)
            self.assertEqual(r["type"], "audio-lost", seen)
            self.assertTrue(r["state"].startswith("System audio capture was interrupted: "), r)
            # Still recording: level reports keep coming, nothing stops.
            time.sleep(2.5)
            during = h.drain(0.5)
            self.assertTrue(any('"type":"level"' in l for l in during), during)
            h.send({"cmd": "stop"})
            r, after = h.wait_for(lambda r: r.get("type") == "error" or r.get("state") == "stopped",
                                  timeout=30 * TIME_SCALE)
            self.assertEqual(r, {"type": "status", "state": "stopped", "file": out}, after)
            lines = h.all_lines
        self.assertEqual(sum('"type":"audio-lost"' in l for l in lines), 1)
        self.assertFalse([l for l in lines if '"type":"error"' in l])
        self.assertEqual(mp.decode_errors(out), "")
        # Pictures to the stop; sound up to the server's death.
        video = mp.decoded_span(out, "v:0")
        self.assertGreater(video, 4.0)
        self.assertLess(mp.decoded_span(out, "a:0"), video - 1.5)


@unittest.skipUnless(shutil.which("pulseaudio") and shutil.which("pactl") and have_x() and os.path.exists(ANIMATE),
                     "needs pulseaudio and an X server (run under scripts/with-test-services.sh)")
class SoundServerRestarts(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvo-pulse-rec-")
        if not os.environ.get("ORVO_KEEP_TEST_FILES"):
            self.addCleanup(shutil.rmtree, self.dir, True)
        self.pulse = PrivatePulse()
        self.addCleanup(self.pulse.close)

    def beeps(self):
        """A steady stream into the speakers: a sink's latency changes when a player joins it, so
        it plays before system audio is (re)connected, as in the alignment test."""
        from pulse_player import BeepStream
        return BeepStream("speakers", server=self.pulse.setup_server)

    def flashes_and_beeps(self, beeps):
        """Two flashes with a beep each, a second apart; returns the flash and beep times
        (CLOCK_MONOTONIC)."""
        instants = [time.monotonic() + 1.0 + i * (1 + 1 / 150) for i in range(2)]
        try:
            with Program(ANIMATE, "--geometry", "0,0,1920,1080", "flash", "--at",
                         ",".join(f"{t:.6f}" for t in instants)) as anim:
                beeps.beep_at(instants)
                flashes = anim.lines_until("done")
        finally:
            played = beeps.close()
        return [(float(f[1]) + float(f[2])) / 2 for f in flashes], played

    def test_system_audio_and_microphone_come_back_in_step_with_the_pictures(self):
        out = os.path.join(self.dir, "restart.mp4")
        env = {k: self.pulse.env[k] for k in ("HOME", "XDG_RUNTIME_DIR", "PULSE_RUNTIME_PATH", "PULSE_SERVER")}
        env["ORVO_PLATFORM"] = "linux"
        beeps = self.beeps()
        stop_at = None
        with Helper(env=env) as h:
            h.send({"cmd": "start", "outfile": out, "includeMic": True, "includeSystemAudio": True})
            r, seen = h.wait_for(lambda r: r.get("type") == "error" or r.get("state") == "started",
                                 timeout=20 * TIME_SCALE)
            self.assertEqual(r.get("state"), "started", seen)
            session = h.wait_for(lambda r: r.get("type") == "debug" and
                                 r["state"].startswith("Asset writer session started"), timeout=10 * TIME_SCALE)[0]
            start = float(session["state"].rsplit("at ", 1)[1].split()[0])
            before = self.flashes_and_beeps(beeps)

            killed = time.monotonic()
            self.pulse.kill()
            r, seen = h.wait_for(lambda r: r.get("type") in ("audio-lost", "error") or r.get("state") == "stopped",
                                 timeout=10 * TIME_SCALE)
            self.assertEqual(r["type"], "audio-lost", seen)
            h.wait_for(lambda r: r.get("type") in ("mic-lost", "mic-reconnected"), timeout=10 * TIME_SCALE)
            time.sleep(1.0)
            beeps = self.pulse.start(speakers_ready=self.beeps)
            restarted = time.monotonic()
            got = set()
            while got != {"resumed", "mic"}:
                r, seen = h.wait_for(lambda r: r.get("type") in ("mic-reconnected", "mic-lost", "error") or
                                     r.get("state") == "System audio capture resumed", timeout=10 * TIME_SCALE)
                self.assertNotIn(r["type"], ("mic-lost", "error"), seen)
                got.add("mic" if r["type"] == "mic-reconnected" else "resumed")
            after = self.flashes_and_beeps(beeps)

            # The microphone is captured again: a tone played into it shows in the levels.
            tone_from = time.monotonic()
            tone = subprocess.Popen(["pacat", "--device=mic_src", "--raw", "--format=s16le", "--rate=48000",
                                     "--channels=1"], stdin=subprocess.PIPE, env=self.pulse.env)
            try:
                level_deadline = time.monotonic() + 5 * TIME_SCALE
                samples = b"".join(int(3000 * math.sin(2 * math.pi * 700 * i / 48000)).to_bytes(2, "little", signed=True)
                                   for i in range(48000))
                tone.stdin.write(samples * 3)
                tone.stdin.flush()
                r, seen = h.wait_for(lambda r: r.get("type") == "level" and r.get("micPeak", -100) > -40,
                                     timeout=level_deadline - time.monotonic())
            finally:
                tone.kill()
                tone.wait()
            stop_at = time.monotonic()
            h.send({"cmd": "stop"})
            r, seen = h.wait_for(lambda r: r.get("type") == "error" or r.get("state") == "stopped",
                                 timeout=30 * TIME_SCALE)
            self.assertEqual(r, {"type": "status", "state": "stopped", "file": out}, seen)

        self.assertEqual(mp.decode_errors(out), "")
        flashes, played = before[0] + after[0], before[1] + after[1]
        self.assertEqual((len(flashes), len(played)), (4, 4))
        frames = mp.gray_frames(out, 1920, 1080, scale_to=(48, 27))
        times = mp.frame_times(out)
        bright = [sum(f) / len(f) > 128 for f in frames]
        video = [times[i] for i in range(1, len(frames)) if bright[i] and not bright[i - 1]]
        samples = mp.audio_samples(out, channels=1)
        audio = [i / RATE for i in sound_onsets(samples) if i / RATE < tone_from - start]
        self.assertEqual(len(audio), 4, audio)
        # A sanitizer's capture of 1080p runs at a third of the frame rate with stalls of up to a
        # second, so a 0.2 s flash can fall between two frames: there only the audio is judged.
        if TIME_SCALE == 1:
            self.assertEqual(len(video), 4, times)
        else:
            video = []
        # What a viewer sees: each beep after its flash by the usual offset, before the gap and after.
        seen = [(a - v) - (p - f) for a, v, p, f in zip(audio, video, played, flashes)]
        report = (f"audio after video (s): {seen}; beep played -> file (s): {[a + start - p for a, p in zip(audio, played)]};"
                  f" flash -> frame (s): {[v + start - f for v, f in zip(video, flashes)]}")
        for s in seen:
            self.assertGreater(s, SYNC - 1 / 30 - 0.03, report)
            self.assertLess(s, SYNC + 0.03, report)
        # Every beep sits at its own time on the host clock, so the gap was kept as a gap (a
        # sanitizer's build reads the server late, and its estimate is looser by as much).
        for a, p in zip(audio, played):
            self.assertAlmostEqual(a + start - p, SYNC, delta=0.03 * TIME_SCALE, msg=report)
        # Silence while the server was away; the track reaches the stop.
        gap = samples[int((killed - start + SYNC + 0.1) * RATE):int((restarted - start + SYNC) * RATE)]
        self.assertGreater(len(gap), RATE)
        self.assertLess(max(abs(x) for x in gap), 1e-3)
        self.assertGreater(mp.decoded_span(out, "a:0"), stop_at - start - 0.5)


if __name__ == "__main__":
    unittest.main()
