#!/usr/bin/python3
"""Opens a page in headless Chromium, waits until its script has set document.body.dataset.result
and prints that text as one line."""
import argparse
import os
import sys
import tempfile

from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
from panel_browser import make_browser  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        driver = make_browser(args.chromium, args.chromedriver, os.path.join(work, "profile"))
        try:
            driver.get(args.url)
            result = WebDriverWait(driver, 90).until(
                lambda d: d.execute_script("return document.body && document.body.dataset.result"))
        finally:
            driver.quit()
    print(result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
