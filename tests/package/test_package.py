"""The Debian package: built by cpack, checked by lintian, unpacked and run from where it lies."""
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

BUILD_DIR = os.environ["ORVO_BUILD_DIR"]
VERSION = os.environ["ORVO_VERSION"]
SOURCE_DIR = os.environ["ORVO_SOURCE_DIR"]


def run(args, **kw):
    kw.setdefault("check", True)
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    return subprocess.run(args, **kw)


def dynamic_section(path):
    return run(["readelf", "-d", path]).stdout


def loader_search_path():
    """The directories the dynamic loader searches without any RUNPATH or LD_LIBRARY_PATH."""
    loader = run(["sh", "-c", "readelf -l /bin/sh | sed -n 's/.*interpreter: \\(.*\\)]/\\1/p'"]).stdout.strip()
    out = run([loader, "--help"]).stdout
    dirs = re.findall(r"^\s+(/\S+) \(system search path\)", out, re.M)
    return [d.rstrip("/") for d in dirs]


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="orvo-package-")
        run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", cls.tmp])
        debs = [f for f in os.listdir(cls.tmp) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.tmp, debs[0])
        cls.root = os.path.join(cls.tmp, "root")
        run(["dpkg-deb", "-x", cls.deb, cls.root])
        libs = [d for d, _, fs in os.walk(cls.root) if f"liborvo-audio.so.{VERSION}" in fs]
        assert len(libs) == 1, libs
        cls.libdir = libs[0]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "orvo-helper")
        self.assertEqual(self.field("Version"), f"{VERSION}-1")
        depends = self.field("Depends")
        # From dpkg-shlibdeps: versioned library packages, including what the helper really links.
        for lib in ("libc6 (>=", "libavcodec", "libavformat", "libpulse0", "libxcb1", "libcurl4",
                    "libwebrtc-audio-processing"):
            self.assertIn(lib, depends)
        self.assertNotIn("orvo-helper", depends)
        description = self.field("Description")
        self.assertTrue(description.startswith("screen, audio and camera capture helper"), description)

    def test_lintian_finds_no_error(self):
        result = run(["lintian", "--fail-on", "error", "--no-tag-display-limit", self.deb], check=False)
        report = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, report)
        self.assertNotRegex(report, r"(?m)^E: ", report)

    def test_contents(self):
        files = sorted(os.path.relpath(os.path.join(d, f), self.root)
                       for d, _, fs in os.walk(self.root) for f in fs)
        lib = os.path.relpath(self.libdir, self.root)
        major = VERSION.split(".")[0]
        expected = sorted([
            "usr/bin/OrvoHelper",
            f"{lib}/liborvo-audio.so", f"{lib}/liborvo-audio.so.{major}", f"{lib}/liborvo-audio.so.{VERSION}",
            f"{lib}/pkgconfig/orvo-audio.pc",
            "usr/include/orvo_aec.h",
            "usr/share/doc/orvo-helper/README.md",
            "usr/share/doc/orvo-helper/changelog.Debian.gz",
            "usr/share/doc/orvo-helper/copyright",
        ])
        self.assertEqual(files, expected)
        with open(os.path.join(self.root, "usr/share/doc/orvo-helper/copyright")) as f:
            self.assertIn("License: Expat", f.read())
        # Installed for /usr: no search path of the build tree or anywhere else, and the library
        # lies where the loader looks by itself.
        for path in ("usr/bin/OrvoHelper", f"{lib}/liborvo-audio.so.{VERSION}"):
            section = dynamic_section(os.path.join(self.root, path))
            self.assertNotIn("RPATH", section)
            self.assertNotIn("RUNPATH", section)
            self.assertNotIn(BUILD_DIR, section)
            self.assertNotIn("not stripped", run(["file", os.path.join(self.root, path)]).stdout)
        self.assertIn(f"liborvo-audio.so.{major}", dynamic_section(os.path.join(self.root, "usr/bin/OrvoHelper")))
        self.assertIn("/" + lib, loader_search_path())

    def helper_env(self, **extra):
        env = dict(os.environ)
        # Stands in for the loader's own /usr/lib search (checked in test_contents).
        env["LD_LIBRARY_PATH"] = self.libdir
        env.update(extra)
        return env

    def test_unpacked_helper_runs(self):
        helper = os.path.join(self.root, "usr/bin/OrvoHelper")
        version = run([helper, "--version"], env=self.helper_env())
        self.assertEqual(version.stdout, f"OrvoHelper {VERSION}\n")
        # Without the package's library the loader names exactly that one as missing.
        env = dict(os.environ)
        env.pop("LD_LIBRARY_PATH", None)
        missing = [l for l in run(["ldd", helper], env=env).stdout.splitlines() if "not found" in l]
        self.assertEqual([l.split()[0] for l in missing], [f"liborvo-audio.so.{VERSION.split('.')[0]}"])

    def test_unpacked_helper_records(self):
        helper = os.path.join(self.root, "usr/bin/OrvoHelper")
        work = tempfile.mkdtemp(dir=self.tmp)
        movie = os.path.join(work, "movie.mp4")
        proc = subprocess.Popen([helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True, env=self.helper_env(ORVO_PLATFORM="synthetic", XDG_DATA_HOME=work))
        try:
            proc.stdin.write(json.dumps({"cmd": "start", "outfile": movie, "includeMic": False}) + "\n")
            proc.stdin.flush()
            answers = []
            for line in proc.stdout:
                if line.startswith("{"):
                    answers.append(json.loads(line))
                    if answers[-1]["type"] in ("error", "status"):
                        break
            self.assertEqual(answers[-1], {"type": "status", "state": "started"}, answers)
            time.sleep(1.5)
            proc.stdin.write('{"cmd":"stop"}\n')
            proc.stdin.flush()
            for line in proc.stdout:
                if line.startswith("{") and json.loads(line)["type"] == "status":
                    self.assertEqual(json.loads(line), {"type": "status", "state": "stopped", "file": movie})
                    break
            proc.stdin.close()
            self.assertEqual(proc.wait(timeout=10), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
        probe = json.loads(run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name:format=duration",
                                "-of", "json", movie]).stdout)
        self.assertEqual(sorted(s["codec_name"] for s in probe["streams"]), ["aac", "h264"])
        self.assertGreater(float(probe["format"]["duration"]), 1.0)

    def test_echo_bridge_links_through_pkg_config(self):
        work = tempfile.mkdtemp(dir=self.tmp)
        source = os.path.join(work, "bridge.c")
        with open(source, "w") as f:
            f.write("""
#include <stdio.h>
#include <orvo_aec.h>
int main(void) {
    orvo_aec* aec = orvo_aec_create(48000, 1, 1);
    if (!aec) return 1;
    float render[480] = {0}, capture[480] = {0};
    const float* r[1] = {render};
    float* c[1] = {capture};
    int rc = orvo_aec_analyze_render(aec, r) | orvo_aec_process_capture(aec, c);
    printf("%d %d\\n", orvo_aec_frame_size(aec), rc);
    orvo_aec_destroy(aec);
    return orvo_aec_process_capture(NULL, c) == ORVO_AEC_NULL_POINTER ? 0 : 2;
}
""")
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(self.libdir, "pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "orvo-audio"], env=env).stdout.split()
        self.assertEqual(run(["pkg-config", "--modversion", "orvo-audio"], env=env).stdout.strip(), VERSION)
        program = os.path.join(work, "bridge")
        run(["cc", "-std=c99", "-Wall", "-Werror", source, "-o", program, *flags])
        out = run([program], env=self.helper_env())
        self.assertEqual(out.stdout, "480 0\n")


if __name__ == "__main__":
    unittest.main()
