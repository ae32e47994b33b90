"""Every exit handler of the libraries the C interface's workers use runs
after those workers have stopped, whatever the program called first.

c_exit_order.c takes every road through the library that makes process-wide
objects (token, OAuth client secret, JWT assertion, token federation,
browser and Azure sign-in, https with a test CA, telemetry, a log callback,
inline results plain and in LZ4 frames, bound parameters, an SQL error, a
whole links result, every catalog call) and returns from main while three
threads still read. The exit-order spy (exit_spy.c, preloaded after a
sanitizer runtime when there is one) wraps every exit handler the process
registers and names each one that ran while a worker was alive: a handler
registered after the library's exit hook (by a lazily made static) runs
before it, and tears down what the workers still use."""
from __future__ import annotations

import base64
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import time
from pathlib import Path

import pytest
import trustme
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

from .conftest import module_child_env
from .scripts import REPO_ROOT, build_c_program
from .test_oauth_browser_infra import FOLLOW
from tests.oauth.launcher import available, start_oauth_server
from tests.warehouse.fixture import start_warehouse

pytestmark = [pytest.mark.skipif(available() is not None, reason=str(available())),
              pytest.mark.timeout(300)]

BUILD_DIR = Path(os.environ.get("QUARN_BUILD_DIR", REPO_ROOT / "build"))
SPY_STARTS = re.compile(r"quarn exit handler #(\d+) starts with workers alive: .*")
SPY_LATE = re.compile(r"quarn exit handler #\d+ registered while workers are alive.*")
SPY_STOPPED = re.compile(r"quarn exit handler #(\d+) stopped the workers")
SPY_SUMMARY = re.compile(r"quarn exit spy: (\d+) handlers wrapped, (\d+) ran")

# The spy's verdict is the same in every run (the handlers are registered on
# the same roads each time); a few runs guard against a road that a run
# happens to skip.
RUNS = 3

SECRET = "exit-order-client-secret"
CACHE_PASSPHRASE = "exit-order-cache-passphrase"
USER, PASSWORD = "exit", "exit-order-password"
BROWSER_CLIENT = "exit-order-browser"
FOREIGN_ISSUER = "https://foreign-idp.example"

CATALOG_SETUP = [
    "ATTACH ':memory:' AS sales",
    "CREATE TABLE sales.main.orders (id INTEGER PRIMARY KEY, amount DECIMAL(10,2))",
    "CREATE TABLE sales.main.items (id INTEGER, order_id INTEGER REFERENCES sales.main.orders(id))",
    "CREATE TABLE sales.main.\"Zeta\" (z VARCHAR)",
    "CREATE VIEW sales.main.v_orders AS SELECT 1 AS one",
    "CREATE MACRO sales.main.add_one(x) AS x + 1",
]

def _compile(out: Path, *args: str) -> Path:
    compiler = os.environ.get("CC") or shutil.which("cc") or "gcc"
    subprocess.run([compiler, *args, "-o", str(out)], check=True)
    return out


@pytest.fixture(scope="module")
def built(tmp_path_factory) -> tuple[Path, Path]:
    """The program, against the build tree's header and library, and the spy."""
    d = tmp_path_factory.mktemp("exit-order")
    program = build_c_program("c_exit_order.c", d, BUILD_DIR)
    spy = _compile(d / "exit_spy.so", "-shared", "-fPIC", "-O2",
                   str(REPO_ROOT / "tests" / "e2e" / "exit_spy.c"), "-ldl")
    return program, spy


def _free_port() -> int:
    with socket.create_server(("127.0.0.1", 0)) as s:
        return s.getsockname()[1]


def _ec_jwk(key: ec.EllipticCurvePrivateKey, kid: str) -> dict:
    nums = key.public_key().public_numbers()
    enc = lambda v: base64.urlsafe_b64encode(v.to_bytes(32, "big")).rstrip(b"=").decode()
    return {"kty": "EC", "crv": "P-256", "x": enc(nums.x), "y": enc(nums.y), "kid": kid}


def _foreign_jwt() -> str:
    enc = lambda v: base64.urlsafe_b64encode(json.dumps(v).encode()).rstrip(b"=").decode()
    claims = {"iss": FOREIGN_ISSUER, "sub": "someone", "exp": int(time.time()) + 3600}
    return f"{enc({'alg': 'RS256', 'typ': 'JWT'})}.{enc(claims)}.c2ln"


def _azure_module():
    """The Azure sign-in test's login server (Microsoft's host, on loopback
    port 443) and the squid proxy that reaches it, or None where either is
    missing."""
    from . import test_oauth_azure as azure

    if not os.access(azure.SQUID, os.X_OK) or not azure._port_443_free():
        return None
    return azure


@pytest.fixture(scope="module")
def roads(tmp_path_factory):
    """The servers of every road and the program's arguments and environment
    for them."""
    d = tmp_path_factory.mktemp("exit-order-roads")
    key = ec.generate_private_key(ec.SECP256R1())
    key_file = d / "jwt.pem"
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                           serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    clients = [
        {"client_id": "m2m-exit", "client_secret": SECRET,
         "token_endpoint_auth_method": "client_secret_basic"},
        {"client_id": "jwt-exit", "token_endpoint_auth_method": "private_key_jwt",
         "token_endpoint_auth_signing_alg": "ES256", "jwks": {"keys": [_ec_jwk(key, "exit-kid")]}},
    ]
    ca = trustme.CA()
    ca_file = d / "ca.pem"
    ca.cert_pem.write_to_path(str(ca_file))
    leaf = ca.issue_cert("127.0.0.1", "localhost")
    cert_file, key_pem_file = d / "tls-cert.pem", d / "tls-key.pem"
    leaf.cert_chain_pems[0].write_to_path(str(cert_file))
    for extra in leaf.cert_chain_pems[1:]:
        extra.write_to_path(str(cert_file), append=True)
    leaf.private_key_pem.write_to_path(str(key_pem_file))
    admin_ctx = ssl.create_default_context()
    ca.configure_trust(admin_ctx)

    init = [a for sql in CATALOG_SETUP for a in ("--init-sql", sql)]
    home = d / "home"
    home.mkdir()
    env = module_child_env()
    env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), BROWSER=str(FOLLOW),
               BROWSER_SIGNIN_MODE="normal", BROWSER_SIGNIN_USER=USER,
               BROWSER_SIGNIN_PASSWORD=PASSWORD, BROWSER_SIGNIN_RECORD=str(d / "browser-starts"),
               BROWSER_SIGNIN_ANSWERS=str(d / "browser-answers"))

    azure = _azure_module()
    with start_oauth_server(clients, federation={"client_id": "federation-exchange",
                                                 "foreign_issuer": FOREIGN_ISSUER},
                            browser={"client_id": BROWSER_CLIENT, "users": {USER: PASSWORD}}) as oauth, \
            start_warehouse(*init) as main, start_warehouse() as oauth_wh, \
            start_warehouse("--tls-cert", str(cert_file), "--tls-key", str(key_pem_file),
                            ssl_context=admin_ctx) as tls_wh:
        oauth_wh.trust_issuer(oauth.issuer)
        oauth_wh.set_config(lz4_enabled=False)
        args = {
            "url": main.url, "path": main.http_path, "token": main.token,
            "oauth_url": oauth_wh.url, "oauth_path": oauth_wh.http_path,
            "m2m_id": "m2m-exit", "m2m_secret": SECRET, "token_url": oauth.token_endpoint,
            "jwt_id": "jwt-exit", "jwt_key": str(key_file), "jwt_kid": "exit-kid",
            "jwt_alg": "ES256",
            "fed_token": _foreign_jwt(), "fed_client": "fed-exit",
            "u2m_id": BROWSER_CLIENT,
            "tls_url": tls_wh.url, "tls_path": tls_wh.http_path, "tls_token": tls_wh.token,
            "ca_file": str(ca_file),
        }
        # The token cache reports a missing folder or file with strerror(). With
        # gcc 12's address sanitizer runtime preloaded and libstdc++ and
        # p11-kit loaded (as libquarn loads them), one strerror() call leaves
        # glibc's locale lock so that p11-kit's destructor waits for it
        # forever at exit: there, the browser sign-in runs without the cache.
        cached = "libasan" not in env.get("LD_PRELOAD", "")
        if cached:
            args["cache_passphrase"] = CACHE_PASSPHRASE
        taken = ROADS + ["browser sign-in" + (", token cache" if cached else ""),
                         "https with a test CA"]
        if azure is None:
            yield args, env, taken, main
            return
        with azure.LoginServer(ca.issue_cert(azure.LOGIN_HOST)):
            squid = azure.Squid()
            try:
                tls_wh.set_tokens([tls_wh.token, azure.WORKSPACE_TOKEN])
                tls_wh.redirect_aad_auth(azure.TENANT)
                args.update(azure_id="app-id", azure_secret=azure.SECRET,
                            azure_tenant=azure.TENANT, azure_resource=azure.RESOURCE_ID)
                env.update(HTTPS_PROXY=f"http://127.0.0.1:{squid.port}",
                           NO_PROXY="127.0.0.1,localhost")
                yield args, env, taken + ["Azure service principal"], main
            finally:
                squid.stop()


ROADS = ["token sign-in, telemetry, inline LZ4", "bound parameters", "an SQL error",
         "DML, a canceller, the session's own calls", "a whole links result", "every catalog call", "OAuth client secret, inline plain",
         "OAuth JWT assertion", "token federation"]


def run_once(program: Path, spy: Path, args: dict, env: dict) -> subprocess.CompletedProcess:
    env = dict(env)
    # A sanitizer runtime intercepts __cxa_atexit too and must come first;
    # it forwards to the spy.
    env["LD_PRELOAD"] = ":".join(p for p in (env.get("LD_PRELOAD"), str(spy)) if p)
    # Each run signs in through the browser afresh (its own port, no cached
    # token).
    shutil.rmtree(Path(env["XDG_CONFIG_HOME"]), ignore_errors=True)
    argv = [str(program), *(f"{k}={v}" for k, v in args.items()), f"u2m_port={_free_port()}"]
    return subprocess.run(argv, capture_output=True, text=True, timeout=120, env=env)


def test_no_exit_handler_runs_while_workers_are_alive(built, roads):
    program, spy = built
    args, env, taken, main = roads
    expected = "".join(f"{r}\n" for r in taken) + "main returns\n"
    for run in range(RUNS):
        done = run_once(program, spy, args, env)
        started = {m.group(1): m.group(0) for m in SPY_STARTS.finditer(done.stderr)}
        stoppers = set(SPY_STOPPED.findall(done.stderr))
        early = [line for k, line in started.items() if k not in stoppers]
        assert not early, (f"run {run} (exit {done.returncode}): exit handlers ran while "
                           "workers were alive:\n" + "\n".join(early) +
                           "\nof those registered after the workers started:\n" +
                           "\n".join(SPY_LATE.findall(done.stderr)))
        assert (done.returncode, done.stdout) == (0, expected), (
            f"run {run}: exit {done.returncode}, stdout {done.stdout!r}, "
            f"stderr {done.stderr[-2000:]!r}")
        # The spy saw the handlers run, and workers were alive when the
        # process began to end: one handler, the library's exit hook, found
        # them alive and stopped them.
        summary = SPY_SUMMARY.search(done.stderr)
        assert summary, f"run {run}: the spy was not loaded: {done.stderr[-2000:]!r}"
        assert int(summary.group(1)) > 0 and int(summary.group(2)) > 0, summary.group(0)
        assert len(stoppers) == 1 and stoppers <= started.keys(), started
    assert main.requests(path="/telemetry-ext$"), "the telemetry exporter sent nothing"
