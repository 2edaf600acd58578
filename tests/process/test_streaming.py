"""Live streaming through the helper, against HTTP and WebSocket peers on 127.0.0.1."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from helperproc import Helper

PEERS = os.path.join(os.path.dirname(__file__), "..", "streaming", "peers")


class Peer:
    """One of the test peers: its port, its commands, its records."""

    def __init__(self, script, record, *args):
        self.record = record
        self.proc = subprocess.Popen([sys.executable, "-u", os.path.join(PEERS, script), "--record", record, *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])

    def records(self):
        with open(self.record) as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_for(self, pred, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if pred(self.records()):
                return True
            time.sleep(0.05)
        return False

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


class Streaming(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvo-stream-")
        self.env = {"XDG_DATA_HOME": os.path.join(self.dir, "data")}

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, h, **cmd):
        h.send(dict({"cmd": "start", "outfile": os.path.join(self.dir, "rec.mp4")}, **cmd))
        r, seen = h.wait_for(lambda r: r.get("type") == "error" or r.get("state") == "started", timeout=30)
        self.assertEqual(r.get("state"), "started", seen)
        return [x.get("state") for x in seen if x.get("type") == "debug"]

    def stop(self, h):
        h.send({"cmd": "stop"})
        r, seen = h.wait_for(lambda r: r.get("type") == "error" or r.get("state") == "stopped", timeout=60)
        self.assertEqual(r.get("state"), "stopped", seen)
        return seen

    def test_hls_segments_playlist_and_status(self):
        peer = Peer("http_put_peer.py", os.path.join(self.dir, "http.jsonl"))
        try:
            url = "http://127.0.0.1:%d/live" % peer.port
            with Helper(env=self.env) as h:
                debug = self.start(h, streamUrl=url, streamMode="hls", segmentDuration=2)
                self.assertIn("Creating HLS manager for %s with 2.0s segments" % url, debug)
                self.assertIn("Starting HLS manager...", debug)
                self.assertIn("HLS streamer started successfully", debug)
                self.assertIn("Streaming setup completed successfully", debug)
                level, _ = h.wait_for(lambda r: r.get("type") == "level", timeout=10)
                self.assertEqual(level["streamStatus"]["mode"], "hls")
                self.assertTrue(level["streamStatus"]["connected"])
                time.sleep(5)
                self.stop(h)
                self.assertTrue(any(l.startswith("HLS DEBUG: First video frame received, dimensions: ")
                                    for l in h.all_lines))
            segments = sorted(r["path"] for r in peer.records() if r["path"].endswith(".mp4"))
            self.assertGreaterEqual(len(segments), 2)
            self.assertEqual(segments[:2], ["/live/segment_00000.mp4", "/live/segment_00001.mp4"])
            self.assertTrue(peer.wait_for(lambda rs: any(r["path"] == "/live/playlist.m3u8" for r in rs)))
        finally:
            peer.close()

    def test_unknown_mode_and_bad_websocket_url_record_on_without_streaming(self):
        for mode, url, failure in [("HLS", "http://127.0.0.1:1/x", "Invalid stream mode"),
                                   ("websocket", "ws:///nohost", "bad URL")]:
            with self.subTest(mode=mode), Helper(env=self.env) as h:
                debug = self.start(h, streamUrl=url, streamMode=mode)
                self.assertIn("Streaming setup failed: " + failure, debug)
                level, _ = h.wait_for(lambda r: r.get("type") == "level", timeout=10)
                self.assertNotIn("streamStatus", level)
                self.stop(h)

    def test_websocket_announces_and_sends_frames(self):
        peer = Peer("websocket_peer.py", os.path.join(self.dir, "ws.jsonl"))
        try:
            with Helper(env=self.env) as h:
                debug = self.start(h, streamUrl="ws://127.0.0.1:%d/p" % peer.port, streamMode="websocket")
                self.assertIn("Streaming setup completed successfully", debug)
                level, _ = h.wait_for(lambda r: r.get("type") == "level" and r["streamStatus"]["bytesStreamed"] > 0,
                                      timeout=10)
                self.assertEqual(level["streamStatus"]["mode"], "websocket")
                self.assertTrue(peer.wait_for(
                    lambda rs: len([r for r in rs if r.get("event") == "message"]) >= 3))
                self.stop(h)
            messages = [r for r in peer.records() if r.get("event") == "message"]
            self.assertEqual(messages[0]["opcode"], "text")
            self.assertEqual(json.loads(messages[0]["text"])["type"], "stream_start")
            self.assertTrue(all(m["opcode"] == "binary" and m["jpeg"] for m in messages[1:]))
        finally:
            peer.close()


if __name__ == "__main__":
    unittest.main()
