"""Starts the OAuth test server (tests/oauth/server.mjs) for the duration of a block.

    with start_oauth_server(clients=[...], access_token_ttl=45) as server:
        server.issuer          # "http://127.0.0.1:PORT"
        server.grants()        # client ids of the tokens issued so far, in order
        server.issued()        # the same tokens with time, grant type and value

    with start_oauth_server(clients=[], browser={"client_id": "c", "users": {"u": "pw"}}):
        ...                    # adds a public client for browser sign-in

Needs Node.js and `npm ci` run in tests/oauth (dev/setup does that).
"""
from __future__ import annotations

import contextlib
import json
import shutil
import subprocess
import sys
import threading
import urllib.request
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent


def available() -> str | None:
    """Why the server cannot run here, or None when it can."""
    if shutil.which("node") is None:
        return "node is not installed"
    if not (HERE / "node_modules" / "oidc-provider").is_dir():
        return "oidc-provider is not installed (run npm ci in tests/oauth)"
    return None


@dataclass(frozen=True)
class IssuedToken:
    at: float  # seconds since the epoch, when the server answered
    mono: float  # the same moment on time.monotonic()'s clock (the warehouse log's)
    client_id: str
    grant_type: str
    access_token: str


class OAuthServer:
    def __init__(self, proc: subprocess.Popen, info: dict):
        self.proc = proc
        self.issuer: str = info["issuer"]
        self.token_endpoint = f"{self.issuer}/token"
        self.authorization_endpoint = f"{self.issuer}/auth"
        self._lines: list[str] = []
        self._lock = threading.Lock()
        threading.Thread(target=self._read_stderr, daemon=True).start()

    def _read_stderr(self) -> None:
        for line in self.proc.stderr:
            with self._lock:
                self._lines.append(line.rstrip("\n"))

    def events(self, kind: str) -> list[str]:
        with self._lock:
            return [line.split(" ", 1)[1] for line in self._lines if line.startswith(kind + " ")]

    def grants(self) -> list[str]:
        return self.events("grant.success")

    def issued(self) -> list[IssuedToken]:
        out = []
        for rest in self.events("token.issued"):
            at, mono, client_id, grant_type, token = rest.split(" ")
            out.append(IssuedToken(int(at) / 1000, int(mono) / 1e6, client_id, grant_type, token))
        return out

    def _control(self, name: str) -> None:
        req = urllib.request.Request(f"{self.issuer}/__test/{name}", data=b"", method="POST")
        with urllib.request.urlopen(req, timeout=10):
            pass

    def hold_next_token_request(self) -> None:
        """The next token request waits at the server until release_token_request()."""
        self._control("hold-token")

    def release_token_request(self) -> None:
        self._control("release-token")

    def held_at(self) -> list[tuple[float, float]]:
        """When each held token request arrived: (seconds since the epoch,
        the same moment on time.monotonic()'s clock)."""
        out = []
        for rest in self.events("token.held"):
            ms, us = rest.split(" ")
            out.append((int(ms) / 1000, int(us) / 1e6))
        return out

    def revoke_refresh_tokens(self) -> None:
        """Every refresh token issued so far is refused from now on (invalid_grant)."""
        self._control("revoke-refresh")


def _launch(config: str, startup_timeout: float) -> tuple[subprocess.Popen, dict | None, str]:
    """Starts one server; returns it with its announcement, or None and why not."""
    proc = subprocess.Popen(["node", str(HERE / "server.mjs"), config], cwd=HERE,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    line: list[str] = []
    reader = threading.Thread(target=lambda: line.append(proc.stdout.readline()), daemon=True)
    reader.start()
    reader.join(startup_timeout)
    if line and line[0].strip():
        return proc, json.loads(line[0]), ""
    running = proc.poll() is None
    _stop(proc)
    reader.join(5)
    log = proc.stderr.read().strip()
    why = (f"after {startup_timeout:g} s, node "
           + ("still running" if running else f"exited with code {proc.returncode}")
           + (f"; its log:\n{log}" if log else "; its log is empty"))
    _close(proc)
    return proc, None, why


def _stop(proc: subprocess.Popen) -> None:
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def _close(proc: subprocess.Popen) -> None:
    for stream in (proc.stdin, proc.stdout, proc.stderr):
        stream.close()


@contextlib.contextmanager
def start_oauth_server(clients: list[dict], access_token_ttl: int = 3600,
                       federation: dict | None = None, browser: dict | None = None,
                       startup_timeout: float = 30.0):
    config = json.dumps({"clients": clients, "access_token_ttl": access_token_ttl,
                         "federation": federation, "browser": browser})
    # On a loaded machine node has been seen, rarely, to print nothing for
    # half a minute after loading its modules; a second server is started
    # before the test gives up, and the first one's log goes to stderr.
    proc, info, why = _launch(config, startup_timeout)
    if info is None:
        print(f"OAuth test server did not start ({why}); starting another", file=sys.stderr)
        proc, info, why = _launch(config, startup_timeout)
        if info is None:
            raise RuntimeError(f"OAuth test server did not start ({why})")
    try:
        yield OAuthServer(proc, info)
    finally:
        _stop(proc)
        _close(proc)
