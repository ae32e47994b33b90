"""Azure service principal sign-in end to end, reaching Microsoft's sign-in host
the way a network would.

A real CONNECT proxy (squid) maps login.microsoftonline.com to a loopback
address (its hosts_file), where a local TLS server with a certificate for that
name, from a test CA the session is given, answers the token requests. The
test warehouse redirects its "/aad/auth" probe to that host, accepts only the
workspace token the sign-in server issues, and records the management headers.
"""
from __future__ import annotations

import asyncio
import base64
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from urllib.parse import parse_qsl

import pytest
import trustme
from aiohttp import web

from .conftest import quarn
from tests.warehouse.fixture import start_warehouse

LOGIN_HOST = "login.microsoftonline.com"
SECRET = "azure-sentinel-secret-77aa"
TENANT = "tenant-1234"
RESOURCE_ID = "/subscriptions/s-1/resourceGroups/g/providers/ws"
WORKSPACE_TOKEN = "azure-workspace-token"
MANAGEMENT_TOKEN = "azure-management-token"
SQUID = "/usr/sbin/squid"


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _port_443_free() -> bool:
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", 443))
            return True
        except OSError:
            return False


pytestmark = pytest.mark.skipif(not os.access(SQUID, os.X_OK) or not _port_443_free(),
                                reason="needs squid and a free loopback port 443")


class LoginServer:
    """Microsoft's token endpoints for one tenant, over TLS on 127.0.0.1:443."""

    def __init__(self, cert: trustme.LeafCert):
        self.requests: list[tuple[str, dict, dict]] = []
        self._ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        cert.configure_cert(self._ctx)
        self._loop = asyncio.new_event_loop()
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    async def token(self, request: web.Request) -> web.Response:
        form = dict(parse_qsl((await request.read()).decode()))
        self.requests.append((request.path, dict(request.headers), form))
        if request.path == f"/{TENANT}/oauth2/v2.0/token":
            expected = "Basic " + base64.b64encode(f"app-id:{SECRET}".encode()).decode()
            if request.headers.get("Authorization") != expected:
                return web.json_response({"error": "invalid_client"}, status=401)
            return web.json_response({"access_token": WORKSPACE_TOKEN, "token_type": "Bearer",
                                      "expires_in": 3600})
        if request.path == f"/{TENANT}/oauth2/token" and form.get("client_secret") == SECRET:
            return web.json_response({"access_token": MANAGEMENT_TOKEN, "token_type": "Bearer",
                                      "expires_in": "3599"})
        return web.json_response({"error": "invalid_request"}, status=400)

    def _run(self) -> None:
        asyncio.set_event_loop(self._loop)
        app = web.Application()
        app.router.add_post("/{tail:.*}", self.token)
        self._runner = web.AppRunner(app, access_log=None)
        self._loop.run_until_complete(self._runner.setup())
        site = web.TCPSite(self._runner, "127.0.0.1", 443, ssl_context=self._ctx)
        self._loop.run_until_complete(site.start())
        self._ready.set()
        self._loop.run_forever()

    def __enter__(self):
        self._thread.start()
        assert self._ready.wait(10)
        return self

    def __exit__(self, *exc):
        asyncio.run_coroutine_threadsafe(self._runner.cleanup(), self._loop).result(10)
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(10)


class Squid:
    """squid as a CONNECT proxy whose hosts_file sends the sign-in host to loopback."""

    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="quarn-squid-azure-"))
        os.chmod(self.dir, 0o777)
        self.port = _free_port()
        (self.dir / "hosts").write_text(f"127.0.0.1 {LOGIN_HOST}\n")
        (self.dir / "squid.conf").write_text(
            f"http_port 127.0.0.1:{self.port}\npid_filename none\nvisible_hostname quarn-test\n"
            f"cache deny all\ncache_mem 8 MB\ndns_nameservers 127.0.0.1\n"
            f"hosts_file {self.dir}/hosts\naccess_log stdio:{self.dir}/access.log\n"
            f"cache_log {self.dir}/cache.log\ncoredump_dir {self.dir}\n"
            f"shutdown_lifetime 0 seconds\nhttp_access allow all\n")
        for name in ("hosts", "squid.conf"):
            os.chmod(self.dir / name, 0o644)
        # Its own service name: squid names its shared memory after it.
        self.proc = subprocess.Popen([SQUID, "-N", "-n", f"quarn{self.port}",
                                      "-f", str(self.dir / "squid.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("squid did not start")

    def access_log(self) -> str:
        path = self.dir / "access.log"
        return path.read_text() if path.exists() else ""

    def stopped_access_log(self) -> str:
        """The access log once squid has stopped (and logged every open tunnel)."""
        self.proc.terminate()
        self.proc.wait(10)
        return self.access_log()

    def stop(self) -> None:
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def azure_network():
    ca = trustme.CA()
    with LoginServer(ca.issue_cert(LOGIN_HOST)) as login:
        squid = Squid()
        try:
            yield login, squid, ca.cert_pem.bytes()
        finally:
            squid.stop()


def test_service_principal_signs_in_through_the_proxy(azure_network, monkeypatch, debug_logs):
    debug_logs.set_level(1, logger="vantrel.sql")
    quarn.reset_logging()
    login, squid, ca_pem = azure_network
    monkeypatch.setenv("HTTPS_PROXY", f"http://127.0.0.1:{squid.port}")
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    with start_warehouse() as wh:
        wh.set_tokens([WORKSPACE_TOKEN])
        wh.redirect_aad_auth(TENANT)
        s = quarn.Session(wh.url, wh.http_path, auth_type="azure-sp-m2m",
                          azure_client_id="app-id", azure_client_secret=SECRET,
                          azure_workspace_resource_id=RESOURCE_ID, tls_ca_cert=ca_pem)
        try:
            st = s.statement()
            st.set_sql("SELECT 1 AS one")
            assert st.execute().fetch_all_arrow().to_pylist() == [{"one": 1}]
            assert SECRET not in repr(s)
        finally:
            s.close()
        calls = [r for r in wh.requests() if r["path"].startswith("/api/")]
        assert calls
        for r in calls:
            headers = {k.lower(): v for k, v in r["headers"].items()}
            assert headers["authorization"] == f"Bearer {WORKSPACE_TOKEN}"
            assert headers["x-vantrel-azure-sp-management-token"] == MANAGEMENT_TOKEN
            assert headers["x-vantrel-azure-workspace-resource-id"] == RESOURCE_ID
        probes = wh.requests(path="^/aad/auth$")
        assert len(probes) == 1 and "authorization" not in {k.lower() for k in probes[0]["headers"]}

    paths = [p for p, _, _ in login.requests]
    assert sorted(paths) == sorted([f"/{TENANT}/oauth2/v2.0/token", f"/{TENANT}/oauth2/token"])
    forms = {p: f for p, _, f in login.requests}
    assert forms[f"/{TENANT}/oauth2/v2.0/token"]["grant_type"] == "client_credentials"
    assert forms[f"/{TENANT}/oauth2/v2.0/token"]["scope"].endswith("/.default")
    assert "client_secret" not in forms[f"/{TENANT}/oauth2/v2.0/token"]
    assert forms[f"/{TENANT}/oauth2/token"] == {
        "grant_type": "client_credentials", "client_id": "app-id", "client_secret": SECRET,
        "resource": "https://management.core.windows.net/"}
    # squid logs a tunnel when it closes, and pooled connections outlive the
    # session: stopping squid closes them.
    assert f"CONNECT {LOGIN_HOST}:443" in squid.stopped_access_log()
    assert SECRET not in debug_logs.text
    assert WORKSPACE_TOKEN not in debug_logs.text and MANAGEMENT_TOKEN not in debug_logs.text

