#!/usr/bin/python3
"""The flash routes from a web page in headless Chromium: a small page in the panel's temporary ui
folder names an image with "use" and polls "status" until the panel has inspected it; the same page
served from another port is refused by the panel's origin rules and loads nothing. Then the panel's
own page: a user names the image, lists the cards of a fake system tree (a USB disk whose device is
a plain file), writes the card whole after a confirmation that names it and follows the job to its
outcome. Run inside tests/netns-run; needs the build folder (the panel and its ui folder), mkfs.fat
and mtools."""
import argparse
import functools
import hashlib
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from panel_browser import add_usb_disk, api_get, make_browser, make_card_image, wait_until  # noqa: E402

ARGS = None

# Names an image with "use", then polls "status" until the job ends; the outcome goes into #out.
# The page and its script come from the panel's ui folder: the panel's policy allows scripts from
# its own origin only, never inline.
FLASH_PAGE = """<!DOCTYPE html><meta charset="utf-8"><title>flash</title><pre id="out">…</pre>
<script src="flash.js"></script>
"""

FLASH_SCRIPT = """const q = new URLSearchParams(location.search);
const api = q.get('api') || '';
const out = document.getElementById('out');
async function run() {
  const r = await fetch(api + '/api/panel/flash/use?path=' + encodeURIComponent(q.get('path')), {method: 'POST'});
  if (r.status !== 200) { out.textContent = 'refused ' + r.status + ' ' + await r.text(); return; }
  for (let i = 0; i < 1200; ++i) {
    const s = await (await fetch(api + '/api/panel/flash/status')).json();
    if (!s.job.running && s.job.message) {
      out.textContent = 'done ' + s.job.message + ' ' + (s.image ? s.image.release : '');
      return;
    }
    await new Promise(k => setTimeout(k, 100));
  }
  out.textContent = 'timeout';
}
run().catch(e => { out.textContent = 'failed ' + e; });
"""


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def release_image(work, release):
    """A gzipped card image in work holding a small release and the list of its files' digests."""
    files = {"boot/vmlinuz-lts": b"k" * 5000, "stagebox.apkovl.tar.gz": b"overlay",
             "version.json": b'{"release": "%s"}' % release.encode()}
    listing = "".join("%s  %s\n" % (hashlib.sha256(c).hexdigest(), p) for p, c in sorted(files.items()))
    files[".kel-release/MANIFEST.sha256"] = listing.encode()
    return make_card_image(work, files)


class PanelPageCase(unittest.TestCase):
    """A panel run from an app folder inside the class's work folder, and a browser; both stop and the
    work folder goes after the class's cases."""

    @classmethod
    def start_panel(cls, app, env=None):
        cls.out = open(os.path.join(cls.work, "panel.out"), "w")
        cls.err = open(os.path.join(cls.work, "panel.err"), "w")
        cls.panel = subprocess.Popen([os.path.join(app, "KelvaneDriverPanel")], stdout=cls.out, stderr=cls.err,
                                     stdin=subprocess.DEVNULL, env=env)

        def address():
            with open(os.path.join(cls.work, "panel.out")) as f:
                text = f.read()
            return text.split("\n", 1)[0].strip() if "\n" in text else None
        cls.url = wait_until(address, 20)
        if not cls.url or not cls.url.startswith("http://localhost:"):
            raise RuntimeError("panel printed no address: %r" % cls.url)
        cls.browser = make_browser(ARGS.chromium, ARGS.chromedriver, os.path.join(cls.work, "profile"))

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.panel.terminate()
        cls.panel.wait(10)
        cls.out.close()
        cls.err.close()
        shutil.rmtree(cls.work, ignore_errors=True)


class FlashPage(PanelPageCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kel-flash-page-")
        app = os.path.join(cls.work, "app")
        os.makedirs(os.path.join(app, "ui"))
        with open(os.path.join(app, "ui", "index.html"), "w") as f:
            f.write("<!DOCTYPE html><title>x</title>")
        with open(os.path.join(app, "ui", "flash.html"), "w") as f:
            f.write(FLASH_PAGE)
        with open(os.path.join(app, "ui", "flash.js"), "w") as f:
            f.write(FLASH_SCRIPT)
        shutil.copy(os.path.join(ARGS.build_dir, "panel", "KelvaneDriverPanel"), app)
        cls.image = release_image(cls.work, "r7")
        cls.start_panel(app)
        cls.url = cls.url.rstrip("/")
        # The same ui folder served by another server, on another loopback port.
        handler = functools.partial(QuietHandler, directory=os.path.join(app, "ui"))
        cls.other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=cls.other.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.other.shutdown()
        super().tearDownClass()

    def page_outcome(self, url):
        self.browser.get(url)
        return wait_until(lambda: (lambda t: t if t != "…" else None)(
            self.browser.find_element("id", "out").text), 120, 0.2)

    def status(self):
        return json.loads(api_get(self.url, "/api/panel/flash/status"))

    def test_1_page_from_another_port_is_refused(self):
        other = "http://127.0.0.1:%d/flash.html" % self.other.server_address[1]
        outcome = self.page_outcome(other + "?api=" + self.url + "&path=" + self.image)
        # The panel refuses it (403), and a page of another origin may not even read the refusal.
        self.assertEqual(outcome, "failed TypeError: Failed to fetch")
        status = self.status()
        self.assertIsNone(status["image"])
        self.assertEqual(status["job"]["kind"], "")

    def test_2_own_page_loads_the_image(self):
        outcome = self.page_outcome(self.url + "/flash.html?path=" + self.image)
        self.assertEqual(outcome, "done image_ok r7")
        self.assertEqual(self.status()["image"]["path"], self.image)


class FlashSection(PanelPageCase):
    """The panel's own page, with its ui folder, against a fake system tree holding one USB disk."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="kel-flash-section-")
        app = os.path.join(cls.work, "app")
        shutil.copytree(os.path.join(ARGS.build_dir, "panel", "ui"), os.path.join(app, "ui"))
        shutil.copy(os.path.join(ARGS.build_dir, "panel", "KelvaneDriverPanel"), app)
        # The panel runs the disk opener it finds beside itself: here one that opens plain files.
        opener = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "panel", "app", "plain_file_opener.py")
        shutil.copy(opener, os.path.join(app, "kel-authopen"))
        os.chmod(os.path.join(app, "kel-authopen"), 0o755)
        cls.root = os.path.join(cls.work, "root")
        add_usb_disk(cls.root, "sdb", 64 * 2048, "Blank Disk")
        cls.image = release_image(cls.work, "r8")
        cls.start_panel(app, dict(os.environ, KEL_SYSTEM_ROOT=cls.root))

    def script(self, text):
        return self.browser.execute_script(text)

    def test_a_user_writes_a_file_backed_card_from_the_page_and_follows_the_job(self):
        b = self.browser
        b.get(self.url)
        self.assertTrue(wait_until(lambda: self.script("return document.body.dataset.flashState"), 15), "no flash section")
        b.find_element(By.ID, "flash-path").send_keys(self.image)
        b.find_element(By.ID, "flash-use").click()
        image = b.find_element(By.ID, "flash-image-list")
        self.assertTrue(wait_until(lambda: "r8" in image.text, 60), b.find_element(By.ID, "flash").text)
        self.assertIn("Files\n3", image.text)
        self.assertIn(os.path.basename(self.image), image.text)
        self.assertEqual(self.script("return document.body.dataset.flashMessage"), "image_ok")

        b.find_element(By.ID, "flash-disks-read").click()
        self.assertTrue(wait_until(lambda: self.script("return document.body.dataset.flashDisks") == "1", 15))
        disks = b.find_element(By.ID, "flash-disks")
        self.assertIn("Blank Disk (64.0 MiB, sdb)", disks.text)
        update = disks.find_element(By.XPATH, ".//button[contains(., 'Update STAGEBOX volume')]")
        self.assertFalse(update.is_enabled(), "a card without a STAGEBOX volume offers an update")
        disks.find_element(By.XPATH, ".//button[contains(., 'Write whole card')]").click()
        dialog = b.find_element(By.ID, "confirm-dialog")
        self.assertTrue(wait_until(lambda: dialog.get_attribute("open") is not None, 5))
        # The confirmation names the card (model, size) before anything is written.
        self.assertIn("Blank Disk (64.0 MiB, sdb)", dialog.text)
        self.assertIn("erased", dialog.text)
        with open(os.path.join(self.root, "dev", "sdb"), "rb") as f:
            self.assertEqual(f.read(4), b"\xaa" * 4)
        b.find_element(By.ID, "confirm-ok").click()
        self.assertTrue(wait_until(lambda: self.script("return document.body.dataset.flashMessage") == "flash_written",
                                   120, 0.2), b.find_element(By.ID, "flash").text)
        job = b.find_element(By.ID, "flash-job-list").text
        self.assertIn("card written and read back", job)
        self.assertIn("100 %", job)
        self.assertEqual(b.find_element(By.ID, "flash-error").text, "")
        unpacked = subprocess.run(["gzip", "-dc", self.image], check=True, stdout=subprocess.PIPE, timeout=60).stdout
        with open(os.path.join(self.root, "dev", "sdb"), "rb") as f:
            self.assertEqual(f.read(len(unpacked)), unpacked, "the card does not hold the image")
        # The outcome stays until the next job; a box update with an unknown address is refused
        # before any job starts, and says so.
        b.find_element(By.ID, "flash-box").send_keys("10.77.0.9")
        b.find_element(By.ID, "flash-box-update").click()
        self.assertTrue(wait_until(lambda: dialog.get_attribute("open") is not None, 5))
        self.assertIn("10.77.0.9", dialog.text)
        b.find_element(By.ID, "confirm-ok").click()
        error = b.find_element(By.ID, "flash-error")
        self.assertTrue(wait_until(lambda: "unknown_box" in error.text, 10), error.text)
        self.assertIn("card written and read back", b.find_element(By.ID, "flash-job-list").text)
        # A busy answer names the job that runs: here another client's whole-card write, which the
        # page learns from the status it reads after the refusal.
        self.script("""
            const real = window.fetch;
            window.fetch = (url, options) => {
              const reply = (status, body) => Promise.resolve(new Response(JSON.stringify(body), {status}));
              if (String(url).includes('/api/panel/flash/use'))
                return reply(409, {ok: false, error: 'busy', detail: 'идёт другое задание'});
              if (String(url).includes('/api/panel/flash/status'))
                return reply(200, {ok: true, job: {running: true, kind: 'disk_full', stage: 'write_image',
                                   done: 1048576, total: 4194304, error: '', message: '', written: 0},
                                   image: null, ssh: true});
              return real(url, options);
            };""")
        b.find_element(By.ID, "flash-use").click()
        self.assertTrue(wait_until(lambda: "another job is running" in error.text, 10), error.text)
        self.assertIn("whole-card write — write_image", error.text)
        self.assertIn("1.0 MiB / 4.0 MiB, 25 %", b.find_element(By.ID, "flash-job-list").text)
        # The refused request is logged by the browser as a network failure; nothing else may fail.
        errors = [e for e in b.get_log("browser") if e.get("level") == "SEVERE" and e.get("source") != "network"]
        self.assertEqual(errors, [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    ARGS, rest = parser.parse_known_args()
    if os.environ.get("KEL_NETNS") != "1":
        print("opens sockets: run inside tests/netns-run")
        return 1
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    sys.exit(main())
