"""Drives the built helper through its standard input and output."""
import json
import os
import queue
import signal
import subprocess
import sys
import tempfile
import threading
import time

# Slower builds (sanitizers) stretch every time limit a test asserts by this factor.
TIME_SCALE = float(os.environ.get("ORVO_TEST_TIME_SCALE", "1"))

HELPER = os.environ.get("ORVO_HELPER_BIN", os.path.join(os.path.dirname(__file__), "../../build/bin/OrvoHelper"))
# The test window maker, built beside the helper.
XWIN = os.path.join(os.path.dirname(HELPER), "orvo_xwin")


class Windows:
    """Real windows drawn by orvo_xwin until the block ends; the block gets their IDs."""

    def __init__(self, *specs):
        self.proc = subprocess.Popen([XWIN, *specs], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        words = self.proc.stdout.readline().split()
        if not words or words[0] != "ready":
            self.proc.kill()
            raise AssertionError("orvo_xwin did not start")
        self.ids = [int(w) for w in words[1:]]

    def __enter__(self):
        return self.ids

    def __exit__(self, *exc):
        self.proc.stdin.close()
        self.proc.wait(timeout=10 * TIME_SCALE)
        self.proc.stdout.close()


class Helper:
    def __init__(self, scene=None, env=None, args=(), cwd=None):
        e = dict(os.environ)
        e.setdefault("ORVO_PLATFORM", "synthetic")
        self._scene_file = None
        if scene is not None:
            self._scene_file = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
            json.dump(scene, self._scene_file)
            self._scene_file.close()
            e["ORVO_SCENE"] = self._scene_file.name
        if env:
            e.update(env)
        self.stderr_file = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([HELPER, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr_file, env=e, bufsize=0, cwd=cwd)
        self.lines = queue.Queue()
        self.all_lines = []
        self._reading = threading.Event()
        self._reading.set()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        try:
            while True:
                self._reading.wait()
                raw = self.proc.stdout.readline()
                if not raw:
                    break
                self.lines.put(raw.decode("utf-8"))
        except (OSError, ValueError):
            pass  # closed by kill()
        self.lines.put(None)

    def stop_reading(self, pipe_bytes=4096):
        """Reads no more of the helper's output (after the line in progress) until resume_reading();
        the pipe is shrunk so that the helper's writes soon wait."""
        import fcntl
        fcntl.fcntl(self.proc.stdout.fileno(), 1031, pipe_bytes)  # F_SETPIPE_SZ
        self._reading.clear()

    def resume_reading(self):
        self._reading.set()

    def send_raw(self, data: bytes, pause=0.05):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()
        if pause:
            time.sleep(pause)

    def send(self, obj_or_text):
        text = obj_or_text if isinstance(obj_or_text, str) else json.dumps(obj_or_text)
        self.send_raw(text.encode() + b"\n", pause=0)

    def next_line(self, timeout=5.0):
        """The next raw line (without the line feed), or None at end of output / time-out."""
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            return None
        if line is None:
            self.lines.put(None)
            return None
        line = line[:-1] if line.endswith("\n") else line
        self.all_lines.append(line)
        return line

    def next_response(self, timeout=5.0):
        """The next JSON response, skipping plain-text lines."""
        deadline = time.monotonic() + timeout
        while True:
            line = self.next_line(max(0.0, deadline - time.monotonic()))
            if line is None:
                return None
            if line.startswith("{"):
                return json.loads(line)

    def wait_for(self, pred, timeout=10.0):
        """Responses are read until one satisfies pred; returns it and those read before it."""
        seen = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            r = self.next_response(max(0.0, deadline - time.monotonic()))
            if r is None:
                break
            seen.append(r)
            if pred(r):
                return r, seen
        raise AssertionError(f"no matching response within {timeout}s; saw {len(seen)}, last {seen[-5:]}")

    def wait_type(self, type_, timeout=10.0, **fields):
        return self.wait_for(lambda r: r.get("type") == type_ and all(r.get(k) == v for k, v in fields.items()),
                             timeout)[0]

    def drain(self, seconds):
        """Every line that arrives within `seconds`."""
        out = []
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return out
            line = self.next_line(left)
            if line is None:
                if self.proc.poll() is not None:
                    return out
                continue
            out.append(line)

    def close_stdin(self):
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass

    def wait_exit(self, timeout=10.0):
        return self.proc.wait(timeout=timeout)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stderr_text(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read().decode("utf-8", "replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        # The reader must be done before its descriptor is closed: a number closed under a reader
        # that is between two reads is soon reused by the next helper's pipe, and that reader
        # would take the next helper's output.
        self._reading.set()
        self._reader.join(timeout=10)
        report = self.stderr_text()
        sanitized = "WARNING: ThreadSanitizer" in report or "ERROR: AddressSanitizer" in report
        if sanitized:
            sys.stderr.write("\n--- sanitizer report from the helper ---\n" +
                             report[report.find("WARNING: ThreadSanitizer") if "WARNING: Thread" in report
                                    else report.find("ERROR: AddressSanitizer"):][:20000])
        for f in (self.proc.stdin, self.proc.stdout, self.stderr_file):
            try:
                f.close()
            except (OSError, ValueError):
                pass
        if self._scene_file:
            os.unlink(self._scene_file.name)
        # A report fails the test even when the helper did everything the test looked at: it may
        # come after the last answer (on the way out) or from a helper the test killed.
        if sanitized:
            raise AssertionError("the helper's sanitizer reported a fault (printed above)")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()
