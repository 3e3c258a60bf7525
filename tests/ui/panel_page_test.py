#!/usr/bin/python3
"""The panel's web page in headless Chromium against the running panel, with kel-box-emu as a
stagebox in the peer namespace. Run inside tests/netns-run --veth-name enkel0; needs the build
folder (the panel with its ui folder, kel-box-emu). Screenshots of every scenario go to
--shots (kept as output, never compared)."""
import argparse
import glob
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from selenium.common.exceptions import NoAlertPresentException, StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from panel_browser import api_get, make_browser as open_browser, sound_system_verdict, wait_until  # noqa: E402

ARGS = None
HOSTILE_NAME = "<img src=x onerror=alert(1)>"
HOSTILE_STAMP = "0.9.0 \"quoted\" 'single' <b>build</b> &amp; \\"


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


# Elements whose own text has less than 4.5:1 contrast against the first opaque background behind them.
LOW_CONTRAST_SCRIPT = """
function rgb(text) { const m = text.match(/[\\d.]+/g).map(Number); return {c: m.slice(0, 3), a: m.length > 3 ? m[3] : 1}; }
function lum(c) { const f = v => { v /= 255; return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4); };
  return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]); }
function background(e) { for (; e; e = e.parentElement) { const b = rgb(getComputedStyle(e).backgroundColor);
  if (b.a > 0.99) return b.c; } return [255, 255, 255]; }
const bad = [];
for (const e of document.querySelectorAll('body *')) {
  if (e.offsetParent === null || e.closest('dialog')) continue;
  if (![...e.childNodes].some(n => n.nodeType === 3 && n.textContent.trim())) continue;
  const a = lum(rgb(getComputedStyle(e).color).c), b = lum(background(e));
  const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  if (ratio < 4.5) bad.push(e.tagName + '#' + e.id + ' ' + ratio.toFixed(2));
}
return bad;
"""


class Rig:
    """The panel, the local mixer server (kel-mixer-emu: UDP on 127.0.0.1 for the main device's
    bridge, HTTP diagnostics on 127.0.0.1:6110) and one box emulator in the peer namespace, stopped
    in reverse order."""

    def __init__(self, work):
        self.work = work
        self.children = []
        self.box = None
        self.host = None
        self.starts = 0
        self.spawn([os.path.join(ARGS.build_dir, "tools", "kel-mixer-emu"), "--bind", "127.0.0.1", "--loopback",
                    "--quiet"], "mixer")
        self.url = self.start_panel()

    def start_panel(self):
        """Starts the panel; the address it printed."""
        self.starts += 1
        name = "panel%d" % self.starts
        self.panel = self.spawn([os.path.join(ARGS.build_dir, "panel", "KelvaneDriverPanel")], name)
        line = wait_until(lambda: self.first_line(os.path.join(self.work, name + ".out")), 20)
        if not line or not line.startswith("http://localhost:"):
            raise RuntimeError("panel printed no address: %r" % line)
        return line.strip()

    def stop_panel(self):
        self.panel.terminate()
        self.panel.wait(10)

    def spawn(self, argv, name):
        with open(os.path.join(self.work, name + ".out"), "w") as out, \
                open(os.path.join(self.work, name + ".err"), "w") as err:
            child = subprocess.Popen(argv, stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        self.children.append(child)
        return child

    @staticmethod
    def first_line(path):
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            return None
        return text.split("\n", 1)[0] if "\n" in text else None

    @staticmethod
    def driver_stamp():
        """The build stamp of the driver built here, which a box flashed with the same build reports."""
        return read_text(os.path.join(ARGS.build_dir, "build_stamp.txt")).strip()

    def start_box(self, name, extra=()):
        emu = os.path.join(ARGS.build_dir, "tools", "kel-box-emu")
        argv = ["nsenter", "-t", os.environ["KEL_PEER_PID"], "-n", emu, "--name", name, "--quiet"] + list(extra)
        self.box = self.spawn(argv, "box")

    def start_host(self, seconds):
        host = os.path.join(ARGS.build_dir, "tools", "kel-hal-host")
        plugin = os.path.join(ARGS.build_dir, "driver", "KelvaneAudio.so")
        self.host = self.spawn([host, "--plugin", plugin, "--duration", str(seconds), "--quiet", "--no-realtime"], "host")

    def stop_host(self):
        if self.host and self.host.poll() is None:
            self.host.terminate()
            self.host.wait(10)
        self.host = None

    def box_telemetry(self):
        try:
            with urllib.request.urlopen("http://10.77.0.2:5106/api/v1/telemetry", timeout=2) as reply:
                return json.loads(reply.read())
        except (OSError, ValueError):
            return {}

    def stop_box(self):
        if self.box:
            self.box.terminate()
            self.box.wait(10)
            self.box = None

    def api(self, path):
        return api_get(self.url, path)

    def close(self):
        for child in reversed(self.children):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(10)
                except subprocess.TimeoutExpired:
                    child.kill()


def make_browser(work, lang="en-US"):
    return open_browser(ARGS.chromium, ARGS.chromedriver, os.path.join(work, "profile-" + lang), lang)


class PanelPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.rig = Rig(cls.tmp.name)
        cls.browser = make_browser(cls.tmp.name)
        cls.browser.execute_cdp_cmd("Network.enable", {})

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.rig.close()
        cls.tmp.cleanup()

    def setUp(self):
        self.rig.stop_host()
        self.rig.stop_box()
        self.browser.get_log("browser")  # what earlier scenarios logged is theirs

    def shots(self, name):
        os.makedirs(ARGS.shots, exist_ok=True)
        for width, height in ((580, 680), (1280, 800)):
            self.browser.set_window_size(width, height)
            time.sleep(0.2)
            self.browser.save_screenshot(os.path.join(ARGS.shots, "%s-%dx%d.png" % (name, width, height)))
        self.browser.set_window_size(580, 680)

    def text(self, css):
        return self.browser.find_element(By.CSS_SELECTOR, css).text

    def wait_for(self, script, seconds, message):
        value = wait_until(lambda: self.browser.execute_script(script), seconds)
        self.assertTrue(value, message)
        return value

    def box_card(self, name):
        try:
            for card in self.browser.find_elements(By.CSS_SELECTOR, "#box-list article.box"):
                if card.find_element(By.TAG_NAME, "h3").get_attribute("textContent") == name:
                    return card
        except StaleElementReferenceException:
            pass  # the list changed under us; the caller asks again
        return None

    def card_text(self, name):
        """The text of the box's card; empty while it is not listed."""
        try:
            card = self.box_card(name)
            return card.text if card else ""
        except StaleElementReferenceException:
            return ""

    def apply_choice(self, card, what, value):
        """Chooses value in the card's mode or rate select, then applies it and confirms."""
        Select(card.find_element(By.CSS_SELECTOR, "select[id$=-%s]" % what)).select_by_value(value)
        card.find_element(By.CSS_SELECTOR, "button.apply-" + what).click()
        dialog = self.browser.find_element(By.ID, "confirm-dialog")
        self.assertTrue(wait_until(lambda: dialog.get_attribute("open") is not None, 5), "no confirmation")
        self.browser.find_element(By.ID, "confirm-ok").click()

    def rows(self, css):
        """The <dl>'s rows as a dict of label to value."""
        texts = self.browser.execute_script(
            "return [...document.querySelectorAll(arguments[0] + ' dt')].map(d => [d.textContent, "
            "d.nextElementSibling.textContent])", css)
        return dict(texts)

    def console_errors(self):
        return [e for e in self.browser.get_log("browser") if e.get("level") == "SEVERE"]

    def test_live_views_fill_and_a_stopped_box_reads_offline(self):
        self.rig.start_box("sb-ui", ["--latency-mode", "low"])
        began = time.monotonic()
        self.browser.get(self.rig.url)
        self.wait_for("return document.body.dataset.driverFilled", 2.5, "driver section never filled")
        self.assertLess(time.monotonic() - began, 5)
        page_ms = self.browser.execute_script("return Number(document.body.dataset.driverFilledMs)")
        began = time.monotonic()
        self.rig.api("/api/status")
        curl_ms = (time.monotonic() - began) * 1000
        # Recorded, not asserted: navigation to the filled driver section against one status read.
        print("\nnavigation to driver section %.0f ms, one /api/status %.0f ms, ratio %.1f"
              % (page_ms, curl_ms, page_ms / max(curl_ms, 1)), file=sys.stderr)
        driver_text = self.text("#driver-list")
        self.assertIn("Clock source", driver_text)
        # No driver runs here: its rate has no live source.
        self.assertIn("Sample rate\nunknown", driver_text)
        self.assertIn("Stagebox:", self.text("#summary"))
        self.assertTrue(wait_until(lambda: self.box_card("sb-ui"), 15), "box never listed")
        self.assertTrue(wait_until(lambda: "online" in self.card_text("sb-ui").split("\n"), 10), self.card_text("sb-ui"))
        # The card is drawn anew on every poll: read it again when it was replaced under us.
        self.assertTrue(wait_until(lambda: "10.77.0.2" in self.card_text("sb-ui"), 10), self.card_text("sb-ui"))
        self.shots("live")

        self.rig.stop_box()
        began = time.monotonic()
        gone = wait_until(lambda: "online" not in self.card_text("sb-ui").split("\n"), 12)
        self.assertTrue(gone, "a stopped box still reads online")
        self.assertLess(time.monotonic() - began, 12)
        self.assertEqual(self.console_errors(), [])

    def test_settings_write_the_system_configuration_and_the_introduction_goes(self):
        self.browser.get(self.rig.url)
        self.wait_for("return !document.getElementById('intro').hidden", 10, "no first-run introduction")
        select = self.browser.find_element(By.ID, "iface")
        wait_until(lambda: any(o.get_attribute("value") == "enkel0" for o in select.find_elements(By.TAG_NAME, "option")), 10)
        config = os.path.join(os.environ["KEL_SYSTEM_ROOT"], "**", "driver_config.json")

        def chosen():
            return "enkel0" in "".join(read_text(p) for p in glob.glob(config, recursive=True))

        for value, want in (("", False), ("enkel0", True)):
            Select(select).select_by_value(value)
            self.assertTrue(wait_until(lambda: chosen() == want, 10), "interface %r never written" % value)
            self.assertTrue(wait_until(lambda: "Saved." in self.text("#settings"), 10))
        self.browser.find_element(By.ID, "intro-done").click()
        self.wait_for("return document.getElementById('intro').hidden", 10, "introduction stayed after done")
        self.shots("settings")

    def test_a_refused_box_action_shows_its_code_and_hostile_strings_stay_text(self):
        self.rig.start_box(HOSTILE_NAME, ["--build-stamp", HOSTILE_STAMP, "--foreign-owner", "10.77.0.9:6134"])
        self.browser.get(self.rig.url)
        self.assertTrue(wait_until(lambda: self.box_card(HOSTILE_NAME), 15), "hostile box never listed")
        card = self.box_card(HOSTILE_NAME)
        wait_until(lambda: HOSTILE_STAMP in card.text, 10)
        self.assertIn(HOSTILE_STAMP, card.text)
        self.assertEqual(self.browser.execute_script("return document.querySelectorAll('img').length"), 0)
        self.assertIn("Owner\nanother computer (10.77.0.9)", card.text)
        # Another host owns the box's return stream, so the panel refuses to command it.
        card.find_element(By.XPATH, ".//button[contains(., 'Reset depth')]").click()
        alert = card.find_element(By.CSS_SELECTOR, "[role=alert]")
        self.assertTrue(wait_until(lambda: "not_owner" in alert.text, 10), alert.text)
        self.assertEqual(alert.text, "Reset depth — Error: not_owner (10.77.0.9)")
        with self.assertRaises(NoAlertPresentException):
            self.browser.switch_to.alert.text
        self.shots("hostile")
        self.assertEqual(self.console_errors(), [])

    def test_jobs_show_progress_stages_and_the_verdicts_as_the_panel_sends_them(self):
        self.rig.start_box("sb-jobs", ["--build-stamp", self.rig.driver_stamp()])
        self.browser.get(self.rig.url)
        self.assertTrue(wait_until(lambda: self.box_card("sb-jobs"), 15), "box never listed")

        self.browser.find_element(By.ID, "selftest-start").click()
        self.wait_for("return document.body.dataset.selftestState === 'done'", 60, "self-test never ended")
        stages = self.browser.execute_script("return document.body.dataset.selftestStages").split("|")
        self.assertGreaterEqual(len(stages), 3, stages)
        status = json.loads(self.rig.api("/api/panel/selftest_status"))
        self.assertIn(status["verdict"]["text"], self.text("#selftest-list"))
        self.assertIn(status["verdict"]["code"], self.text("#selftest-list"))
        self.assertEqual(self.text("#selftest-error"), "")
        # The box runs this build and answers every probe, the mixer server reports no fault and
        # nothing streams: nothing of the emulated system may be found. Only this machine's own
        # scheduler, when it is loaded, may stall the host probe or widen a burst's gaps.
        self.assertTrue(sound_system_verdict(status["verdict"]["code"], status["verdict"]["findings"]), status)
        report = json.loads(read_text(status["path"]))
        self.assertTrue(report["preflight"]["mixer_server_reachable"], report["preflight"])
        self.shots("selftest")

        Select(self.browser.find_element(By.ID, "measure-seconds")).select_by_value("30")
        self.browser.find_element(By.ID, "measure-start").click()
        self.wait_for("return document.body.dataset.measureState === 'running'", 10, "measurement never ran")
        progress = self.browser.find_element(By.ID, "measure-progress")
        self.assertTrue(wait_until(lambda: float(progress.get_attribute("value")) >= 2, 15), "no progress")
        self.browser.find_element(By.ID, "measure-stop").click()
        self.wait_for("return document.body.dataset.measureState === 'done'", 60, "measurement never ended")
        status = json.loads(self.rig.api("/api/panel/measure_status"))
        text = self.text("#measure-list")
        self.assertIn(status["verdict"]["text"], text)
        self.assertIn(status["path"], text)
        self.shots("measurement")
        self.assertEqual(self.console_errors(), [])

    def test_a_streaming_driver_reads_online_and_refuses_the_self_test_with_the_daw_message(self):
        self.browser.get(self.rig.url)
        self.wait_for("return document.body.dataset.driverFilled", 10, "driver section never filled")
        self.rig.start_host(20)
        self.assertTrue(wait_until(lambda: self.text("#driver-list").split("\n")[1:2] == ["online"], 15),
                        self.text("#driver-list"))
        self.assertIn("Driver: online", self.text("#summary"))
        self.browser.find_element(By.ID, "selftest-start").click()
        error = self.browser.find_element(By.ID, "selftest-error")
        self.assertTrue(wait_until(lambda: "stop playback in the DAW" in error.text, 10), error.text)
        self.shots("daw")
        self.rig.stop_host()

    def test_box_actions_reach_the_streaming_box_and_a_confirmed_reboot_makes_it_leave_and_return(self):
        self.rig.start_box("sb-act", ["--node-id", "0011223344556677", "--reboot-s", "6"])
        self.browser.get(self.rig.url)
        self.assertTrue(wait_until(lambda: self.box_card("sb-act"), 15), "box never listed")
        Select(self.browser.find_element(By.ID, "iface")).select_by_value("enkel0")
        wait_until(lambda: "Saved." in self.text("#settings"), 10)
        self.box_card("sb-act").find_element(By.XPATH, ".//button[contains(., 'Use this box')]").click()
        self.assertTrue(wait_until(lambda: "Selected\nyes" in self.card_text("sb-act"), 10), "box never selected")
        self.rig.start_host(60)
        self.assertTrue(wait_until(lambda: "Owner\nthis computer" in self.card_text("sb-act"), 20),
                        self.card_text("sb-act"))

        card = self.box_card("sb-act")
        self.apply_choice(card, "mode", "reserve")
        self.assertTrue(wait_until(lambda: self.rig.box_telemetry().get("latency_mode") == "reserve", 10))
        self.apply_choice(card, "rate", "96000")
        self.assertTrue(wait_until(lambda: self.rig.box_telemetry().get("sample_rate") == 96000, 10),
                        self.rig.box_telemetry())
        outcome = card.find_element(By.CSS_SELECTOR, "p[id$=-outcome]")
        self.assertTrue(wait_until(lambda: outcome.text == "Sample rate: Sent.", 10), outcome.text)
        # Beside "Reset depth": the depth this computer's jitter buffer holds for the box's stream.
        depth = card.find_element(By.CSS_SELECTOR, "span.depth")
        self.assertTrue(wait_until(lambda: re.fullmatch(r"Jitter buffer here: [1-9]\d* frames", depth.text), 10),
                        depth.text)
        resets = self.rig.box_telemetry().get("depth_resets", 0)
        card.find_element(By.XPATH, ".//button[contains(., 'Reset depth')]").click()
        self.assertTrue(wait_until(lambda: self.rig.box_telemetry().get("depth_resets", 0) > resets, 10))
        self.assertEqual(card.find_element(By.CSS_SELECTOR, "[role=alert]").text, "")
        # While it streams the box refuses a reboot without force, and the card says how to force it.
        card.find_element(By.XPATH, ".//button[contains(., 'Reboot')]").click()
        self.browser.find_element(By.ID, "reboot-confirm").click()
        alert = card.find_element(By.CSS_SELECTOR, "[role=alert]")
        self.assertTrue(wait_until(lambda: "streaming" in alert.text, 10), alert.text)
        self.assertIn("tick “Force”", alert.text)
        self.assertEqual(card.find_element(By.CSS_SELECTOR, "p[id$=-outcome]").text, "")
        self.rig.stop_host()

        card.find_element(By.XPATH, ".//button[contains(., 'Reboot')]").click()
        dialog = self.browser.find_element(By.ID, "reboot-dialog")
        self.assertTrue(dialog.get_attribute("open") is not None)
        self.shots("reboot-dialog")
        self.browser.find_element(By.ID, "reboot-confirm").click()
        self.assertTrue(wait_until(lambda: self.box_card("sb-act") is None or
                                   "offline" in self.card_text("sb-act").split("\n"), 15), "box never left")
        self.assertTrue(wait_until(lambda: self.box_card("sb-act") is not None and
                                   "online" in self.card_text("sb-act").split("\n"), 25), "box never returned")

    def test_a_panel_that_goes_away_reads_not_reachable_and_the_page_recovers_when_it_returns(self):
        self.browser.get(self.rig.url)
        self.wait_for("return document.body.dataset.driverFilled", 10, "driver section never filled")
        self.rig.stop_panel()
        banner = self.browser.find_element(By.ID, "unreachable")
        self.assertTrue(wait_until(lambda: "panel not reachable" in banner.text, 10), banner.text)
        self.assertEqual(banner.get_attribute("role"), "alert")
        self.shots("unreachable")
        self.assertEqual(self.rig.start_panel(), self.rig.url)
        self.assertTrue(wait_until(lambda: banner.text == "", 30), "the page never retried")

    def test_values_without_a_live_source_read_unknown_with_the_driver_and_the_box_offline(self):
        self.browser.get(self.rig.url)
        self.wait_for("return document.body.dataset.driverFilled", 10, "driver section never filled")
        self.assertTrue(wait_until(lambda: self.rows("#driver-list").get("State") == "offline", 10))
        driver = self.rows("#driver-list")
        for label in ("Device", "Clock source", "Sample rate", "Buffer", "Channels", "PTP", "Drift",
                      "Sent to the network"):
            self.assertEqual(driver[label], "unknown", (label, driver))
        self.assertNotIn("48000", self.text("#driver"))
        self.assertNotIn("KelvaneAudio Audio", self.text("#summary"))
        box = self.rows("#stagebox-list")
        self.assertEqual(box["State"], "offline")
        for label in ("CPU load / temperature", "Xruns", "Link", "Latency mode", "Modelled round trip"):
            self.assertEqual(box[label], "unknown", (label, box))
        self.assertNotIn("1000 Mbit/s", self.text("#stagebox"))
        # With the box up, its figures are live and labelled with their units.
        self.rig.start_box("sb-live")
        self.assertTrue(wait_until(lambda: self.rows("#stagebox-list").get("State") == "online", 15))
        self.assertTrue(wait_until(lambda: "Mbit/s" in self.rows("#stagebox-list").get("Link", ""), 10),
                        self.rows("#stagebox-list"))
        self.assertTrue(wait_until(lambda: self.box_card("sb-live"), 15), "box never listed")
        self.assertEqual(self.box_card("sb-live").find_element(By.CSS_SELECTOR, "span.depth").text,
                         "Jitter buffer here: unknown")
        self.rig.stop_box()
        self.assertTrue(wait_until(lambda: self.rows("#stagebox-list").get("Link") == "unknown", 15))
        self.assertEqual(self.console_errors(), [])

    def test_a_stalled_panel_reads_not_reachable_within_3_s_with_the_last_good_update_and_recovers(self):
        self.browser.get(self.rig.url)
        self.wait_for("return document.body.dataset.driverFilled", 10, "driver section never filled")
        banner = self.browser.find_element(By.ID, "unreachable")
        self.assertEqual(banner.text, "")
        os.kill(self.rig.panel.pid, signal.SIGSTOP)
        try:
            began = time.monotonic()
            said = wait_until(lambda: "panel not reachable" in banner.text, 3, 0.05)
            took = time.monotonic() - began
            self.assertTrue(said, "no word of the stall within 3 s")
            self.assertLess(took, 3.0)
            self.assertIn("last good update at", banner.text)
            self.shots("stalled")
        finally:
            os.kill(self.rig.panel.pid, signal.SIGCONT)
        self.assertTrue(wait_until(lambda: banner.text == "", 10), "the page never recovered: " + banner.text)

    def test_a_rate_or_mode_choice_changes_nothing_until_applied_and_confirmed(self):
        self.rig.start_box("sb-rate", ["--latency-mode", "low"])
        self.browser.get(self.rig.url)
        self.assertTrue(wait_until(lambda: self.box_card("sb-rate"), 15), "box never listed")
        self.assertTrue(wait_until(lambda: "online" in self.card_text("sb-rate").split("\n"), 10))
        before = self.rig.box_telemetry()
        self.assertEqual(before.get("sample_rate"), 48000, before)
        card = self.box_card("sb-rate")
        rate = card.find_element(By.CSS_SELECTOR, "select[id$=-rate]")
        self.assertTrue(wait_until(lambda: rate.get_attribute("value") == "48000", 10))
        # One arrow key on the focused select, then a choice with the mouse: neither sends anything.
        self.browser.execute_script("arguments[0].focus()", rate)
        rate.send_keys(Keys.ARROW_DOWN)
        Select(rate).select_by_value("96000")
        Select(card.find_element(By.CSS_SELECTOR, "select[id$=-mode]")).select_by_value("reserve")
        # Apply asks first; Cancel sends nothing and shows the box's own value again.
        card.find_element(By.CSS_SELECTOR, "button.apply-rate").click()
        dialog = self.browser.find_element(By.ID, "confirm-dialog")
        self.assertTrue(wait_until(lambda: dialog.get_attribute("open") is not None, 5))
        self.assertIn("96000 Hz", dialog.text)
        self.assertIn("sb-rate", dialog.text)
        self.browser.find_element(By.ID, "confirm-cancel").click()
        self.assertTrue(wait_until(lambda: rate.get_attribute("value") == "48000", 5), rate.get_attribute("value"))
        # The box still runs as before, read from the box itself for a while.
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            now = self.rig.box_telemetry()
            self.assertEqual(now.get("sample_rate"), 48000, now)
            self.assertEqual(now.get("latency_mode"), "low", now)
            time.sleep(0.5)
        self.assertEqual(card.find_element(By.CSS_SELECTOR, "p[id$=-outcome]").text, "")

    def test_a_russian_browser_gets_the_russian_texts(self):
        browser = make_browser(self.tmp.name, "ru-RU")
        try:
            user_agent = browser.execute_script("return navigator.userAgent")
            browser.execute_cdp_cmd("Network.setUserAgentOverride", {"userAgent": user_agent, "acceptLanguage": "ru-RU"})
            browser.get(self.rig.url)
            self.assertTrue(wait_until(lambda: browser.execute_script("return document.body.dataset.driverFilled"), 10))
            self.assertEqual(browser.title, "Панель драйвера Kelvane")
            self.assertEqual(browser.find_element(By.ID, "driver-h").text, "Драйвер")
            self.assertEqual(browser.execute_script("return document.documentElement.lang"), "ru")
        finally:
            browser.quit()

    def test_page_stays_on_its_origin_fits_580_px_and_names_every_control(self):
        self.rig.start_box("sb-a11y")
        self.browser.get(self.rig.url)
        self.assertTrue(wait_until(lambda: self.box_card("sb-a11y"), 15), "box never listed")
        origin = self.rig.url.rstrip("/")
        self.browser.get_log("performance")
        self.browser.get(self.rig.url)
        self.assertTrue(wait_until(lambda: self.box_card("sb-a11y"), 15), "box never listed")
        # Boxes of earlier scenarios leave the list once their beacons are older than 6 s.
        self.assertTrue(wait_until(lambda: self.browser.execute_script(
            "return document.querySelectorAll('#box-list article.box').length") == 1, 20))
        sent = [json.loads(e["message"])["message"] for e in self.browser.get_log("performance")]
        urls = [m["params"]["request"]["url"] for m in sent if m.get("method") == "Network.requestWillBeSent"]
        self.assertIn(origin + "/api/panel/state", urls)
        for url in urls:
            self.assertTrue(url.startswith(origin + "/"), url)
        self.assertTrue(self.browser.execute_script(
            "return document.documentElement.scrollWidth <= document.documentElement.clientWidth"))
        # 580 px at 200% zoom leaves 290 CSS pixels.
        self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                     {"width": 290, "height": 340, "deviceScaleFactor": 2, "mobile": False})
        self.assertTrue(self.browser.execute_script(
            "return document.documentElement.scrollWidth <= document.documentElement.clientWidth"))
        self.browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        self.assertEqual(self.browser.execute_script(LOW_CONTRAST_SCRIPT), [])
        controls = self.browser.execute_script(
            "window.__controls = [...document.querySelectorAll('button, select, input, a[href]')]"
            ".filter(e => !e.disabled && e.offsetParent !== null && !e.closest('dialog'));"
            "return window.__controls.length")
        self.assertGreaterEqual(controls, 12)
        self.browser.execute_script("document.activeElement && document.activeElement.blur()")
        reached = []
        body = self.browser.find_element(By.TAG_NAME, "body")
        for _ in range(controls):
            body.send_keys(Keys.TAB) if not reached else self.browser.switch_to.active_element.send_keys(Keys.TAB)
            reached.append(self.browser.execute_script("return window.__controls.indexOf(document.activeElement)"))
        self.assertEqual(reached, list(range(controls)))
        tree = self.browser.execute_cdp_cmd("Accessibility.getFullAXTree", {})["nodes"]
        unnamed = [n for n in tree if not n.get("ignored")
                   and n.get("role", {}).get("value") in ("button", "combobox", "checkbox", "progressbar")
                   and not n.get("name", {}).get("value")]
        self.assertEqual(unnamed, [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--shots", default=None)
    parser.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    ARGS, rest = parser.parse_known_args()
    if ARGS.shots is None:
        ARGS.shots = os.path.join(ARGS.build_dir, "test-output", "ui-shots")
    if "KEL_PEER_PID" not in os.environ:
        print("run inside tests/netns-run --veth-name enkel0", file=sys.stderr)
        return 2
    program = unittest.main(argv=[sys.argv[0]] + rest, exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
