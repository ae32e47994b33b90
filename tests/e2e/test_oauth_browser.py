"""Browser sign-in through the Python module, against the real OAuth server.

The library opens the sign-in page with `$BROWSER` (an argument vector, the
URL as the one argument): headless Chromium (tests/browser/chromium_signin.py)
for the real-browser test, an HTTP client that follows the redirects
(tests/browser/follow_redirects.py) everywhere else, in the hostile modes
where asked. The warehouse accepts only tokens of the OAuth server, and the
token cache lives under a temporary HOME and XDG_CONFIG_HOME per test.
"""
from __future__ import annotations

import base64
import contextlib
import json
import os
import socket
import stat
import subprocess
import sys
import textwrap
import time
import urllib.parse
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import hashes, padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

from .conftest import module_child_env, quarn
from .redirect_server import RecordingServer
from .test_oauth_browser_infra import CHROMIUM, FOLLOW, chromium_missing
from tests.oauth.launcher import available, start_oauth_server

pytestmark = [pytest.mark.skipif(available() is not None, reason=str(available())),
              pytest.mark.timeout(180)]

CLIENT_ID = "quarn-browser-e2e"
USER, PASSWORD = "bob", "bob-password-51c0"
CACHE_PASSPHRASE = "sentinel-cache-passphrase-77d1"
MODULE_DIR = str(Path(quarn.__file__).resolve().parent)


@pytest.fixture(scope="module")
def oauth():
    with start_oauth_server([], access_token_ttl=600,
                            browser={"client_id": CLIENT_ID, "users": {USER: PASSWORD}}) as server:
        yield server


def free_port() -> int:
    with socket.create_server(("127.0.0.1", 0)) as s:
        return s.getsockname()[1]


class Desktop:
    """One user's desktop: a home folder for the token cache and the
    `$BROWSER` the library starts, with a record of each start."""

    def __init__(self, tmp_path: Path, monkeypatch):
        self.root = tmp_path
        self.home = tmp_path / "home"
        self.home.mkdir()
        self.record = tmp_path / "browser-starts"
        self.answers_file = tmp_path / "callback-answers"
        self.monkeypatch = monkeypatch
        monkeypatch.setenv("HOME", str(self.home))
        monkeypatch.setenv("XDG_CONFIG_HOME", str(self.home / ".config"))
        monkeypatch.setenv("BROWSER_SIGNIN_USER", USER)
        monkeypatch.setenv("BROWSER_SIGNIN_PASSWORD", PASSWORD)
        monkeypatch.setenv("BROWSER_SIGNIN_RECORD", str(self.record))
        monkeypatch.setenv("BROWSER_SIGNIN_ANSWERS", str(self.answers_file))
        self.browser(FOLLOW)

    def browser(self, program: Path | str, mode: str = "normal") -> None:
        self.monkeypatch.setenv("BROWSER", str(program))
        self.monkeypatch.setenv("BROWSER_SIGNIN_MODE", mode)

    def starts(self) -> list[str]:
        return self.record.read_text().splitlines() if self.record.exists() else []

    def answers(self, count: int) -> list[str]:
        """The status each callback request was answered with ("none": no
        answer). The browser program may still be running when the sign-in
        is over: waits (at most 20 s) for `count` of them."""
        deadline = time.monotonic() + 20
        while True:
            lines = self.answers_file.read_text().splitlines() if self.answers_file.exists() \
                else []
            if len(lines) >= count or time.monotonic() > deadline:
                return [line.split(" ", 1)[0] for line in lines]
            time.sleep(0.05)

    def cache_files(self) -> list[Path]:
        return sorted(self.root.rglob("vantrel-sql-quarn/oauth/*.json"))


@pytest.fixture
def desktop(tmp_path, monkeypatch):
    return Desktop(tmp_path, monkeypatch)


def u2m(port: int | None = None, **extra) -> dict:
    return dict(auth_type="oauth-u2m", client_id=CLIENT_ID,
                redirect_ports=[port or free_port()], oauth_callback_timeout_secs=60, **extra)


def one(session) -> int:
    st = session.statement()
    st.set_sql("SELECT 1 AS one")
    return st.execute().fetch_all_arrow().to_pylist()[0]["one"]


@contextlib.contextmanager
def session(wh, **auth):
    s = quarn.Session(wh.url, wh.http_path, **auth)
    try:
        yield s
    finally:
        s.close()


def in_new_process(wh, auth: dict) -> subprocess.CompletedProcess:
    """Opens a session and runs one statement in a new Python process with
    this process's environment (HOME, $BROWSER...)."""
    body = textwrap.dedent(f"""\
        import json, sys
        sys.path.insert(0, {MODULE_DIR!r})
        import vantrel_sql_quarn as quarn
        s = quarn.Session({wh.url!r}, {wh.http_path!r}, **json.loads(sys.argv[1]))
        st = s.statement()
        st.set_sql("SELECT 1 AS one")
        print(st.execute().fetch_all_arrow().to_pylist()[0]["one"])
        s.close()
        """)
    return subprocess.run([sys.executable, "-c", body, json.dumps(auth)], env=module_child_env(),
                          capture_output=True, text=True, timeout=120)


def grant_types(oauth, since: int) -> list[str]:
    return [t.grant_type for t in oauth.issued()[since:] if t.client_id == CLIENT_ID]


# -- the token cache file, read and written as the library does ------------

def _cache_key(passphrase: str, salt: bytes) -> bytes:
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt,
                      iterations=65536).derive(passphrase.encode())


def read_cache(path: Path, passphrase: str) -> dict:
    raw = base64.b64decode("".join(path.read_text().split()), validate=True)
    salt, iv, ciphertext = raw[:16], raw[16:32], raw[32:]
    dec = Cipher(algorithms.AES(_cache_key(passphrase, salt)), modes.CBC(iv)).decryptor()
    unpad = padding.PKCS7(128).unpadder()
    plain = unpad.update(dec.update(ciphertext) + dec.finalize()) + unpad.finalize()
    return json.loads(plain)


def write_cache(path: Path, passphrase: str, token: dict) -> None:
    salt, iv = os.urandom(16), os.urandom(16)
    pad = padding.PKCS7(128).padder()
    plain = pad.update(json.dumps(token, separators=(",", ":")).encode()) + pad.finalize()
    enc = Cipher(algorithms.AES(_cache_key(passphrase, salt)), modes.CBC(iv)).encryptor()
    path.write_text(base64.b64encode(salt + iv + enc.update(plain) + enc.finalize()).decode())


def expire_cached_token(path: Path, passphrase: str) -> dict:
    token = read_cache(path, passphrase)
    token["expires_at"] = "2020-01-01T00:00:00Z"
    write_cache(path, passphrase, token)
    return token


# -- tests ------------------------------------------------------------------

@pytest.mark.skipif(chromium_missing() is not None, reason=str(chromium_missing()))
def test_chromium_sign_in_then_a_new_process_uses_the_cache(oauth, oauth_wh, desktop):
    desktop.browser(CHROMIUM)
    port = free_port()
    before = len(oauth.issued())
    with session(oauth_wh, **u2m(port)) as s:
        assert one(s) == 1
    [url] = desktop.starts()
    assert f"redirect_uri=http%3A%2F%2Flocalhost%3A{port}" in url
    assert "code_challenge_method=S256" in url and "scope=sql+offline_access" in url
    assert grant_types(oauth, before) == ["authorization_code"]
    [cache] = desktop.cache_files()

    # Another process of the same user: the cached token serves, no browser.
    desktop.browser(FOLLOW, "refuse")
    child = in_new_process(oauth_wh, u2m(port))
    assert (child.returncode, child.stdout.strip()) == (0, "1"), child.stderr
    assert len(desktop.starts()) == 1, "the browser was started again"
    assert grant_types(oauth, before) == ["authorization_code"]
    assert desktop.cache_files() == [cache]


def test_cache_file_format_modes_and_refresh_of_an_expired_token(oauth, oauth_wh, desktop):
    auth = u2m(token_cache_passphrase=CACHE_PASSPHRASE)
    before = len(oauth.issued())
    with session(oauth_wh, **auth) as s:
        assert one(s) == 1
    [cache] = desktop.cache_files()
    assert stat.S_IMODE(cache.stat().st_mode) == 0o600
    assert stat.S_IMODE(cache.parent.stat().st_mode) == 0o700
    token = read_cache(cache, CACHE_PASSPHRASE)
    issued = oauth.issued()[-1]
    assert token["access_token"] == issued.access_token and token["refresh_token"]
    assert token["scopes"] and token["token_type"].lower() == "bearer"
    assert [p.name for p in cache.parent.iterdir()] == [cache.name], "no temporary file left"

    # An expired access token is refreshed with the cached refresh token,
    # without the browser, and the new tokens replace the cached ones.
    expire_cached_token(cache, CACHE_PASSPHRASE)
    desktop.browser(FOLLOW, "refuse")
    with session(oauth_wh, **auth) as s:
        assert one(s) == 1
    assert grant_types(oauth, before) == ["authorization_code", "refresh_token"]
    assert len(desktop.starts()) == 1
    renewed = read_cache(cache, CACHE_PASSPHRASE)
    assert renewed["access_token"] == oauth.issued()[-1].access_token
    assert renewed["refresh_token"] not in (None, token["refresh_token"])  # rotated
    assert stat.S_IMODE(cache.stat().st_mode) == 0o600


def test_a_rejected_refresh_removes_the_entry_and_the_next_sign_in_uses_the_browser(
        oauth, oauth_wh, desktop):
    auth = u2m(token_cache_passphrase=CACHE_PASSPHRASE)
    with session(oauth_wh, **auth) as s:
        assert one(s) == 1
    [cache] = desktop.cache_files()
    expire_cached_token(cache, CACHE_PASSPHRASE)
    oauth.revoke_refresh_tokens()

    with pytest.raises(quarn.QuarnError) as e:
        with session(oauth_wh, **auth) as s:
            one(s)
    assert e.value.code == "Unauthenticated"
    assert "OAuth token refresh failed (refresh token expired or revoked); " \
           "re-authentication required: " in e.value.message
    assert "invalid_grant" in e.value.message
    assert desktop.cache_files() == []

    with session(oauth_wh, **auth) as s:
        assert one(s) == 1
    assert len(desktop.starts()) == 2
    assert len(desktop.cache_files()) == 1


@pytest.mark.parametrize("status", [307, 308])
def test_a_refresh_redirected_to_another_origin_is_not_sent_and_keeps_the_entry(
        status, oauth, oauth_wh, desktop, debug_logs):
    auth = u2m(token_cache_passphrase=CACHE_PASSPHRASE)
    with session(oauth_wh, **auth) as s:
        assert one(s) == 1
    [cache] = desktop.cache_files()
    token = expire_cached_token(cache, CACHE_PASSPHRASE)
    content = cache.read_bytes()
    before = len(oauth.issued())

    desktop.browser(FOLLOW, "refuse")
    with RecordingServer() as elsewhere, \
            RecordingServer(status, elsewhere.url + "/token?from=redirect") as redirector:
        with pytest.raises(quarn.QuarnError) as e:
            with session(oauth_wh, **auth, token_url=redirector.url + "/token") as s:
                one(s)
        assert len(redirector.received()) == 1
        assert elsewhere.received() == [], "the refresh token went to another origin"
    # The text says what happened: the refresh was redirected and not
    # followed (status and target, query cut); the token was never judged.
    assert e.value.code == "Unauthenticated"
    assert e.value.message.startswith(
        "OAuth token refresh failed: the refresh request was redirected and the redirect was not "
        "followed; the cached refresh token is kept: "), e.value.message
    assert f"the server answered {status} with a redirect to {elsewhere.url}/token?<redacted>; " \
        in e.value.message, e.value.message
    assert "expired or revoked" not in e.value.message
    assert "from=redirect" not in str(e.value)
    assert token["refresh_token"] not in str(e.value) + debug_logs.text
    assert cache.read_bytes() == content, "the cache entry is kept as it was"
    assert len(desktop.starts()) == 1

    # With the token endpoint put right, the kept refresh token serves.
    with session(oauth_wh, **auth) as s:
        assert one(s) == 1
    assert grant_types(oauth, before) == ["refresh_token"]
    assert len(desktop.starts()) == 1


def _encrypted(plaintext: bytes) -> str:
    salt, iv = os.urandom(16), os.urandom(16)
    pad = padding.PKCS7(128).padder()
    enc = Cipher(algorithms.AES(_cache_key(CACHE_PASSPHRASE, salt)), modes.CBC(iv)).encryptor()
    body = enc.update(pad.update(plaintext) + pad.finalize()) + enc.finalize()
    return base64.b64encode(salt + iv + body).decode()


CORRUPT = {
    # name: (file content, the warning's text after "Token cache ")
    "not base64": (lambda: "not base64 at all!", "at {} could not be decrypted"),
    "47 bytes": (lambda: base64.b64encode(b"x" * 47).decode(), "at {} could not be decrypted"),
    "cipher text not whole blocks": (lambda: base64.b64encode(b"x" * 56).decode(),
                                     "at {} could not be decrypted"),
    "decrypts to no token": (lambda: _encrypted(b'{"access_token": 1}'),
                             "corrupted at {}, ignoring: "),
}


@pytest.mark.parametrize("name", list(CORRUPT))
def test_a_corrupt_cache_file_warns_and_signs_in_afresh(name, oauth, oauth_wh, desktop,
                                                       debug_logs):
    content, warning = CORRUPT[name]
    auth = u2m(token_cache_passphrase=CACHE_PASSPHRASE)
    with session(oauth_wh, **auth) as s:
        assert one(s) == 1
    [cache] = desktop.cache_files()
    cache.write_text(content())

    with session(oauth_wh, **auth) as s:
        assert one(s) == 1
    assert len(desktop.starts()) == 2, f"{name}: a fresh sign-in in the browser"
    warnings = [r.getMessage() for r in debug_logs.records if r.levelname == "WARNING"]
    assert any(w.startswith("Token cache " + warning.format(cache)) for w in warnings), \
        f"{name}: {warnings}"
    assert read_cache(cache, CACHE_PASSPHRASE)["refresh_token"], name  # replaced by a good one
    assert CACHE_PASSPHRASE not in debug_logs.text


def _occupied_port():
    s = socket.create_server(("127.0.0.1", 0))
    return s, s.getsockname()[1]


TIMEOUT_3S = ("could not OAuth callback server: OAuth callback timeout after 3 seconds. No "
              "response received from browser.")

HOSTILE = {
    # name: (browser mode, callback timeout s, expected error code, message start or None,
    #        the callback's answers in order)
    "denied at consent": ("deny", 60, "Internal",
                          "could not OAuth authorization: OAuth authorization failed: "
                          "access_denied - The user denied access", ["400"]),
    "error redirect": ("error-redirect", 60, "Internal",
                       "could not OAuth authorization: OAuth authorization failed: "
                       "access_denied - The user denied access", ["400"]),
    # A redirect with another state gets the error page and does not end
    # the sign-in: only the time limit does.
    "wrong state": ("wrong-state", 3, "Internal", TIMEOUT_3S, ["400"]),
    "never calls back": ("never", 2, "Internal",
                         "could not OAuth callback server: OAuth callback timeout after 2 "
                         "seconds. No response received from browser.", []),
    "silent connection first": ("silent", 60, None, None, ["200"]),
    "second callback": ("twice", 60, None, None, ["200", "none"]),
    # Another local process sends an error without state, an error with
    # another state and a code with another state before the real redirect.
    "stray requests first": ("strays-first", 60, None, None, ["400", "400", "400", "200"]),
}


@pytest.mark.parametrize("name", list(HOSTILE))
def test_hostile_browser_side(name, oauth, oauth_wh, desktop, debug_logs):
    mode, timeout, code, message, answers = HOSTILE[name]
    desktop.browser(FOLLOW, mode)
    auth = {**u2m(), "oauth_callback_timeout_secs": timeout, "token_cache_enabled": False}
    if code is None:
        with session(oauth_wh, **auth) as s:
            assert one(s) == 1, name
    else:
        with pytest.raises(quarn.QuarnError) as e:
            with session(oauth_wh, **auth) as s:
                one(s)
        assert (e.value.code, e.value.message[:len(message)]) == (code, message), name
    [url] = desktop.starts()
    assert desktop.answers(len(answers)) == answers, name
    # The state and code challenge stay out of logs and messages: the
    # address is logged up to its query.
    params = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query))
    logged = debug_logs.text + (e.value.message if code is not None else "")
    for secret in (params["state"], params["code_challenge"]):
        assert secret not in logged, name
    redacted = url.split("?", 1)[0] + "?<redacted>"
    assert f"Opening browser for OAuth authorization: {redacted}" in debug_logs.text, name


UNSAFE_CACHE_FOLDERS = {
    # name: (how the cache folder is set up after a first sign-in, the reason)
    "oauth folder is a symbolic link": ("link", "the folder is a symbolic link"),
    "oauth folder writable by everyone": ("0777", "the folder is writable by group or others"),
}


@pytest.mark.parametrize("name", list(UNSAFE_CACHE_FOLDERS))
def test_an_unsafe_cache_folder_is_not_used(name, oauth, oauth_wh, desktop, debug_logs):
    how, reason = UNSAFE_CACHE_FOLDERS[name]
    auth = u2m(token_cache_passphrase=CACHE_PASSPHRASE)
    with session(oauth_wh, **auth) as s:
        assert one(s) == 1
    [cache] = desktop.cache_files()
    folder = cache.parent
    if how == "link":
        # The folder now lives elsewhere (another user's, say) behind a link.
        other = desktop.root / "other-user" / "oauth"
        other.parent.mkdir()
        folder.rename(other)
        folder.symlink_to(other, target_is_directory=True)
        planted = other / cache.name
    else:
        folder.chmod(0o777)
        planted = cache
    content = planted.read_bytes()

    # A valid cached token is there, but it is not used: the browser signs
    # in again, and the new token is not written there either.
    with session(oauth_wh, **auth) as s:
        assert one(s) == 1
    assert len(desktop.starts()) == 2, name
    warning = (f"Token cache folder {folder} is not used: {reason}; going on without the "
               "token cache")
    warnings = [r.getMessage() for r in debug_logs.records if r.levelname == "WARNING"]
    # Said once for the sign-in, though the session's opening, its fetch
    # and the save after it each find the folder refused.
    assert [w for w in warnings if w.startswith("Token cache folder ")] == [warning], warnings
    assert planted.read_bytes() == content, name
    assert [p.name for p in planted.parent.iterdir()] == [cache.name], name
    if how == "0777":
        assert stat.S_IMODE(folder.stat().st_mode) == 0o777, "the folder is left as it is"


def test_every_callback_port_in_use(oauth, oauth_wh, desktop):
    taken, port = _occupied_port()
    with taken:
        with pytest.raises(quarn.QuarnError) as e:
            quarn.Session(oauth_wh.url, oauth_wh.http_path, **u2m(port))
    assert e.value.code == "Internal"
    assert e.value.message.startswith(
        f"could not OAuth callback server: All candidate callback ports are in use: [{port}] "
        "(last error: ")
    assert desktop.starts() == []


def test_a_missing_browser_command_warns_and_waits_for_the_callback(oauth, oauth_wh, desktop,
                                                                   debug_logs):
    desktop.browser(desktop.root / "no-such-browser")
    with pytest.raises(quarn.QuarnError) as e:
        quarn.Session(oauth_wh.url, oauth_wh.http_path,
                      **{**u2m(), "oauth_callback_timeout_secs": 1})
    assert e.value.message == ("could not OAuth callback server: OAuth callback timeout after 1 "
                               "seconds. No response received from browser.")
    warnings = [r.getMessage() for r in debug_logs.records if r.levelname == "WARNING"]
    assert any(w.startswith("Failed to automatically open browser: ") and
               "Please manually navigate to: " in w for w in warnings), warnings
