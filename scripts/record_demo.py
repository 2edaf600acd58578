"""Records a few seconds through the helper's command channel and describes the file.

On the private test services (ORVO_TEST_PRIVATE_X / ORVO_TEST_PRIVATE_PULSE, set by
scripts/with-test-services.sh) the demo brings its own content: an animation on the first
monitor, a 440 Hz tone on the speakers and a 1 kHz tone on the microphone. On a user's own
display and audio server it records whatever is there and plays nothing.
"""
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave

here = os.path.dirname(os.path.abspath(__file__))
bindir = os.path.join(here, "..", "build", "bin")
helper = os.path.join(bindir, "OrvoHelper")
animate = os.path.join(bindir, "orvo_animate")
out, seconds = sys.argv[1], float(sys.argv[2])
private_x = bool(os.environ.get("ORVO_TEST_PRIVATE_X"))
private_pulse = bool(os.environ.get("ORVO_TEST_PRIVATE_PULSE"))

scratch = tempfile.mkdtemp(prefix="orvo-demo-")
extras = []  # (process, closes by end of input)


def tone_file(freq, length):
    path = os.path.join(scratch, f"{int(freq)}.wav")
    rate = 48000
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(int(8000 * math.sin(2 * math.pi * freq * i / rate)).to_bytes(2, "little", signed=True)
                               for i in range(int(length * rate))))
    return path


def start_content():
    if private_x and os.path.exists(animate):
        p = subprocess.Popen([animate, "--geometry", "0,0,1920,1080", "--title", "Orvo Demo", "cycle"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if p.stdout.readline().startswith("ready"):
            print("demo content: animation on the first monitor")
            extras.append((p, True))
        else:
            p.kill()
    if private_pulse and shutil.which("pacat"):
        length = seconds + 8
        # Short buffers keep the null sinks steady; a deep-buffered player makes them render far ahead.
        for device, freq in (("speakers", 440), ("mic1_src", 1000)):
            p = subprocess.Popen(["pacat", f"--device={device}", "--latency-msec=20", "--file-format=wav",
                                  tone_file(freq, length)])
            extras.append((p, False))
        print("demo content: 440 Hz on the speakers, 1 kHz on the microphone")
        time.sleep(2.0)  # an idle null sink takes up to 2 s to settle at the players' latency


def stop_content():
    for p, by_input in extras:
        if by_input:
            p.stdin.close()
        else:
            p.terminate()
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
    shutil.rmtree(scratch, ignore_errors=True)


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
    stop_content()
    sys.exit(f"the helper did not answer in time (exit status {proc.poll()})")


try:
    start_content()
    send({"cmd": "start", "outfile": out})
    r = wait_for(lambda r: r.get("type") == "error" or r.get("state") == "started")
    if r.get("type") == "error":
        sys.exit("recording failed to start: " + r["error"])
    time.sleep(seconds)
    send({"cmd": "stop"})
    r = wait_for(lambda r: r.get("type") == "error" or r.get("state") == "stopped")
    if r.get("type") == "error":
        sys.exit("recording failed to stop: " + r["error"])
    send({"cmd": "shutdown"})
    proc.wait(timeout=10)
finally:
    if proc.poll() is None:
        proc.kill()
    stop_content()

print(f"\nwrote {out}")
probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                        "format=duration:stream=codec_type,codec_name,width,height,sample_rate,channels,nb_frames",
                        "-of", "json", out], capture_output=True, text=True, check=True)
info = json.loads(probe.stdout)
print(f"duration {float(info['format']['duration']):.2f} s")
for s in info["streams"]:
    desc = ", ".join(f"{k}={v}" for k, v in s.items())
    print("  track:", desc)
