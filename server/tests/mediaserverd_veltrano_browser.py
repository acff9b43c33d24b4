#!/usr/bin/python3
"""Debian's chromium, headless through selenium, as a user of the web administration pages.

usage: mediaserverd_veltrano_browser.py URL PASSWORD NEW_NAME SCREENSHOT_DIR

Opens URL (the plug-in's service path), logs in with PASSWORD, opens the settings and the
server name page, renames the server to NEW_NAME, reads the name back from the page and logs
out, saving a screenshot after each step. Prints one JSON line with what it saw:
  {"renamed": name shown after the change, "alerts": number of alerts seen,
   "injected": elements made from the name, "logged_out": the login form is back}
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
    url, password, new_name, shots = sys.argv[1:5]
    os.makedirs(shots, exist_ok=True)
    profile = tempfile.mkdtemp(prefix="veltrano_browser_")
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

    try:
        driver.get(url)
        field = wait.until(ec.presence_of_element_located((By.ID, "mstweb_page_login_password")))
        shot("1_login")
        field.send_keys(password)
        driver.find_element(By.ID, "mstweb_login_button").click()
        wait.until(ec.element_to_be_clickable((By.CSS_SELECTOR, "a[data-page=get_page_setting]")))
        shot("2_menu")
        driver.find_element(By.CSS_SELECTOR, "a[data-page=get_page_setting]").click()
        wait.until(ec.element_to_be_clickable((By.CSS_SELECTOR, "a[data-page=get_page_name]")))
        driver.find_element(By.CSS_SELECTOR, "a[data-page=get_page_name]").click()
        name = wait.until(ec.presence_of_element_located((By.ID, "server_name")))
        shot("3_name")
        name.clear()
        name.send_keys(new_name)
        driver.find_element(By.ID, "mstweb_name_apply").click()
        wait.until(lambda d: d.find_element(By.ID, "server_name").get_attribute("data-original")
                   == new_name)
        count_alerts()
        # Opened again, the page shows the stored name from the server.
        driver.find_element(By.CSS_SELECTOR, "a[data-page=get_page_setting]").click()
        wait.until(ec.element_to_be_clickable((By.CSS_SELECTOR, "a[data-page=get_page_name]")))
        driver.find_element(By.CSS_SELECTOR, "a[data-page=get_page_name]").click()
        shown = wait.until(ec.presence_of_element_located((By.ID, "server_name")))
        renamed = shown.get_attribute("value")
        count_alerts()
        injected = len(driver.find_elements(By.CSS_SELECTOR, "#mstweb_page img"))
        shot("4_renamed")
        driver.find_element(By.CSS_SELECTOR, ".mstweb_logout_link").click()
        wait.until(ec.presence_of_element_located((By.ID, "mstweb_page_login_password")))
        count_alerts()
        shot("5_logged_out")
        print(json.dumps({"renamed": renamed, "alerts": alerts, "injected": injected,
                          "logged_out": True}), flush=True)
    except Exception as error:  # noqa: BLE001 - any failure is reported as such
        shot("failure")
        print("browser check failed: %r" % (error,), file=sys.stderr)
        sys.exit(1)
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
