"""A movie writer that fails mid-recording (the disk full) is reported at once; the file keeps what
was written and "stop" still answers with the path."""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import helperproc
import media_probe as mp
from helperproc import TIME_SCALE, Helper
from test_recording import is_error, is_state, scene


class SmallDisk:
    """Room for `room` bytes more: a tmpfs with a filler file where one can be mounted (as root),
    else a file size limit on the helper, which makes writes past it fail as a full disk would
    ("File too large")."""

    def __init__(self, room):
        self.dir = tempfile.mkdtemp(prefix="orvo-full-")
        self.room = room
        # ORVO_TEST_NO_MOUNT tries the fallback where mounting would work.
        self.mounted = not os.environ.get("ORVO_TEST_NO_MOUNT") and subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={room + (1 << 20)}", "tmpfs", self.dir],
                                      capture_output=True).returncode == 0
        self.wrapper = None
        if self.mounted:
            self.filler = os.path.join(self.dir, "filler")
            with open(self.filler, "wb") as f:
                f.write(os.urandom(1 << 20))
        else:
            fd, self.wrapper = tempfile.mkstemp(prefix="orvo-fsize-", suffix=".sh")
            with os.fdopen(fd, "w") as f:
                f.write(f'#!/bin/sh\nulimit -f {room // 512}\nexec "{helperproc.HELPER}" "$@"\n')
            os.chmod(self.wrapper, 0o755)

    def helper(self, **kw):
        if not self.wrapper:
            return Helper(**kw)
        real, helperproc.HELPER = helperproc.HELPER, self.wrapper
        try:
            return Helper(**kw)
        finally:
            helperproc.HELPER = real

    def full(self, path):
        if self.mounted:
            return os.statvfs(self.dir).f_bavail == 0
        return os.path.exists(path) and os.path.getsize(path) >= self.room - 4096

    def make_room(self):
        if self.mounted:
            os.unlink(self.filler)

    def close(self):
        if self.mounted:
            subprocess.run(["umount", "-l", self.dir], capture_output=True)
        if self.wrapper:
            os.unlink(self.wrapper)
        shutil.rmtree(self.dir, ignore_errors=True)


class WriterFailure(unittest.TestCase):
    def setUp(self):
        self.disk = SmallDisk(160 << 10)
        self.addCleanup(self.disk.close)

    def test_full_disk_is_reported_at_once_and_stop_still_answers(self):
        out = os.path.join(self.disk.dir, "full.mp4")
        with self.disk.helper(scene=scene()) as h:
            h.send({"cmd": "start", "outfile": out, "includeMic": False})
            r, seen = h.wait_for(lambda r: is_error(r) or is_state("started")(r), timeout=15)
            self.assertEqual(r.get("state"), "started", seen)
            deadline = time.monotonic() + 60 * TIME_SCALE
            full_at = None
            errors = []
            not_full_at = time.monotonic()  # the last poll that saw room left
            while time.monotonic() < deadline and not errors:
                if full_at is None:
                    if self.disk.full(out):
                        full_at = time.monotonic()
                    else:
                        not_full_at = time.monotonic()
                r = h.next_response(timeout=0.05)
                if r and r.get("type") == "error":
                    errors.append((time.monotonic(), r))
                    # Filled and reported within one poll: the fill came after the last poll
                    # that saw room, so the delay is measured from there (never shorter).
                    if full_at is None and self.disk.full(out):
                        full_at = not_full_at
            self.assertTrue(errors, "no error while the disk filled")
            at, err = errors[0]
            cause = "No space left on device" if self.disk.mounted else "File too large"
            self.assertEqual(err, {"type": "error", "error": f"Recording failed: {cause}"})
            self.assertIsNotNone(full_at)
            self.assertLess(at - full_at, 1.0 * TIME_SCALE)
            # One error only, however long the recording goes on.
            time.sleep(1.5)
            h.send({"cmd": "stop"})
            r, after = h.wait_for(lambda r: is_state("stopped")(r), timeout=20)
            self.assertEqual(r, {"type": "status", "state": "stopped", "file": out})
            self.assertEqual([x for x in after if x.get("type") == "error"], [])
            # What was written before the failure plays.
            self.assertGreater(mp.decoded_span(out, "v:0"), 0.5)
            self.assertGreater(mp.decoded_span(out, "a:0"), 0.5)
            # With room again, the helper records again.
            os.unlink(out)
            self.disk.make_room()
            again = os.path.join(self.disk.dir, "again.mp4")
            h.send({"cmd": "start", "outfile": again, "includeMic": False})
            self.assertEqual(h.wait_for(lambda r: is_error(r) or is_state("started")(r), timeout=15)[0].get("state"),
                             "started")
            time.sleep(0.5)
            h.send({"cmd": "stop"})
            self.assertEqual(h.wait_for(is_state("stopped"), timeout=20)[0]["file"], again)
        self.assertEqual(mp.decode_errors(again), "")
        self.assertGreater(mp.decoded_span(again, "v:0"), 0.2)


if __name__ == "__main__":
    unittest.main()


class FolderRemoved(unittest.TestCase):
    def test_removed_folder_is_reported_at_once(self):
        parent = tempfile.mkdtemp(prefix="orvo-gone-")
        self.addCleanup(shutil.rmtree, parent, True)
        folder = os.path.join(parent, "recordings")
        os.mkdir(folder)
        out = os.path.join(folder, "gone.mp4")
        with Helper(scene=scene()) as h:
            h.send({"cmd": "start", "outfile": out, "includeMic": False})
            r, seen = h.wait_for(lambda r: is_error(r) or is_state("started")(r), timeout=15)
            self.assertEqual(r.get("state"), "started", seen)
            time.sleep(1.0)
            shutil.rmtree(folder)
            gone_at = time.monotonic()
            r, seen = h.wait_for(is_error, timeout=10 * TIME_SCALE)
            self.assertLess(time.monotonic() - gone_at, 1.5 * TIME_SCALE)
            self.assertEqual(r, {"type": "error", "error": "Recording failed: No such file or directory"})
            h.send({"cmd": "stop"})
            r, after = h.wait_for(is_state("stopped"), timeout=20)
            self.assertEqual(r, {"type": "status", "state": "stopped", "file": out})
            self.assertEqual([x for x in after if x.get("type") == "error"], [])
