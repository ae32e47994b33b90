"""Texts the driver builds from server answers: whatever bytes a server sends,
errors reach Python as QuarnError with valid text."""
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
