"""Headless Chromium on the panel's page, shared by the panel demo and the page's browser tests:
the browser, the panel's API read as the page reads it, waiting, and whole-page screenshots."""
import base64
import json
import os
import time
import urllib.request

PAGE_SIZES = ((580, 680), (1280, 800))


def wait_until(predicate, seconds, step=0.1):
    """The predicate's first true value within seconds, else its last value."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def make_browser(chromium, chromedriver, profile_dir, lang="en-US"):
    """Headless Chromium at 580x680 with nothing fetched behind the page's back."""
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    options = Options()
    options.binary_location = chromium
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--no-first-run", "--disable-extensions", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-default-apps",
                 "--no-proxy-server", "--lang=" + lang, "--window-size=580,680",
                 "--user-data-dir=" + profile_dir):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    driver = webdriver.Chrome(service=Service(executable_path=chromedriver), options=options)
    driver.set_page_load_timeout(60)
    driver.set_script_timeout(30)
    return driver


def api_get(url, path, timeout=10):
    """The body of one GET of the panel's path (the panel answers only its own page's Host)."""
    req = urllib.request.Request(url.rstrip("/") + path, headers={"Host": url.split("/")[2]})
    with urllib.request.urlopen(req, timeout=timeout) as reply:
        return reply.read()


def api_json(url, path, timeout=10):
    """The panel's JSON reply to a GET of path; an empty object when it cannot be had."""
    try:
        value = json.loads(api_get(url, path, timeout))
    except (OSError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


def save_page(browser, path, width, height):
    """A PNG of the whole page, all of its length, laid out in a window of width x height."""
    browser.set_window_size(width, height)
    time.sleep(0.3)
    # The window's inner size, so the layout width is what a window of that size shows.
    inner = browser.execute_script("return [window.innerWidth, document.documentElement.scrollHeight]")
    shot = browser.execute_cdp_cmd("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": inner[0], "height": max(inner[1], 1), "scale": 1}})
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))


def save_section(browser, element, path, width, height):
    """A PNG of one element of the page, laid out in a window of width x height."""
    browser.set_window_size(width, height)
    time.sleep(0.3)
    browser.execute_script("arguments[0].scrollIntoView({block: 'start'})", element)
    element.screenshot(path)


def shot_names(directory, name):
    """(path, width, height) of the screenshots of one view at every page size."""
    return [(os.path.join(directory, "%s-%dx%d.png" % (name, w, h)), w, h) for w, h in PAGE_SIZES]
