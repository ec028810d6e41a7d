#!/usr/bin/env python3
"""The demo's whole login cycle in a real browser, on the demo's own configuration.

    demo_browser.py SOURCE_DIR BUILD_DIR WORK_DIR SCREENSHOT_DIR

Starts scripts/demo (DEMO_NO_BUILD=1: it installs from BUILD_DIR with the install step, into
WORK_DIR), reads the URLs and the demo user's password it prints (and runs zqadmin as the lines it
prints for that say), and walks headless chromium through the front page, the junction, the
login form, the private page, a password change typed in after a visit to the junction,
logout from the private page, the logout page's link back to it, the error page of a wrong
password with and without a remembered name, and a new login that only the new password passes.
The pages must carry what a person and a password manager expect (a language, a viewport on
every page, labels tied to their fields, the autocomplete purposes, the user of the change
form); a screenshot of each step lands in SCREENSHOT_DIR.
The demo is stopped at the end as Ctrl-C would. Exit status 0 when every step showed what it
should; 2 when the browser or its driver is missing; 1 for any other failure.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import login_browser  # noqa: E402  (the browser set-up and its exit codes)

from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402


# Every wait is for an event, with a generous limit: the build's own factor (4 under the
# sanitizers) or the environment's QEV_TIME_SCALE, whichever is larger, stretches them.
SCALE = max(float(os.environ.get(k) or 1) for k in ("QEV_TIME_SCALE", "QEV_BUILD_TIME_SCALE"))


class StepFailed(Exception):
    pass


def start_demo(source, build, work):
    env = dict(os.environ, DEMO_NO_BUILD="1")
    log = open(os.path.join(work, "demo.out"), "w+")
    demo = subprocess.Popen([os.path.join(source, "scripts", "demo"), os.path.join(work, "inst"),
                             build], stdout=log, stderr=subprocess.STDOUT, env=env,
                            start_new_session=True)
    # The demo prints its URLs once the proxy serves (key generation and the first start are
    # slow in a sanitizer build on two processors).
    limit = 240 * SCALE
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        log.seek(0)
        out = log.read()
        if "Ctrl-C stops" in out or demo.poll() is not None:
            return demo, out
        time.sleep(0.1)
    return demo, "(waited %.0f s for the demo to print its URLs)\n%s" % (limit, out)


def check_admin_lines(out):
    """zqadmin reaches the demo's store with the variables and password file the demo printed;
    a function that runs it so with other arguments."""
    env_line = re.search(r"^demo: zqadmin needs +export (.*)$", out, re.M)
    example = re.search(r"^demo: +for example +(\S+) (.*) < (\S+)$", out, re.M)
    if env_line is None or example is None or "-" not in example.group(2).split():
        raise StepFailed("the demo did not print how zqadmin reaches its store:\n" + out)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KESTRANE_")}
    env.update(w.split("=", 1) for w in env_line.group(1).split())
    words = example.group(2).split()
    login = words[:words.index("-") + 1]  # the administrator's login, the password read on stdin

    def admin(args):
        with open(example.group(3)) as pw:
            run = subprocess.run([example.group(1)] + args, stdin=pw, env=env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 timeout=60 * SCALE)
        if run.returncode != 0:
            raise StepFailed("zqadmin %s gave %d:\n%s" % (" ".join(args), run.returncode, run.stdout))
        return run.stdout

    shown = admin(words)
    if "Login ID: demo" not in shown:
        raise StepFailed("the demo's zqadmin example did not show the demo user:\n" + shown)
    return lambda args: admin(login + args)


def stop_demo(demo):
    if demo.poll() is None:
        demo.send_signal(signal.SIGINT)  # what Ctrl-C sends: the demo stops the proxy itself
        try:
            demo.wait(timeout=60 * SCALE)
        except subprocess.TimeoutExpired:
            os.killpg(demo.pid, signal.SIGKILL)
            demo.wait()


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 1
    source, build, work, shots = sys.argv[1:]
    for path in (login_browser.CHROMIUM, login_browser.DRIVER):
        if not os.access(path, os.X_OK):
            print("demo_browser: %s is missing (scripts/install-deps)" % path, file=sys.stderr)
            return 2
    os.makedirs(work, exist_ok=True)
    os.makedirs(shots, exist_ok=True)
    started = time.monotonic()
    demo, out = start_demo(source, build, work)
    print("demo_browser: %5.2fs the demo serves" % (time.monotonic() - started), file=sys.stderr)
    profile = tempfile.mkdtemp(prefix="qev-chromium-")
    driver = None
    step = "starting the demo"
    try:
        urls = dict(re.findall(r"^demo: (\w[\w ]*\w) +(http://\S+)", out, re.M))
        found = re.search(r"user demo, password (\S+)\)", out)
        wanted = ("front page", "public area", "private area", "junction", "password change",
                  "logout")
        if demo.poll() is not None or found is None or any(k not in urls for k in wanted):
            raise StepFailed("the demo did not print its URLs and password:\n" + out)
        password = found.group(1)
        new_password = "Fresh-" + password[::-1]
        step = "running zqadmin as the demo says"
        admin = check_admin_lines(out)

        step = "starting the browser"
        driver = login_browser.browser(profile)
        driver.set_page_load_timeout(60 * SCALE)
        number = [0]

        def shot(name):
            number[0] += 1
            # The time of each step, for a reader of a slow or failed run.
            print("demo_browser: %5.2fs %s" % (time.monotonic() - started, name), file=sys.stderr)
            driver.save_screenshot(os.path.join(shots, "%02d-%s.png" % (number[0], name)))

        def text():
            return driver.find_element(By.TAG_NAME, "body").text

        def expect(what, ok):
            if not ok:
                raise StepFailed("%s; the page at %s (%s) shows:\n%s" %
                                 (what, driver.current_url, driver.title, text()))

        def click(link):
            driver.find_element(By.LINK_TEXT, link).click()

        def fill(fields):
            for name, value in fields:
                driver.find_element(By.NAME, name).send_keys(value)
            driver.find_element(By.CSS_SELECTOR, "input[type=submit]").click()

        def is_login_form():
            return driver.title == "Sign in" and driver.find_elements(By.NAME, "UserID")

        def expect_fields(purposes):
            """A page for people and password managers: each field's purpose and label."""
            html = driver.find_element(By.TAG_NAME, "html")
            viewport = driver.find_elements(By.CSS_SELECTOR, "meta[name=viewport]")
            expect("the page should name its language and fit a phone's screen",
                   html.get_attribute("lang") == "en" and viewport and
                   "width=device-width" in viewport[0].get_attribute("content"))
            for name, purpose in purposes:
                field = driver.find_element(By.NAME, name)
                labels = driver.find_elements(By.CSS_SELECTOR,
                                              "label[for='%s']" % field.get_attribute("id"))
                expect("the field %s should have autocomplete %s and a label of its own, has %r"
                       % (name, purpose, field.get_attribute("autocomplete")),
                       field.get_attribute("autocomplete") == purpose and len(labels) == 1)

        login_fields = [("UserID", "username"), ("Password", "current-password")]

        def expect_viewport():
            viewport = driver.find_elements(By.CSS_SELECTOR, "meta[name=viewport]")
            expect("the page should fit a phone's screen",
                   viewport and "width=device-width" in viewport[0].get_attribute("content"))

        step = "opening the front page"
        driver.get(urls["front page"])
        shot("front-page")
        expect("the front page should show", driver.title == "Kestrane Tidewend")
        expect_viewport()
        links = {a.text: a.get_attribute("href") for a in driver.find_elements(By.TAG_NAME, "a")}
        for link, url in (("Public area", "public area"), ("Private area", "private area"),
                          ("Back end", "junction"), ("Change password", "password change"),
                          ("Log out", "logout")):
            expect("the front page should link %s to %s, has %s" % (link, urls[url], links),
                   links.get(link) == urls[url])

        step = "following the public and junction links"
        click("Public area")
        shot("public-area")
        expect("the public area should show without a login", "Public area" in text())
        expect_viewport()
        driver.get(urls["front page"])
        click("Back end")
        shot("junction")
        expect("the junction should show the back end's page", "Back end" in text())
        expect_viewport()

        step = "logging in"
        driver.get(urls["front page"])
        click("Private area")
        shot("login-form")
        expect("the private area should ask for the login form", is_login_form())
        expect_fields(login_fields)
        fill([("UserID", "demo"), ("Password", password)])
        shot("private-area")
        expect("the right password should land on the private area",
               driver.title == "Private area")
        expect_viewport()

        # Typed in, after a visit to the junction: the plug-in's own addresses stay its own.
        step = "changing the password"
        driver.get(urls["password change"])
        shot("password-change")
        expect("the change page should show", driver.title == "Change password")
        expect_fields([("Password", "current-password"), ("NewPassword", "new-password"),
                       ("VerifyNewPassword", "new-password")])
        # A password manager learns whose password changes, from a field that is never sent.
        who = driver.find_elements(By.CSS_SELECTOR, "form input[autocomplete=username]")
        expect("the change page should name the user for password managers, has %s"
               % [w.get_attribute("value") for w in who],
               len(who) == 1 and who[0].get_attribute("value") == "demo" and
               not who[0].get_attribute("name") and not who[0].is_displayed())
        expect("the change page should state the password rules",
               "at least 8 characters" in text())
        expect("the change page should carry no message before anything is submitted",
               "differ" not in text() and "not accepted" not in text())
        fill([("Password", password), ("NewPassword", new_password),
              ("VerifyNewPassword", new_password)])
        shot("password-changed")
        expect("a change should lead back to the private area", driver.title == "Private area")

        step = "logging out"
        click("Log out")
        shot("logged-out")
        expect("the logout page should show", driver.title == "Signed out")
        names = {c["name"] for c in driver.get_cookies()}
        expect("logout should delete the session cookie, the browser has %s" % sorted(names),
               "Wardex-Authorization" not in names)

        step = "signing in again"
        click("Sign in again")
        expect("the logout page's link should lead back to the private area, which asks for the "
               "form again", is_login_form() and driver.current_url == urls["private area"])
        fill([("UserID", "demo"), ("Password", password)])
        shot("old-password")
        expect("the old password should be refused", is_login_form() and "not accepted" in text())
        expect_fields(login_fields)
        expect("the refused attempt's user name should be kept",
               driver.find_element(By.NAME, "UserID").get_attribute("value") == "demo")
        # With no name remembered (a form sent without its submit event remembers none) the
        # error page gives the name field the focus.
        driver.execute_script("sessionStorage.clear(); var f = document.forms[0];"
                              "f.elements.Password.value = 'not-it-1'; f.submit();")
        WebDriverWait(driver, 30 * SCALE, ignored_exceptions=(WebDriverException,)).until(
            lambda d: d.execute_script("return document.readyState") == "complete" and
            is_login_form() and not d.find_element(By.NAME, "UserID").get_attribute("value"))
        expect("the error page without a remembered name should focus the name field",
               "not accepted" in text() and
               driver.switch_to.active_element.get_attribute("name") == "UserID")
        driver.find_element(By.NAME, "UserID").clear()
        fill([("UserID", "demo"), ("Password", new_password)])
        shot("new-password")
        expect("the new password should land on the private area",
               driver.title == "Private area")

        step = "signing in to a locked account"
        admin(["user", "modify", "demo", "locked", "yes"])
        driver.delete_all_cookies()
        driver.get(urls["private area"])
        expect("without a session the private area should ask for the form", is_login_form())
        fill([("UserID", "demo"), ("Password", new_password)])
        shot("account-locked")
        expect("a locked account should be told so and what to do",
               driver.title == "Account locked" and "locked or disabled" in text() and
               "administrator" in text())
        expect_fields([])
        return 0
    except StepFailed as e:
        print("demo_browser: %s: %s" % (step, e), file=sys.stderr)
        return 1
    except WebDriverException as e:
        print("demo_browser: %s: %s" % (step, e.msg or e), file=sys.stderr)
        return 1
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
        stop_demo(demo)


if __name__ == "__main__":
    sys.exit(main())
