# webrtc_browser.py - headless Chromium in a device's lan opens our test page on the device and
# prints, as one JSON line, what its viewer decoded after SECONDS.
#   webrtc_browser.py PAGE_URL SECONDS
import json
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

opts = webdriver.ChromeOptions()
for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
          "--autoplay-policy=no-user-gesture-required",
          # the device must see real addresses, not mDNS names
          "--disable-features=WebRtcHideLocalIpsWithMdns", "--user-data-dir=/tmp/chromium-test"):
    opts.add_argument(a)
opts.binary_location = "/usr/bin/chromium"
drv = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
try:
    drv.set_page_load_timeout(20)
    drv.get(sys.argv[1])
    end = time.monotonic() + float(sys.argv[2])
    while time.monotonic() < end:
        time.sleep(0.5)
    print(json.dumps(drv.execute_script("return window.figures")))
finally:
    drv.quit()
