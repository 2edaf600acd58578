"""The movie on disk stays playable whatever ends the helper, and a normal stop leaves one plain
file with its index in front."""
import os
import shutil
import signal
import tempfile
import time
import unittest

import media_probe as mp
from helperproc import TIME_SCALE, Helper
from test_recording import is_error, is_state, scene

RECORD_S = 5.0


class FileOnDisk(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvo-safe-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def record(self, h, out, **cmd):
        h.send(dict({"cmd": "start", "outfile": out}, **cmd))
        r, seen = h.wait_for(lambda r: is_error(r) or is_state("started")(r), timeout=15)
        self.assertEqual(r.get("state"), "started", seen)
        time.sleep(RECORD_S)

    def assertPlayable(self, out, kinds, at_least):
        self.assertEqual(mp.decode_errors(out), "")
        self.assertEqual(sorted(s["codec_type"] for s in mp.probe(out)["streams"]), sorted(kinds))
        for kind in kinds:
            self.assertGreaterEqual(mp.decoded_span(out, kind[0] + ":0"), at_least, kind)

    def assertPlain(self, out):
        boxes = mp.top_level_boxes(out)
        self.assertNotIn("moof", boxes)
        self.assertNotIn("mfra", boxes)
        self.assertLess(boxes.index("moov"), boxes.index("mdat"), boxes)
        self.assertEqual(os.listdir(self.dir), [os.path.basename(out)])

    def test_sigkill_leaves_all_but_the_last_second(self):
        for name, kinds in (("killed.mp4", ("video", "audio")), ("killed.m4a", ("audio",))):
            with self.subTest(name):
                out = os.path.join(self.dir, name)
                with Helper(scene=scene()) as h:
                    self.record(h, out, audioOnly=name.endswith(".m4a"))
                    h.proc.kill()
                    h.proc.wait()
                try:
                    self.assertPlayable(out, kinds, RECORD_S - 1.0)
                    self.assertEqual(os.listdir(self.dir), [name])
                finally:
                    os.unlink(out)

    def test_orderly_ends_finish_the_file(self):
        ends = (
            ("sigterm", lambda h: h.signal(signal.SIGTERM), 143),
            ("sigint", lambda h: h.signal(signal.SIGINT), 130),
            ("end of input", lambda h: h.close_stdin(), 0),
            ("shutdown", lambda h: h.send({"cmd": "shutdown"}), 0),
        )
        for name, end, status in ends:
            with self.subTest(name):
                out = os.path.join(self.dir, "ended.mp4")
                with Helper(scene=scene()) as h:
                    self.record(h, out)
                    end(h)
                    self.assertEqual(h.wait_exit(timeout=10 * TIME_SCALE), status)
                    log = h.stderr_text()
                self.assertNotIn("Watchdog", log)
                # Everything recorded, and (a short recording rewrites well within the limit) plain.
                try:
                    self.assertPlayable(out, ("video", "audio"), RECORD_S - 0.5)
                    self.assertPlain(out)
                finally:
                    os.unlink(out)

    def test_stop_leaves_one_plain_file(self):
        for name, kinds in (("plain.mp4", ("video", "audio")), ("plain.m4a", ("audio",))):
            with self.subTest(name):
                out = os.path.join(self.dir, name)
                with Helper(scene=scene()) as h:
                    self.record(h, out, audioOnly=name.endswith(".m4a"))
                    h.send({"cmd": "stop"})
                    r, seen = h.wait_for(lambda r: is_error(r) or is_state("stopped")(r), timeout=20)
                    self.assertEqual(r, {"type": "status", "state": "stopped", "file": out}, seen)
                try:
                    self.assertPlayable(out, kinds, RECORD_S - 0.5)
                    self.assertPlain(out)
                finally:
                    os.unlink(out)


if __name__ == "__main__":
    unittest.main()
