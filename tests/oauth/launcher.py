"""Starts the OAuth test server (tests/oauth/server.mjs) for the duration of a block.

    with start_oauth_server(clients=[...], access_token_ttl=45) as server:
        server.issuer          # "http://127.0.0.1:PORT"
        server.grants()        # client ids of the tokens issued so far, in order

Needs Node.js and `npm ci` run in tests/oauth (dev/setup does that).
"""
from __future__ import annotations

import contextlib
import json
import shutil
import subprocess
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent


def available() -> str | None:
    """Why the server cannot run here, or None when it can."""
    if shutil.which("node") is None:
        return "node is not installed"
    if not (HERE / "node_modules" / "oidc-provider").is_dir():
        return "oidc-provider is not installed (run npm ci in tests/oauth)"
    return None


class OAuthServer:
    def __init__(self, proc: subprocess.Popen, info: dict):
        self.proc = proc
        self.issuer: str = info["issuer"]
        self.token_endpoint = f"{self.issuer}/token"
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


@contextlib.contextmanager
def start_oauth_server(clients: list[dict], access_token_ttl: int = 3600,
                       federation: dict | None = None, startup_timeout: float = 20.0):
    config = json.dumps({"clients": clients, "access_token_ttl": access_token_ttl,
                         "federation": federation})
    proc = subprocess.Popen(["node", str(HERE / "server.mjs"), config], cwd=HERE,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        line: list[str] = []
        reader = threading.Thread(target=lambda: line.append(proc.stdout.readline()), daemon=True)
        reader.start()
        reader.join(startup_timeout)
        if not line or not line[0].strip():
            raise RuntimeError(f"OAuth test server did not start (exit code {proc.poll()})")
        yield OAuthServer(proc, json.loads(line[0]))
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        for stream in (proc.stdin, proc.stdout, proc.stderr):
            stream.close()
