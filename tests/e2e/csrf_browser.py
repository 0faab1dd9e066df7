#!/usr/bin/python3
# csrf_browser.py - headless Chromium as a logged-in operator's browser: it logs in to the device,
# then either opens a page of another site once per way that page can aim the device's setters at
# it (attacks), or the device's own page, which changes a setting by a script and by a navigation
# (own). Prints one JSON line: where each attack left the browser, or the own page's answers.
#   csrf_browser.py attacks DEVICE_URL LOGIN_URL ATTACK_PAGE_URL [quiet]
#   csrf_browser.py own DEVICE_URL LOGIN_URL OWN_PAGE_URL
import json
import os
import shutil
import sys
import tempfile
import time
from urllib.parse import quote

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

KINDS = ["img", "form-get", "iframe", "fetch", "link", "nav-name", "form", "nav-pwd", "nav-reboot"]


def until(pred, seconds=15):
    """Polls pred for a hang's time only; the value it returned last."""
    end = time.monotonic() + seconds
    while True:
        v = pred()
        if v or time.monotonic() > end:
            return v
        time.sleep(0.05)


def main(mode, dev, login, page, quiet):
    profile = tempfile.mkdtemp(prefix="csrf-chromium-")
    opts = webdriver.ChromeOptions()
    for a in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
              "--disable-background-networking", "--disable-component-update", "--disable-sync",
              "--disable-dev-shm-usage", "--user-data-dir=" + profile):
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    opts.binary_location = "/usr/bin/chromium"
    drv = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    out = {"attacks": {}}
    try:
        drv.set_page_load_timeout(20)
        # The operator logs in: the browser keeps the credentials for the device from here on.
        drv.get(login)
        out["login"] = "devicename" in drv.page_source
        for kind in KINDS if mode == "attacks" else []:
            url = "%s?kind=%s&dev=%s%s" % (page, kind, quote(dev, safe=""), "&quiet=1" if quiet else "")
            drv.get(url)
            if kind.startswith("nav") or kind == "link":
                until(lambda: drv.current_url.startswith(dev))
            else:
                until(lambda: drv.title == "done")
            out["attacks"][kind] = {"url": drv.current_url, "title": drv.title}
        if mode == "own":
            drv.get(page + "?step=fetch")
            out["own_fetch"] = until(lambda: drv.title if drv.title.startswith("done:") else "")
            drv.get(page + "?step=nav")
            until(lambda: "ownnav" in drv.current_url)
            out["own_nav"] = ">ok<" in drv.page_source
    finally:
        drv.quit()
        shutil.rmtree(profile, ignore_errors=True)
    print(json.dumps(out))


if __name__ == "__main__":
    main(*sys.argv[1:5], quiet=sys.argv[5:6] == ["quiet"])
