"""Input and output stay bounded whatever the parent sends or leaves unread."""
import os
import shutil
import tempfile
import threading
import time
import unittest

import media_probe as mp
from helperproc import TIME_SCALE, Helper
from test_recording import is_state, scene


def ping(h, timeout=10.0):
    h.send({"cmd": "hide-highlight"})
    return h.wait_type("highlight", timeout=timeout, state="hidden")


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))



class Bounds(unittest.TestCase):
    def test_overlong_line_is_dropped_in_linear_time_and_its_memory_returns(self):
        with Helper() as h:
            ping(h)
            before = resident_kib(h.proc.pid)
            took = {}
            sizes = []
            for mib in (64, 256, 64, 256):
                line = b'{"cmd":"list-displays","x":"' + b"a" * (mib << 20) + b'"}\n'
                sizes.append(len(line) - 1)
                t0 = time.monotonic()
                h.send_raw(line, pause=0)
                ping(h, timeout=120)
                took[mib] = min(took.get(mib, 1e9), time.monotonic() - t0)
                del line
            after = resident_kib(h.proc.pid)
            self.assertIsNone(h.proc.poll())
            log = h.stderr_text()
        self.assertLess(after - before, 50 * 1024)
        self.assertEqual(log.count("Dropped an input line longer than 1048576 bytes"), 4)
        for size in sizes:
            self.assertIn(f"Dropped an input line longer than 1048576 bytes ({size} bytes)", log)
        # Linear: four times the bytes, about four times the time (a square law would give 16).
        self.assertLess(took[256] / took[64], 10, took)

    def test_flood_while_output_is_unread_keeps_threads_bounded_and_answers_all(self):
        count = 40000
        with Helper() as h:
            ping(h)
            baseline = thread_count(h.proc.pid)
            h.stop_reading()
            flood = b'{"cmd":"list-windows"}\n' * count
            writer = threading.Thread(target=h.send_raw, args=(flood, 0))
            writer.start()
            most = baseline
            deadline = time.monotonic() + 4
            while time.monotonic() < deadline:
                most = max(most, thread_count(h.proc.pid))
                time.sleep(0.02)
            self.assertTrue(writer.is_alive())  # the helper stopped reading: the pipe pushes back
            h.resume_reading()
            got = 0
            while got < count:
                r = h.next_response(timeout=60)
                self.assertIsNotNone(r, f"{got} answers")
                got += r.get("type") == "windows"
                if got % 1000 == 0:
                    most = max(most, thread_count(h.proc.pid))
            writer.join(timeout=60)
            ping(h)
        # The command lanes, the reader, the writer of standard output, the signal thread and a
        # timer: nothing grows with the flood.
        self.assertLessEqual(most, baseline + 8, (baseline, most))
        self.assertEqual(got, count)

    def test_stop_finishes_the_file_while_the_parent_reads_nothing(self):
        d = tempfile.mkdtemp(prefix="orvo-order-")
        try:
            out = os.path.join(d, "unread.mp4")
            with Helper(scene=scene()) as h:
                h.send({"cmd": "start", "outfile": out, "includeMic": False})
                h.wait_for(is_state("started"), timeout=15)
                time.sleep(1.0)
                h.stop_reading()
                # Large answers fill the output past what the helper holds back for.
                for _ in range(40):
                    h.send({"cmd": "get-display-thumbnail", "display": 1, "width": 640})
                h.send({"cmd": "stop"})
                deadline = time.monotonic() + 30 * TIME_SCALE
                # Finished: plain, with its index in front (while recording it is fragmented).
                def plain():
                    boxes = mp.top_level_boxes(out)
                    return boxes[:2] == ["ftyp", "moov"] and "moof" not in boxes
                while time.monotonic() < deadline and not plain():
                    time.sleep(0.1)
                self.assertTrue(plain(), mp.top_level_boxes(out))
                h.resume_reading()
                r = h.wait_for(is_state("stopped"), timeout=60)[0]
                self.assertEqual(r["file"], out)
        finally:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
