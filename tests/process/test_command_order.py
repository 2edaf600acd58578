"""Commands that change the recording take effect in the order the parent wrote them."""
import os
import shutil
import tempfile
import time
import unittest

import media_probe as mp
from helperproc import Helper
from test_recording import is_error, is_state, scene


class Ordering(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvo-order-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_start_and_stop_in_one_write_record_and_stop(self):
        with Helper(scene=scene()) as h:
            for i in range(5):
                out = os.path.join(self.dir, f"s{i}.mp4")
                h.send_raw(f'{{"cmd":"start","outfile":"{out}","includeMic":false}}\n{{"cmd":"stop"}}\n'.encode(),
                           pause=0)
                r, seen = h.wait_for(lambda r: is_error(r) or is_state("stopped")(r), timeout=30)
                self.assertEqual(r, {"type": "status", "state": "stopped", "file": out}, seen)
                self.assertIn({"type": "status", "state": "started"}, seen)
                # Nothing records on: no level report once the stop has answered.
                self.assertEqual([l for l in h.drain(0.5) if '"level"' in l], [])
                self.assertIn("moov", mp.top_level_boxes(out))

    def test_last_word_holds_for_pause_resume_and_the_microphone(self):
        out = os.path.join(self.dir, "last.mp4")
        with Helper(scene=scene()) as h:
            h.send({"cmd": "start", "outfile": out})
            h.wait_for(is_state("started"), timeout=15)
            t0 = time.monotonic()
            for _ in range(5):
                h.send_raw(b'{"cmd":"pause"}\n{"cmd":"resume"}\n'
                           b'{"cmd":"toggle-mic","enabled":false}\n{"cmd":"toggle-mic","enabled":true}\n', pause=0)
                answers = []
                while len(answers) < 4:
                    r = h.wait_for(lambda r: r.get("type") in ("status", "mic-status", "error"), timeout=15)[0]
                    answers.append(r)
                self.assertEqual(answers, [{"type": "status", "state": "paused"},
                                           {"type": "status", "state": "resumed"},
                                           {"type": "mic-status", "enabled": False},
                                           {"type": "mic-status", "enabled": True}])
            time.sleep(1.5)
            h.send({"cmd": "stop"})
            h.wait_for(is_state("stopped"), timeout=20)
            elapsed = time.monotonic() - t0
        # Recording, not paused, to the stop: the file runs about as long as the wall clock.
        self.assertGreater(mp.stream_duration(out, "video"), elapsed - 1.0)
        # The microphone is on at the end: its tone is in the last second of the mix.
        samples = mp.channel(mp.audio_samples(out), 0)
        last = len(samples) - 48000
        self.assertGreater(mp.tone_level(samples, 1000, start=last - 24000, length=24000), 0.03)


if __name__ == "__main__":
    unittest.main()
