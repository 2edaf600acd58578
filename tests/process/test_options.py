"""Process options: --version and --help answer at once; an unknown option is refused."""
import os
import subprocess
import unittest

HELPER = os.environ["ORVO_HELPER_BIN"]


def run(*args):
    # No display and no audio server to be found: the answers must not need them.
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": ":987654", "PULSE_SERVER": "unix:/nonexistent"}
    return subprocess.run([HELPER, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20, env=env)


class Options(unittest.TestCase):
    def test_version(self):
        r = run("--version")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertRegex(r.stdout, r"^OrvoHelper \d+\.\d+\.\d+\n$")

    def test_help_lists_options_and_environment(self):
        for flag in ("--help", "-h"):
            r = run(flag)
            self.assertEqual((r.returncode, r.stderr), (0, ""), flag)
            for word in ("--mic-monitor", "--version", "--help", "ORVO_PLATFORM", "ORVO_SCENE", "SSL_CERT_FILE",
                         "SSL_CERT_DIR", "DISPLAY", "XDG_DATA_HOME"):
                self.assertIn(word, r.stdout)
        # --help wins over the monitor mode and runs nothing.
        self.assertEqual(run("--mic-monitor", "--help").returncode, 0)

    def test_unknown_options_exit_2(self):
        for args in (["--verbose"], ["-x"], ["--mic-monitor", "--bogus"], ["--version", "--nope"]):
            r = run(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertEqual(r.stdout, "", args)
            self.assertIn("unknown option '%s'" % args[-1], r.stderr)
            self.assertIn("--help", r.stderr)


if __name__ == "__main__":
    unittest.main()
