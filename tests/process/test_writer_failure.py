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
            # The writer cuts the failed fragment off at once, which frees its space again: the
            # full disk may last less than one look.
            if full_at is None:
                full_at = at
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


class FilledByAnotherWriter(unittest.TestCase):
    """A tmpfs of our own that another process fills: the movie is cut back to what it had
    complete and plays without an error up to there."""

    def mount(self, size):
        d = tempfile.mkdtemp(prefix="orvo-fill-")
        self.addCleanup(shutil.rmtree, d, True)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", d], capture_output=True).returncode:
            self.skipTest("cannot mount a tmpfs here (needs root)")
        self.addCleanup(subprocess.run, ["umount", "-l", d], capture_output=True)
        return d

    def fill(self, d, leave=0):
        """Another process takes the space left but `leave` bytes."""
        room = os.statvfs(d).f_bavail * os.statvfs(d).f_frsize - leave
        subprocess.run(["dd", "if=/dev/zero", f"of={os.path.join(d, 'filler')}", "bs=4096",
                        f"count={max(room, 0) // 4096}"], capture_output=True)

    def assertCleanUpTo(self, out, at_least):
        self.assertEqual(mp.decode_errors(out), "")
        self.assertEqual(sorted(s["codec_type"] for s in mp.probe(out)["streams"]), ["audio", "video"])
        for sel in ("v:0", "a:0"):
            self.assertGreater(mp.decoded_span(out, sel), at_least, sel)

    def record_until_error(self, out, before_fill):
        with Helper(scene=scene()) as h:
            h.send({"cmd": "start", "outfile": out, "includeMic": False})
            r, seen = h.wait_for(lambda r: is_error(r) or is_state("started")(r), timeout=15)
            if r.get("state") != "started":
                return r
            time.sleep(before_fill)
            self.fill(os.path.dirname(out))
            r, _ = h.wait_for(is_error, timeout=10 * TIME_SCALE)
            self.assertEqual(r, {"type": "error", "error": "Recording failed: No space left on device"})
            h.send({"cmd": "stop"})
            self.assertEqual(h.wait_for(is_state("stopped"), timeout=20)[0], {"type": "status", "state": "stopped",
                                                                               "file": out})
        return None

    def test_disk_filled_mid_recording(self):
        d = self.mount(3 << 20)
        out = os.path.join(d, "filled.mp4")
        # A sanitizer's build takes seconds to get its first complete part to the disk.
        self.assertIsNone(self.record_until_error(out, 1.5 * TIME_SCALE))
        # Still readable once the space is back, and as it was.
        self.assertCleanUpTo(out, 0.75)
        os.unlink(os.path.join(d, "filler"))
        self.assertCleanUpTo(out, 0.75)

    def test_disk_full_from_the_start(self):
        d = self.mount(1 << 20)
        self.fill(d, leave=8192)
        out = os.path.join(d, "full.mp4")
        with Helper(scene=scene()) as h:
            h.send({"cmd": "start", "outfile": out, "includeMic": False})
            r, _ = h.wait_for(lambda r: is_error(r) or is_state("started")(r), timeout=15)
            if r.get("state") == "started":
                r, _ = h.wait_for(is_error, timeout=10 * TIME_SCALE)
                self.assertEqual(r, {"type": "error", "error": "Recording failed: No space left on device"})
                h.send({"cmd": "stop"})
                h.wait_for(is_state("stopped"), timeout=20)
        # Nothing complete reached the disk: no file that fails to decode is left behind.
        if os.path.exists(out) and os.path.getsize(out) > 0:
            self.assertEqual(mp.decode_errors(out), "")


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
