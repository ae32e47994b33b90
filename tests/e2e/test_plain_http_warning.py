"""Through the Python logging bridge: a client secret or assertion that
goes over plain http to a token endpoint the caller named, on a host that is
not loopback, gets one WARN at session open. It is still sent (the caller
chose it), so an endpoint that cannot be reached fails the open afterwards:
the WARN stands in the log either way. The record names the endpoint's host
only, never the secret, user information or query."""
from __future__ import annotations

import logging

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

from .conftest import quarn

pytestmark = pytest.mark.timeout(60)

SECRET = "sentinel-plain-http-secret-7a3e"
ENDPOINT_WARNING = ("the client secret or assertion is sent over plain http to a token endpoint "
                    "that is not loopback; use https")
HOST_WARNING = "credentials are sent over plain http to a host that is not loopback; use https"


@pytest.fixture(scope="module")
def key_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("plain-http-key") / "ec.pem"
    key = ec.generate_private_key(ec.SECP256R1())
    path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                       serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))
    return str(path)


def m2m(token_url):
    return dict(auth_type="oauth-m2m", client_id="c", client_secret=SECRET, token_url=token_url)


# (name, keywords built from the warehouse's URL and the key file, the host
# the WARN names or None for no WARN)
CASES = [
    ("m2m, http remote", lambda url, key: m2m("http://token.example.test/token"),
     "token.example.test"),
    ("m2m, a name that only starts with 127.",
     lambda url, key: m2m("http://127.evil.example/token"), "127.evil.example"),
    ("m2m, user information and query stay out of the log",
     lambda url, key: m2m("http://user:pw-sentinel@token.example.test/t?key=q-sentinel"),
     "token.example.test"),
    ("jwt assertion, http remote",
     lambda url, key: dict(auth_type="oauth-m2m-jwt", client_id="c", jwt_key_file=key,
                           jwt_kid="k", jwt_algorithm="ES256",
                           token_url="http://token.example.test/token"),
     "token.example.test"),
    ("m2m, https remote", lambda url, key: m2m("https://token.example.test/token"), None),
    ("m2m, http 127.0.0.1", lambda url, key: m2m(url + "/token"), None),
    ("m2m, http localhost",
     lambda url, key: m2m(url.replace("127.0.0.1", "localhost") + "/token"), None),
]


@pytest.mark.parametrize("name,keywords,warned_host", CASES, ids=[c[0] for c in CASES])
def test_a_secret_to_a_plain_http_token_endpoint_is_warned_at_open(
        wh, key_file, caplog, name, keywords, warned_host):
    caplog.set_level(logging.DEBUG, logger="vantrel.sql")
    quarn.reset_logging()
    try:
        # Every endpoint here refuses or cannot be reached: the open fails
        # when the create request fetches the first token.
        with pytest.raises(quarn.QuarnError):
            quarn.Session(wh.url, wh.http_path, **keywords(wh.url, key_file))
    finally:
        quarn.reset_logging()
    warned = [r for r in caplog.records if r.getMessage().startswith(ENDPOINT_WARNING)]
    if warned_host is None:
        assert warned == [], name
    else:
        assert len(warned) == 1, (name, [r.getMessage() for r in warned])
        assert warned[0].levelno == logging.WARNING
        assert warned[0].getMessage() == f'{ENDPOINT_WARNING} host="{warned_host}"'
    assert not [r for r in caplog.records if r.getMessage().startswith(HOST_WARNING)]
    for record in caplog.records:
        for secret in (SECRET, "pw-sentinel", "q-sentinel"):
            assert secret not in record.getMessage(), record.getMessage()


def test_a_pat_session_on_loopback_warns_about_nothing(wh, caplog):
    caplog.set_level(logging.DEBUG, logger="vantrel.sql")
    quarn.reset_logging()
    try:
        quarn.Session(wh.url, wh.http_path, access_token=wh.token).close()
    finally:
        quarn.reset_logging()
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING], \
        [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING]
