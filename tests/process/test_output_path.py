"""What sits at the output path: only a file is replaced. A path with a NUL, a directory, a FIFO or
a device there is refused with a clear error and left as it was, and the recorder stays ready."""
import os
import shutil
import stat
import tempfile
import time
import unittest

from helperproc import Helper
from test_recording import is_error, is_state, scene


class OutputPath(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvo-outpath-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def snapshot(self, path):
        st = os.lstat(path)
        contents = None
        if stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                contents = f.read()
        elif stat.S_ISDIR(st.st_mode):
            contents = sorted(os.listdir(path))
        return stat.S_IFMT(st.st_mode), st.st_ino, st.st_rdev, contents

    def test_refused_targets_are_left_as_they_were(self):
        important = self.path("important.txt")
        with open(important, "wb") as f:
            f.write(b"keep me")
        os.mkdir(self.path("folder"))
        os.mkdir(self.path("full-folder"))
        with open(self.path("full-folder/inside"), "wb") as f:
            f.write(b"x")
        os.mkfifo(self.path("pipe"))
        os.mknod(self.path("null-device"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))
        os.symlink("folder", self.path("link-to-folder"))
        cases = [
            (important + "\u0000.mp4", important, "Invalid output path"),
            (self.path("folder"), None, f"Could not replace {self.path('folder')}: Is a directory"),
            (self.path("full-folder"), None, f"Could not replace {self.path('full-folder')}: Is a directory"),
            (self.path("pipe"), None, f"Could not replace {self.path('pipe')}: Not a regular file"),
            (self.path("null-device"), None, f"Could not replace {self.path('null-device')}: Not a regular file"),
            (self.path("link-to-folder"), None, f"Could not replace {self.path('link-to-folder')}: Is a directory"),
        ]
        before = {name: self.snapshot(self.path(name)) for name in os.listdir(self.dir)}
        with Helper(scene=scene()) as h:
            for outfile, _, error in cases:
                with self.subTest(outfile=outfile):
                    h.send({"cmd": "start", "outfile": outfile, "includeMic": False})
                    r, seen = h.wait_for(lambda r: is_error(r) or is_state("started")(r), timeout=15)
                    self.assertEqual(r, {"type": "error", "error": error}, seen)
            # Back at idle: a recording into a fresh file still starts, and stop answers.
            good = self.path("good.mp4")
            h.send({"cmd": "start", "outfile": good, "includeMic": False})
            r, seen = h.wait_for(lambda r: is_error(r) or is_state("started")(r), timeout=15)
            self.assertEqual(r.get("state"), "started", seen)
            time.sleep(0.5)
            h.send({"cmd": "stop"})
            self.assertEqual(h.wait_for(is_state("stopped"), timeout=20)[0]["file"], good)
        after = {name: self.snapshot(self.path(name)) for name in os.listdir(self.dir) if name != "good.mp4"}
        self.assertEqual(after, before)
        self.assertGreater(os.path.getsize(self.path("good.mp4")), 0)

    def test_a_file_and_a_link_to_a_file_are_replaced(self):
        target = self.path("target.mp4")
        with open(target, "wb") as f:
            f.write(b"old recording")
        os.symlink("target.mp4", self.path("link.mp4"))
        with Helper(scene=scene()) as h:
            for out in (target, self.path("link.mp4")):
                h.send({"cmd": "start", "outfile": out, "includeMic": False})
                r, seen = h.wait_for(lambda r: is_error(r) or is_state("started")(r), timeout=15)
                self.assertEqual(r.get("state"), "started", seen)
                time.sleep(0.5)
                h.send({"cmd": "stop"})
                h.wait_for(is_state("stopped"), timeout=20)
                with open(out, "rb") as f:
                    self.assertNotEqual(f.read(13), b"old recording")

    def test_a_name_that_looks_like_a_stream_is_a_file(self):
        # "pipe:1" would be the helper's own standard output to libavformat.
        with Helper(scene=scene(), cwd=self.dir) as h:
            h.send({"cmd": "start", "outfile": "pipe:1", "includeMic": False})
            r, seen = h.wait_for(lambda r: is_error(r) or is_state("started")(r), timeout=15)
            self.assertEqual(r.get("state"), "started", seen)
            time.sleep(0.5)
            h.send({"cmd": "stop"})
            self.assertEqual(h.wait_for(is_state("stopped"), timeout=20)[0]["file"], "pipe:1")
            for line in h.all_lines:
                self.assertTrue(line.isprintable(), line[:200])
        with open(self.path("pipe:1"), "rb") as f:
            self.assertEqual(f.read(8)[4:], b"ftyp")


if __name__ == "__main__":
    unittest.main()
