"""The thread model, counted from the tree: a thread the helper starts is the executor's or a named
media thread owned and joined by one object, so every place that creates one is listed here with
its owner; a new place fails until it is listed (and is one of those). Every mutex is the annotated
orvo::Mutex, whose rules clang checks (the thread-safety build)."""
import os
import re
import unittest

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
TREES = ("OrvoHelper", "OrvoAudio")

CREATES = re.compile(r"\bstd::j?thread\s*(?:\w+\s*)?[({]|\bpthread_create\s*\(|\bstd::async\s*\(|\.detach\s*\(\s*\)")
RAW_LOCK = re.compile(r"\bstd::(?:recursive_|shared_|timed_|recursive_timed_)?mutex\b|\bstd::condition_variable\b(?!_any)")

# file -> (places, the owner that joins what it starts)
THREAD_OWNERS = {
    "OrvoHelper/platform/executor.cpp": (2, "the executor: pool threads and its timer thread, joined by shutdown()"),
    "OrvoHelper/platform/worker_thread.cpp": (1, "WorkerThread: the loop of its owner (mic monitors; the streamers' encoders, "
                                                 "io context and playlist uploads), joined by stop()"),
    "OrvoHelper/platform/thread_reaper.cpp": (1, "the reaper: joins threads that end where they cannot be joined"),
    "OrvoHelper/control/stdout_sink.cpp": (1, "StdoutSink: the standard-output writer, joined by its destructor"),
    "OrvoHelper/control/shutdown.cpp": (1, "the signal thread: lives for the process, which ends by _exit"),
    "OrvoHelper/platform/media/writer_inputs.h": (1, "a writer input: its encoder thread"),
    "OrvoHelper/platform/media/movie_writer_ffmpeg.cpp": (1, "the movie writer: its finishing thread"),
    "OrvoHelper/platform/linux/x11_capture_stream.cpp": (1, "the X11 stream: its capture loop"),
    "OrvoHelper/platform/linux/pulse_system_audio_stream.cpp": (1, "the system-audio stream: its reconnect loop, joined by the stream"),
    "OrvoHelper/platform/linux/v4l2_camera.cpp": (1, "the V4L2 camera: its capture loop"),
    "OrvoHelper/platform/synthetic/synthetic_capture_stream.cpp": (2, "the synthetic stream: capture loop; the stop's completion through the reaper"),
    "OrvoHelper/platform/synthetic/synthetic_audio_engine.cpp": (1, "the synthetic microphone: its tone loop"),
    "OrvoHelper/platform/synthetic/synthetic_camera.cpp": (1, "the synthetic camera: its frame loop"),
    "OrvoHelper/platform/synthetic/synthetic_devices.cpp": (1, "the synthetic devices: the scripted event loop"),
    # Live streaming starts its threads through WorkerThread; its uploads run on the executor.
}

# Raw standard locks still waiting for their annotated form, with the work that owns the file.
RAW_LOCKS_PENDING = {
    "OrvoAudio/include/orvo/thread_annotations.h": "the annotated Mutex itself",
    # Under rework elsewhere at the time of writing; each entry goes when its file is annotated.
}


def sources():
    for tree in TREES:
        for dirpath, _, files in os.walk(os.path.join(ROOT, tree)):
            for name in files:
                if name.endswith((".h", ".cpp", ".hpp", ".cc")):
                    path = os.path.join(dirpath, name)
                    rel = os.path.relpath(path, ROOT).replace(os.sep, "/")
                    with open(path, encoding="utf-8") as f:
                        # Comments do not start threads.
                        text = re.sub(r"//[^\n]*", "", f.read())
                    yield rel, text


def sibling_header(rel):
    path = os.path.join(ROOT, rel[: -len(".cpp")] + ".h")
    if not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8") as f:
        return f.read()


class ThreadModel(unittest.TestCase):
    def test_threads_are_started_only_by_their_listed_owners(self):
        found = {}
        for rel, text in sources():
            n = len(CREATES.findall(text))
            if rel.endswith(".cpp") and "std::thread" in text + sibling_header(rel):
                # A thread built in place in a container of threads.
                n += len(re.findall(r"\bemplace(?:_back)?\s*\(\s*\[", text))
            if n:
                found[rel] = n
        unlisted = {f: n for f, n in found.items() if f not in THREAD_OWNERS}
        self.assertEqual(unlisted, {}, "threads started by a place with no listed owner")
        more = {f: (n, THREAD_OWNERS[f][0]) for f, n in found.items() if f in THREAD_OWNERS and n > THREAD_OWNERS[f][0]}
        self.assertEqual(more, {}, "more thread starts than the owner is listed with (found, listed)")

    def test_no_detached_thread(self):
        detached = [rel for rel, text in sources() if re.search(r"\.detach\s*\(\s*\)", text)]
        self.assertEqual(detached, [])

    def test_every_lock_is_the_annotated_mutex(self):
        raw = {}
        for rel, text in sources():
            hits = RAW_LOCK.findall(text)
            if hits and rel not in RAW_LOCKS_PENDING:
                raw[rel] = len(hits)
        self.assertEqual(raw, {}, "std locks outside orvo::Mutex (clang cannot check them)")


if __name__ == "__main__":
    unittest.main()
