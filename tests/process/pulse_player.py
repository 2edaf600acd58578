"""Plays audio into a PulseAudio sink and says when each sample was played, on CLOCK_MONOTONIC.

One continuous low-latency stream (libpulse-simple through ctypes) carries silence and the
sounds. After every write the stream's latency tells when the last written sample will be
played: play time of sample n = (clock after the write + latency - samples written / rate) + n / rate.
The sinks run on CLOCK_MONOTONIC, so that first term is a constant; its median over the whole run
is the anchor, and the play time of any sample follows from its index.
"""
import array
import ctypes
import math
import statistics
import threading
import time

_PA_STREAM_PLAYBACK = 1
_PA_SAMPLE_FLOAT32LE = 5


class _SampleSpec(ctypes.Structure):
    _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]


class _BufferAttr(ctypes.Structure):
    _fields_ = [(n, ctypes.c_uint32) for n in ("maxlength", "tlength", "prebuf", "minreq", "fragsize")]


def _lib():
    lib = ctypes.CDLL("libpulse-simple.so.0")
    lib.pa_simple_new.restype = ctypes.c_void_p
    lib.pa_simple_new.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p,
                                  ctypes.POINTER(_SampleSpec), ctypes.c_void_p, ctypes.POINTER(_BufferAttr),
                                  ctypes.POINTER(ctypes.c_int)]
    lib.pa_simple_write.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_int)]
    lib.pa_simple_get_latency.restype = ctypes.c_uint64
    lib.pa_simple_get_latency.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
    lib.pa_simple_drain.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int)]
    lib.pa_simple_free.argtypes = [ctypes.c_void_p]
    return lib


class BeepStream:
    """A stream of silence on `device` with beeps of `length` seconds at `freq` Hz, each starting as
    close as it can to a CLOCK_MONOTONIC instant given to `beep_at`. The constructor returns once
    the stream plays steadily; `close` returns when each beep really started playing."""

    def __init__(self, device, freq=1000.0, length=0.05, amplitude=0.5, rate=48000, server=None):
        self.rate, self.freq, self.length, self.amplitude = rate, freq, length, amplitude
        self.device = device
        self.server = server
        self.error = None
        self.anchor_spread = None
        self._lock = threading.Lock()
        self._pending = []
        self._closing = None
        self._play_times = None
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._ready.wait(10) or self.error:
            self._closing = 0
            raise RuntimeError(self.error or "the beep stream did not start playing")

    def beep_at(self, instants):
        with self._lock:
            self._pending = sorted(self._pending + list(instants))

    def close(self, tail=0.3):
        """Ends `tail` seconds after the last beep; returns the play time of every beep, in order."""
        with self._lock:
            self._closing = (max(self._pending) + self.length if self._pending else time.monotonic()) + tail
        self._thread.join(30)
        if self.error:
            raise RuntimeError(self.error)
        return self._play_times

    def _run(self):
        try:
            self._play()
        except Exception as e:  # raised again by close()
            self.error = str(e)
            self._ready.set()

    def _play(self):
        lib = _lib()
        err = ctypes.c_int(0)
        spec = _SampleSpec(_PA_SAMPLE_FLOAT32LE, self.rate, 1)
        chunk = self.rate // 100
        attr = _BufferAttr(0xFFFFFFFF, chunk * 2 * 4, 0xFFFFFFFF, chunk * 4, 0xFFFFFFFF)
        server = self.server.encode() if self.server else None
        s = lib.pa_simple_new(server, b"orvo-tests", _PA_STREAM_PLAYBACK, self.device.encode(), b"beeps",
                              ctypes.byref(spec), None, ctypes.byref(attr), ctypes.byref(err))
        if not s:
            raise RuntimeError(f"pa_simple_new failed: error {err.value}")
        try:
            beep_len = int(self.length * self.rate)
            beep = array.array("f", (self.amplitude * math.sin(2 * math.pi * self.freq * i / self.rate)
                                     for i in range(beep_len)))
            starts = []    # sample index of each beep's first sample
            anchors = []   # play time of sample 0, one estimate per write once steady
            recent = []
            written = 0
            carry = 0      # beep samples still owed from the previous chunk
            while True:
                with self._lock:
                    closing = self._closing
                    pending = self._pending
                if closing is not None and time.monotonic() > closing and not carry:
                    break
                buf = array.array("f", bytes(4 * chunk))
                if carry:
                    done = beep_len - carry
                    n = min(carry, chunk)
                    buf[0:n] = beep[done:done + n]
                    carry -= n
                if anchors and pending:
                    first_play = statistics.median(anchors[-50:]) + written / self.rate
                    t = pending[0]
                    if t < first_play + chunk / self.rate:
                        k = min(max(0, int(round((t - first_play) * self.rate))), chunk - 1)
                        n = min(beep_len, chunk - k)
                        buf[k:k + n] = beep[0:n]
                        carry = beep_len - n
                        starts.append(written + k)
                        with self._lock:
                            self._pending.pop(0)
                if lib.pa_simple_write(s, buf.buffer_info()[0], 4 * chunk, ctypes.byref(err)) < 0:
                    raise RuntimeError(f"pa_simple_write failed: error {err.value}")
                written += chunk
                latency = lib.pa_simple_get_latency(s, ctypes.byref(err))
                estimate = time.monotonic() + latency / 1e6 - written / self.rate
                if anchors:
                    anchors.append(estimate)
                else:
                    # An idle sink can take a while to start consuming: steady means the last
                    # 30 estimates agree within 2 ms.
                    recent = (recent + [estimate])[-30:]
                    if len(recent) == 30 and max(recent) - min(recent) < 0.002:
                        anchors = list(recent)
                        self._ready.set()
            lib.pa_simple_drain(s, ctypes.byref(err))
            anchor = statistics.median(anchors)
            self.anchor_spread = max(anchors) - min(anchors)
            self._play_times = [anchor + n / self.rate for n in starts]
        finally:
            lib.pa_simple_free(s)
