"""Every event a session's operations raise names that session: two sessions
open at once, each with a custom header of a name the client manages and
telemetry on, driven through a retried statement request, a statement the
server fails, a cloud-link read whose first chunk download fails once, a
catalog call and a close. Each event emitted meanwhile must carry the span
"quarn.session" with that session's id and no other, in Python `logging` and
through the C log callback. Python records also point at the emitting source
line.

Telemetry exports are the exception: both sessions share the host's
telemetry client, which sends their events together through the first
session's HTTP client, even after that session closed. Their events belong
to no one session and carry no span."""
from __future__ import annotations

import json
import re
import time

import pytest

from tests.e2e.conftest import REPO_ROOT, quarn
from tests.e2e.test_c_interface import run_fresh
from tests.e2e.test_links import ROWS_SQL, check_rows

LINK_ROWS = 4_000
# The statement POST of the retried request: one 503 with Retry-After, then
# the answer.
RETRY_FAULT = {"path": "/statements$", "method": "POST", "action": "error", "status": 503,
               "retry_after": "1", "times": 1}
# The first chunk download of the next cloud-link read fails once.
CHUNK_FAULT = {"path": "^/__storage/", "action": "error", "status": 503, "times": 1}
# The first telemetry exports are answered 503, so that exports log retries.
TELEMETRY_FAULT = {"path": "/telemetry-ext$", "action": "error", "status": 503, "times": 2}
# A statement the server fails: the table does not exist.
FAILING_SQL = "SELECT * FROM span_no_such_table"
# A custom header whose name the client manages: skipped, with a warning on
# every attempt of every request.
MANAGED_HEADER = ("Authorization", "Bearer not-sent")
# Every event is exported at once (batch size 1), each export tried twice.
TELEMETRY_KEYWORDS = {"telemetry_enabled": True, "telemetry_batch_size": 1,
                      "telemetry_flush_interval_ms": 60_000, "telemetry_max_retries": 1,
                      "telemetry_retry_delay_ms": 10,
                      "telemetry_circuit_breaker_enabled": False}
# Background work a window may leave (closing statements of drained results)
# finishes well within this.
SETTLE_SECONDS = 1.0

SPAN_PY = re.compile(r'^quarn\.session\{session_id="([^"]*)"\}: ')
SPAN_C = re.compile(r"^quarn\.session\{session_id=([^}]*)\}: ")


def set_up_links(wh):
    wh.set_config(links_threshold_bytes=0, link_chunk_rows=1_000, links_per_response=2)


def tag_of(n: int) -> str:
    return f"span_session_{n}"


HEADER_WARNING = "ignoring caller-supplied custom header"
# The debug event of every attempt of a request: "{kind}: {method} {url} (attempt n/m)".
ATTEMPT = re.compile(r"^\w+: [A-Z]+ \S+ \(attempt \d+/\d+\)$")


def span_and_text(message: str, pattern):
    """(the session id of the message's span or None, the text after the span)."""
    m = pattern.match(message)
    return (m.group(1), message[m.end():]) if m else (None, message)


def is_unattributed(message: str, pattern) -> bool:
    """An event of no one session: of a telemetry export (its kind leads the
    text), or a skipped-header warning without a span (one of an export's
    attempts; check_attempts_and_warnings holds that they are)."""
    span, text = span_and_text(message, pattern)
    return text.startswith("TelemetryExport: ") or (span is None and text.startswith(HEADER_WARNING))


def split_unattributed(events, pattern):
    """(the events of a session, the events of no one session)."""
    others = [e for e in events if is_unattributed(e[0], pattern)]
    return [e for e in events if not is_unattributed(e[0], pattern)], others


def check_attempts_and_warnings(events, pattern, what):
    """Over a whole run: every attempt of a request skips the managed header
    with one warning in the attempt's own span; telemetry exports' events
    carry no span, and some of the exports were retried."""
    attempts, warnings = {}, {}
    for e in events:
        span, text = span_and_text(e[0], pattern)
        if text.startswith("TelemetryExport: "):
            assert span is None, (what, e)
        if text.startswith(HEADER_WARNING):
            warnings[span] = warnings.get(span, 0) + 1
        elif ATTEMPT.match(text):
            attempts[span] = attempts.get(span, 0) + 1
    assert warnings == attempts, (what, warnings, attempts)
    texts = [e[0] for e in events]
    assert any(t.startswith("TelemetryExport: POST ") for t in texts), (what, texts)
    assert any(t.startswith("TelemetryExport: HTTP 503 (attempt 1/") and "before retry" in t
               for t in texts), (what, texts)


def check_window(events, session_id, pattern, what, python=False):
    """Every (message, ...) event of one session's window carries its id; the
    window saw a retry, a failed chunk, its catalog call and the skipped
    managed header at all (and, in Python, the failed statement's error)."""
    assert events, what
    wrong = [e for e in events if (m := pattern.match(e[0])) is None or m.group(1) != session_id]
    assert not wrong, (what, session_id, wrong[:5])
    texts = [e[0] for e in events]
    assert any("download failed (attempt 1/" in t for t in texts), (what, texts)
    assert any("SHOW CATALOGS" in t for t in texts), (what, texts)
    assert any("HTTP 503 (attempt 1/" in t and "before retry" in t for t in texts), (what, texts)
    assert any("ignoring caller-supplied custom header" in t and "header=" in t
               for t in texts), (what, texts)
    if python:
        assert any("mapping quarn error to QuarnError" in t and "span_no_such_table" in t
                   for t in texts), (what, texts)


def test_python_records_carry_their_session_and_source_line(wh, connect, debug_logs):
    set_up_links(wh)
    wh.add_fault(TELEMETRY_FAULT)
    sessions = [connect(http_headers=[MANAGED_HEADER], **TELEMETRY_KEYWORDS) for _ in range(2)]
    ids = [s.session_id for s in sessions]
    assert ids[0] != ids[1]
    windows = []
    for n, s in enumerate(sessions):
        start = len(debug_logs.records)
        wh.add_fault({**RETRY_FAULT, "statement": tag_of(n)})
        st = s.statement()
        st.set_sql(f"SELECT 1 AS {tag_of(n)}")
        assert st.execute().fetch_all_arrow().num_rows == 1
        st.set_sql(FAILING_SQL)
        with pytest.raises(quarn.QuarnError):
            st.execute()
        wh.add_fault(CHUNK_FAULT)
        st.set_sql(ROWS_SQL.format(n=LINK_ROWS))
        executed = st.execute()
        check_rows(executed.fetch_all_arrow(), LINK_ROWS)
        executed.close()
        assert s.metadata().list_catalogs().fetch_all_arrow().num_rows >= 1
        time.sleep(SETTLE_SECONDS)
        windows.append((start, len(debug_logs.records)))
    # Closing, each in its own window, while the other is still open.
    for n, s in enumerate(sessions):
        start = len(debug_logs.records)
        s.close()
        time.sleep(SETTLE_SECONDS)
        closing, _ = split_unattributed(
            [(r.getMessage(),) for r in debug_logs.records[start:]], SPAN_PY)
        assert closing
        assert all((m := SPAN_PY.match(e[0])) and m.group(1) == ids[n]
                   for e in closing), closing

    check_attempts_and_warnings([(r.getMessage(),) for r in debug_logs.records], SPAN_PY,
                                "python")
    for n, (start, end) in enumerate(windows):
        records = [r for r in debug_logs.records[start:end]
                   if not is_unattributed(r.getMessage(), SPAN_PY)]
        check_window([(r.getMessage(),) for r in records], ids[n], SPAN_PY, f"python {n}",
                     python=True)
        for r in records:
            assert r.name.startswith("vantrel.sql"), r.name
            assert r.pathname.endswith(".cc") and r.lineno > 0, (r.pathname, r.lineno)
            source = (REPO_ROOT / r.pathname).read_text().splitlines()
            assert "QUARN_LOG" in source[r.lineno - 1] or "module_log(" in source[r.lineno - 1], (
                r.pathname, r.lineno, source[r.lineno - 1])
    # Field values in their debug form: texts quoted.
    texts = [r.getMessage() for r in debug_logs.records]
    assert any(re.search(r' statement_id="[^"]+"', t) for t in texts), texts


def test_c_callback_messages_carry_their_session(wh):
    set_up_links(wh)
    wh.add_fault(TELEMETRY_FAULT)
    params = {"retry_fault": RETRY_FAULT, "chunk_fault": CHUNK_FAULT,
              "tags": [tag_of(0), tag_of(1)], "link_sql": ROWS_SQL.format(n=LINK_ROWS),
              "link_rows": LINK_ROWS, "settle": SETTLE_SECONDS,
              "header": list(MANAGED_HEADER)}
    results = run_fresh(wh, """
        import threading, time
        from tests.e2e.test_c_interface import Api
        from tests.warehouse.fixture import WarehouseHandle
        p = json.loads(os.environ["SPAN_TEST"])
        handle = WarehouseHandle(json.loads(os.environ["WH_INFO"]))
        lock = threading.Lock()
        seen = []
        def on_log(level, target, message, user):
            with lock:
                seen.append((message.decode("utf-8", "replace"), target.decode()))
        cb = CALLBACK(on_log)
        results.append(lib.quarn_init_logging_callback(b"debug", cb, None))
        api = Api(lib, handle)
        def configure(lib, config):
            name, value = p["header"]
            assert lib.quarn_session_config_set_custom_header(
                config, name.encode(), value.encode()) == 0
            # On, batch size 1, flush every minute, one retry 10 ms apart,
            # 5 s to flush at close; no circuit breaker.
            assert lib.quarn_session_config_set_telemetry_config(
                config, True, 1, 60_000, 1, 10, 5_000) == 0
            assert lib.quarn_session_config_set_telemetry_circuit_breaker_config(
                config, False, 5, 60_000) == 0
        sessions, ids = [], []
        for _ in range(2):
            known = {d["session_id"] for d in handle.sessions()}
            sessions.append(api.session(configure))
            ids += [d["session_id"] for d in handle.sessions() if d["session_id"] not in known]
        results.append(ids)
        windows = []
        for n, s in enumerate(sessions):
            start = len(seen)
            handle.add_fault({**p["retry_fault"], "statement": p["tags"][n]})
            stmt = api.statement(s)
            executed = api.execute(stmt, "SELECT 1 AS " + p["tags"][n])
            stream = api.stream(executed)
            assert api.read_all(stream).num_rows == 1
            lib.quarn_result_stream_close(stream)
            lib.quarn_executed_statement_close(executed)
            handle.add_fault(p["chunk_fault"])
            executed = api.execute(stmt, p["link_sql"])
            stream = api.stream(executed)
            assert api.read_all(stream).num_rows == p["link_rows"]
            lib.quarn_result_stream_close(stream)
            lib.quarn_executed_statement_close(executed)
            lib.quarn_statement_close(stmt)
            md_stream = c_void_p()
            assert lib.quarn_metadata_list_catalogs(s, byref(md_stream)) == 0, last_error(lib)
            assert api.read_all(md_stream).num_rows >= 1
            lib.quarn_result_stream_close(md_stream)
            time.sleep(p["settle"])
            with lock:
                windows.append(seen[start:])
        closes = []
        for s in sessions:
            start = len(seen)
            assert lib.quarn_session_close(s) == 0
            time.sleep(p["settle"])
            with lock:
                closes.append(seen[start:])
        results.append(windows)
        results.append(closes)
        with lock:
            results.append(list(seen))
    """, extra_env={"WH_INFO": json.dumps(wh.info), "SPAN_TEST": json.dumps(params)})
    status, ids, windows, closes, everything = results
    assert status == 0
    assert len(ids) == 2 and ids[0] != ids[1]
    check_attempts_and_warnings(everything, SPAN_C, "C")
    for n, events in enumerate(windows):
        assert all(t.startswith("vantrel::sql::quarn") for _, t in events), events
        check_window(split_unattributed(events, SPAN_C)[0], ids[n], SPAN_C, f"C {n}")
    for n, events in enumerate(closes):
        events, _ = split_unattributed(events, SPAN_C)
        assert events
        assert all((m := SPAN_C.match(e[0])) and m.group(1) == ids[n] for e in events), events
