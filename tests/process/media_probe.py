"""Reads back written movie files with the ffmpeg tools: tracks, timing, pictures and tones."""
import array
import json
import math
import subprocess


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_format", "-show_streams", "-of", "json", path],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def streams(path, kind):
    return [s for s in probe(path)["streams"] if s["codec_type"] == kind]


def first_frame_time(path, selector):
    """Presentation time of the first decoded frame of a stream ("v:0" or "a:0")."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", selector, "-show_entries",
                          "frame=pts_time", "-read_intervals", "%+#1", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout.split()
    return float(out[0].split(",")[0]) if out else None


def frame_times(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "frame=pts_time", "-of", "csv=p=0", path], capture_output=True, text=True, check=True)
    return [float(x.split(",")[0]) for x in out.stdout.split()]


def stream_duration(path, kind):
    s = streams(path, kind)[0]
    if "duration" in s:
        return float(s["duration"])
    return float(probe(path)["format"]["duration"])


def gray_frames(path, width, height, scale_to=None):
    """Every decoded picture as a bytes object of luma values (optionally scaled)."""
    args = ["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-vsync", "passthrough"]
    if scale_to:
        args += ["-vf", f"scale={scale_to[0]}:{scale_to[1]}:flags=neighbor"]
        width, height = scale_to
    args += ["-f", "rawvideo", "-pix_fmt", "gray", "-"]
    raw = subprocess.run(args, capture_output=True, check=True).stdout
    size = width * height
    return [raw[i:i + size] for i in range(0, len(raw) - size + 1, size)]


def rgb_frames(path, width, height):
    """Every decoded picture as a bytes object of RGB triplets, rows top to bottom."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-vsync", "passthrough",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"], capture_output=True, check=True).stdout
    size = width * height * 3
    return [raw[i:i + size] for i in range(0, len(raw) - size + 1, size)]


def decode_frame_code(frame, width, square=16, origin=8, bits=32):
    """The frame index the synthetic capture draws into the top-left corner."""
    value = 0
    y = origin + square // 2
    for b in range(bits):
        x = origin + b * square + square // 2
        if frame[y * width + x] > 128:
            value |= 1 << b
    return value


def audio_samples(path, channels=2, rate=48000):
    """Decoded audio as interleaved floats."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:0", "-f", "f32le", "-ac", str(channels),
                          "-ar", str(rate), "-"], capture_output=True, check=True).stdout
    a = array.array("f")
    a.frombytes(raw[: len(raw) // 4 * 4])
    return a


def channel(samples, index, channels=2):
    return samples[index::channels]


def tone_level(samples, freq, rate=48000, start=0, length=None):
    """Amplitude of a sinusoid at freq (Goertzel over the window)."""
    n = len(samples) - start if length is None else min(length, len(samples) - start)
    if n <= 0:
        return 0.0
    k = 2 * math.cos(2 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for i in range(start, start + n):
        s0 = samples[i] + k * s1 - s2
        s2, s1 = s1, s0
    power = s1 * s1 + s2 * s2 - k * s1 * s2
    return 2 * math.sqrt(max(power, 0.0)) / n


def rms(samples, start=0, length=None):
    end = len(samples) if length is None else min(len(samples), start + length)
    if end <= start:
        return 0.0
    return math.sqrt(sum(x * x for x in samples[start:end]) / (end - start))


def first_sound_time(path, threshold=0.02, rate=48000):
    """Time of the first decoded audio sample above the threshold (the track may open with silence)."""
    samples = audio_samples(path, channels=1, rate=rate)
    for i, x in enumerate(samples):
        if abs(x) > threshold:
            return i / rate
    return None


def top_level_boxes(path):
    """The kinds of the file's top-level MPEG-4 boxes, in order."""
    import struct
    boxes = []
    with open(path, "rb") as f:
        data = f.read()
    i = 0
    while i + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[i:i + 8])
        if size == 1:
            size = struct.unpack(">Q", data[i + 8:i + 16])[0]
        elif size == 0:
            size = len(data) - i
        boxes.append(kind.decode("latin1"))
        if size < 8:
            break
        i += size
    return boxes


def decoded_span(path, selector):
    """Seconds of a stream ("v:0", "a:0") that decode: first frame to the end of the last; 0 without any."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", selector, "-show_entries",
                          "frame=pts_time,duration_time", "-of", "csv=p=0", path], capture_output=True, text=True).stdout
    frames = []
    for row in out.split():
        pts, _, duration = row.partition(",")
        if pts not in ("", "N/A"):
            frames.append((float(pts), float(duration) if duration not in ("", "N/A") else 0.0))
    if not frames:
        return 0.0
    return max(p + d for p, d in frames) - min(p for p, _ in frames)


def decode_errors(path):
    """What the decoder complains of when the whole file is decoded (empty for a sound file)."""
    return subprocess.run(["ffprobe", "-v", "error", "-show_entries", "frame=pts_time", "-of", "csv=p=0", path],
                          capture_output=True, text=True).stderr.strip()
