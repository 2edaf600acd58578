"""Records a few seconds through the helper's command channel and describes the file."""
import json
import os
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
helper = os.path.join(here, "..", "build", "bin", "OrvoHelper")
out, seconds = sys.argv[1], float(sys.argv[2])

proc = subprocess.Popen([helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)


def send(obj):
    proc.stdin.write(json.dumps(obj) + "\n")
    proc.stdin.flush()


def wait_for(pred, timeout=20):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        if line.startswith("{"):
            r = json.loads(line)
            if r.get("type") != "level":
                print("  <", line.strip())
            if pred(r):
                return r
    sys.exit(f"the helper did not answer in time (exit status {proc.poll()})")


send({"cmd": "start", "outfile": out})
r = wait_for(lambda r: r.get("type") == "error" or r.get("state") == "started")
if r.get("type") == "error":
    sys.exit("recording failed to start: " + r["error"])
time.sleep(seconds)
send({"cmd": "stop"})
wait_for(lambda r: r.get("type") == "error" or r.get("state") == "stopped")
send({"cmd": "shutdown"})
proc.wait(timeout=10)

print(f"\nwrote {out}")
probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                        "format=duration:stream=codec_type,codec_name,width,height,sample_rate,channels,nb_frames",
                        "-of", "json", out], capture_output=True, text=True, check=True)
info = json.loads(probe.stdout)
print(f"duration {float(info['format']['duration']):.2f} s")
for s in info["streams"]:
    desc = ", ".join(f"{k}={v}" for k, v in s.items())
    print("  track:", desc)
