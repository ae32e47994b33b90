"""Texts the driver builds from server answers: whatever bytes a server sends,
errors reach Python as QuarnError with valid text."""
import json

import pytest

from .conftest import quarn

pytestmark = pytest.mark.timeout(60)

REPLACEMENT = "\ufffd"


def test_non_utf8_byte_in_a_session_answer_is_a_quarn_error(wh, debug_logs):
    # The answer is {"session_id": "..."}; offset 15 is the opening quote of
    # the id, flipped to 0xDD, which is no UTF-8 text.
    wh.add_fault({"path": "/sessions$", "method": "POST", "action": "corrupt", "offset": 15})
    with pytest.raises(quarn.QuarnError) as e:
        quarn.Session(wh.url, wh.http_path, access_token=wh.token)
    err = e.value
    assert err.code == "DataLoss"
    assert err.message.startswith("Failed to parse session response: ")
    assert '{"session_id": ' + REPLACEMENT in err.message
    # The error's debug record reaches Python logging too.
    assert any(r.getMessage().startswith("mapping quarn error to QuarnError: Failed to parse "
                                         "session response")
               for r in debug_logs.records)


def test_non_utf8_byte_in_a_statement_answer_is_a_quarn_error(wh, connect):
    st = connect().statement()
    # Offset 2 is inside the first key of the execute answer.
    wh.add_fault({"path": "/statements$", "method": "POST", "action": "corrupt", "offset": 2})
    st.set_sql("SELECT 1 AS one")
    with pytest.raises(quarn.QuarnError) as e:
        st.execute()
    assert e.value.code == "DataLoss"
    assert e.value.message.startswith("Failed to parse execute response: ")
    assert REPLACEMENT in e.value.message


# Server answers that echo the request's token, by where the echo lands.
def echo_rules(token):
    failed_statement = json.dumps({
        "statement_id": "echo-statement",
        "status": {"state": "FAILED", "sql_state": "42000",
                   "error": {"error_code": "BAD_REQUEST", "message": f"token {token} refused"}}})
    return [
        ("401 message on open", "open",
         {"path": "/sessions$", "method": "POST", "action": "error", "status": 401,
          "error_code": "UNAUTHENTICATED", "message": f"Invalid token: Bearer {token}"}),
        ("error code on open", "open",
         {"path": "/sessions$", "method": "POST", "action": "error", "status": 403,
          "error_code": token, "message": None}),
        ("plain text body on execute", "execute",
         {"path": "/statements$", "method": "POST", "action": "error", "status": 400,
          "body_form": "text", "message": f"Authorization: Bearer {token}"}),
        ("200 body that does not read", "open",
         {"path": "/sessions$", "method": "POST", "action": "error", "status": 200,
          "body_form": "raw", "body": json.dumps({"session_id": 5, "echo": token})}),
        ("failed statement message", "execute",
         {"path": "/statements$", "method": "POST", "action": "error", "status": 200,
          "body_form": "raw", "body": failed_statement}),
    ]


ECHO_NAMES = [r[0] for r in echo_rules("t")]
HEADER_SECRET = "hdr-sentinel-value-5d21"


# The access token and a custom header value are both secrets the driver
# sends: an echo of either shows "<redacted>".
@pytest.mark.parametrize("secret", ["access token", "custom header value"])
@pytest.mark.parametrize("row", range(len(ECHO_NAMES)), ids=ECHO_NAMES)
def test_secret_echoed_by_the_server_is_masked(wh, debug_logs, row, secret):
    value = wh.token if secret == "access token" else HEADER_SECRET
    args = dict(access_token=wh.token, http_headers=[("X-Custom-Secret", HEADER_SECRET)])
    _, where, rule = echo_rules(value)[row]
    session = None
    try:
        if where == "execute":
            session = quarn.Session(wh.url, wh.http_path, **args)
            st = session.statement()
            st.set_sql("SELECT 1 AS one")
        wh.add_fault(rule)
        with pytest.raises(quarn.QuarnError) as e:
            if where == "open":
                quarn.Session(wh.url, wh.http_path, **args)
            else:
                st.execute()
    finally:
        if session is not None:
            session.close()
    err = e.value
    texts = [str(err), repr(err), err.message, err.error_code, err.display_message,
             err.diagnostic_info, err.error_details_json]
    assert all(value not in t for t in texts if t is not None), texts
    assert "<redacted>" in err.message or err.error_code == "<redacted>"
    logged = [r.getMessage() for r in debug_logs.records]
    # Inside a session the message follows the session's span.
    assert any(m.split("}: ", 1)[-1].startswith("mapping quarn error to QuarnError: ")
               for m in logged)
    assert all(value not in m for m in logged), [m for m in logged if value in m]
