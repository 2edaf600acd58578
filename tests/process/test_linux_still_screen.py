"""The crash-safe file on the real X11 + PulseAudio stack with a still screen and short recordings:
what reaches the disk while recording, how long the video track lasts, and the audio of short
recordings."""
import os
import shutil
import sys
import tempfile
import time
import unittest

import media_probe as mp
from helperproc import TIME_SCALE
from test_linux_recording import SYNC, LinuxRecording, needs_stack

FRAME = 1 / 30


@needs_stack
class StillScreen(LinuxRecording):
    # Nothing draws on the private X server, so the screen stays as it is throughout.

    def test_sigkill_leaves_video_and_audio_up_to_a_second_before(self):
        # A sanitizer's build starts its encoder seconds late, so its short run is longer and
        # what it may lose is scaled with it.
        lost = 1.0 * TIME_SCALE
        for kill_after in (2.0 * TIME_SCALE, 10.0):
            with self.subTest(kill_after=kill_after):
                out = self.path(f"killed-{int(kill_after)}.mp4")
                with self.helper() as h:
                    self.start(h, outfile=out, includeMic=False)
                    time.sleep(kill_after)
                    h.proc.kill()
                    h.proc.wait()
                self.assertTrue(os.path.exists(out))
                self.assertGreater(os.path.getsize(out), 0)
                self.assertEqual(mp.decode_errors(out), "")
                self.assertEqual(sorted(s["codec_type"] for s in mp.probe(out)["streams"]), ["audio", "video"])
                video, audio = mp.decoded_span(out, "v:0"), mp.decoded_span(out, "a:0")
                print(f"\nkilled after {kill_after:.0f} s: video {video:.2f} s, audio {audio:.2f} s", file=sys.stderr)
                # The audio track opens with the sync offset's silence, the video at the first frame.
                self.assertGreater(video, kill_after - lost)
                self.assertGreater(audio, kill_after - lost)

    def test_video_track_lasts_the_recording(self):
        out = self.path("still.mp4")
        with self.helper() as h:
            start = self.start(h, outfile=out, includeMic=False)
            time.sleep(5.0)
            stop_sent = time.monotonic()
            self.stop(h)
        video = mp.stream_duration(out, "video")
        audio = mp.decoded_span(out, "a:0")
        frames = mp.frame_times(out)
        print(f"\nstill 5 s: video track {video:.3f} s ({len(frames)} frames), audio {audio:.3f} s, "
              f"stop sent {stop_sent - start:.3f} s after the first frame", file=sys.stderr)
        # The last picture lasts until the audio ends (less the sync offset it is written with),
        # which is where the sound captured before the stop ends: a server's fragment or so before.
        self.assertAlmostEqual(video, audio - SYNC, delta=FRAME)
        self.assertGreater(video, stop_sent - start - 0.25)
        self.assertLess(video, stop_sent - start + 0.5 * TIME_SCALE)
        # One picture throughout: repeats of the still screen, nothing else.
        pictures = mp.gray_frames(out, 1920, 1080, scale_to=(48, 27))
        self.assertEqual(len(pictures), len(frames))
        self.assertTrue(all(max(abs(a - b) for a, b in zip(p, pictures[0])) < 16 for p in pictures))


@needs_stack
class ShortRecordings(LinuxRecording):
    def test_one_second_recordings_keep_their_audio(self):
        spans = []
        for i in range(10):
            out = self.path(f"short-{i}.mp4")
            with self.helper() as h:
                start = self.start(h, outfile=out, includeMic=False)
                time.sleep(1.0)
                stop_sent = time.monotonic()
                self.stop(h)
            kinds = sorted(s["codec_type"] for s in mp.probe(out)["streams"])
            audio = mp.decoded_span(out, "a:0") if "audio" in kinds else 0.0
            spans.append((kinds, audio, stop_sent - start))
            os.unlink(out)
        print("\n1 s recordings (tracks, audio s, stop after s): " +
              "; ".join(f"{'+'.join(k)} {a:.2f} {s:.2f}" for k, a, s in spans), file=sys.stderr)
        for kinds, audio, recorded in spans:
            self.assertEqual(kinds, ["audio", "video"])
            # The sound of the whole recording, up to what the server had handed over at the stop
            # (a fragment or so, more for a sanitizer's slow reader); the track opens with the
            # sync offset's silence.
            self.assertGreater(audio - SYNC, recorded - 0.25 * TIME_SCALE)
            self.assertLess(audio - SYNC, recorded + 0.5 * TIME_SCALE)


if __name__ == "__main__":
    unittest.main()
