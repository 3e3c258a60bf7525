#!/usr/bin/python3
"""The panel demo's helpers (tools/run-panel-demo.sh runs them inside its namespaces):
  panel_demo.py status URL           one line a second of what /api/status says, until stopped
  panel_demo.py shots URL DIR BOX HOLD [--signer-key KEY --stick DIR [--box-platform TAG]]  headless
      Chromium opens the page and saves PNGs of the whole page, of the card flashing section after
      it wrote an image onto a file-backed card and read it back, of the module section after it
      installed, upgraded and rolled back a package signed with KEY on the stick (on the mixer, and
      over ssh on the box when TAG names its platform) and of the module's settings form, then of
      the measurement and self-test
      sections after a short measurement and a self-test
      (for which it creates the file HOLD, asking the demo to stop the streaming, and removes it after);
      the page's text goes to DIR/page.txt, the self-test section's at its end to DIR/selftest.txt."""
import argparse
import os
import signal
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def on_term(signum, frame):
    raise SystemExit(128 + signum)


def status_line(status):
    d = status.get("driver") or {}
    s = status.get("stagebox") or {}
    if not status:
        return "panel not reachable"
    return "driver %s, %s, %s Hz · box %s (%s) %s, %s" % (
        "online" if d.get("online") is True else "offline", d.get("device_name") or "no device",
        d.get("sample_rate", "?"), s.get("node_id") or "-", s.get("ip") or "-",
        "online" if s.get("online") is True else "offline", s.get("stability_rating") or "-")


def run_status(url):
    from panel_browser import api_json
    while True:
        began = time.monotonic()
        print(time.strftime("%H:%M:%S"), status_line(api_json(url, "/api/status", 5)), flush=True)
        time.sleep(max(0.0, 1.0 - (time.monotonic() - began)))


def flash_card(browser, args):
    """Writes a FAT32 card image onto a file-backed USB card from the page's card flashing section,
    checks that the card reads back as the image, and shoots the section; the PNGs' paths."""
    import hashlib
    import subprocess
    from panel_browser import add_usb_disk, make_card_image, save_section, shot_names, wait_until
    from selenium.webdriver.common.by import By

    work = tempfile.mkdtemp(prefix="panel-demo-card-", dir=os.environ.get("KEL_TMP_DIR"))
    try:
        files = {"boot/vmlinuz-lts": b"k" * 5000, "stagebox.apkovl.tar.gz": b"overlay",
                 "version.json": b'{"release": "demo-r1"}'}
        listing = "".join("%s  %s\n" % (hashlib.sha256(c).hexdigest(), p) for p, c in sorted(files.items()))
        files[".kel-release/MANIFEST.sha256"] = listing.encode()
        image = make_card_image(work, files)
        root = os.environ["KEL_SYSTEM_ROOT"]
        if not os.path.exists(os.path.join(root, "dev", "sdx")):
            add_usb_disk(root, "sdx", 64 * 2048, "Demo Card")
        browser.find_element(By.ID, "flash-path").send_keys(image)
        browser.find_element(By.ID, "flash-use").click()
        if not wait_until(lambda: "demo-r1" in browser.find_element(By.ID, "flash-image-list").text, 60):
            print("shots: the image was never loaded", file=sys.stderr)
        browser.find_element(By.ID, "flash-disks-read").click()
        wait_until(lambda: browser.execute_script("return document.body.dataset.flashDisks") == "1", 15)
        browser.find_element(By.XPATH, "//*[@id='flash-disks']//button[contains(., 'Write whole card')]").click()
        wait_until(lambda: browser.find_element(By.ID, "confirm-dialog").get_attribute("open") is not None, 5)
        browser.find_element(By.ID, "confirm-ok").click()
        if not wait_until(lambda: browser.execute_script("return document.body.dataset.flashMessage") ==
                          "flash_written", 120, 0.2):
            print("shots: the card was never written: " + browser.find_element(By.ID, "flash").text, file=sys.stderr)
        unpacked = subprocess.run(["gzip", "-dc", image], check=True, stdout=subprocess.PIPE, timeout=60).stdout
        with open(os.path.join(root, "dev", "sdx"), "rb") as f:
            same = f.read(len(unpacked)) == unpacked
        print("card: %s" % ("written and read back" if same else "does not hold the image"), flush=True)
        saved = []
        for path, w, h in shot_names(args.dir, "flash"):
            save_section(browser, browser.find_element(By.ID, "flash"), path, w, h)
            saved.append(path)
        return saved
    finally:
        shutil.rmtree(work, ignore_errors=True)


# The demo module's settings, as its package declares them for the configure form.
DEMO_SETTINGS = {"properties": {
    "gain_db": {"type": "number", "title": "Gain, dB", "default": 0, "minimum": -24, "maximum": 12},
    "curve": {"type": "string", "title": "Curve", "enum": ["flat", "warm", "bright"], "default": "flat"},
    "bypass": {"type": "boolean", "title": "Bypass", "default": False}}}


def manage_module(browser, args):
    """Scans the stick for a module package signed at run time, installs it into the mixer's store
    (and, with --box-platform, onto the box over ssh), installs its next version, rolls that back on
    each, and shoots the module section and the module's settings form; the PNGs' paths."""
    from panel_browser import save_section, shot_names, wait_until, write_module_package
    from selenium.webdriver.common.by import By

    module = "org.kelvane.demo-eq"
    package = os.path.join(args.stick, "demo-eq.kelmod")
    work = tempfile.mkdtemp(prefix="panel-demo-module-", dir=os.environ.get("KEL_TMP_DIR"))

    def job(kind, seconds=60):
        ok = wait_until(lambda: browser.execute_script("return document.body.dataset.modulesKind") == kind and
                        browser.execute_script("return document.body.dataset.modulesState") in ("done", "failed"),
                        seconds, 0.2)
        if not ok:
            print("shots: the module %s never ended: %s" % (kind, browser.find_element(By.ID, "modules").text),
                  file=sys.stderr)

    def confirm():
        wait_until(lambda: browser.find_element(By.ID, "confirm-dialog").get_attribute("open") is not None, 5)
        browser.find_element(By.ID, "confirm-ok").click()

    # The section draws its rows anew on every read of its status, so each look at a row and each
    # press of its buttons is one script: an element found in one call may be gone by the next.
    row_script = ("return document.querySelector(\"#modules-installed li[data-target='\" + arguments[0] + "
                  "\"'][data-module='\" + arguments[1] + \"']\");")

    def installed(target="mixer"):
        return browser.execute_script("const li = (() => { %s })(); return li ? li.innerText : ''" % row_script,
                                      target, module)

    def press(target, label):
        """Presses the row's button labelled label when it is there and enabled (a row's buttons are
        disabled while a job runs, and a click on a disabled button does nothing); whether it did."""
        return browser.execute_script(
            "const li = (() => { %s })();"
            "const b = li ? [...li.querySelectorAll('button')].find((x) => x.textContent === arguments[2]) : null;"
            "if (!b || b.disabled) return false;"
            "b.click(); return true" % row_script, target, module, label)

    def idle():
        return browser.execute_script("return document.body.dataset.modulesState") in ("done", "failed", "idle")

    def roll_back(target):
        # The job line still says "done: rollback" from the mixer's rollback when the box's starts,
        # so what counts is the row itself: version 1.0.0 and no job running.
        if wait_until(lambda: press(target, "Roll back"), 30, 0.2):
            confirm()
        else:
            print("shots: no Roll back to press for the module on %s: %s" % (target, installed(target) or "no row"),
                  file=sys.stderr)
        if not wait_until(lambda: " 1.0.0 — " in installed(target).split("\n")[0] and idle(), 120, 0.2):
            print("shots: the module on %s was never rolled back: %s" % (target, installed(target) or "no row"),
                  file=sys.stderr)

    def write(version):
        write_module_package(package, module, version, args.signer_key, work, args.box_platform, DEMO_SETTINGS)

    box = "10.77.0.2" if args.box_platform else ""
    try:
        write("1.0.0")
        browser.find_element(By.ID, "modules-volumes-read").click()
        wait_until(lambda: browser.find_elements(By.CSS_SELECTOR, "#modules-volumes button"), 10)
        browser.find_element(By.CSS_SELECTOR, "#modules-volumes button").click()
        job("scan")
        browser.find_element(By.ID, "modules-install").click()
        confirm()
        job("install", 120)
        write("1.1.0")
        browser.find_element(By.ID, "modules-refresh").click()
        job("refresh")
        browser.find_element(By.ID, "modules-install").click()
        confirm()
        job("install", 120)
        wait_until(lambda: "1.1.0" in installed(), 10)
        newer = installed()
        newer_box = installed(box) if box else ""
        roll_back("mixer")
        if box:
            roll_back(box)
        print("module: %s, then %s" % (newer.split("\n")[0] or "not installed", installed().split("\n")[0] or "gone"),
              flush=True)
        if box:
            print("box module: %s, then %s" % (newer_box.split("\n")[0] or "not installed",
                                               installed(box).split("\n")[0] or "gone"), flush=True)
        saved = []
        for path, w, h in shot_names(args.dir, "modules"):
            save_section(browser, browser.find_element(By.ID, "modules"), path, w, h)
            saved.append(path)
        # The settings form the module's package declares, with its current values.
        dialog = browser.find_element(By.ID, "module-config-dialog")
        if not wait_until(lambda: idle() and press("mixer", "Configure…"), 30, 0.2):
            print("shots: no Configure to press for the mixer's module: %s"
                  % browser.find_element(By.ID, "modules").text, file=sys.stderr)
        elif not wait_until(lambda: dialog.get_attribute("open") is not None, 20):
            print("shots: the settings form never opened: %s" % browser.find_element(By.ID, "modules-error").text,
                  file=sys.stderr)
        else:
            for path, w, h in shot_names(args.dir, "module-settings"):
                save_section(browser, dialog, path, w, h)
                saved.append(path)
            browser.find_element(By.ID, "module-config-cancel").click()
        return saved
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run_shots(args):
    from panel_browser import api_json, make_browser, save_page, save_section, shot_names, wait_until
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    os.makedirs(args.dir, exist_ok=True)
    profile = tempfile.mkdtemp(prefix="panel-demo-profile-", dir=os.environ.get("KEL_TMP_DIR"))
    browser = make_browser(args.chromium, args.chromedriver, profile)
    saved = []
    try:
        def page_text():
            return browser.execute_script("return document.body.innerText")

        def keep_text(name, element="body"):
            with open(os.path.join(args.dir, name + ".txt"), "w", encoding="utf-8") as f:
                f.write(browser.find_element(By.CSS_SELECTOR, element).text)

        def box_online():
            return browser.execute_script(
                "for (const c of document.querySelectorAll('#box-list article.box'))"
                "  if (c.querySelector('h3').textContent === arguments[0]) return c.innerText.split('\\n').includes('online');"
                "return false", args.box)

        browser.get(args.url)
        if not wait_until(lambda: "Driver: online" in page_text(), 30):
            print("shots: the driver never read online", file=sys.stderr)
        if not wait_until(box_online, 30):
            print("shots: the box %s was never listed online" % args.box, file=sys.stderr)
        for path, w, h in shot_names(args.dir, "page"):
            save_page(browser, path, w, h)
            saved.append(path)
        keep_text("page")
        # The panel names the streaming client from the last 256 KiB of the driver log; how long the
        # line that named it stays there depends on how much the driver logs meanwhile.
        log = os.environ.get("KEL_DRIVER_LOG_FILE", "")
        if log and os.path.isfile(log):
            print("shots: the page was kept with the driver log at %d bytes" % os.path.getsize(log), file=sys.stderr)

        def finish_job(job, section, seconds):
            """Waits for the job (measure, selftest) to end, then shoots its section."""
            if not wait_until(lambda: browser.execute_script(
                    "return document.body.dataset[arguments[0] + 'State'] === 'done'", job), seconds):
                print("shots: the %s never ended" % job, file=sys.stderr)
            for path, w, h in shot_names(args.dir, section):
                save_section(browser, browser.find_element(By.ID, job), path, w, h)
                saved.append(path)

        saved += flash_card(browser, args)
        if args.signer_key and args.stick:
            saved += manage_module(browser, args)

        Select(browser.find_element(By.ID, "measure-seconds")).select_by_value("30")
        browser.find_element(By.ID, "measure-start").click()
        wait_until(lambda: browser.execute_script("return document.body.dataset.measureState === 'running'"), 10)
        time.sleep(args.measure_seconds)
        browser.find_element(By.ID, "measure-stop").click()
        finish_job("measure", "measurement", 60)

        # A user stops the DAW before a self-test; the demo stops the streaming meanwhile.
        open(args.hold, "w").close()
        wait_until(lambda: (api_json(args.url, "/api/status").get("driver") or {}).get("online") is False, 20, 0.25)
        # A host that ended before its StopIO leaves the telemetry page saying IO runs until the page
        # is 5 s old; the self-test would rightly refuse to start before then.
        time.sleep(5.5)
        browser.find_element(By.ID, "selftest-start").click()
        finish_job("selftest", "selftest", 120)
        keep_text("selftest", "#selftest")
        verdict = (api_json(args.url, "/api/panel/selftest_status").get("verdict") or {})
        print("screenshots: %d in %s; self-test verdict: %s" % (len(saved), args.dir, verdict.get("code", "none")),
              flush=True)
        return 0
    finally:
        if os.path.exists(args.hold):
            os.unlink(args.hold)
        try:
            browser.quit()
        finally:
            shutil.rmtree(profile, ignore_errors=True)


def main():
    signal.signal(signal.SIGTERM, on_term)
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    sub.add_parser("status").add_argument("url")
    shots = sub.add_parser("shots")
    for name in ("url", "dir", "box", "hold"):
        shots.add_argument(name)
    shots.add_argument("--measure-seconds", type=float, default=4)
    shots.add_argument("--signer-key", default="", help="private key that signs the demo's module packages")
    shots.add_argument("--stick", default="", help="the removable stick's folder that the page scans")
    shots.add_argument("--box-platform", default="",
                       help="platform tag of the box reached over ssh: the module gets a part for it")
    shots.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    shots.add_argument("--chromium", default="/usr/bin/chromium")
    args = parser.parse_args()
    try:
        if args.command == "status":
            run_status(args.url)
        return run_shots(args)
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
