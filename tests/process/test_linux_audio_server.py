"""The sound server dying mid-recording on the Linux backend: system audio is lost and said so
("audio-lost"), the pictures go on to the stop. The daemon here is the test's own, so killing it
touches no other test."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import media_probe as mp
from helperproc import TIME_SCALE, Helper
from test_linux_recording import ANIMATE, Program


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
        self.proc = subprocess.Popen(["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n",
                                      "-L", "module-native-protocol-unix"],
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

    def answers(self):
        return subprocess.run(["pactl", "info"], env=self.env, capture_output=True).returncode == 0

    def pactl(self, *args):
        subprocess.run(["pactl", *args], env=self.env, capture_output=True, check=True)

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


if __name__ == "__main__":
    unittest.main()
