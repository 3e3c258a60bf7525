#!/usr/bin/python3
"""Opens the panel's page in headless Chromium and prints, as one JSON line, what the page could
reach: the status document its script fetched, the page title, and what a page of another origin
(served here on another loopback port) gets when it asks the panel's /api/status, and what that
page shows when it puts the panel's page in a frame."""
import argparse
import functools
import http.server
import json
import os
import sys
import tempfile
import threading

from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
from panel_browser import make_browser  # noqa: E402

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
        with open(os.path.join(foreign_dir, "framing.html"), "w") as f:
            f.write("<!DOCTYPE html><title>framing</title><body><script>"
                    "const frame = document.createElement('iframe');"
                    "frame.onload = () => { document.body.dataset.framed = 'loaded'; };"
                    "frame.src = new URLSearchParams(location.search).get('panel');"
                    "document.body.appendChild(frame);</script></body>")
        foreign = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(QuietHandler, directory=foreign_dir))
        threading.Thread(target=foreign.serve_forever, daemon=True).start()

        driver = make_browser(args.chromium, args.chromedriver, os.path.join(work, "profile"))
        try:
            driver.get(args.url)
            status = WebDriverWait(driver, 30).until(
                lambda d: d.execute_script("return document.body && document.body.dataset.status"))
            title = driver.title
            driver.get("http://localhost:%d/foreign.html" % foreign.server_address[1])
            from_foreign = driver.execute_async_script(FETCH_SCRIPT, args.url + "api/status")
            driver.get("http://localhost:%d/framing.html?panel=%s" % (foreign.server_address[1], args.url))
            WebDriverWait(driver, 30).until(
                lambda d: d.execute_script("return document.body && document.body.dataset.framed"))
            driver.switch_to.frame(0)
            framed = {"title": driver.execute_script("return document.title"),
                      "status": driver.execute_script("return document.body && document.body.dataset.status")}
            driver.switch_to.default_content()
        finally:
            driver.quit()
            foreign.shutdown()
    print(json.dumps({"title": title, "status": status, "foreign": from_foreign, "framed": framed}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
