"""Live streaming through the helper, against HTTP and WebSocket peers on 127.0.0.1."""
import functools
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import media_probe as mp
from helperproc import TIME_SCALE, Helper

PEERS = os.path.join(os.path.dirname(__file__), "..", "streaming", "peers")
FRAME = 1 / 30  # the recorder captures at 30 frames a second
CODE_STRIP = (544, 32)  # the top-left strip that holds the synthetic frame code at 1080p


def playlist(indices, duration, first):
    """The playlist text for segments `indices` (the listed ones) of `duration` seconds."""
    text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:%d\n#EXT-X-MEDIA-SEQUENCE:%d\n" % (duration, first)
    return text + "".join("#EXTINF:%.1f,\nsegment_%05d.mp4\n" % (duration, i) for i in indices)


def segment_facts(path):
    """What a segment file holds: its streams, whether it decodes cleanly, the key-frame flag of its
    first picture, the frame codes of its pictures in order, and its audio length in seconds."""
    decode = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "null", "-"], capture_output=True, text=True)
    frames = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=key_frame",
                             "-of", "csv=p=0", path], capture_output=True, text=True, check=True).stdout.split()
    w, h = CODE_STRIP
    raw = b"" if not frames else subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-vsync", "passthrough", "-vf",
                          "crop=%d:%d:0:0" % (w, h), "-f", "rawvideo", "-pix_fmt", "gray", "-"],
                         capture_output=True, check=True).stdout
    codes = [mp.decode_frame_code(raw[i:i + w * h], w) for i in range(0, len(raw) - w * h + 1, w * h)]
    audio = mp.audio_samples(path)
    times = mp.frame_times(path)
    # A segment may open with the previous segment's last picture again at the boundary (its own
    # frame was dropped), so its start is read from its last picture, which is always fresh.
    k = min(len(codes), len(times)) - 1
    return {"probe": mp.probe(path), "decodeErrors": decode.returncode != 0 or decode.stderr.strip(),
            "firstKey": frames[0].split(",")[0] == "1" if frames else None, "codes": codes,
            # Frame codes count capture ticks and a segment's times count from its start, so
            # this is when, in capture time, the segment starts.
            "start": codes[k] * FRAME - times[k] if codes and times else None,
            "audioSeconds": len(audio) / 2 / 48000}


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
        deadline = time.monotonic() + timeout * TIME_SCALE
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

    def segment_folder(self):
        return os.path.join(self.env["XDG_DATA_HOME"], "org.erb.Orvo", "HLS-Segments")

    def test_hls_1080p_segments_playlist_and_status(self):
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
                time.sleep(13)
                self.stop(h)
                self.assertIn("HLS DEBUG: First video frame received, dimensions: 1920x1080", h.all_lines)
            puts = [r for r in peer.records() if r["path"].endswith(".mp4")]
            names = sorted(r["path"] for r in puts)
            self.assertGreaterEqual(len(names), 6)
            self.assertEqual(names, ["/live/segment_%05d.mp4" % i for i in range(len(names))])
            self.assertTrue(all(r["method"] == "PUT" for r in puts))
            # Uploaded and so removed locally.
            self.assertEqual(os.listdir(self.segment_folder()), [])

            facts = [segment_facts(r["bodyFile"]) for r in sorted(puts, key=lambda r: r["path"])]
            for i, f in enumerate(facts):
                with self.subTest(segment=i):
                    video = [s for s in f["probe"]["streams"] if s["codec_type"] == "video"]
                    audio = [s for s in f["probe"]["streams"] if s["codec_type"] == "audio"]
                    self.assertEqual([(v["codec_name"], v["profile"], v["width"], v["height"]) for v in video],
                                     [("h264", "High", 1920, 1080)])
                    self.assertEqual((audio[0]["codec_name"], audio[0]["sample_rate"], audio[0]["channels"]),
                                     ("aac", "48000", 2))
                    self.assertFalse(f["decodeErrors"])
                    self.assertTrue(f["firstKey"])
                    self.assertEqual(f["codes"], sorted(set(f["codes"])))
            for i in range(len(facts) - 1):
                with self.subTest(boundary=i):
                    # Each segment ends where the next one starts: two seconds (to the first frame
                    # at or past the boundary), pictures in order on both sides of the cut, and audio
                    # as long as the video span within one AAC frame (each AAC frame goes whole to
                    # the side its start lies on).
                    span = facts[i + 1]["start"] - facts[i]["start"]
                    # A sanitizer's busy encoder may drop a few frames in a row at the cut.
                    self.assertLessEqual(abs(span - 2), FRAME * TIME_SCALE + 0.002)
                    # A cut whose own frame the busy encoder dropped opens with the last picture
                    # again; never an older one.
                    self.assertLessEqual(facts[i]["codes"][-1], facts[i + 1]["codes"][0])
                    self.assertLess(facts[i]["codes"][-1] * FRAME, facts[i + 1]["start"] + 0.001)
                    # The first file also plays the encoder's priming (1024 samples): the files carry
                    # no edit list to hide it.
                    priming = 1024 / 48000 if i == 0 else 0
                    self.assertLessEqual(abs(facts[i]["audioSeconds"] - priming - span), 1024 / 48000 + 0.002)
            self.assertTrue(peer.wait_for(lambda rs: any(
                r["path"] == "/live/playlist.m3u8" and r["text"].endswith("segment_%05d.mp4\n" % (len(names) - 1))
                for r in rs)))
            lists = [r for r in peer.records() if r["path"] == "/live/playlist.m3u8"]
            self.assertEqual(len(lists), len(names))
            self.assertTrue(all(r["method"] == "PUT" and r["headers"].get("Content-Type") == "application/x-mpegURL"
                                for r in lists))
            self.assertIn(playlist(range(len(names)), 2, 0), [r["text"] for r in lists])
        finally:
            peer.close()

    def test_hls_failed_uploads_keep_their_files_and_count_nothing(self):
        # One-second segments for thirteen seconds: more than ten, so the playlist slides.
        peer = Peer("http_put_peer.py", os.path.join(self.dir, "http.jsonl"))
        try:
            peer.proc.stdin.write("status 500\n")
            peer.proc.stdin.flush()
            self.assertEqual(peer.proc.stdout.readline().strip(), "ok")
            url = "http://127.0.0.1:%d/live" % peer.port
            with Helper(env=self.env) as h:
                self.start(h, streamUrl=url, streamMode="hls", segmentDuration=1)
                lines = h.drain(13)
                self.stop(h)
            levels = [r for r in (json.loads(l) for l in lines if l.startswith("{")) if r.get("type") == "level"]
            self.assertTrue(levels)
            self.assertTrue(all(l["streamStatus"]["bytesStreamed"] == 0 for l in levels))
            puts = {r["path"].rsplit("/", 1)[1]: r for r in peer.records() if r["path"].endswith(".mp4")}
            self.assertGreaterEqual(len(puts), 12)
            kept = sorted(os.listdir(self.segment_folder()))
            self.assertEqual(kept, sorted(puts))
            for name in kept:
                with open(os.path.join(self.segment_folder(), name), "rb") as a, open(puts[name]["bodyFile"], "rb") as b:
                    self.assertEqual(a.read(), b.read(), name)
            n = len(puts)
            self.assertTrue(peer.wait_for(lambda rs: any(
                r["path"] == "/live/playlist.m3u8" and r["text"].endswith("segment_%05d.mp4\n" % (n - 1)) for r in rs)))
            last = [r["text"] for r in peer.records()
                    if r["path"] == "/live/playlist.m3u8" and r["text"].endswith("segment_%05d.mp4\n" % (n - 1))]
            self.assertEqual(last, [playlist(range(n - 10, n), 1, n - 10)])
        finally:
            peer.close()

    def peer_command(self, peer, line):
        peer.proc.stdin.write(line + "\n")
        peer.proc.stdin.flush()
        self.assertEqual(peer.proc.stdout.readline().strip(), "ok")

    def test_hls_stop_waits_for_running_uploads_and_the_playlist(self):
        peer = Peer("http_put_peer.py", os.path.join(self.dir, "http.jsonl"))
        try:
            self.peer_command(peer, "stall 3")
            with Helper(env=self.env) as h:
                self.start(h, streamUrl="http://127.0.0.1:%d/live" % peer.port, streamMode="hls", segmentDuration=2)
                time.sleep(4.5)
                asked = time.monotonic()
                self.stop(h)
                stopped = time.monotonic()
            # The peer writes its record after the stall, just before it answers.
            records = peer.records()
            puts = sorted((r for r in records if r["path"].endswith(".mp4")), key=lambda r: r["path"])
            self.assertGreaterEqual(len(puts), 2)
            self.assertTrue(all(asked < r["time"] < stopped for r in puts[-1:]))
            self.assertTrue(all(r["time"] < stopped for r in puts))
            # The playlist that lists the last segment arrived before "stopped" too.
            last = puts[-1]["path"].rsplit("/", 1)[1]
            self.assertTrue([r for r in records if r["path"] == "/live/playlist.m3u8" and r["time"] < stopped
                             and r["text"].endswith(last + "\n")])
            self.assertEqual(os.listdir(self.segment_folder()), [])
        finally:
            peer.close()

    def test_hls_server_that_never_finishes_cannot_hold_stop(self):
        # A server that never answers, and one that answers a byte a second (no stall rule ends
        # it): "stopped" comes within the 10 s delivery bound, the unsent files stay, each
        # cancelled upload is logged.
        for case in ["stall 600", "trickle 1"]:
            peer = Peer("http_put_peer.py", os.path.join(self.dir, case.split()[0] + ".jsonl"))
            try:
                self.peer_command(peer, case)
                with self.subTest(case=case), Helper(env=self.env) as h:
                    self.start(h, streamUrl="http://127.0.0.1:%d/live" % peer.port, streamMode="hls",
                               segmentDuration=1)
                    time.sleep(3)
                    asked = time.monotonic()
                    self.stop(h)
                    took = time.monotonic() - asked
                    self.assertLessEqual(took, 10 + 5 * TIME_SCALE)
                    self.assertGreater(os.path.getsize(os.path.join(self.dir, "rec.mp4")), 0)
                    kept = os.listdir(self.segment_folder())
                    self.assertTrue(kept)
                    log = h.stderr_text()
                    for name in kept:
                        self.assertIn("HLS: Upload of %s cancelled at stop; the file is kept" % name, log)
            finally:
                peer.close()
                shutil.rmtree(self.segment_folder(), ignore_errors=True)

    # A segment holds whole AAC frames, so its audio may run up to one frame (21 ms) past its video
    # at the cut; the next file starts that much later on the concatenated timeline, which the
    # video's limit allows and the audio's does not need (its next frame starts there). Each file's
    # audio starts at its zero (the first frame's time runs from the cut to the second frame's).
    # An MP4 edit list could trim a frame to the cut, but FFmpeg's, written for a late audio
    # start, makes the file longer than both its tracks; the files carry none.
    def test_hls_stream_plays_from_first_segment_to_last(self):
        # What the server received, served back over HTTP in playlist order, as a player reads it:
        # every listed segment decodes without error, timestamps run on across the joins (no gap,
        # no step back), and audio and video start within a frame of each other in every segment.
        peer = Peer("http_put_peer.py", os.path.join(self.dir, "http.jsonl"))
        try:
            url = "http://127.0.0.1:%d/live" % peer.port
            with Helper(env=self.env) as h:
                self.start(h, streamUrl=url, streamMode="hls", segmentDuration=2)
                time.sleep(9)
                self.stop(h)
            records = peer.records()
        finally:
            peer.close()
        lists = [r["text"] for r in records if r["path"] == "/live/playlist.m3u8"]
        names = [l for l in max(lists, key=len).splitlines() if l.endswith(".mp4")]
        self.assertGreaterEqual(len(names), 4)
        served = os.path.join(self.dir, "served")
        os.makedirs(served)
        for r in records:
            if r["path"].endswith(".mp4"):
                shutil.copy(r["bodyFile"], os.path.join(served, r["path"].rsplit("/", 1)[1]))
        handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=served)
        handler.log_message = lambda *a: None
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            base = "http://127.0.0.1:%d/" % server.server_address[1]
            concat = os.path.join(self.dir, "stream.ffconcat")
            with open(concat, "w") as f:
                f.write("ffconcat version 1.0\n" + "".join("file '%s%s'\n" % (base, n) for n in names))
            reader = ["-safe", "0", "-protocol_whitelist", "file,http,tcp", "-f", "concat", "-i", concat]
            decode = subprocess.run(["ffmpeg", "-v", "repeat+error", *reader, "-f", "null", "-"], capture_output=True,
                                    text=True)
            # Decoding must be clean (every message printed, none folded into "repeated"); what
            # the null muxer says of the timestamps at the joins is
            # checked, with its tolerances, from the packets below.
            errors = [l for l in decode.stderr.splitlines() if "non monotonically increasing dts" not in l]
            self.assertEqual((decode.returncode, errors), (0, []))
            out = subprocess.run(["ffprobe", "-v", "error", *reader[:-2], "-show_entries",
                                  "packet=stream_index,pts_time,duration_time", "-of", "csv=p=0", concat],
                                 capture_output=True, text=True, check=True).stdout
            packets = {0: [], 1: []}
            for line in out.split():
                index, pts, duration = line.split(",")[:3]
                packets[int(index)].append((float(pts), float(duration)))
            # Audio: one AAC frame, and the millisecond the container rounds a file's length up by.
            # Video: also the first file's AAC priming (1024 samples), which a file without an
            # edit list plays, so that file's audio runs one more frame past its video.
            aac = 1024 / 48000
            for stream, limit in [(0, 2 * aac + 0.002), (1, aac + 0.002)]:
                with self.subTest(stream=stream):
                    times = sorted(packets[stream])
                    self.assertTrue(times)
                    ends = [t + d for t, d in times]
                    gaps = [b[0] - e for e, b in zip(ends, times[1:])]
                    # A busy machine may drop pictures, but the one before lasts until the next, so
                    # no hole opens at a join; audio runs on without a hole.
                    self.assertLessEqual(max(gaps), limit)
                    self.assertGreaterEqual(min(gaps), -limit)
            # Each segment by itself, as fetched: audio and video start together.
            for n in names:
                with self.subTest(segment=n):
                    first = {}
                    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=stream_index,pts_time",
                                            "-of", "csv=p=0", base + n], capture_output=True, text=True,
                                           check=True).stdout
                    for line in probe.split():
                        index, pts = line.split(",")[:2]
                        first.setdefault(int(index), float(pts))
                    self.assertLessEqual(abs(first[0] - first[1]), FRAME + 0.001)
        finally:
            server.shutdown()

    def test_unknown_mode_and_bad_websocket_url_record_on_without_streaming(self):
        for mode, url, failure in [("HLS", "http://127.0.0.1:1/x", "Invalid stream mode"),
                                   ("websocket", "ws:///nohost", "bad URL")]:
            with self.subTest(mode=mode), Helper(env=self.env) as h:
                debug = self.start(h, streamUrl=url, streamMode=mode)
                self.assertIn("Streaming setup failed: " + failure, debug)
                level, _ = h.wait_for(lambda r: r.get("type") == "level", timeout=10)
                self.assertNotIn("streamStatus", level)
                self.stop(h)

    def test_websocket_announces_sends_frames_and_reconnects(self):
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
                peer.proc.stdin.write("drop\n")
                peer.proc.stdin.flush()
                self.assertTrue(peer.wait_for(lambda rs: len([r for r in rs if r.get("event") == "connect"]) >= 2))
                self.assertTrue(peer.wait_for(
                    lambda rs: len([r for r in rs if r.get("event") == "message" and r["conn"] != rs[0]["conn"]]) >= 3))
                h.wait_for(lambda r: r.get("type") == "level" and r["streamStatus"]["connected"], timeout=10)
                self.stop(h)
            records = peer.records()
            connects = [r for r in records if r.get("event") == "connect"]
            dropped = next(r for r in records if r.get("event") == "dropped")
            # The first failure waits one second before the next attempt.
            self.assertGreaterEqual(connects[1]["time"] - dropped["time"], 0.9)
            self.assertLessEqual(connects[1]["time"] - dropped["time"], 1 + 1.0 * TIME_SCALE)
            for c in connects[:2]:
                with self.subTest(connection=c["conn"]):
                    messages = [r for r in records if r.get("event") == "message" and r["conn"] == c["conn"]]
                    self.assertEqual((messages[0]["opcode"], json.loads(messages[0]["text"])),
                                     ("text", {"type": "stream_start", "codec": "h264", "width": 1920,
                                               "height": 1080, "fps": 30}))
                    self.assertGreaterEqual(len(messages), 3)
                    self.assertTrue(all(m["opcode"] == "binary" and m["jpeg"] == [1920, 1080] and m["fin"]
                                        for m in messages[1:]), messages[1:])
        finally:
            peer.close()

    def test_websocket_that_never_gets_ready_times_out_and_recording_goes_on(self):
        # A server that accepts but never answers, and a TLS server whose certificate the test CA
        # did not sign; beside a TLS server it did sign, which must connect.
        certs = os.path.join(self.dir, "certs")
        subprocess.run(["bash", os.path.join(PEERS, "make_test_certs.sh"), certs], check=True)
        env = dict(self.env, SSL_CERT_FILE=os.path.join(certs, "ca.pem"))
        for case, scheme, cert, ready in [("silent", "ws", None, False), ("untrusted", "wss", "untrusted", False),
                                          ("trusted", "wss", "server", True)]:
            tls = ["--cert", os.path.join(certs, cert + ".pem"), "--key", os.path.join(certs, cert + ".key")] \
                if cert else []
            peer = Peer("websocket_peer.py", os.path.join(self.dir, case + ".jsonl"), *tls)
            try:
                if case == "silent":
                    peer.proc.stdin.write("silent 1\n")
                    peer.proc.stdin.flush()
                    self.assertEqual(peer.proc.stdout.readline().strip(), "ok")
                with self.subTest(case=case), Helper(env=env) as h:
                    asked = time.monotonic()
                    debug = self.start(h, streamUrl="%s://127.0.0.1:%d/" % (scheme, peer.port), streamMode="websocket")
                    took = time.monotonic() - asked
                    if ready:
                        self.assertIn("Streaming setup completed successfully", debug)
                        self.assertTrue(peer.wait_for(lambda rs: any(r.get("opcode") == "binary" for r in rs)))
                    else:
                        self.assertIn("Streaming setup failed: The request timed out.", debug)
                        self.assertGreaterEqual(took, 9.8)
                        self.assertLessEqual(took, 10 + 3 * TIME_SCALE)
                        self.assertFalse([r for r in peer.records() if r.get("event") == "connect"])
                        # The recording itself goes on, without a stream.
                        level, _ = h.wait_for(lambda r: r.get("type") == "level", timeout=10)
                        self.assertNotIn("streamStatus", level)
                    self.stop(h)
                    self.assertTrue(os.path.getsize(os.path.join(self.dir, "rec.mp4")) > 0)
            finally:
                peer.close()

    def test_both_modes_on_one_address(self):
        peer = Peer("websocket_peer.py", os.path.join(self.dir, "both.jsonl"))
        try:
            with Helper(env=self.env) as h:
                debug = self.start(h, streamUrl="ws://127.0.0.1:%d/live" % peer.port, streamMode="both",
                                   segmentDuration=1)
                self.assertIn("Streaming setup completed successfully", debug)
                self.assertFalse([d for d in debug if "HLS" in d])
                levels = [h.wait_for(lambda r: r.get("type") == "level", timeout=10)[0] for _ in range(3)]
                self.assertTrue(peer.wait_for(lambda rs: any(r.get("path") == "/live/segment_00001.mp4" for r in rs)))
                self.stop(h)
            self.assertTrue(all(l["streamStatus"]["mode"] == "websocket" and l["streamStatus"]["connected"]
                                for l in levels))
            records = peer.records()
            messages = [r for r in records if r.get("event") == "message"]
            self.assertEqual(json.loads(messages[0]["text"])["type"], "stream_start")
            self.assertTrue(all(m["jpeg"] == [1920, 1080] for m in messages[1:]))
            http = [r for r in records if r.get("event") == "http"]
            self.assertTrue(all(r["method"] == "PUT" for r in http))
            self.assertIn("/live/segment_00000.mp4", [r["path"] for r in http])
            self.assertIn("/live/playlist.m3u8", [r["path"] for r in http])
            # A machine too busy for both encoders may leave a one-second segment without a picture;
            # every picture a segment has starts with a key frame.
            first_keys = [segment_facts(r["bodyFile"])["firstKey"] for r in http if r["path"].endswith(".mp4")]
            self.assertIn(True, first_keys)
            self.assertNotIn(False, first_keys)
        finally:
            peer.close()

if __name__ == "__main__":
    unittest.main()
