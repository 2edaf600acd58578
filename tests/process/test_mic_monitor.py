"""The microphone activity monitor (OrvoHelper --mic-monitor): on the synthetic backend's scripted
timeline, and on a PulseAudio daemon of the test's own, which it kills and restarts, with
recording clients (orvo_mic_client) it starts, corks and ends."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from helperproc import HELPER, TIME_SCALE, Helper

CLIENT = os.path.join(os.path.dirname(HELPER), "orvo_mic_client")
HAVE_PULSEAUDIO = shutil.which("pulseaudio") is not None and shutil.which("pactl") is not None and \
    os.path.exists(CLIENT)


def event(active, apps=(), per_process=True):
    return {"type": "mic-activity", "active": active, "perProcess": per_process, "apps": list(apps)}


class Monitor(Helper):
    def __init__(self, scene=None, env=None):
        super().__init__(scene=scene, env=env, args=("--mic-monitor",))

    def next_event(self, timeout=10.0):
        line = self.next_line(timeout * TIME_SCALE)
        if line is None:
            return None
        assert line.startswith("{"), line  # this mode writes nothing but events
        return json.loads(line)

    def event_where(self, pred, timeout=15.0):
        seen = []
        deadline = time.monotonic() + timeout * TIME_SCALE
        while time.monotonic() < deadline:
            e = self.next_event(max(0.0, deadline - time.monotonic()) / TIME_SCALE)
            if e is None:
                break
            seen.append(e)
            if pred(e):
                return e, seen
        raise AssertionError(f"no matching event; saw {seen}\n{self.stderr_text()[-2000:]}")

    def end_input(self, test):
        """End of input: exit status 0 at once, and not another line."""
        self.close_stdin()
        test.assertEqual(self.wait_exit(5 * TIME_SCALE), 0)
        test.assertEqual(self.drain(0.5), [])


class SyntheticTimeline(unittest.TestCase):
    def test_changes_only_in_pid_order_then_end_of_input(self):
        nested = "/Applications/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/inner"
        apps = [{"pid": 300, "path": "/usr/bin/arecord"},
                {"pid": 100, "path": nested, "bundleId": "org.example.outer"}]
        scene = {"micActivity": {"timeline": [
            {"at": 0.3, "apps": apps},
            {"at": 0.6, "apps": apps},  # told, but nothing changed
            {"at": 0.9, "apps": []},
        ]}}
        with Monitor(scene=scene) as m:
            self.assertEqual(m.next_event(), event(False))
            self.assertEqual(m.next_event(), event(True, [
                {"pid": 100, "bundleId": "org.example.outer", "name": "Outer", "appPath": "/Applications/Outer.app",
                 "path": nested},
                {"pid": 300, "name": "arecord", "path": "/usr/bin/arecord"}]))
            self.assertIn('"path":"\\/usr\\/bin\\/arecord"', m.all_lines[-1])
            self.assertEqual(m.next_event(), event(False))
            self.assertEqual(m.drain(1.0), [])
            m.end_input(self)

    def test_bursts_after_notifications_slow_polls_while_active_and_rest_otherwise(self):
        """Steps without a notification are only seen by polls: within the 3 s after a
        notification, or while a microphone is in use. Told apart by what is reported, in order."""
        def app(pid):
            return {"pid": pid, "path": f"/usr/bin/app{pid}"}

        def step(at, pids, notify=False):
            return {"at": at, "apps": [app(p) for p in pids], "notify": notify}

        scene = {"micActivity": {"timeline": [
            step(1.0, [1]),        # in the start's burst: seen
            step(2.2, []),         # still in it: seen
            step(6.0, [2]),        # at rest: never polled, never seen
            step(8.0, [3], True),  # told: seen
            step(9.0, [4]),        # in that burst: seen
            step(12.0, [5]),       # after it, but in use: the slow poll sees it
        ]}}
        with Monitor(scene=scene) as m:
            got = [m.next_event(timeout=12) for _ in range(6)]
            self.assertEqual([[a["pid"] for a in e["apps"]] if e else None for e in got], [[], [1], [], [3], [4], [5]])
            m.end_input(self)

    def test_without_per_process_information_devices_decide(self):
        scene = {"micActivity": {"perProcess": False, "timeline": [
            {"at": 0.2, "running": True, "apps": [{"pid": 5, "path": "/usr/bin/x"}]},
            {"at": 0.5, "running": False}]}}
        with Monitor(scene=scene) as m:
            self.assertEqual([m.next_event() for _ in range(3)],
                             [event(False, per_process=False), event(True, per_process=False),
                              event(False, per_process=False)])
            m.end_input(self)


class PrivatePulse:
    """A PulseAudio daemon of this test alone, so it can be killed: a microphone ("testmic", a
    null source) and a speaker ("speakers", whose monitor is not a microphone)."""

    def __init__(self, root):
        self.runtime = os.path.join(root, "runtime")
        os.makedirs(self.runtime, mode=0o700)
        self.home = root
        self.env = dict(os.environ, XDG_RUNTIME_DIR=self.runtime, PULSE_RUNTIME_PATH=os.path.join(self.runtime, "pulse"),
                        PULSE_SERVER="unix:" + os.path.join(self.runtime, "pulse", "native"), HOME=root)
        self.env.pop("DISPLAY", None)
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit=no",
                                      "--system=false", "-n", "-L", "module-native-protocol-unix",
                                      "--log-target=stderr"], env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10 * TIME_SCALE
        while subprocess.run(["pactl", "info"], env=self.env, capture_output=True).returncode != 0:
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError("the test's PulseAudio did not start")
            time.sleep(0.1)
        for module in (["module-null-source", "source_name=testmic"], ["module-null-sink", "sink_name=speakers"]):
            subprocess.run(["pactl", "load-module", *module], env=self.env, capture_output=True, check=True)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()


class Recorder:
    """An orvo_mic_client: a PulseAudio client that records when told to."""

    def __init__(self, env, name, source="testmic", app_id=None):
        argv = [CLIENT, "--name", name, "--source", source] + (["--app-id", app_id] if app_id else [])
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env, bufsize=1)
        self.pid = self.proc.pid
        self.expect("connected")

    def expect(self, word):
        line = self.proc.stdout.readline().strip()
        if line != word:
            raise AssertionError(f"orvo_mic_client said {line!r}, not {word!r}")

    def tell(self, word, answer):
        self.proc.stdin.write(word + "\n")
        self.expect(answer)

    def end(self):
        if not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass
        self.proc.wait(timeout=10)
        self.proc.stdout.close()


@unittest.skipUnless(HAVE_PULSEAUDIO, "needs pulseaudio, pactl and orvo_mic_client")
class PulseAudioMonitor(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="orvo-mic-monitor-")
        self.pulse = PrivatePulse(self.root)
        self.recorders = []
        self.pulse.start()
        # The desktop entry the application ID of one client points to.
        apps = os.path.join(self.root, "data", "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "org.orvotest.Zeta.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Zeta Studio\n")

    def tearDown(self):
        for r in self.recorders:
            r.proc.kill()
            r.end()
        self.pulse.kill()
        shutil.rmtree(self.root, ignore_errors=True)

    def recorder(self, name, **kw):
        r = Recorder(self.pulse.env, name, **kw)
        self.recorders.append(r)
        return r

    def test_clients_corking_ending_and_a_server_that_comes_back(self):
        env = dict(self.pulse.env, ORVO_PLATFORM="linux", XDG_DATA_HOME=os.path.join(self.root, "data"), LANG="C")
        exe = os.path.realpath(CLIENT)
        with Monitor(env=env) as m:
            self.assertEqual(m.next_event(), event(False))

            # Started so that the server lists them against pid order: the later process first.
            first, second = self.recorder("Alpha Recorder"), self.recorder("zeta", app_id="org.orvotest.Zeta")
            low, high = sorted((first, second), key=lambda r: r.pid)
            # Recording from a speaker's monitor is not using a microphone.
            self.recorder("Loopback", source="speakers.monitor").tell("record", "recording")
            high.tell("record", "recording")
            m.event_where(lambda e: [a["pid"] for a in e["apps"]] == [high.pid])
            low.tell("record", "recording")
            both, _ = m.event_where(lambda e: len(e["apps"]) == 2)
            described = {first.pid: {"pid": first.pid, "name": "Alpha Recorder", "path": exe},
                         second.pid: {"pid": second.pid, "bundleId": "org.orvotest.Zeta", "name": "Zeta Studio",
                                      "path": exe}}
            self.assertEqual(both, event(True, [described[low.pid], described[high.pid]]))

            low.tell("cork", "corked")
            self.assertEqual(m.event_where(lambda e: True)[0], event(True, [described[high.pid]]))
            low.end()
            high.end()
            # On the way out a dying client may still be listed for a moment, by then without a
            # path; then "not active", once.
            _, seen = m.event_where(lambda e: e == event(False))
            for e in seen[:-1]:
                self.assertEqual([a["pid"] for a in e["apps"]], [high.pid], seen)
            # Nothing changes: nothing more is written, slow polls included.
            self.assertEqual(m.drain(6.0), [])

            # The server dies under a recording client and comes back.
            doomed = self.recorder("Doomed")
            doomed.tell("record", "recording")
            self.assertEqual(m.event_where(lambda e: True)[0]["apps"][0]["pid"], doomed.pid)
            self.pulse.kill()
            self.assertEqual(m.event_where(lambda e: True)[0], event(False))
            self.assertIsNone(m.proc.poll())
            self.pulse.start()
            again = self.recorder("Again")
            again.tell("record", "recording")
            back, _ = m.event_where(lambda e: e["active"], timeout=20)
            self.assertEqual(back, event(True, [{"pid": again.pid, "name": "Again", "path": exe}]))

            m.end_input(self)


if __name__ == "__main__":
    unittest.main()
