#!/usr/bin/env python3
"""The login form in a real browser: headless chromium driven through chromedriver.

    login_browser.py BASE_URL SCREENSHOT_DIR USER PASSWORD

BASE_URL is the proxy host (http://127.0.0.1:PORT). One browser session walks the whole
road: the protected page gives the form, reloads of it (and the favicon the browser asks for)
give the plain form again, a wrong password gives the form again with its message, the right
one lands on the page, the session cookie reaches a second page, logout ends the session and
the form comes back; signing in at the password change address (/docs/chgpwd) then gives the
change form. A screenshot of each step goes to SCREENSHOT_DIR.
Exit status 0 when every step showed what it should; 2 when the browser or its driver is
missing; 1 for any other failure, with the step and the page text on standard error.
"""
import os
import shutil
import sys
import tempfile
import time

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError as e:  # python3-selenium is missing
    print("login_browser: selenium is missing (scripts/install-deps): %s" % e, file=sys.stderr)
    sys.exit(2)

CHROMIUM = os.environ.get("QEV_CHROMIUM", "/usr/bin/chromium")
DRIVER = os.environ.get("QEV_CHROMEDRIVER", "/usr/bin/chromedriver")


class StepFailed(Exception):
    pass


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--user-data-dir=" + profile, "--window-size=900,600",
                 # Nothing but the test's own loopback server: no updates, sync, pings or proxy.
                 "--no-proxy-server", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-default-apps",
                 "--no-first-run", "--no-default-browser-check", "--disable-extensions",
                 "--metrics-recording-only", "--disable-breakpad"):
        options.add_argument(flag)
    # An explicit driver path: selenium must never go looking for (or fetch) a driver itself.
    return webdriver.Chrome(service=Service(executable_path=DRIVER), options=options)


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 1
    base, shots, user, password = sys.argv[1:]
    for path in (CHROMIUM, DRIVER):
        if not os.access(path, os.X_OK):
            print("login_browser: %s is missing (scripts/install-deps)" % path, file=sys.stderr)
            return 2
    os.makedirs(shots, exist_ok=True)
    profile = tempfile.mkdtemp(prefix="qev-chromium-")
    driver = None
    step = "starting the browser"
    started = time.monotonic()
    try:
        driver = browser(profile)
        driver.set_page_load_timeout(20)
        number = [0]

        def shot(name):
            number[0] += 1
            # The time of each step, for a reader of a slow or failed run.
            print("login_browser: %5.2fs %s" % (time.monotonic() - started, name), file=sys.stderr)
            driver.save_screenshot(os.path.join(shots, "%02d-%s.png" % (number[0], name)))

        def expect(what, ok):
            if not ok:
                raise StepFailed("%s; the page at %s shows:\n%s" %
                                 (what, driver.current_url, driver.find_element(By.TAG_NAME, "body").text))

        def text():
            return driver.find_element(By.TAG_NAME, "body").text

        def is_form():
            return (driver.title == "Log in" and driver.find_elements(By.NAME, "UserID") and
                    driver.find_elements(By.NAME, "Password"))

        def submit(name, secret):
            driver.find_element(By.NAME, "UserID").send_keys(name)
            driver.find_element(By.NAME, "Password").send_keys(secret)
            driver.find_element(By.CSS_SELECTOR, "input[type=submit]").click()

        private = base + "/docs/private/index.html"
        step = "opening the protected page"
        driver.get(private)
        shot("login-form")
        expect("the protected page should give the login form", is_form())
        expect("the form should carry no error yet", "wrong" not in text())
        expect("the protected text should not show", "Private page" not in text())

        # No reload is a login: each gives the plain form, never a failed login's message,
        # however often (the browser asks for the favicon each time, too).
        step = "reloading the login form"
        for _ in range(3):
            driver.refresh()
            expect("a reload should give the login form", is_form())
            expect("a reload should be no failed login", "wrong" not in text() and
                   "locked" not in text())
        shot("login-form-reloaded")

        step = "submitting a wrong password"
        submit(user, password + "-wrong")
        shot("wrong-password")
        expect("a wrong password should give the form again", is_form())
        expect("the form should say the login failed", "user name or password is wrong" in text())
        expect("the protected text should not show", "Private page" not in text())

        step = "submitting the right password"
        submit(user, password)
        shot("private-page")
        expect("the right password should land on the protected page", driver.title == "Private page")
        expect("the address should be the page asked for", driver.current_url == private)
        names = {c["name"] for c in driver.get_cookies()}
        expect("the browser should hold the session cookie, has %s" % sorted(names),
               "Wardex-Authorization" in names)

        step = "following a link to a second protected page"
        driver.find_element(By.LINK_TEXT, "Second page").click()
        shot("second-page")
        expect("the session cookie should reach the second page", driver.title == "Second page")

        step = "logging out"
        driver.find_element(By.LINK_TEXT, "Log out").click()
        shot("logged-out")
        expect("the logout page should show", driver.title == "Logged out")
        names = {c["name"] for c in driver.get_cookies()}
        expect("logout should delete the session cookie, the browser has %s" % sorted(names),
               "Wardex-Authorization" not in names)

        step = "opening the protected page after logout"
        driver.get(private)
        shot("login-form-again")
        expect("after logout the protected page should give the form again", is_form())
        expect("the protected text should not show", "Private page" not in text())

        step = "opening the password change address signed out"
        driver.get(base + "/docs/chgpwd")
        shot("login-form-at-change-address")
        expect("the change address should first give the login form", is_form())

        step = "signing in at the password change address"
        submit(user, password)
        shot("change-form")
        expect("signing in there should give the change form",
               driver.title == "Change password" and driver.find_elements(By.NAME, "NewPassword"))
        expect("the sign-in should be no change submission", "differ" not in text())
        return 0
    except StepFailed as e:
        print("login_browser: %s: %s" % (step, e), file=sys.stderr)
        return 1
    except WebDriverException as e:
        print("login_browser: %s: %s" % (step, e.msg or e), file=sys.stderr)
        return 1
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
