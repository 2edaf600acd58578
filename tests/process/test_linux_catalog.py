"""Display, window and microphone lists of the helper on the Linux backend, against the private
X server and PulseAudio daemon of scripts/with-test-services.sh and windows made by the test."""
import os
import shutil
import subprocess
import unittest

from helperproc import HELPER, TIME_SCALE, XWIN, Helper, Windows



def answers(cmd):
    if not shutil.which(cmd[0]):
        return False
    return subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


HAVE_X = bool(os.environ.get("ORVO_TEST_PRIVATE_X")) and answers(["xdpyinfo"])
HAVE_PULSE = bool(os.environ.get("ORVO_TEST_PRIVATE_PULSE")) and answers(["pactl", "info"])


def query(cmd, type_, platform="linux"):
    with Helper(env={"ORVO_PLATFORM": platform}) as h:
        h.send({"cmd": cmd})
        try:
            return h.wait_type(type_, timeout=15 * TIME_SCALE)
        except AssertionError as e:
            # "No response" also covers a helper that died; its exit and last words tell which.
            # (A sanitizer report is printed whole by Helper.kill.)
            if h.proc.poll() is None:
                h.proc.kill()
            h.proc.wait()
            raise AssertionError(f"{e}; helper exit {h.proc.returncode}, stderr ends:\n{h.stderr_text()[-2000:]}") \
                from None


@unittest.skipUnless(HAVE_X, "needs the private Xvfb of with-test-services.sh")
class LinuxDisplaysAndWindows(unittest.TestCase):
    def test_both_monitors_with_the_primary_as_main(self):
        displays = query("list-displays", "displays")["displays"]
        self.assertEqual([{k: d[k] for k in ("width", "height", "name")} for d in displays], [
            {"width": 1920, "height": 1080, "name": "Main Display (1920\u00d71080)"},
            {"width": 1280, "height": 1024, "name": "External Display (1280\u00d71024)"},
        ])
        self.assertNotEqual(displays[0]["id"], displays[1]["id"])
        self.assertTrue(all(d["id"] > 0 for d in displays))

    @unittest.skipUnless(os.path.exists(XWIN), "orvo_xwin is not built")
    def test_real_windows_pass_the_list_rules(self):
        specs = [
            "10,10,400,300,Kept Editor,editor,Editor,self",  # listed, owner from /proc
            "20,20,99,300,Narrow,n,Narrow,self",               # 99 wide
            "30,30,300,99,Short,s,Short,self",                 # 99 high
            "10001,10,300,300,Far Away,f,Far,self",           # parked past 10000
            "10000,40,200,200,Edge,e,EdgeClass",               # exactly 10000; owner named by its class
            "50,50,300,300",                                   # no title
            "60,60,300,300,Wall Clock Pro,c,Clock,self",       # excluded title fragment
            "70,70,300,300,Orphan",                            # no owner at all
        ]
        with Windows(*specs) as ids:
            windows = query("list-windows", "windows")["windows"]
        ours = [w for w in windows if w["id"] in ids]
        # Front-most first: the later window is on top.
        self.assertEqual(ours, [
            {"id": ids[4], "title": "Edge", "ownerName": "EdgeClass"},
            {"id": ids[0], "title": "Kept Editor", "ownerName": "orvo_xwin"},
        ])


@unittest.skipUnless(HAVE_PULSE, "needs the private PulseAudio of with-test-services.sh")
class LinuxAudioDevices(unittest.TestCase):
    MIC1 = {"id": "mic1", "name": "Test Microphone", "isInput": True}
    MIC2 = {"id": "mic2", "name": "Second Microphone", "isInput": True}

    def test_both_microphones_with_the_default_first(self):
        self.assertEqual(query("list-audio-devices", "audioDevices")["audioDevices"], [self.MIC1, self.MIC2])
        subprocess.run(["pactl", "set-default-source", "mic2"], check=True)
        try:
            self.assertEqual(query("list-audio-devices", "audioDevices")["audioDevices"], [self.MIC2, self.MIC1])
        finally:
            subprocess.run(["pactl", "set-default-source", "mic1"], check=True)

    @unittest.skipUnless(HAVE_X, "needs the private Xvfb too")
    def test_linux_is_chosen_when_both_servers_answer(self):
        self.assertEqual(query("list-audio-devices", "audioDevices", platform="")["audioDevices"],
                         [self.MIC1, self.MIC2])


if __name__ == "__main__":
    unittest.main()
