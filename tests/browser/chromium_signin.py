#!/usr/bin/env python3
"""A `$BROWSER` for sign-in tests: headless Chromium driven through chromedriver.

    chromium_signin.py AUTHORIZATION_URL

Opens the authorization URL in Debian's headless `chromium`, fills in the
test OAuth server's login form, allows the consent, and lets the browser land
on the loopback callback URL the server redirects to. Exits 0 once the
browser has loaded the callback page, non-zero with a message on standard
error otherwise. Every wait is bounded; the whole run by
BROWSER_SIGNIN_DEADLINE seconds (default 90).

Environment: BROWSER_SIGNIN_USER, BROWSER_SIGNIN_PASSWORD, BROWSER_SIGNIN_RECORD
and BROWSER_SIGNIN_DEADLINE as for follow_redirects.py; CHROMIUM and
CHROMEDRIVER name the programs (default /usr/bin/chromium, /usr/bin/chromedriver).
Needs Selenium: when the interpreter that runs this file lacks it, the
script runs itself again with the repository's .venv interpreter.
"""
from __future__ import annotations

import os
import program  # the sibling module: this file runs as a script
import sys
import tempfile
import urllib.parse
from pathlib import Path

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    venv_python = Path(__file__).resolve().parents[2] / ".venv" / "bin" / "python"
    if venv_python.is_file() and Path(sys.executable).resolve() != venv_python.resolve():
        os.execv(str(venv_python), [str(venv_python), __file__, *sys.argv[1:]])
    print("chromium_signin: selenium is not installed", file=sys.stderr)
    sys.exit(4)

WAIT = 30.0  # seconds for each page to show what the next step needs
LOOPBACK_HOSTS = {"localhost", "127.0.0.1"}

# Headless on a machine without a display, a sandbox or outside network:
# without the background-networking switches Chromium's own connections to
# its services are refused here and slow every page.
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync",
                  "--disable-dev-shm-usage"]


def on_callback(redirect_uri: str):
    want = urllib.parse.urlsplit(redirect_uri)

    def landed(driver) -> bool:
        got = urllib.parse.urlsplit(driver.current_url)
        return (got.scheme == "http" and got.hostname in LOOPBACK_HOSTS
                and got.port == want.port and "code=" in got.query)
    return landed


def sign_in(auth_url: str, user: str, password: str, profile: str) -> None:
    params = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(auth_url).query))
    if "redirect_uri" not in params:
        raise RuntimeError(f"the authorization URL has no redirect_uri: {auth_url}")
    options = webdriver.ChromeOptions()
    options.binary_location = os.environ.get("CHROMIUM", "/usr/bin/chromium")
    for flag in CHROMIUM_FLAGS:
        options.add_argument(flag)
    options.add_argument(f"--user-data-dir={profile}")
    service = Service(executable_path=os.environ.get("CHROMEDRIVER", "/usr/bin/chromedriver"))
    driver = webdriver.Chrome(options=options, service=service)
    try:
        driver.set_page_load_timeout(WAIT)
        driver.get(auth_url)
        wait = WebDriverWait(driver, WAIT)
        wait.until(expected_conditions.presence_of_element_located((By.ID, "username")))
        driver.find_element(By.ID, "username").send_keys(user)
        driver.find_element(By.ID, "password").send_keys(password)
        driver.find_element(By.ID, "sign-in").click()
        wait.until(expected_conditions.element_to_be_clickable((By.ID, "allow"))).click()
        wait.until(on_callback(params["redirect_uri"]))
        wait.until(lambda d: d.execute_script("return document.readyState") == "complete")
        print(f"chromium_signin: landed on the callback, page {driver.title!r}", file=sys.stderr)
    finally:
        driver.quit()


def main(argv: list[str]) -> int:
    url = program.start(argv, "chromium_signin.py")
    if url is None:
        return 2
    program.arm_deadline(90)
    try:
        with tempfile.TemporaryDirectory(prefix="chromium-signin-") as profile:
            sign_in(url, os.environ.get("BROWSER_SIGNIN_USER", ""),
                    os.environ.get("BROWSER_SIGNIN_PASSWORD", ""), profile)
    except (WebDriverException, RuntimeError, TimeoutError) as exc:
        print(f"chromium_signin: {type(exc).__name__}: {exc}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
