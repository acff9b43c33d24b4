#!/usr/bin/python3
"""Debian's chromium, headless through selenium, on the shared folders, file types and client
access pages of the web administration plug-in.

usage: mediaserverd_veltrano_pages_browser.py URL PASSWORD SCREENSHOT_DIR

Logs in with PASSWORD, then: on the shared folders page selects the first folder and repairs
it; on the file types page registers "qq" as video/qq; on the client access page moves the
first allowed client to the deny list. Saves a screenshot after each page. Prints one JSON line:
  {"shares": folders listed, "repair": the status text, "registered": whether the qq row
   appeared, "hosts": host cells of the allow list as text, "injected": elements made from a
   host name, "denied": MAC moved to the deny list, "alerts": alerts seen}
Exits 1 on any failure, with the reason on standard error.
"""
import json
import os
import shutil
import sys
import tempfile

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec
from selenium.webdriver.support.ui import WebDriverWait


def main():
    url, password, shots = sys.argv[1:4]
    os.makedirs(shots, exist_ok=True)
    profile = tempfile.mkdtemp(prefix="veltrano_pages_")
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--user-data-dir=" + profile):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(30)
    wait = WebDriverWait(driver, 20)
    alerts = 0

    def shot(name):
        driver.save_screenshot(os.path.join(shots, name + ".png"))

    def count_alerts():
        nonlocal alerts
        try:
            driver.switch_to.alert.dismiss()
            alerts += 1
        except NoAlertPresentException:
            pass

    def open_page(*links):
        for link in links:
            selector = "a[data-page=%s]" % link
            wait.until(ec.element_to_be_clickable((By.CSS_SELECTOR, selector)))
            driver.find_element(By.CSS_SELECTOR, selector).click()

    try:
        driver.get(url)
        field = wait.until(ec.presence_of_element_located((By.ID, "mstweb_page_login_password")))
        field.send_keys(password)
        driver.find_element(By.ID, "mstweb_login_button").click()

        open_page("get_page_share")
        wait.until(ec.presence_of_element_located((By.ID, "share_list_table")))
        boxes = driver.find_elements(By.CSS_SELECTOR, "#share_list input[name=share_se]")
        shares = [b.get_attribute("value") for b in boxes]
        boxes[0].click()
        driver.find_element(By.ID, "share_repair").click()
        wait.until(lambda d: d.find_element(By.ID, "mstweb_status").text != "")
        repair = driver.find_element(By.ID, "mstweb_status").text
        count_alerts()
        shot("pages_1_share")

        open_page("get_page_setting", "get_page_mimetype")
        wait.until(ec.presence_of_element_located((By.ID, "mime_add_form")))
        driver.find_element(By.ID, "mime_add_extention").send_keys("qq")
        driver.find_element(By.ID, "mime_add_mimetype").send_keys("video/qq")
        driver.find_element(By.ID, "mime_add").click()
        wait.until(ec.presence_of_element_located((By.CSS_SELECTOR, "tr[data-extention=qq]")))
        count_alerts()
        shot("pages_2_mimetype")

        open_page("get_page_security")
        wait.until(ec.presence_of_element_located((By.ID, "sec_a_list_body")))
        wait.until(ec.presence_of_element_located((By.ID, "sec_default_form")))
        hosts = [c.text for c in driver.find_elements(By.CSS_SELECTOR, "#sec_a_list .sec_host")]
        injected = len(driver.find_elements(By.CSS_SELECTOR, "#sec_a_list .sec_host *"))
        first = driver.find_element(By.CSS_SELECTOR, "#sec_a_list input[name=sec_a_se]")
        denied = first.get_attribute("value").split(",")[0]
        first.click()
        driver.find_element(By.ID, "sec_to_deny").click()
        wait.until(lambda d: denied in [c.text for c in d.find_elements(
            By.CSS_SELECTOR, "#sec_d_list .sec_mac")])
        count_alerts()
        shot("pages_3_security")
        print(json.dumps({"shares": shares, "repair": repair, "registered": True,
                          "hosts": hosts, "injected": injected, "denied": denied,
                          "alerts": alerts}), flush=True)
    except Exception as error:  # noqa: BLE001 - any failure is reported as such
        shot("pages_failure")
        print("browser check failed: %r" % (error,), file=sys.stderr)
        sys.exit(1)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
