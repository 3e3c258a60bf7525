#!/usr/bin/python3
"""The panel page's module section as a user works it, in headless Chromium: list the volumes, scan
the one stick, see the package's signer, version and plan, install it after the confirmation,
configure it through its settings form, and roll it back (or, with --scan-only, only scan). Prints one JSON line of what the page
showed; the calling test checks it against the panel. --url names the panel's page."""
import argparse
import json
import os
import sys
import tempfile

from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from panel_browser import make_browser, wait_until  # noqa: E402


# Every field of the settings form: key, kind, label, and the value, limits, checked state or
# chosen option text it shows.
FORM_FIELDS_SCRIPT = """
return [...document.querySelectorAll('#module-config-fields [data-key]')].map(e => ({
  key: e.dataset.key, kind: e.dataset.kind, label: document.querySelector('label[for="' + e.id + '"]').textContent,
  value: e.tagName === 'SELECT' ? (e.selectedOptions[0] ? e.selectedOptions[0].textContent : '') :
         e.type === 'checkbox' ? e.checked : e.value,
  min: e.min || null, max: e.max || null, step: e.step || null}));
"""


class Failed(Exception):
    pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--module", required=True)
    parser.add_argument("--scan-only", action="store_true", help="stop after the scan, with the section's notices")
    parser.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    args = parser.parse_args()
    result = {}
    with tempfile.TemporaryDirectory() as work:
        b = make_browser(args.chromium, args.chromedriver, os.path.join(work, "profile"))

        def js(text, *rest):
            return b.execute_script(text, *rest)

        def need(condition, seconds, what):
            if not wait_until(condition, seconds, 0.1):
                raise Failed(what + ": " + b.find_element(By.ID, "modules").text)

        def job_done(kind):
            need(lambda: js("return document.body.dataset.modulesKind") == kind and
                 js("return document.body.dataset.modulesState") in ("done", "failed"), 60, kind + " never ended")
            result[kind] = b.find_element(By.ID, "modules-job").text

        def confirm():
            dialog = b.find_element(By.ID, "confirm-dialog")
            need(lambda: dialog.get_attribute("open") is not None, 5, "no confirmation")
            text = dialog.text
            b.find_element(By.ID, "confirm-ok").click()
            return text

        def module_row():
            rows = b.find_elements(By.CSS_SELECTOR, "#modules-installed li[data-target=mixer][data-module='%s']"
                                   % args.module)
            return rows[0] if rows else None

        try:
            b.get(args.url)
            need(lambda: js("return document.body.dataset.modulesState"), 15, "no modules section")
            # What the section and the flash section say before anything was scanned or updated.
            result["notices_at_load"] = b.find_element(By.ID, "modules-notices").text
            result["flash_notice_at_load"] = b.find_element(By.ID, "flash-notice").text
            b.find_element(By.ID, "modules-volumes-read").click()
            need(lambda: b.find_elements(By.CSS_SELECTOR, "#modules-volumes button"), 10, "no volume listed")
            result["volumes"] = b.find_element(By.ID, "modules-volumes").text
            b.find_element(By.CSS_SELECTOR, "#modules-volumes button").click()
            job_done("scan")
            result["packages"] = b.find_element(By.ID, "modules-packages").text
            result["notices"] = b.find_element(By.ID, "modules-notices").text
            result["install_enabled"] = b.find_element(By.ID, "modules-install").is_enabled()
            if args.scan_only:
                print(json.dumps(result))
                return 0
            b.find_element(By.ID, "modules-install").click()
            result["install_question"] = confirm()
            job_done("install")
            need(lambda: module_row() is not None and "1.1.0" in module_row().text, 10, "no 1.1.0 installed")
            result["installed"] = module_row().find_element(By.CSS_SELECTOR, ".module-name").text

            module_row().find_element(By.XPATH, ".//button[contains(., 'Configure')]").click()
            dialog = b.find_element(By.ID, "module-config-dialog")
            need(lambda: dialog.get_attribute("open") is not None, 10, "no settings form")
            result["form_source"] = b.find_element(By.ID, "module-config-fields").get_attribute("data-source")
            result["form_title"] = b.find_element(By.ID, "module-config-h").text
            result["form"] = js(FORM_FIELDS_SCRIPT)
            field = dialog.find_element(By.CSS_SELECTOR, "input[data-key=gain]")
            result["form_gain"] = field.get_attribute("value")
            # A value beyond the declared limits is refused in the form, and the form stays open.
            field.clear()
            field.send_keys("50")
            b.find_element(By.ID, "module-config-save").click()
            result["form_refusal"] = b.find_element(By.ID, "module-config-error").text
            result["form_open_after_refusal"] = dialog.get_attribute("open") is not None
            field.clear()
            field.send_keys("5")
            b.find_element(By.ID, "module-config-save").click()
            job_done("config")

            module_row().find_element(By.XPATH, ".//button[contains(., 'Roll back')]").click()
            result["rollback_question"] = confirm()
            job_done("rollback")
            need(lambda: module_row() is not None and "1.0.0" in module_row().text, 10, "not rolled back")
            result["rolled_back"] = module_row().find_element(By.CSS_SELECTOR, ".module-name").text
            result["errors"] = [e["message"] for e in b.get_log("browser") if e.get("level") == "SEVERE"]
        except Failed as failure:
            print(str(failure), file=sys.stderr)
            return 1
        finally:
            b.quit()
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main())
