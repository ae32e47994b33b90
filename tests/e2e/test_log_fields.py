"""Field values in the texts of Python log records, as the library's own
events give them: a text in quotes, a value the library renders itself
(an optional, a duration, an error kind) as it is rendered."""
from __future__ import annotations

import pytest

from .conftest import quarn

# (name, extra Session keywords, suffix of the HTTP path, message start,
# the fields the record's text ends with)
FIELD_CASES = [
    ("no org id", {"tls_skip_verify": True}, "",
     "TLS certificate validation is disabled", " org_id=None"),
    ("an org id", {"tls_skip_hostname_verify": True}, "?o=42",
     "TLS hostname verification is disabled", ' org_id=Some("42")'),
    ("retry waits as durations", {"retry_min_wait_secs": 2, "retry_max_wait_secs": 1}, "",
     "retry_max_wait is below retry_min_wait", " retry_min_wait=2s retry_max_wait=1s"),
]


@pytest.mark.parametrize("name,keywords,path_suffix,message,fields", FIELD_CASES,
                         ids=[c[0] for c in FIELD_CASES])
def test_session_settings_fields(wh, debug_logs, name, keywords, path_suffix, message, fields):
    s = quarn.Session(wh.url, wh.http_path + path_suffix, access_token=wh.token, **keywords)
    s.close()
    texts = [r.getMessage() for r in debug_logs.records if r.getMessage().startswith(message)]
    assert texts, name
    assert all(t.endswith(fields) for t in texts), (name, texts)


def test_error_mapping_fields(connect, debug_logs):
    st = connect().statement()
    st.set_sql("SELECT * FROM fields_no_such_table")
    with pytest.raises(quarn.QuarnError) as e:
        st.execute()
    assert e.value.code == "SqlError"
    texts = [r.getMessage() for r in debug_logs.records
             if "mapping quarn error to QuarnError" in r.getMessage()]
    # The kind by its name, the flag as a flag: neither is a text.
    assert texts and all(t.endswith(" code=SqlError retryable=false") for t in texts), texts
