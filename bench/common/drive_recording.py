"""One helper recording driven through its command channel, for the real-stack benchmarks;
/usr/bin/time measures the helper alone.

usage: drive_recording.py HELPER OUT SECONDS TIMEFILE MIC [URL MODE]
  MIC: true or false for includeMic, - to leave it to the helper's default
  URL MODE: stream while recording (mode "hls" sends to the http:// form of a ws:// URL); - or absent: no streaming
  ORVO_SAMPLE_FILE (environment): while recording, the helper's resident memory (kB) and thread count
  are appended there each second as "SECOND RSS_KB THREADS"
"""
import json
import os
import subprocess
import sys
import time

helper, out, seconds, timefile, mic = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4], sys.argv[5]
url, mode = (sys.argv[6], sys.argv[7]) if len(sys.argv) > 7 else ("-", "-")
p = subprocess.Popen(["/usr/bin/time", "-f", "%U %S %M", "-o", timefile, helper], stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE, stderr=open(out + ".log", "w"), text=True, bufsize=1,
                     env=dict(os.environ, ORVO_PLATFORM="linux"))


def wait(state):
    for line in p.stdout:
        if line.startswith("{"):
            r = json.loads(line)
            if r.get("type") == "error":
                sys.exit("helper error: " + r["error"])
            if r.get("state", "").startswith("Streaming setup failed"):
                sys.exit(r["state"])
            if r.get("state") == state:
                return
    sys.exit("helper ended early")


cmd = {"cmd": "start", "outfile": out}
if mic != "-":
    cmd["includeMic"] = mic == "true"
if url != "-":
    if mode == "hls":
        url = url.replace("ws://", "http://")
    cmd.update(streamUrl=url, streamMode=mode, segmentDuration=2)
p.stdin.write(json.dumps(cmd) + "\n"); p.stdin.flush()
wait("started")
sample_file = os.environ.get("ORVO_SAMPLE_FILE")
if sample_file:
    # /usr/bin/time's only child is the helper.
    with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
        helper_pid = int(f.read().split()[0])
    begin = time.monotonic()
    with open(sample_file, "w") as out_samples:
        for second in range(1, int(seconds) + 1):
            time.sleep(max(0.0, begin + second - time.monotonic()))
            fields = {}
            with open(f"/proc/{helper_pid}/status") as f:
                for line in f:
                    key, _, value = line.partition(":")
                    fields[key] = value.split()[0] if value.split() else ""
            out_samples.write(f"{second} {fields['VmRSS']} {fields['Threads']}\n")
            out_samples.flush()
    time.sleep(max(0.0, begin + seconds - time.monotonic()))
else:
    time.sleep(seconds)
p.stdin.write('{"cmd":"stop"}\n'); p.stdin.flush()
wait("stopped")
p.stdin.write('{"cmd":"shutdown"}\n'); p.stdin.flush()
p.wait(timeout=15)
