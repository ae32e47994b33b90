"""OAuth sign-in through the Python module against a real OAuth server.

The test warehouse accepts only access tokens that the server issued (RS256
signature checked with its JWKS, issuer, audience and expiry) and points its
discovery address at the server, so each session below proves the whole
flow: discovery, client authentication, token request, bearer header.
"""
from __future__ import annotations

import base64
import contextlib
import json
import logging
import threading
import time
from urllib.parse import parse_qsl

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

from .conftest import quarn
from .redirect_server import RecordingServer
from tests.oauth.launcher import available, start_oauth_server
from tests.warehouse.fixture import start_warehouse

pytestmark = pytest.mark.skipif(available() is not None, reason=str(available()))

SECRET = "sentinel-client-secret-4f1d"
PASSPHRASE = "sentinel-key-passphrase-9c2e"
TTL = 45  # seconds: with the 40 s expiry margin a token is used for 5 s
FOREIGN_ISSUER = "https://foreign-idp.example"


def _b64(n: int) -> str:
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def _ec_jwk(key: ec.EllipticCurvePrivateKey, kid: str, crv: str) -> dict:
    nums = key.public_key().public_numbers()
    size = (key.curve.key_size + 7) // 8
    enc = lambda v: base64.urlsafe_b64encode(v.to_bytes(size, "big")).rstrip(b"=").decode()
    return {"kty": "EC", "crv": crv, "x": enc(nums.x), "y": enc(nums.y), "kid": kid}


def _rsa_jwk(key: rsa.RSAPrivateKey, kid: str) -> dict:
    nums = key.public_key().public_numbers()
    return {"kty": "RSA", "n": _b64(nums.n), "e": _b64(nums.e), "kid": kid}


@pytest.fixture(scope="module")
def keys(tmp_path_factory):
    d = tmp_path_factory.mktemp("oauth-keys")
    ec_key = ec.generate_private_key(ec.SECP256R1())
    rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ec_file = d / "ec.pem"
    ec_file.write_bytes(ec_key.private_bytes(serialization.Encoding.PEM,
                                             serialization.PrivateFormat.PKCS8,
                                             serialization.NoEncryption()))
    rsa_file = d / "rsa-encrypted.pem"
    rsa_file.write_bytes(rsa_key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.BestAvailableEncryption(PASSPHRASE.encode())))
    return {"ec_file": str(ec_file), "ec_jwk": _ec_jwk(ec_key, "ec-kid", "P-256"),
            "rsa_file": str(rsa_file), "rsa_jwk": _rsa_jwk(rsa_key, "rsa-kid")}


@pytest.fixture(scope="module")
def oauth(keys):
    clients = [
        {"client_id": "m2m-basic", "client_secret": SECRET,
         "token_endpoint_auth_method": "client_secret_basic"},
        {"client_id": "jwt-es256", "token_endpoint_auth_method": "private_key_jwt",
         "token_endpoint_auth_signing_alg": "ES256", "jwks": {"keys": [keys["ec_jwk"]]}},
        {"client_id": "jwt-rs256", "token_endpoint_auth_method": "private_key_jwt",
         "token_endpoint_auth_signing_alg": "RS256", "jwks": {"keys": [keys["rsa_jwk"]]}},
    ]
    with start_oauth_server(clients, access_token_ttl=TTL,
                            federation={"client_id": "federation-exchange",
                                        "foreign_issuer": FOREIGN_ISSUER}) as server:
        yield server


def open_session(wh, **auth):
    return quarn.Session(wh.url, wh.http_path, **auth)


@contextlib.contextmanager
def session(wh, **auth):
    s = open_session(wh, **auth)
    try:
        yield s
    finally:
        s.close()


def one(session) -> int:
    st = session.statement()
    st.set_sql("SELECT 1 AS one")
    return st.execute().fetch_all_arrow().to_pylist()[0]["one"]


def methods(keys, oauth):
    return {
        "client secret, discovered endpoint": dict(
            auth_type="oauth-m2m", client_id="m2m-basic", client_secret=SECRET),
        "client secret, token URL": dict(
            auth_type="oauth-m2m", client_id="m2m-basic", client_secret=SECRET,
            token_url=oauth.token_endpoint, oauth_scopes=["sql"]),
        "ES256 assertion": dict(
            auth_type="oauth-m2m-jwt", client_id="jwt-es256", jwt_key_file=keys["ec_file"],
            jwt_kid="ec-kid", jwt_algorithm="ES256"),
        "RS256 assertion, encrypted key": dict(
            auth_type="oauth-m2m-jwt", client_id="jwt-rs256", jwt_key_file=keys["rsa_file"],
            jwt_kid="rsa-kid", jwt_passphrase=PASSPHRASE, token_url=oauth.token_endpoint),
    }


@pytest.mark.parametrize("name", ["client secret, discovered endpoint", "client secret, token URL",
                                  "ES256 assertion", "RS256 assertion, encrypted key"])
def test_each_method_opens_a_session_with_issued_tokens(name, keys, oauth, oauth_wh, debug_logs):
    debug_logs.set_level(1, logger="vantrel.sql")  # the most verbose level there is
    quarn.reset_logging()
    auth = methods(keys, oauth)[name]
    before = len(oauth.grants())
    with session(oauth_wh, **auth) as s:
        assert one(s) == 1
        assert SECRET not in repr(s) and PASSPHRASE not in repr(s)
    assert oauth.grants()[before:] == [auth["client_id"]], "one token for the whole session"
    # Every REST call carried a token the warehouse verified; none without.
    calls = [r for r in oauth_wh.requests() if not r["path"].startswith("/oidc/")][-3:]
    assert calls and all(r["status"] < 400 for r in calls)
    logged = debug_logs.text
    for secret in (SECRET, PASSPHRASE, open(auth.get("jwt_key_file", __file__)).read()[30:80]):
        assert secret not in logged


def test_bad_secret_or_unknown_key_fails_the_open_clearly(keys, oauth, oauth_wh):
    with pytest.raises(quarn.QuarnError) as e:
        open_session(oauth_wh, auth_type="oauth-m2m", client_id="m2m-basic",
                     client_secret="wrong-" + SECRET)
    assert e.value.code == "Unauthenticated"
    assert e.value.message.startswith(
        "could not client credentials grant: M2M token exchange failed: "
        "Server returned error response: invalid_client")
    assert SECRET not in str(e.value)

    with pytest.raises(quarn.QuarnError) as e:
        open_session(oauth_wh, auth_type="oauth-m2m-jwt", client_id="jwt-es256",
                     jwt_key_file=keys["ec_file"], jwt_kid="ec-kid", jwt_algorithm="RS256")
    assert e.value.code == "InvalidArgument"
    assert e.value.message.startswith("Failed to parse private key: expected an RSA key")

    with pytest.raises(quarn.QuarnError) as e:
        open_session(oauth_wh, auth_type="oauth-m2m-jwt", client_id="jwt-rs256",
                     jwt_key_file=keys["rsa_file"], jwt_kid="rsa-kid", jwt_passphrase="nope")
    assert e.value.message.startswith("Cannot decrypt private JWT key (wrong passphrase")


def test_a_one_character_secret_does_not_garble_the_error(oauth, oauth_wh):
    # Too short to be told from ordinary words: masked only where it is a
    # whole field, never inside the text.
    with pytest.raises(quarn.QuarnError) as e:
        open_session(oauth_wh, auth_type="oauth-m2m", client_id="m2m-basic", client_secret="s")
    assert e.value.message.startswith(
        "could not client credentials grant: M2M token exchange failed: "
        "Server returned error response: invalid_client"), e.value.message


# A token request carries its credential in a header (Basic) or in the body
# (assertion, foreign token): whatever status, it is not sent to another
# origin, and the error names the redirect with its query cut.
@pytest.mark.parametrize("status", [307, 308])
@pytest.mark.parametrize("name", ["client secret, token URL", "RS256 assertion, encrypted key"])
def test_a_token_request_is_not_redirected_to_another_origin(name, status, keys, oauth,
                                                              oauth_wh):
    before = len(oauth.grants())
    with RecordingServer() as elsewhere, \
            RecordingServer(status, elsewhere.url + "/token?from=redirect") as redirector:
        auth = dict(methods(keys, oauth)[name], token_url=redirector.url + "/token")
        with pytest.raises(quarn.QuarnError) as e:
            open_session(oauth_wh, **auth)
        assert len(redirector.received()) == 1
        assert elsewhere.received() == [], "the credential went to another origin"
    assert f"redirect not followed: the server answered {status} with a redirect to " \
           f"{elsewhere.url}/token?<redacted>; " in e.value.message, e.value.message
    assert "from=redirect" not in str(e.value)
    assert len(oauth.grants()) == before


def test_a_token_exchange_is_not_redirected_to_another_origin(oauth, oauth_wh, debug_logs):
    token = foreign_jwt(600)
    with RecordingServer() as elsewhere:
        oauth_wh.add_fault({"path": "^/oidc/v1/token$", "method": "POST", "action": "error",
                            "status": 307, "body_form": "raw", "body": "",
                            "headers": {"Location": elsewhere.url + "/token"}})
        try:
            with pytest.raises(quarn.QuarnError) as e:
                open_session(oauth_wh, access_token=token)
        finally:
            # The module's warehouse is shared: later tests count exchanges.
            oauth_wh.clear_requests()
        assert elsewhere.received() == [], "the foreign token went to another origin"
    # The exchange failed; the original token was tried and refused.
    assert e.value.code == "Unauthenticated"
    warned = [r.getMessage() for r in debug_logs.records
              if "Token federation: exchange failed, falling back" in r.getMessage()]
    assert len(warned) == 1, warned
    assert f"the server answered 307 with a redirect to {elsewhere.url}/token" in warned[0]


def test_concurrent_statements_share_one_token_per_lifetime(oauth, oauth_wh):
    with session(oauth_wh, auth_type="oauth-m2m", client_id="m2m-basic",
                 client_secret=SECRET, token_url=oauth.token_endpoint) as s:
        before = len(oauth.grants())
        accepted_before = oauth_wh.accepted_tokens()
        stop = time.monotonic() + (TTL - 40) + 1.5
        errors: list[BaseException] = []

        def run():
            try:
                while time.monotonic() < stop:
                    assert one(s) == 1
            except BaseException as exc:  # noqa: BLE001 - reported below
                errors.append(exc)

        threads = [threading.Thread(target=run) for _ in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not errors, errors
        # The first token serves 5 s, then exactly one new token serves on.
        assert len(oauth.grants()) - before == 1
        assert oauth_wh.accepted_tokens() - accepted_before == 1


def _bearer(entry: dict) -> str | None:
    auth = {k.lower(): v for k, v in entry["headers"].items()}.get("authorization", "")
    return auth[len("Bearer "):] if auth.startswith("Bearer ") else None


def _wait_for(what: str, ready, timeout: float = 30.0):
    """Polls until ready() returns something true; a bounded wait, not a timing check."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if got := ready():
            return got
        time.sleep(0.05)
    raise AssertionError(f"gave up waiting for {what}")


def test_a_stale_token_is_refreshed_in_the_background_while_statements_run():
    # A token is stale once fewer than half its lifetime (in whole seconds) is
    # left, and expired at 40 s left. With 90 s: stale after 45 s, expired
    # after 50 s, so the background refresh has a five-second window.
    ttl, stale_after = 90, 45
    with start_oauth_server([{"client_id": "m2m-stale", "client_secret": SECRET,
                              "token_endpoint_auth_method": "client_secret_basic"}],
                            access_token_ttl=ttl) as server, start_warehouse() as wh:
        wh.trust_issuer(server.issuer)
        with session(wh, auth_type="oauth-m2m", client_id="m2m-stale", client_secret=SECRET,
                     token_url=server.token_endpoint) as s:
            assert one(s) == 1
            [first] = server.issued()
            # Until just before the stale point the token is fresh: no fetch.
            time.sleep(max(0.0, first.at + stale_after - 2 - time.time()))
            assert one(s) == 1 and len(server.issued()) == 1
            # The refresh that is about to start waits at the server until the
            # test lets it go, so the statements run meanwhile are visible.
            server.hold_next_token_request()
            stop = threading.Event()
            errors: list[BaseException] = []

            def run():
                try:
                    while not stop.is_set():
                        assert one(s) == 1
                except BaseException as exc:  # noqa: BLE001 - reported below
                    errors.append(exc)

            threads = [threading.Thread(target=run) for _ in range(4)]
            for t in threads:
                t.start()
            try:
                [(held_at, held_mono)] = _wait_for("the background token request",
                                                   server.held_at)

                def statements_with(token: str, after: float) -> list[dict]:
                    return [r for r in wh.requests(path="/statements$")
                            if r["time"] > after and _bearer(r) == token and r["status"] == 200]

                # Statements keep completing with the stale token while its
                # refresh is held: none of them waits for it.
                _wait_for("statements during the refresh",
                          lambda: len(statements_with(first.access_token, held_mono)) >= 12)
                assert len(server.issued()) == 1 and not errors, errors
                server.release_token_request()
                second = _wait_for("the new token", lambda: server.issued()[1:])[0]
                _wait_for("statements with the new token",
                          lambda: len(statements_with(second.access_token, second.mono)) >= 12)
            finally:
                server.release_token_request()
                stop.set()
                for t in threads:
                    t.join(60)
            assert not errors, errors
        # The refresh started only once the token had gone stale, and exactly
        # one new token was issued for the whole run.
        assert held_at > first.at + stale_after
        assert [(t.client_id, t.grant_type) for t in server.issued()] == [
            ("m2m-stale", "client_credentials")] * 2
        # Every REST call carried one of the two issued tokens and was accepted.
        calls = [r for r in wh.requests() if not r["path"].startswith("/oidc/")]
        assert calls and {_bearer(r) for r in calls} == {first.access_token, second.access_token}
        assert all(r["status"] < 400 for r in calls), [r for r in calls if r["status"] >= 400]


def test_azure_tenant_discovery_failure_names_the_probe(oauth_wh):
    with pytest.raises(quarn.QuarnError) as e:
        open_session(oauth_wh, auth_type="azure-sp-m2m", azure_client_id="app",
                     azure_client_secret=SECRET)
    assert e.value.code == "Unauthenticated"
    assert e.value.message == (
        f"Azure tenant discovery: {oauth_wh.url}/aad/auth did not return a redirect Location; "
        "pass azure_tenant_id explicitly")
    assert SECRET not in str(e.value)


def foreign_jwt(expires_in: int, issuer: str = FOREIGN_ISSUER) -> str:
    """A bearer JWT of another identity provider (its signature is not checked)."""
    enc = lambda v: base64.urlsafe_b64encode(json.dumps(v).encode()).rstrip(b"=").decode()
    claims = {"iss": issuer, "sub": "someone", "exp": int(time.time()) + expires_in}
    return f"{enc({'alg': 'RS256', 'typ': 'JWT'})}.{enc(claims)}.c2ln"


def test_a_foreign_token_is_exchanged_once_for_a_workspace_token(oauth, oauth_wh, debug_logs):
    debug_logs.set_level(1, logger="vantrel.sql")
    quarn.reset_logging()
    token = foreign_jwt(600)
    before = len(oauth.events("grant.exchange"))
    with session(oauth_wh, access_token=token, identity_federation_client_id="fed-1") as s:
        assert one(s) == 1
        assert one(s) == 1
    assert oauth.events("grant.exchange")[before:] == ["fed-1"]
    exchanges = oauth_wh.requests(path="^/oidc/v1/token$")
    assert len(exchanges) == 1
    assert parse_qsl(exchanges[0]["body"]) == [
        ("grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"), ("assertion", token),
        ("scope", "sql"), ("identity_federation_client_id", "fed-1")]
    assert token not in debug_logs.text


def test_an_expired_foreign_token_falls_back_and_is_refused(oauth, oauth_wh, debug_logs):
    token = foreign_jwt(-10)
    with pytest.raises(quarn.QuarnError) as e:
        open_session(oauth_wh, access_token=token)
    assert e.value.code == "Unauthenticated"
    assert e.value.http_status == 401
    warned = [r.getMessage() for r in debug_logs.records
              if "Token federation: exchange failed, falling back to original token" in r.getMessage()]
    assert len(warned) == 1 and "invalid_grant" in warned[0] and token not in warned[0]


def test_a_foreign_token_of_an_internationalised_issuer_is_exchanged():
    # The issuer's host is written in Unicode (in the token's JSON as a
    # \u escape, as most JWT libraries write it).
    issuer = "https://b\u00fccher.example/"
    with start_oauth_server([], access_token_ttl=TTL,
                            federation={"client_id": "federation-exchange",
                                        "foreign_issuer": issuer}) as idp, \
            start_warehouse() as wh:
        wh.trust_issuer(idp.issuer)
        with session(wh, access_token=foreign_jwt(600, issuer)) as s:
            assert one(s) == 1
        assert idp.events("grant.exchange") == ["-"]
        assert len(wh.requests(path="^/oidc/v1/token$")) == 1
