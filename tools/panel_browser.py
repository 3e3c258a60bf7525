"""Headless Chromium on the panel's page, shared by the panel demo and the page's browser tests:
the browser, the panel's API read as the page reads it, waiting, and whole-page screenshots; and
the card images and file-backed USB disks that the card flashing section writes."""
import base64
import json
import os
import re
import struct
import subprocess
import time
import urllib.request

PAGE_SIZES = ((580, 680), (1280, 800))


# Self-test findings that only a loaded machine's own scheduler produces: the host probe's wakeup
# stalls, and a burst that arrived whole and in order but with a wide gap.
TIMING_ONLY_FINDING = re.compile(r"^(host_wakeup_stall:|network_burst:[^:]*:lost=0,ooo=0,)")
TIMING_ONLY_CODES = ("host_callback_stall", "network_burst_loss_or_jitter")


def sound_system_verdict(code, findings):
    """True for the self-test verdict of a sound emulated system: clean with no finding, or a
    timing verdict whose findings are all of the machine's own timing."""
    if code == "clean":
        return not findings
    return code in TIMING_ONLY_CODES and bool(findings) and all(TIMING_ONLY_FINDING.match(f) for f in findings)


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
    # The whole element, also where it is taller than the window.
    box = browser.execute_script(
        "const r = arguments[0].getBoundingClientRect();"
        "const x = Math.floor(r.left + window.scrollX), y = Math.floor(r.top + window.scrollY);"
        "return [x, y, Math.ceil(r.right + window.scrollX) - x, Math.ceil(r.bottom + window.scrollY) - y]", element)
    shot = browser.execute_cdp_cmd("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": box[0], "y": box[1], "width": max(box[2], 1), "height": max(box[3], 1), "scale": 1}})
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))


def shot_names(directory, name):
    """(path, width, height) of the screenshots of one view at every page size."""
    return [(os.path.join(directory, "%s-%dx%d.png" % (name, w, h)), w, h) for w, h in PAGE_SIZES]


# Where one navigation's time went, read from the page's own timing entries (ms from its start):
# the page's HTML received, every script and style sheet received, the first /api/status asked
# and received, the driver section filled, and the time the server took to start its replies.
LOAD_TIMING_SCRIPT = """
const nav = performance.getEntriesByType('navigation')[0];
const res = performance.getEntriesByType('resource');
const files = res.filter(e => /\\.(js|css)$/.test(e.name));
const status = res.find(e => e.name.endsWith('/api/status'));
const wait = [nav, ...files, ...(status ? [status] : [])].reduce((s, e) => s + (e.responseStart - e.requestStart), 0);
return {filled: Number(document.body.dataset.driverFilledMs), html: nav.responseEnd,
        dom_interactive: nav.domInteractive, files: files.length,
        files_done: Math.max(0, ...files.map(e => e.responseEnd)),
        status_asked: status ? status.startTime : -1, status_done: status ? status.responseEnd : -1,
        server_wait: wait};
"""


def measure_loads(urls, count, chromium, chromedriver, profile_dir):
    """Navigates to each page of urls in turn, count rounds, so that every page meets the same
    machine load; the timing record of each load (see LOAD_TIMING_SCRIPT) with its "url"."""
    browser = make_browser(chromium, chromedriver, profile_dir)
    try:
        loads = []
        for _ in range(count):
            for url in urls:
                browser.get("about:blank")
                browser.get(url)
                if not wait_until(lambda: browser.execute_script("return document.body.dataset.driverFilled"), 20, 0.005):
                    raise RuntimeError("the driver section was never filled")
                loads.append(dict(browser.execute_script(LOAD_TIMING_SCRIPT), url=url))
        return loads
    finally:
        browser.quit()


if __name__ == "__main__":
    # panel_browser.py loads COUNT OUT URL...: COUNT rounds of navigations to the pages, one JSON
    # line each into OUT.
    import shutil
    import sys
    import tempfile
    if len(sys.argv) < 5 or sys.argv[1] != "loads":
        sys.exit("usage: panel_browser.py loads COUNT OUT URL...")
    profile = tempfile.mkdtemp(prefix="panel-browser-", dir=os.environ.get("KEL_TMP_DIR"))
    try:
        records = measure_loads(sys.argv[4:], int(sys.argv[2]), "/usr/bin/chromium", "/usr/bin/chromedriver", profile)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    with open(sys.argv[3], "w") as out:
        for record in records:
            out.write(json.dumps(record) + "\n")


def run_tool(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60,
                   env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))


def make_card_image(work, files):
    """A gzip-compressed 40 MiB card: an MBR with one FAT32 partition labelled STAGEBOX at 1 MiB
    holding files; its path."""
    image = os.path.join(work, "r7.img")
    with open(image, "wb") as f:
        f.truncate(40 << 20)
    run_tool(["mkfs.fat", "-F", "32", "-s", "1", "-n", "STAGEBOX", "--offset", "2048", image])
    target = image + "@@1M"
    folders = []
    for path in files:
        parts = path.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            folder = "::" + "/".join(parts[:i])
            if folder not in folders:
                folders.append(folder)
    if folders:
        run_tool(["mmd", "-i", target] + folders)
    source = os.path.join(work, "source")
    for path, content in files.items():
        with open(source, "wb") as f:
            f.write(content)
        run_tool(["mcopy", "-o", "-i", target, source, "::" + path])
    with open(image, "r+b") as f:
        f.seek(446)
        f.write(b"\0" * 4 + b"\x0c" + b"\0" * 3 + struct.pack("<II", 2048, 40 * 2048 - 2048))
        f.seek(510)
        f.write(b"\x55\xaa")
    run_tool(["gzip", "-n", "-1", image])
    return image + ".gz"


USB_TREE = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0"


def add_usb_disk(root, name, sectors, model):
    """A removable USB disk below the fake system root, its device a plain file of that size."""
    folder = os.path.join(root, "sys/devices", USB_TREE, "block", name)
    os.makedirs(os.path.join(folder, "device"))
    os.makedirs(os.path.join(root, "sys/class/block"), exist_ok=True)
    for leaf, text in (("size", "%d\n" % sectors), ("removable", "1\n"), ("device/model", model + "   \n")):
        with open(os.path.join(folder, leaf), "w") as f:
            f.write(text)
    os.symlink("../../devices/%s/block/%s" % (USB_TREE, name), os.path.join(root, "sys/class/block", name))
    os.makedirs(os.path.join(root, "dev"), exist_ok=True)
    with open(os.path.join(root, "dev", name), "wb") as f:
        f.write(b"\xaa" * (1 << 20))
        f.truncate(sectors * 512)


def write_module_package(path, module_id, version, key, work, box_platform="", settings=None):
    """A module package (a ustar archive): its manifest, one schemas part for the local mixer (with
    the settings schema settings, when given), a protocol part for boxes of box_platform when one is
    named, the SHA-256 list of its files and that list's signature made with the private key file
    key by ssh-keygen in the module namespace."""
    import hashlib
    import io
    import tarfile

    parts = [{"node": "mixer", "kind": "schemas", "entry": "parts/mix/schemas/"}]
    if box_platform:
        parts.append({"node": "box", "kind": "protocol", "platform": box_platform, "entry": "parts/box/bin/run"})
    files = [("module.json", json.dumps({"id": module_id, "version": version, "sdk": ">=1.0.0",
                                         "name": module_id + " demo module", "parts": parts}).encode()),
             ("parts/mix/schemas/data.json", json.dumps({"version": version}).encode())]
    if settings is not None:
        files.append(("parts/mix/schemas/settings.json", json.dumps(settings).encode()))
    if box_platform:
        files.append(("parts/box/bin/run", ("#!/bin/sh\necho %s %s\n" % (module_id, version)).encode()))
    listing = "".join("%s  %s\n" % (hashlib.sha256(c).hexdigest(), p) for p, c in files).encode()
    unsigned = os.path.join(work, "MANIFEST.sha256")
    with open(unsigned, "wb") as f:
        f.write(listing)
    if os.path.exists(unsigned + ".sig"):
        os.unlink(unsigned + ".sig")
    subprocess.run(["ssh-keygen", "-q", "-Y", "sign", "-f", key, "-n", "kelvane-module", unsigned], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
    with open(unsigned + ".sig", "rb") as f:
        files += [("MANIFEST.sha256", listing), ("MANIFEST.sha256.sig", f.read())]
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w", format=tarfile.USTAR_FORMAT) as archive:
        for name, content in files:
            info = tarfile.TarInfo(name)
            info.size = len(content)
            info.mode = 0o644
            info.mtime = 1700000000
            archive.addfile(info, io.BytesIO(content))
    with open(path + ".part", "wb") as f:
        f.write(data.getvalue())
    os.replace(path + ".part", path)
