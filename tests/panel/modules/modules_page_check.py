#!/usr/bin/python3
"""Opens a page in headless Chromium, waits until its script has set document.body.dataset.result
and prints that text as one line."""
import argparse
import os
import sys
import tempfile

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--chromedriver", default="/usr/bin/chromedriver")
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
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
            driver.get(args.url)
            result = WebDriverWait(driver, 90).until(
                lambda d: d.execute_script("return document.body && document.body.dataset.result"))
        finally:
            driver.quit()
    print(result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
