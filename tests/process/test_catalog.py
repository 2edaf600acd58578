"""Display, window and device lists through the process, on a scene that exercises every rule."""
import unittest

from helperproc import Helper


def win(id_, title, frame, bundle="org.example.app", name="App", on_screen=True):
    w = {"id": id_, "frame": frame, "onScreen": on_screen}
    if title is not None:
        w["title"] = title
    if bundle is not None:
        w["app"] = {"bundleId": bundle, "name": name, "pid": 1}
    return w


SCENE = {
    "mainDisplay": 7,
    "displays": [
        {"id": 3, "width": 2560, "height": 1440, "frame": [-1280, 0, 1280, 720]},
        {"id": 7, "width": 1512, "height": 982, "frame": [0, 0, 1512, 982]},
    ],
    "windows": [
        win(1, "Exactly", [0, 0, 100, 100], name="Kept One"),
        win(2, "Narrow", [0, 0, 99, 500]),
        win(3, "Short", [0, 0, 500, 99]),
        win(4, "Edge", [10000, 10000, 500, 500], name="Kept Two"),
        win(5, "Past", [10000.5, 0, 500, 500]),
        win(6, "Below", [0, 10000.5, 500, 500]),
        win(7, None, [0, 0, 500, 500]),
        win(8, "", [0, 0, 500, 500]),
        win(9, "Orphan", [0, 0, 500, 500], bundle=None),
        win(10, "Dock", [0, 0, 500, 500], bundle="com.apple.dock"),
        win(11, "Spot", [0, 0, 500, 500], bundle="com.apple.Spotlight"),
        win(12, "Clock", [0, 0, 500, 500]),
        win(13, "Wall Clock Pro", [0, 0, 500, 500]),
        win(14, "clock", [0, 0, 500, 500], name="Kept Three"),
        win(15, "Item-0", [0, 0, 500, 500]),
        win(16, "StatusIndicator", [0, 0, 500, 500]),
        win(17, "BentoBox", [0, 0, 500, 500]),
        win(18, "FocusModes", [0, 0, 500, 500]),
        win(19, "Menubar", [0, 0, 500, 500]),
        win(20, "Battery", [0, 0, 500, 500]),
        win(21, "WiFi", [0, 0, 500, 500]),
        win(22, "Sound", [0, 0, 500, 500]),
        win(23, "Hidden", [0, 0, 500, 500], on_screen=False),
        win(24, "Caf\u00e9 \u2014 \"notes\"/draft", [5, 5, 640, 480], name="\u7de8\u96c6"),
    ],
    "audioInputs": [
        {"uid": "BuiltInMic", "name": "Built-in Microphone", "default": True},
        {"uid": "CADefaultDeviceAggregate-123", "name": "Aggregate"},
        {"uid": "USB-Mic", "name": "USB Microphone"},
    ],
    "cameras": [
        {"uid": "usb-cam", "name": "USB Camera"},
        {"uid": "facetime", "name": "Built-in Camera", "default": True},
    ],
}


class Lists(unittest.TestCase):
    def query(self, cmd, type_, scene=SCENE):
        with Helper(scene=scene) as h:
            h.send({"cmd": cmd})
            return h.wait_type(type_)

    def test_displays(self):
        r = self.query("list-displays", "displays")
        self.assertEqual(r["displays"], [
            {"id": 3, "width": 2560, "height": 1440, "name": "External Display (2560\u00d71440)"},
            {"id": 7, "width": 1512, "height": 982, "name": "Main Display (1512\u00d7982)"},
        ])

    def test_windows_filtered_in_service_order(self):
        r = self.query("list-windows", "windows")
        self.assertEqual(r["windows"], [
            {"id": 1, "title": "Exactly", "ownerName": "Kept One"},
            {"id": 4, "title": "Edge", "ownerName": "Kept Two"},
            {"id": 14, "title": "clock", "ownerName": "Kept Three"},
            {"id": 24, "title": "Caf\u00e9 \u2014 \"notes\"/draft", "ownerName": "\u7de8\u96c6"},
        ])

    def test_audio_devices_default_first_without_aggregates(self):
        r = self.query("list-audio-devices", "audioDevices")
        self.assertEqual(r["audioDevices"], [
            {"id": "BuiltInMic", "name": "Built-in Microphone", "isInput": True},
            {"id": "USB-Mic", "name": "USB Microphone", "isInput": True},
        ])
        aggregate_default = dict(SCENE, audioInputs=[
            {"uid": "CADefaultDeviceAggregate-9", "name": "Agg", "default": True},
            {"uid": "USB-Mic", "name": "USB Microphone"}])
        r = self.query("list-audio-devices", "audioDevices", aggregate_default)
        self.assertEqual(r["audioDevices"], [{"id": "USB-Mic", "name": "USB Microphone", "isInput": True}])
        r = self.query("list-audio-devices", "audioDevices", dict(SCENE, audioInputs=[{"uid": "m", "name": "M"}]))
        self.assertEqual(r["audioDevices"], [])  # no default input: empty list

    def test_cameras_default_once_and_first(self):
        r = self.query("list-camera-devices", "videoDevices")
        self.assertEqual(r["videoDevices"], [
            {"id": "facetime", "name": "Built-in Camera"},
            {"id": "usb-cam", "name": "USB Camera"},
        ])

    def test_content_query_failure_is_the_error(self):
        scene = dict(SCENE, contentError="The user declined TCCs for application, window, display capture")
        for cmd in ("list-displays", "list-windows"):
            with self.subTest(cmd=cmd):
                r = self.query(cmd, "error", scene)
                self.assertEqual(r["error"], scene["contentError"])


if __name__ == "__main__":
    unittest.main()
