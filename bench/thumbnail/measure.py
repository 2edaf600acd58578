"""Driven by run.sh: the helper's thumbnail against ffmpeg's, alternated, on the current X display."""
import base64
import json
import os
import resource
import statistics
import struct
import subprocess
import sys
import tempfile
import time

helper, animate, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
env = dict(os.environ, ORVO_PLATFORM="linux")
display = os.environ["DISPLAY"]


def cpu_ms_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", data[16:24])


class Running:
    """One helper kept running; thumbnails asked of it one at a time."""

    def __init__(self):
        self.p = subprocess.Popen([helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=env, text=True, bufsize=1)
        self.p.stdin.write('{"cmd":"list-displays"}\n')
        self.display_id = self.answer("displays")["displays"][0]["id"]

    def answer(self, kind):
        for line in self.p.stdout:
            if line.startswith("{"):
                r = json.loads(line)
                if r["type"] in (kind, "error"):
                    assert r["type"] == kind, r
                    return r
        raise SystemExit("helper ended")

    def thumbnail(self):
        cpu0, t0 = cpu_ms_of(self.p.pid), time.monotonic()
        self.p.stdin.write(json.dumps({"cmd": "get-display-thumbnail", "display": self.display_id}) + "\n")
        r = self.answer("thumbnail")
        wall = (time.monotonic() - t0) * 1000
        assert png_size(base64.b64decode(r["thumbnail"])) == (900, 506)
        return wall, cpu_ms_of(self.p.pid) - cpu0, len(r["thumbnail"]) * 3 // 4

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)


def children_cpu_ms():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (r.ru_utime + r.ru_stime) * 1000


def timed_process(argv, stdin_text):
    cpu0, t0 = children_cpu_ms(), time.monotonic()
    out = subprocess.run(argv, input=stdin_text, capture_output=True, env=env, text=True)
    return (time.monotonic() - t0) * 1000, children_cpu_ms() - cpu0, out


def helper_process(display_id):
    """Start, one thumbnail, end of input: commands run concurrently, so input closes only after
    the answer."""
    cpu0, t0 = children_cpu_ms(), time.monotonic()
    p = subprocess.Popen([helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                         text=True, bufsize=1)
    p.stdin.write(json.dumps({"cmd": "get-display-thumbnail", "display": display_id}) + "\n")
    p.stdin.flush()
    answer = None
    for line in p.stdout:
        if line.startswith("{"):
            answer = json.loads(line)
            break
    p.stdin.close()
    p.wait(timeout=10)
    wall, cpu = (time.monotonic() - t0) * 1000, children_cpu_ms() - cpu0
    assert answer and answer["type"] == "thumbnail", answer
    assert png_size(base64.b64decode(answer["thumbnail"])) == (900, 506)
    return wall, cpu


def ffmpeg_process(path):
    wall, cpu, out = timed_process(["ffmpeg", "-y", "-v", "error", "-f", "x11grab", "-video_size", "1920x1080",
                                    "-i", f"{display}+0,0", "-frames:v", "1", "-vf", "scale=900:506:flags=area",
                                    "-f", "image2", "-c:v", "png", path], "")
    assert out.returncode == 0, out.stderr
    with open(path, "rb") as f:
        data = f.read()
    assert png_size(data) == (900, 506)
    return wall, cpu, len(data)


anim = subprocess.Popen([animate, "--geometry", "0,0,1920,1080", "--title", "Bench", "cycle", "--fps", "30"],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
assert anim.stdout.readline().startswith("ready")
tmp = tempfile.mkdtemp(prefix="orvo-thumb-bench-")
rows = {"helper request": [], "helper process": [], "ffmpeg process": []}
sizes = {"helper": [], "ffmpeg": []}
try:
    running = Running()
    running.thumbnail()  # warm: first connection, allocator
    print(f"{'run':>4} {'helper request':>22} {'helper process':>22} {'ffmpeg process':>22}   (wall ms / cpu ms)")
    for i in range(runs):
        w, c, n = running.thumbnail()
        rows["helper request"].append((w, c))
        sizes["helper"].append(n)
        rows["helper process"].append(helper_process(running.display_id))
        w, c, n = ffmpeg_process(os.path.join(tmp, "f.png"))
        rows["ffmpeg process"].append((w, c))
        sizes["ffmpeg"].append(n)
        print(f"{i + 1:>4} " + " ".join(f"{rows[k][-1][0]:>10.1f} / {rows[k][-1][1]:>7.1f}" for k in rows))
    running.close()
finally:
    anim.stdin.close()
    anim.wait(timeout=10)
    subprocess.run(["rm", "-rf", tmp])

ref = rows["ffmpeg process"]
print(f"\n{'':16} {'median wall':>12} {'worst wall':>11} {'median cpu':>11} {'worst cpu':>10} {'wall/ffmpeg':>12} {'cpu/ffmpeg':>11}")
for k, v in rows.items():
    walls, cpus = [x[0] for x in v], [x[1] for x in v]
    print(f"{k:16} {statistics.median(walls):>12.1f} {max(walls):>11.1f} {statistics.median(cpus):>11.1f} "
          f"{max(cpus):>10.1f} {statistics.median(walls) / statistics.median([x[0] for x in ref]):>12.2f} "
          f"{statistics.median(cpus) / max(statistics.median([x[1] for x in ref]), 0.001):>11.2f}")
print(f"PNG bytes, median: helper {statistics.median(sizes['helper']):.0f}, ffmpeg {statistics.median(sizes['ffmpeg']):.0f}")
