#!/usr/bin/python3
"""The README's panel demo (tools/run-panel-demo.sh) run as a user runs it: with --screenshot it
saves the page and its measurement and self-test sections, and whether it ends at its time or on
Ctrl-C it leaves no process in its namespaces. It makes its own namespaces, so this runs outside
tests/netns-run. Needs the build folder (--build-dir)."""
import argparse
import glob
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
sys.path.insert(0, TOOLS)
from panel_browser import sound_system_verdict  # noqa: E402

ARGS = None
DEMO = os.path.join(TOOLS, "run-panel-demo.sh")


def png_colours(path, enough=2):
    """How many distinct pixel values an 8-bit non-interlaced PNG holds, counting up to enough."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return 0
    pos, idat, width, height, channels = 8, b"", 0, 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(colour, 0) if depth == 8 else 0
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    if not channels:
        return 0
    raw, stride, seen = zlib.decompress(idat), width * channels, set()
    previous = bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        for x in range(0, stride, channels * 7):
            seen.add(bytes(line[x:x + channels]))
            if len(seen) >= enough:
                return len(seen)
        previous = line
    return len(seen)


def boot_ticks():
    """Clock ticks since boot, the unit of a process's start time in /proc/PID/stat."""
    with open("/proc/uptime") as f:
        return int(float(f.read().split()[0]) * os.sysconf("SC_CLK_TCK"))


def start_ticks(pid):
    with open("/proc/%s/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])


def processes_in(namespaces, started_by):
    """The processes started by the tick started_by whose network namespace is one of namespaces
    ("net:[...]" texts). A namespace's number is free again once it is gone, so a process started
    later in another namespace of the same number is not one of the demo's."""
    found = []
    for link in glob.glob("/proc/[0-9]*/ns/net"):
        try:
            if os.readlink(link) in namespaces:
                pid = link.split("/")[2]
                if start_ticks(pid) > started_by:
                    continue
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    found.append(pid + " " + f.read().replace(b"\0", b" ").decode(errors="replace"))
        except OSError:
            pass  # the process ended meanwhile
    return found


class PanelDemo(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.out = os.path.join(self.tmp.name, "demo")
        self.env = dict(os.environ, BUILD_DIR=ARGS.build_dir, PANEL_DEMO_DIR=self.out)

    def tearDown(self):
        self.tmp.cleanup()

    def namespaces(self):
        with open(os.path.join(self.out, "namespaces")) as f:
            names = f.read().split()
        self.assertEqual(len(names), 2, names)
        return names

    def assert_nothing_left(self):
        # Called once the demo has ended: what started after it is not the demo's.
        ended = boot_ticks()
        names = self.namespaces()
        left = processes_in(names, ended)
        if left:  # a process on its way out gets a moment
            time.sleep(2)
            left = processes_in(names, ended)
        self.assertEqual(left, [])

    def client_line_in_tail(self, helper):
        """Whether the line that named the streaming client was still within the driver log's last
        256 KiB, the part the panel reads, when the page was kept. On a loaded machine the driver
        logs each pause of its transmit thread, and the line leaves that part within seconds."""
        size = re.search(r"the page was kept with the driver log at (\d+) bytes", helper)
        self.assertIsNotNone(size, helper)
        size = int(size.group(1))
        with open(os.path.join(self.out, "driver.log"), "rb") as f:
            log = f.read(size)
        added = log.rfind(b"AddClient: pid=")
        self.assertGreaterEqual(added, 0, "no client was added before the page was kept")
        return added >= size - 262144

    def test_screenshots_show_the_online_driver_the_box_and_a_clean_self_test(self):
        shots = os.path.join(self.tmp.name, "shots")
        run = subprocess.run([DEMO, "15", "--screenshot", shots], env=self.env, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=400)
        text = run.stdout.decode(errors="replace")
        self.assertEqual(run.returncode, 0, text)
        self.assertIn("panel: http://localhost:", text)
        self.assertIn("driver online", text)
        with open(os.path.join(self.out, "shots.err"), encoding="utf-8", errors="replace") as f:
            helper = f.read()
        for view in ("page", "flash", "modules", "module-settings", "measurement", "selftest"):
            for size in ("580x680", "1280x800"):
                path = os.path.join(shots, "%s-%s.png" % (view, size))
                self.assertTrue(os.path.isfile(path), path + "\n" + helper)
                self.assertGreaterEqual(png_colours(path), 2, path + " is of one colour")
        with open(os.path.join(shots, "page.txt"), encoding="utf-8") as f:
            page = f.read()
        self.assertIn("Driver: online", page, helper)
        self.assertIn("demo-box", page, helper)
        # The box the driver streams to is the chosen one, the streaming client is named, and the
        # configuration the panel writes is writable from the first run on.
        self.assertIn("Selected\nyes", page, helper)
        if self.client_line_in_tail(helper):
            self.assertNotIn("None / Idle", page, helper)
        self.assertNotIn("not writable", page, helper)
        with open(os.path.join(shots, "selftest.txt"), encoding="utf-8") as f:
            after = f.read()
        self.assertIn("State: done", after, helper)
        lines = after.split("\n")
        self.assertIn("Code", lines)
        code = lines[lines.index("Code") + 1]
        findings = [line for line in lines if re.match(r"^[a-z_]+:", line)]
        # The emulated box runs this build and answers every probe, the mixer server reports no
        # fault: clean, unless this machine's own scheduler, when loaded, upset the timing probes.
        self.assertTrue(sound_system_verdict(code, findings), after)
        self.assertIn("self-test verdict: " + code, text)
        self.assertIn("card: written and read back", text)
        self.assertRegex(text, r"module: org\.kelvane\.demo-eq demo module 1\.1\.0 — active · previous 1\.0\.0, "
                               r"then org\.kelvane\.demo-eq demo module 1\.0\.0 — active")
        if os.geteuid() == 0:  # sshd runs for the box only as root
            self.assertRegex(text, r"box module: org\.kelvane\.demo-eq demo module 1\.1\.0 — active · previous "
                                   r"1\.0\.0, then org\.kelvane\.demo-eq demo module 1\.0\.0 — active")
        self.assert_nothing_left()

    def test_ctrl_c_stops_every_process(self):
        demo = subprocess.Popen([DEMO, "60"], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True)
        lines = []
        try:
            # Ctrl-C once the status lines run, as a terminal sends it: to the whole process group.
            for line in demo.stdout:
                lines.append(line.decode(errors="replace"))
                if " driver " in lines[-1]:
                    break
            os.killpg(demo.pid, signal.SIGINT)
            rest = demo.communicate(timeout=60)[0].decode(errors="replace")
        finally:
            if demo.poll() is None:
                os.killpg(demo.pid, signal.SIGKILL)
                demo.wait()
        self.assertIn(" driver ", lines[-1], "".join(lines))
        self.assertNotEqual(demo.returncode, 0, "".join(lines) + rest)
        self.assert_nothing_left()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.build_dir = os.path.abspath(ARGS.build_dir)
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
