"""Session constructor: argument binding, conversion and the checks that run
before any thread or network traffic (every case here fails before the open)."""
import logging

import pytest

from .conftest import quarn

pytestmark = pytest.mark.timeout(60)

HOST = "h.invalid"
PATH = "/sql/1.0/warehouses/w"
NO_AUTH = ("Session requires auth: pass access_token (PAT) or set auth_type to 'oauth-m2m' "
           "/ 'oauth-m2m-jwt' / 'oauth-u2m' / 'azure-sp-m2m' with the matching credentials")
UNSUPPORTED = ("unsupported auth_type {}; expected one of 'pat', 'oauth-m2m', "
               "'oauth-m2m-jwt', 'oauth-u2m', 'azure-sp-m2m'")
U2M = "auth_type='oauth-u2m' "


def refused(exc_type, kwargs, args=(HOST, PATH)):
    with pytest.raises(exc_type) as e:
        quarn.Session(*args, **kwargs)
    assert type(e.value) is exc_type
    return e.value


VALUE_ERRORS = [
    ("no credentials", {}, NO_AUTH),
    ("empty token, type settled as pat", {"access_token": ""}, "access_token must not be empty"),
    ("pat without token", {"auth_type": "pat"}, "auth_type='pat' requires access_token"),
    ("upper case type", {"auth_type": "PAT", "access_token": "t"}, UNSUPPORTED.format('"PAT"')),
    ("leading blank", {"auth_type": " pat"}, UNSUPPORTED.format('" pat"')),
    ("empty type", {"auth_type": ""}, UNSUPPORTED.format('""')),
    ("quote and backslash escaped", {"auth_type": 'a"b\\c'}, UNSUPPORTED.format('"a\\"b\\\\c"')),
    ("control characters escaped", {"auth_type": "a\tb\nc\x01"},
     UNSUPPORTED.format('"a\\tb\\nc\\u{1}"')),
    ("non-ASCII kept", {"auth_type": "päť"}, UNSUPPORTED.format('"päť"')),
    ("m2m without client id", {"auth_type": "oauth-m2m", "client_secret": "s"},
     "auth_type='oauth-m2m' requires client_id"),
    ("m2m empty client id reported before secret", {"auth_type": "oauth-m2m", "client_id": ""},
     "auth_type='oauth-m2m' requires client_id"),
    ("m2m without secret", {"auth_type": "oauth-m2m", "client_id": "c"},
     "auth_type='oauth-m2m' requires client_secret"),
    ("m2m empty secret", {"auth_type": "oauth-m2m", "client_id": "c", "client_secret": ""},
     "auth_type='oauth-m2m' requires client_secret"),
    ("jwt without client id", {"auth_type": "oauth-m2m-jwt", "jwt_key_file": "k", "jwt_kid": "i"},
     "auth_type='oauth-m2m-jwt' requires client_id"),
    ("jwt without key file", {"auth_type": "oauth-m2m-jwt", "client_id": "c", "jwt_kid": "i"},
     "auth_type='oauth-m2m-jwt' requires jwt_key_file"),
    ("jwt empty kid", {"auth_type": "oauth-m2m-jwt", "client_id": "c", "jwt_key_file": "k",
                       "jwt_kid": ""},
     "auth_type='oauth-m2m-jwt' requires jwt_kid"),
    ("azure without client id", {"auth_type": "azure-sp-m2m", "azure_client_secret": "s"},
     "InvalidArgument: Azure SP auth requires a non-empty azure_client_id"),
    ("azure without secret", {"auth_type": "azure-sp-m2m", "azure_client_id": "c"},
     "InvalidArgument: Azure SP auth requires a non-empty azure_client_secret"),
    ("u2m empty client id first", {"auth_type": "oauth-u2m", "client_id": "",
                                   "oauth_callback_timeout_secs": 0},
     U2M + "client_id must be non-empty when set; omit it to use the default "
           "'vantrel-sql-quarn-client'"),
    ("u2m zero callback timeout", {"auth_type": "oauth-u2m", "oauth_callback_timeout_secs": 0},
     U2M + "oauth_callback_timeout_secs must be > 0 when set (0 would time out the browser "
           "flow immediately); omit it for the default"),
    ("u2m empty ports", {"auth_type": "oauth-u2m", "redirect_ports": []},
     U2M + "redirect_ports must be non-empty when set; omit it for the default"),
    ("u2m zero port", {"auth_type": "oauth-u2m", "redirect_ports": [8020, 0]},
     U2M + "redirect_ports entries must be non-zero (each must be a static port the IdP "
           "redirect_uri can match)"),
    ("auth reported before timeout", {"request_timeout_secs": -1.0},
     NO_AUTH),
    ("negative timeout", {"access_token": "t", "request_timeout_secs": -1},
     "request_timeout_secs must be finite and >= 0"),
    ("NaN timeout", {"access_token": "t", "request_timeout_secs": float("nan")},
     "request_timeout_secs must be finite and >= 0"),
    ("infinite timeout", {"access_token": "t", "request_timeout_secs": float("inf")},
     "request_timeout_secs must be finite and >= 0"),
    ("timeout 1e20", {"access_token": "t", "request_timeout_secs": 1e20},
     "request_timeout_secs must be finite and >= 0"),
    ("timeout 2^64", {"access_token": "t", "request_timeout_secs": 2.0 ** 64},
     "request_timeout_secs must be finite and >= 0"),
    ("timeout 1e-12", {"access_token": "t", "request_timeout_secs": 1e-12},
     "positive request_timeout_secs must round to at least 1 nanosecond"),
    ("timeout 0.4 ns", {"access_token": "t", "request_timeout_secs": 0.4e-9},
     "positive request_timeout_secs must round to at least 1 nanosecond"),
    ("batch size 0 with telemetry off", {"access_token": "t", "telemetry_batch_size": 0},
     "telemetry_batch_size must be > 0"),
    ("batch size reported before flush interval",
     {"access_token": "t", "telemetry_batch_size": 0, "telemetry_flush_interval_ms": 0},
     "telemetry_batch_size must be > 0"),
    ("flush interval 0", {"access_token": "t", "telemetry_flush_interval_ms": 0},
     "telemetry_flush_interval_ms must be > 0"),
    ("close flush timeout 0", {"access_token": "t", "telemetry_close_flush_timeout_ms": 0},
     "telemetry_close_flush_timeout_ms must be > 0"),
    ("threshold 0, breaker flag absent",
     {"access_token": "t", "telemetry_circuit_breaker_threshold": 0},
     "telemetry_circuit_breaker_threshold must be > 0 when enabled"),
    ("breaker timeout 0, breaker on",
     {"access_token": "t", "telemetry_circuit_breaker_enabled": True,
      "telemetry_circuit_breaker_timeout_ms": 0},
     "telemetry_circuit_breaker_timeout_ms must be > 0 when enabled"),
]


@pytest.mark.parametrize("kwargs,message", [c[1:] for c in VALUE_ERRORS],
                         ids=[c[0] for c in VALUE_ERRORS])
def test_value_errors(kwargs, message):
    e = refused(ValueError, kwargs)
    assert e.args == (message,)


CONVERSION_ERRORS = [
    # (row, exception, kwargs, parameter named in the note, message or None)
    ("host not str", TypeError, {"host": 1, "http_path": PATH}, "host", None),
    ("scopes as one str", TypeError, {"oauth_scopes": "sql"}, "oauth_scopes",
     "Can't extract `str` to `Vec`"),
    ("scope item not str", TypeError, {"oauth_scopes": ["sql", 1]}, "oauth_scopes", None),
    ("port out of range", OverflowError, {"redirect_ports": [70000]}, "redirect_ports", None),
    ("negative port", OverflowError, {"redirect_ports": [-1]}, "redirect_ports", None),
    ("port not int", TypeError, {"redirect_ports": ["80"]}, "redirect_ports", None),
    ("CA as str", TypeError, {"tls_ca_cert": "-----BEGIN"}, "tls_ca_cert",
     "Can't extract `str` to `Vec`"),
    ("CA byte out of range", OverflowError, {"tls_ca_cert": [1, 256]}, "tls_ca_cert", None),
    ("flag None", TypeError, {"tls_skip_verify": None}, "tls_skip_verify", None),
    ("flag 1", TypeError, {"complex_types_as_json": 1}, "complex_types_as_json", None),
    ("optional flag 0", TypeError, {"token_cache_enabled": 0}, "token_cache_enabled", None),
    ("timeout str", TypeError, {"request_timeout_secs": "1"}, "request_timeout_secs", None),
    ("u64 float", TypeError, {"retry_min_wait_secs": 1.0}, "retry_min_wait_secs", None),
    ("u64 negative", OverflowError, {"retry_min_wait_secs": -1}, "retry_min_wait_secs", None),
    ("u64 2^64", OverflowError, {"retry_max_wait_secs": 2 ** 64}, "retry_max_wait_secs", None),
    ("u32 2^32", OverflowError, {"retry_max_attempts": 2 ** 32}, "retry_max_attempts", None),
    ("header as list", TypeError, {"http_headers": [["a", "b"]]}, "http_headers", None),
    ("header tuple of 3", TypeError, {"http_headers": [("a", "b", "c")]}, "http_headers", None),
    ("header value not str", TypeError, {"http_headers": [("a", 1)]}, "http_headers", None),
    ("session conf as pairs", TypeError, {"session_conf": [("a", "b")]}, "session_conf", None),
    ("session conf value int", TypeError, {"session_conf": {"a": 1}}, "session_conf", None),
    ("threshold 2^32", OverflowError, {"telemetry_circuit_breaker_threshold": 2 ** 32},
     "telemetry_circuit_breaker_threshold", None),
]


@pytest.mark.parametrize("exc_type,kwargs,param,message", [c[1:] for c in CONVERSION_ERRORS],
                         ids=[c[0] for c in CONVERSION_ERRORS])
def test_conversion_errors_name_the_parameter(exc_type, kwargs, param, message):
    kwargs = {"access_token": "t", **kwargs}
    args = () if "host" in kwargs else (HOST, PATH)
    e = refused(exc_type, kwargs, args)
    assert e.__notes__ == [f"while processing '{param}'"]
    if message is not None:
        assert str(e) == message


def test_first_conversion_error_in_signature_order_wins():
    # auth_type comes before redirect_ports, which comes before tls_skip_verify.
    e = refused(TypeError, {"auth_type": 1, "redirect_ports": "x", "tls_skip_verify": None})
    assert e.__notes__ == ["while processing 'auth_type'"]
    # A conversion error is reported before any value check.
    e = refused(TypeError, {"tls_skip_verify": None})
    assert e.__notes__ == ["while processing 'tls_skip_verify'"]


BINDING_ERRORS = [
    ("missing http_path", (HOST,), {"access_token": "t"}, "http_path"),
    ("missing host", (), {"http_path": PATH}, "host"),
    ("three positionals", (HOST, PATH, "t"), {}, "3"),
    ("unknown keyword", (HOST, PATH), {"token": "t"}, "token"),
    ("given twice", (HOST, PATH), {"host": HOST}, "host"),
]


@pytest.mark.parametrize("args,kwargs,named", [c[1:] for c in BINDING_ERRORS],
                         ids=[c[0] for c in BINDING_ERRORS])
def test_binding_errors(args, kwargs, named):
    e = refused(TypeError, kwargs, args)
    assert named in str(e)
    assert not getattr(e, "__notes__", None)


def test_no_credentials_logs_debug_event(debug_logs):
    refused(ValueError, {})
    records = [r for r in debug_logs.records if r.name == "vantrel.sql.quarn.python"]
    assert [r.getMessage() for r in records] == [
        "Session.__new__ rejected: no auth credentials provided"]
    assert records[0].levelno == logging.DEBUG


ACCEPTED_BY_CONVERSION = [
    ("scopes tuple", {"oauth_scopes": ("sql",)}),
    ("CA bytes", {"tls_ca_cert": b"x"}),
    ("CA bytearray", {"tls_ca_cert": bytearray(b"x")}),
    ("CA byte list", {"tls_ca_cert": [120]}),
    ("port 0 is converted (pat ignores it)", {"redirect_ports": [0]}),
    ("optional flag None", {"token_cache_enabled": None}),
    ("int as real", {"request_timeout_secs": 2}),
    ("timeout 0.6 ns rounds to 1 ns", {"request_timeout_secs": 0.6e-9}),
    ("timeout 1e19 is below 2^64", {"request_timeout_secs": 1e19}),
    ("timeout -0.0 counts as omitted", {"request_timeout_secs": -0.0}),
    ("u2m defaults", {"auth_type": "oauth-u2m"}),
    ("u2m own client id", {"auth_type": "oauth-u2m", "client_id": "mine"}),
    ("jwt keeps no federation id", {"auth_type": "oauth-m2m-jwt", "client_id": "c",
                                    "jwt_key_file": "k", "jwt_kid": "i", "jwt_algorithm": "rs256",
                                    "identity_federation_client_id": "f"}),
    ("azure empty tenant", {"auth_type": "azure-sp-m2m", "azure_client_id": "c",
                            "azure_client_secret": "s", "azure_tenant_id": ""}),
    ("m2m drops the access token", {"auth_type": "oauth-m2m", "client_id": "c",
                                    "client_secret": "s"}),
    ("header tuples", {"http_headers": [("a", "b")]}),
    ("pat ignores u2m keywords", {"redirect_ports": [], "oauth_callback_timeout_secs": 0}),
    ("threshold 0 with breaker off", {"telemetry_circuit_breaker_enabled": False,
                                      "telemetry_circuit_breaker_threshold": 0,
                                      "telemetry_circuit_breaker_timeout_ms": 0}),
]


@pytest.mark.parametrize("kwargs", [c[1] for c in ACCEPTED_BY_CONVERSION],
                         ids=[c[0] for c in ACCEPTED_BY_CONVERSION])
def test_accepted_values_reach_the_open(kwargs):
    # A malformed HTTP path fails only inside the open: reaching that error
    # proves every argument passed conversion and the checks.
    with pytest.raises(quarn.QuarnError) as e:
        quarn.Session(HOST, "/nowhere", access_token="t", **kwargs)
    assert e.value.code == "InvalidArgument"
    assert e.value.message == (
        "http_path '/nowhere' does not match /sql/1.0/warehouses/{id} or "
        "/sql/1.0/endpoints/{id}")
