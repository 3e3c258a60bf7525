#!/usr/bin/python3
"""Opens the panel's page in headless Chromium and prints, as one JSON line, what the page could
reach: the status document its script fetched, the page title, and what a page of another origin
(served here on another loopback port) gets when it asks the panel's /api/status."""
import argparse
import functools
import http.server
import json
import os
import sys
import tempfile
import threading

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

FETCH_SCRIPT = """
const done = arguments[arguments.length - 1];
fetch(arguments[0]).then(r => r.text().then(t => done({status: r.status, body: t})))
                   .catch(e => done({status: -1, body: String(e)}));
"""


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True, help="the panel's page address, ending in /")
    parser.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as work:
        foreign_dir = os.path.join(work, "foreign")
        os.mkdir(foreign_dir)
        with open(os.path.join(foreign_dir, "foreign.html"), "w") as f:
            f.write("<!DOCTYPE html><title>foreign</title>")
        foreign = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(QuietHandler, directory=foreign_dir))
        threading.Thread(target=foreign.serve_forever, daemon=True).start()

        options = Options()
        options.binary_location = args.chromium
        for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--no-first-run", "--disable-extensions", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--disable-default-apps",
                     "--user-data-dir=" + os.path.join(work, "profile")):
            options.add_argument(flag)
        driver = webdriver.Chrome(service=Service(executable_path=args.chromedriver), options=options)
        try:
            driver.set_page_load_timeout(60)
            driver.set_script_timeout(30)
            driver.get(args.url)
            status = WebDriverWait(driver, 30).until(
                lambda d: d.execute_script("return document.body && document.body.dataset.status"))
            title = driver.title
            driver.get("http://localhost:%d/foreign.html" % foreign.server_address[1])
            from_foreign = driver.execute_async_script(FETCH_SCRIPT, args.url + "api/status")
        finally:
            driver.quit()
            foreign.shutdown()
    print(json.dumps({"title": title, "status": status, "foreign": from_foreign}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
