"""The command channel, dispatch and shutdown, seen from the parent's side."""
import json
import os
import random
import signal
import tempfile
import time
import unittest

from helperproc import TIME_SCALE, Helper


def sync(h):
    """A round trip that is retried until it is not swallowed by a chunk that was dropped."""
    for _ in range(10):
        h.send({"cmd": "hide-highlight"})
        try:
            return h.wait_for(lambda r: r.get("type") == "highlight", timeout=1.0)
        except AssertionError:
            continue
    raise AssertionError("the helper stopped answering")


def ping(h):
    """A round trip that proves every earlier line was read and handled or dropped."""
    h.send({"cmd": "hide-highlight"})
    return h.wait_type("highlight", state="hidden")


class ExactOutput(unittest.TestCase):
    def exchange(self, line, settle=0.3):
        with Helper() as h:
            ping(h)  # started up: the settle time is the command's alone
            h.send_raw(line if isinstance(line, bytes) else line.encode())
            out = h.drain(settle)
            ping(h)
            return out

    def test_exact_lines(self):
        cases = [
            (b'{"cmd":"query-level"}\n', []),
            (b'{"cmd":"switch-mic"}\n', ['{"type":"error","error":"switch-mic requires micDeviceId"}']),
            (b'{"cmd":"switch-camera"}\n', ['{"type":"error","error":"switch-camera requires cameraDeviceId"}']),
            (b'{"cmd":"switch-mic","includeMic":1}\n', []),
            (b'{"cmd":"switch-mic","micDeviceId":null}\n', ['{"type":"error","error":"switch-mic requires micDeviceId"}']),
            (b'{"cmd":"switch-mic"}\r\n', ['{"type":"error","error":"switch-mic requires micDeviceId"}']),
            (b'  \r\n\n\t\n', []),
            (b'{"nocmd":true}\n', []),
            (b'{"cmd":"Start"}\n', ['{"type":"error","error":"Unknown command: Start"}']),
            (b'{"cmd":"get-window-thumbnail"}\n', ['{"type":"error","error":"No window found"}']),
            (b'{"cmd":"get-display-thumbnail","display":null}\n', ['{"type":"error","error":"No display found"}']),
            (b'{"cmd":"highlight-display"}\n', ['{"type":"error","error":"No display found"}']),
            (b'{"cmd":"highlight-window"}\n', ['{"type":"error","error":"No window found"}']),
            (b'{"cmd":"highlight-window","highlightWindow":5}\n', ['{"type":"highlight","state":"active"}']),
            (b'{"cmd":"highlight-display","highlightDisplay":1,"highlightColor":"zz"}\n',
             ['{"type":"highlight","state":"active"}']),
            (b'{"cmd":"hide-highlight"}\n', ['{"type":"highlight","state":"hidden"}']),
            (b'{"cmd":"get-display-thumbnail","display":4294967296}\n',
             ['{"type":"error","error":"Invalid display ID: 4294967296"}']),
            (b'{"cmd":"get-window-thumbnail","window":-1}\n', ['{"type":"error","error":"Invalid window ID: -1"}']),
        ]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(self.exchange(line), expected)

    def test_start_writes_the_plain_line_and_acknowledgement_first(self):
        out = self.exchange(b'{"cmd":"start","includeCamera":true,"outfile":"/nonexistent/x.mp4"}\n')
        self.assertEqual(out[0], "COMMAND RECEIVED: includeCamera = true")
        self.assertEqual(out[1], '{"type":"debug","state":"Received start command - includeCamera: true"}')
        self.assertTrue(all(not l.startswith("{") or json.loads(l) for l in out))

    def test_highlight_logs_and_answers(self):
        with Helper() as h:
            h.send('{"cmd":"highlight-window","highlightWindow":123,"highlightColor":"#FF0000"}')
            self.assertEqual(h.next_line(), '{"type":"highlight","state":"active"}')
            h.send('{"cmd":"shutdown"}')
            h.wait_exit()
            log = h.stderr_text()
        self.assertIn("showOutline called but DISABLED due to bugs (windowID: 123)", log)
        self.assertIn("DEBUG: Using custom color: #FF0000", log)
        self.assertIn("hideOutline called but DISABLED due to bugs", log)  # cleanup hides the created overlay


class Framing(unittest.TestCase):
    def test_command_split_across_chunks_runs_when_its_line_feed_arrives(self):
        with Helper() as h:
            h.send_raw(b'{"cmd":"switch-mic"}\n{"cmd":"swi', pause=0.3)
            self.assertEqual(h.next_line(), '{"type":"error","error":"switch-mic requires micDeviceId"}')
            h.send_raw(b'tch-camera"}', pause=0.3)
            self.assertEqual(h.drain(0.3), [])
            h.send_raw(b"\n")
            self.assertEqual(h.next_line(), '{"type":"error","error":"switch-camera requires cameraDeviceId"}')

    def test_invalid_utf8_line_is_dropped_alone(self):
        with Helper() as h:
            h.send_raw(b'{"cmd":"switch-', pause=0.3)
            # Shares its read with the end of one command and the whole of another.
            h.send_raw(b'mic"}\n\xff\xfe\n{"cmd":"switch-camera"}\n', pause=0.3)
            self.assertEqual(sorted(h.drain(0.5)), ['{"type":"error","error":"switch-camera requires cameraDeviceId"}',
                                                    '{"type":"error","error":"switch-mic requires micDeviceId"}'])

    def test_character_split_across_writes_keeps_its_command(self):
        with tempfile.TemporaryDirectory() as d, Helper() as h:
            out = os.path.join(d, "Aufnahme \u00e9t\u00e9 \U0001F3A5.mp4")
            line = json.dumps({"cmd": "start", "outfile": out, "includeMic": False}, ensure_ascii=False).encode() + b"\n"
            cut = line.index("\u00e9".encode()) + 1  # inside the two bytes of the first e-acute
            ping(h)
            h.send_raw(line[:cut], pause=0.3)
            h.send_raw(line[cut:], pause=0)
            h.wait_type("status", timeout=15, state="started")
            h.send({"cmd": "stop"})
            self.assertEqual(h.wait_type("status", timeout=20, state="stopped")["file"], out)
            self.assertGreater(os.path.getsize(out), 0)

    def test_unicode_text_passes_through(self):
        with Helper() as h:
            h.send('{"cmd":"caf\u00e9/\U0001F3A5"}')
            self.assertEqual(h.next_line(), '{"type":"error","error":"Unknown command: caf\u00e9\\/\U0001F3A5"}')


class DroppedLines(unittest.TestCase):
    def test_each_line_that_does_not_decode_gets_one_note_naming_why(self):
        cases = [
            (b'{"cmd":"start","width":5.5}', '"width" is not a 64-bit integer'),
            (b'{"cmd":"toggle-mic","enabled":"yes"}', '"enabled" is not a boolean'),
            (b'{"cmd":"start","outfile":7}', '"outfile" is not a string'),
            (b'not json', "not JSON (syntax error at byte 2)"),
            (b'{"cmd":"x",}', "not JSON (syntax error at byte 12)"),
            (b'[1,2]', "not a JSON object"),
            (b'{"display":1}', 'no string "cmd"'),
        ]
        with Helper() as h:
            ping(h)
            for line, reason in cases:
                with self.subTest(line=line):
                    before = h.stderr_text()
                    h.send_raw(line + b"\n", pause=0)
                    self.assertEqual(h.drain(0.3), [])
                    ping(h)
                    notes = [l for l in h.stderr_text()[len(before):].splitlines() if "Dropped an input line" in l]
                    self.assertEqual(notes, [f"com.orvo.helper [ScreenRecorder] info: Dropped an input line: {reason}"
                                             f" ({len(line)} bytes)"])

    def test_a_flood_of_bad_lines_is_noted_within_bounds_and_counted(self):
        with Helper() as h:
            ping(h)
            h.send_raw(b'{"cmd":"start","width":5.5}\n' * 5000, pause=0)
            ping(h)
            time.sleep(1.1)
            h.send_raw(b"[]\n", pause=0)
            ping(h)
            notes = [l for l in h.stderr_text().splitlines() if "Dropped an input line" in l]
            self.assertIsNone(h.proc.poll())
        self.assertLess(len(notes), 200)
        self.assertIn("Dropped an input line: not a JSON object (2 bytes); ", notes[-1])
        shown = len(notes) - 1
        unshown = sum(int(n.split("; ")[1].split()[0]) for n in notes if "without a note" in n)
        self.assertEqual(shown + unshown, 5000)


class Shutdown(unittest.TestCase):
    def test_end_of_input_while_idle(self):
        with Helper() as h:
            time.sleep(0.2)
            t0 = time.monotonic()
            h.send_raw(b'{"cmd":"list-displays"}', pause=0)  # partial line: ignored
            h.close_stdin()
            self.assertEqual(h.wait_exit(), 0)
            self.assertLess(time.monotonic() - t0, 1.0 * TIME_SCALE)
            self.assertEqual(h.drain(0.2), [])
            log = h.stderr_text()
        self.assertIn("EOF detected on stdin - parent process closed connection, initiating shutdown...", log)
        self.assertIn("synchronousCleanup: Cleanup complete", log)

    def test_shutdown_command(self):
        with Helper() as h:
            h.send('{"cmd":"shutdown","other":[1,2]}')
            h.send('{"cmd":"switch-mic"}')  # never read
            self.assertEqual(h.wait_exit(), 0)
            self.assertEqual(h.drain(0.2), ['{"type":"status","state":"shutting_down"}'])

    def test_signals(self):
        for sig, status in ((signal.SIGTERM, 143), (signal.SIGINT, 130)):
            with self.subTest(sig=sig), Helper() as h:
                ping(h)
                h.signal(sig)
                self.assertEqual(h.wait_exit(), status)
                self.assertEqual(h.drain(0.1), [])


class Robustness(unittest.TestCase):
    def test_garbage_never_crashes_and_valid_commands_still_answer(self):
        rng = random.Random(1234)
        garbage = [
            lambda: bytes(rng.randrange(256) for _ in range(rng.randrange(1, 200))),
            lambda: b"\xc3\x28" * rng.randrange(1, 10),
            lambda: b"[" * 50000 + b"]" * 50000,
            lambda: b'{"cmd":"start","display":' + str(rng.choice([2**64, -2**63 - 1, 10**30])).encode() + b"}",
            lambda: b'{"cmd":"get-display-thumbnail","display":' + str(rng.choice([-1, 2**32, 2**40])).encode() + b"}",
            lambda: json.dumps({"cmd": rng.choice(["toggle-mic", "list-windows", "pause"]),
                                "enabled": rng.choice([1, "x", None])}).encode(),
            lambda: b"\x00\x01\x02",
        ]
        expected = 0
        with Helper() as h:
            for i in range(2000):
                if i % 1000 == 500:
                    h.send_raw(b'{"cmd":"x","y":"' + b"a" * (1 << 20) + b'"}\n', pause=0)
                elif i % 10 == 0:
                    h.send_raw(b'{"cmd":"switch-mic"}\n', pause=0)
                    expected += 1
                else:
                    line = rng.choice(garbage)() + b"\n"
                    try:
                        line.decode("utf-8")
                    except UnicodeDecodeError:
                        if rng.random() > 0.1:
                            continue
                        # Not UTF-8: sent alone, between two round trips.
                        sync(h)
                        h.send_raw(line, pause=0.05)
                        sync(h)
                        continue
                    h.send_raw(line, pause=0)
            h.send({"cmd": "hide-highlight"})
            h.wait_type("highlight", timeout=60, state="hidden")
            got = sum(1 for l in h.all_lines if l == '{"type":"error","error":"switch-mic requires micDeviceId"}')
            rest = h.drain(1.0)
            got += sum(1 for l in rest if l == '{"type":"error","error":"switch-mic requires micDeviceId"}')
            self.assertEqual(got, expected)
            self.assertIsNone(h.proc.poll())
            for line in h.all_lines:
                if line.startswith("{"):
                    json.loads(line)

    def test_flood_of_bad_lines_around_valid_commands_answers_each_valid_one(self):
        rng = random.Random(4321)
        bad = [bytes(rng.randrange(256) for _ in range(rng.randrange(1, 400))).replace(b"\n", b"") for _ in range(300)]
        bad += [b"[" * 5000 + b"]" * 5000, b'{"cmd":' * 5000 + b'"x"' + b"}" * 5000,
                b'{"cmd":"start","display":' + b"[" * 5000 + b"]" * 5000 + b"}"]
        # 100 KB command names in commands that do not decode (a key of the wrong type).
        bad += [b'{"cmd":"' + bytes(rng.choice(b"abcdefghij") for _ in range(100_000)) + b'","enabled":"yes"}'
                for _ in range(5)]
        valid = [json.dumps({"cmd": f"valid-{i}"}).encode() for i in range(50)]
        lines = bad + valid
        rng.shuffle(lines)
        with Helper() as h:
            ping(h)
            h.send_raw(b"\n".join(lines) + b"\n", pause=0)  # one write; the harness reads stdout meanwhile
            got = []
            while len(got) < 50:
                got.append(h.wait_for(lambda r: r.get("type") == "error", timeout=60)[0]["error"])
            h.send({"cmd": "hide-highlight"})
            _, seen = h.wait_for(lambda r: r.get("type") == "highlight", timeout=30)
            self.assertIsNone(h.proc.poll())
        self.assertEqual(sorted(got), sorted(f"Unknown command: valid-{i}" for i in range(50)))
        self.assertEqual(seen, [{"type": "highlight", "state": "hidden"}])  # nothing answered the bad lines


if __name__ == "__main__":
    unittest.main()
