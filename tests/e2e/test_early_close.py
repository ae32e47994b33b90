"""Reading the first batch of a cloud-link result and then closing or dropping
it, in Python and through the C interface: from the close on, no request for
that result reaches the warehouse or its storage (no links request, no
download, no retry), and what the requests already in flight meet afterwards
(the closed statement's 404, a cancelled download) is logged at debug, never
at warn or above. A failure met while the caller still reads keeps its level.
"""
from __future__ import annotations

import json
import logging
import re
import time

import pytest

from . import held_requests as held
from .conftest import quarn, wait_until
from .test_c_interface import LIBRARY, run_fresh


def loud(records) -> list[tuple[str, str]]:
    return [(r.levelname, r.getMessage()) for r in records if r.levelno >= logging.WARNING]


def debug_texts(records) -> list[str]:
    return [r.getMessage() for r in records if r.levelno == logging.DEBUG]


def close_executed(handles):
    handles.pop("executed").close()


def drop_executed(handles):
    del handles["executed"]


def close_stream(handles):
    handles.pop("stream").close()


def drop_stream(handles):
    del handles["stream"]


# (name, how the result is opened, how it is let go, whether that closes
# the statement)
PY_CASES = [
    ("close the executed statement", "execute", close_executed, True),
    ("drop the executed statement", "execute", drop_executed, True),
    ("close the result stream", "submit", close_stream, False),
    ("drop the result stream", "submit", drop_stream, False),
]


def read_first_batch(st, opened_by: str) -> tuple[dict, str, int]:
    """Executes `st` (or submits it and awaits its result) and reads the
    first batch; the handles a case lets go of, the statement id and the
    batch's rows."""
    handles = {}
    if opened_by == "execute":
        handles["executed"] = st.execute()
        statement_id = handles["executed"].statement_id
        first = handles["executed"].fetch_next_batch()
    else:
        handles["submitted"] = st.submit()
        statement_id = handles["submitted"].statement_id
        handles["stream"] = handles["submitted"].await_result()
        first = handles["stream"].fetch_next_batch()
    assert first.num_rows > 0
    return handles, statement_id, first.num_rows


def met_in_flight(scenario: str, closes_statement: bool) -> list[str]:
    """Texts of the debug events that the requests held at the close must
    end in: a download stopped, a links request answered 404 by the closed
    statement."""
    texts = []
    if held.SCENARIOS[scenario][1] == 2:
        texts.append("Failed to download chunk 1: InvalidArgument: Download cancelled")
    if closes_statement:
        texts.append("ailed to fetch links")
    return texts


@pytest.mark.parametrize("scenario", list(held.SCENARIOS))
@pytest.mark.parametrize("name, opened_by, let_go, closes_statement",
                         PY_CASES, ids=[c[0] for c in PY_CASES])
def test_a_result_let_go_after_its_first_batch_asks_nothing_more_and_stays_quiet(
        wh, connect, debug_logs, scenario, name, opened_by, let_go, closes_statement):
    in_flight = held.hold_background_requests(wh, scenario)
    st = connect(session_conf=held.CLIENT_CONF).statement()
    st.set_sql(held.SQL)
    handles, statement_id, _ = read_first_batch(st, opened_by)
    assert len(held.held_in_flight(wh, statement_id, in_flight)) == in_flight

    let_go(handles)
    closed_at = time.monotonic()

    assert held.requests_after(wh, statement_id, closed_at) == []
    for text in met_in_flight(scenario, closes_statement):
        assert wait_until(lambda: any(text in t for t in debug_texts(debug_logs.records))), text
    assert loud(debug_logs.records) == []


@pytest.mark.parametrize("name, opened_by, let_go, closes_statement",
                         PY_CASES, ids=[c[0] for c in PY_CASES])
def test_an_inline_result_let_go_after_its_first_batch_asks_nothing_more_and_stays_quiet(
        wh, connect, debug_logs, name, opened_by, let_go, closes_statement):
    """An inline result of many chunks: the first comes with the statement,
    the request for the next one is held at the close."""
    wh.set_config(links_threshold_bytes=-1, inline_chunk_rows=1_000)
    wh.add_fault({"path": "/result/chunks/", "action": "delay", "seconds": held.HELD_SECONDS,
                  "times": -1})
    st = connect().statement()
    st.set_sql(held.SQL)
    handles, statement_id, _ = read_first_batch(st, opened_by)
    assert len(held.held_in_flight(wh, statement_id, 1)) == 1

    let_go(handles)
    closed_at = time.monotonic()

    assert held.requests_after(wh, statement_id, closed_at) == []
    assert wait_until(lambda: any("inline prefetch: get_inline_chunk(chunk=1" in t
                                  for t in debug_texts(debug_logs.records)))
    assert loud(debug_logs.records) == []


# The fresh process's common start: a debug log callback that keeps every
# record, a session with the held-requests settings, the held result
# executed, its statement id and its first batch read.
C_FIRST_BATCH = """
    seen = []
    lock = threading.Lock()
    def on_log(level, target, message, user):
        with lock:
            seen.append((level.decode(), message.decode(errors="replace")))
    cb = CALLBACK(on_log)
    assert lib.quarn_init_logging_callback(b"debug", cb, None) == 0
    config = c_void_p()
    lib.quarn_session_config_new(byref(config))
    lib.quarn_session_config_set_http_path(config, wh.url.encode(), wh.http_path.encode())
    lib.quarn_session_config_set_auth_pat(config, wh.token.encode())
    for key, value in held.CLIENT_CONF.items():
        assert lib.quarn_session_config_set_client_conf(config, key.encode(), value.encode()) == 0
    session = c_void_p()
    assert lib.quarn_session_open(config, byref(session)) == 0, last_error(lib)
    stmt, executed, stream = c_void_p(), c_void_p(), c_void_p()
    lib.quarn_session_new_statement(session, byref(stmt))
    lib.quarn_statement_set_sql(stmt, held.SQL.encode())
    assert lib.quarn_statement_execute(stmt, byref(executed)) == 0, last_error(lib)
    statement_id = ctypes.string_at(lib.quarn_executed_statement_query_id(executed)).decode()
    assert lib.quarn_executed_statement_get_result_stream(executed, byref(stream)) == 0
    array, schema = ArrowArray(), ArrowSchema()
    assert lib.quarn_result_stream_next_batch(stream, byref(array), byref(schema)) == 0
    first = pa.RecordBatch._import_from_c(ctypes.addressof(array), ctypes.addressof(schema))
    results.append(first.num_rows > 0)
"""

C_BODY = """
    import threading, time
    import pyarrow as pa
    from tests.e2e import held_requests as held
    from tests.warehouse.fixture import WarehouseHandle
    wh = WarehouseHandle(json.loads(os.environ["WH_INFO"]))
""" + C_FIRST_BATCH + """
    results.append(len(held.held_in_flight(wh, statement_id, int(os.environ["IN_FLIGHT"]))))
    if os.environ["LET_GO"] == "stream":
        lib.quarn_result_stream_close(stream)
        closed_at = time.monotonic()
        results.append(held.requests_after(wh, statement_id, closed_at))
        lib.quarn_executed_statement_close(executed)
    else:
        lib.quarn_executed_statement_close(executed)
        closed_at = time.monotonic()
        results.append(held.requests_after(wh, statement_id, closed_at))
        lib.quarn_result_stream_close(stream)
    lib.quarn_statement_close(stmt)
    lib.quarn_session_close(session)
    with lock:
        results.append([text for text in json.loads(os.environ["MET"])
                        if not any(text in m for l, m in seen if l == "debug")])
        results.append([[l, m] for l, m in seen if l in ("warn", "error")])
"""


@pytest.mark.skipif(not LIBRARY.exists(), reason="libquarn.so is not built")
@pytest.mark.parametrize("scenario", list(held.SCENARIOS))
@pytest.mark.parametrize("let_go", ["stream", "executed"])
def test_c_result_let_go_after_its_first_batch_asks_nothing_more_and_stays_quiet(
        wh, scenario, let_go):
    in_flight = held.hold_background_requests(wh, scenario)
    met = met_in_flight(scenario, closes_statement=let_go == "executed")
    got = run_fresh(wh, C_BODY, extra_env={"WH_INFO": json.dumps(wh.info), "LET_GO": let_go,
                                           "IN_FLIGHT": str(in_flight), "MET": json.dumps(met)})
    first_read, held_at_close, late, not_met, warned = got
    assert (first_read, held_at_close) == (True, in_flight)
    assert late == []
    assert not_met == []
    assert warned == []


def test_download_failures_while_reading_keep_their_levels(wh, connect, debug_logs):
    """One failed attempt is retried with a warning and the result is whole; a
    chunk that fails every attempt fails the read with an error event."""
    wh.set_config(links_threshold_bytes=0, link_chunk_rows=1_000, links_per_response=4)
    wh.add_fault({"path": "^/__storage/", "action": "error", "status": 503, "times": 1, "skip": 1})
    st = connect().statement()
    st.set_sql(held.SQL)
    assert st.execute().fetch_all_arrow().num_rows == held.ROWS
    retried = re.compile(r"Chunk \d+ download failed \(attempt 1/5\): .*, retrying\.\.\.", re.S)
    assert [lvl for lvl, text in loud(debug_logs.records) if retried.search(text)] == ["WARNING"]

    debug_logs.clear()
    wh.clear_faults()
    wh.add_fault({"path": "^/__storage/", "action": "error", "status": 403, "times": -1, "skip": 2})
    st = connect(session_conf={"skyhaul_max_chunks_in_memory": "1"}).statement()
    st.set_sql(held.SQL)
    executed = st.execute()
    with pytest.raises(quarn.QuarnError):
        while executed.fetch_next_batch() is not None:
            pass
    executed.close()

    def levels(pattern):
        return {r.levelname for r in debug_logs.records if re.search(pattern, r.getMessage())}
    assert levels(r"Chunk 2 download failed \(attempt [1-4]/5\)") == {"WARNING"}
    assert levels(r"Failed to download chunk 2: ") == {"ERROR"}


# ---- A result whose statement the caller closed or executed again ---------
#
# The statement's own call (its close, a second execute, the close of the
# submitted handle while its stream is held) and the drop of the executed
# statement: from the call's return on, no request for that result reaches
# the warehouse or its storage (its DELETE aside), nothing is logged at warn
# or above for it, and a result that may still be read (the Python module)
# ends with one error that says the statement was closed, after the rows it
# still had. The C interface refuses the stream of such a handle, so its
# reader stops in that call.

RETRY_WARNING = re.compile(r"GetResultChunks: HTTP 503 \(attempt 1/\d+\), waiting")


def close_statement(st, handles):
    st.close()


def execute_again(st, handles):
    st.set_sql(held.EMPTY_SQL)
    handles["again"] = st.execute()


def close_submitted(st, handles):
    handles.pop("submitted").close()


# Every scenario, or only the retry pause where the held requests are the
# let-go tests' above already.
BOTH_SCENARIOS = list(held.LET_GO_SCENARIOS)
RETRY_PAUSE = ["links request in its retry pause"]

# (name, how the result is opened, the caller's call, the handle read on
# afterwards or None, scenarios)
PY_PARENT_CASES = [
    ("statement.close()", "execute", close_statement, "executed", BOTH_SCENARIOS),
    ("re-execute", "execute", execute_again, "executed", BOTH_SCENARIOS),
    ("submitted.close() with its stream held", "submit", close_submitted, "stream",
     BOTH_SCENARIOS),
    ("del executed", "execute", lambda st, handles: drop_executed(handles), None, RETRY_PAUSE),
]


def read_on(handle) -> tuple[int, list[str]]:
    """Reads `handle` to its end or first error, then once more: the rows
    read and the messages of the errors raised."""
    rows, errors = 0, []
    while True:
        try:
            batch = handle.fetch_next_batch()
        except quarn.QuarnError as e:
            errors.append((e.code, str(e)))
            break
        if batch is None:
            break
        rows += batch.num_rows
    if errors:
        try:
            handle.fetch_next_batch()
        except quarn.QuarnError as e:
            errors.append((e.code, str(e)))
    return rows, errors


@pytest.mark.parametrize("name, opened_by, call, reads_on, scenario", [
    pytest.param(*case[:4], scenario, id=f"{case[0]}-{scenario}")
    for case in PY_PARENT_CASES for scenario in case[4]])
def test_python_result_of_a_statement_the_caller_closed_asks_nothing_more(
        wh, connect, debug_logs, name, opened_by, call, reads_on, scenario):
    expected, settle = held.prepare(wh, scenario)
    st = connect(session_conf=held.CLIENT_CONF).statement()
    st.set_sql(held.SQL)
    handles, statement_id, first_rows = read_first_batch(st, opened_by)
    assert held.reached(wh, statement_id, scenario, expected) == expected
    if held.LET_GO_SCENARIOS[scenario] == "retried":
        # The pause's warning belongs to the reading before the call.
        assert wait_until(lambda: any(RETRY_WARNING.search(t) for _, t in loud(debug_logs.records)))
    before = len(debug_logs.records)

    call(st, handles)
    called_at = time.monotonic()

    if reads_on is not None:
        rows, errors = read_on(handles[reads_on])
        # The first error ends the read and is returned again, unchanged.
        assert len(errors) == 2 and errors[0] == errors[1], errors
        code, text = errors[0]
        assert code == "InvalidStatementHandle", errors
        assert f"Statement {statement_id} was closed" in text, text
    assert held.requests_after(wh, statement_id, called_at, settle) == []
    if reads_on is not None:
        # Every row the warehouse still served is read, and no other. Held:
        # chunk 0, taken before the call; the download of chunk 1, on the
        # wire at the call, meets the closed statement. In the retry pause:
        # chunk 0 only, as chunk 1's link is never asked for again.
        assert first_rows + rows == held.rows_served(wh, statement_id), (first_rows, rows)
        assert first_rows + rows == held.CHUNK_ROWS, (first_rows, rows)
    assert loud(debug_logs.records[before:]) == []


def test_python_inline_result_of_a_statement_the_caller_closed_asks_nothing_more(
        wh, connect, debug_logs):
    """An inline result of many chunks whose statement is closed while the
    request for its next chunk is held: that request's answer (the closed
    statement's 404) ends the read with the one error, and nothing follows."""
    wh.set_config(links_threshold_bytes=-1, inline_chunk_rows=held.CHUNK_ROWS)
    wh.add_fault({"path": "/result/chunks/", "action": "delay", "seconds": held.HELD_SECONDS,
                  "times": -1})
    st = connect().statement()
    st.set_sql(held.SQL)
    handles, statement_id, first_rows = read_first_batch(st, "execute")
    assert len(held.held_in_flight(wh, statement_id, 1)) == 1

    st.close()
    called_at = time.monotonic()

    rows, errors = read_on(handles["executed"])
    assert len(errors) == 2 and errors[0] == errors[1], errors
    assert errors[0][0] == "InvalidStatementHandle", errors
    assert f"Statement {statement_id} was closed" in errors[0][1], errors
    assert held.requests_after(wh, statement_id, called_at) == []
    # The first chunk, which came with the statement, and nothing else.
    assert first_rows + rows == held.rows_served(wh, statement_id, inline=True) == held.CHUNK_ROWS
    assert loud(debug_logs.records) == []


# (result kind, warehouse settings, session settings): a result of 20 chunks
# that are all fetched before the close without the caller reading: the
# links all come with the statement, and the client holds every chunk.
FETCHED_CASES = [
    ("links", dict(links_threshold_bytes=0, link_chunk_rows=held.CHUNK_ROWS, links_per_response=20),
     {"skyhaul_max_chunks_in_memory": "20"}),
    ("inline", dict(links_threshold_bytes=-1, inline_chunk_rows=held.CHUNK_ROWS),
     {"inline_max_chunks_in_memory": "20"}),
]


@pytest.mark.parametrize("kind, warehouse, session", FETCHED_CASES, ids=[c[0] for c in FETCHED_CASES])
def test_python_statement_closed_after_every_chunk_was_fetched_reads_whole(
        wh, connect, debug_logs, kind, warehouse, session):
    """What is already here when the statement is closed is still read: a
    result whose every chunk arrived before the close reads to its end,
    whole, without an error, and asks for nothing more."""
    wh.set_config(**warehouse)
    st = connect(session_conf=session).statement()
    st.set_sql(held.SQL)
    handles, statement_id, first_rows = read_first_batch(st, "execute")
    assert held.all_fetched(wh, statement_id, held.ROWS // held.CHUNK_ROWS, inline=kind == "inline")

    st.close()
    called_at = time.monotonic()

    rows, errors = read_on(handles["executed"])
    assert errors == []
    assert first_rows + rows == held.ROWS
    assert held.requests_after(wh, statement_id, called_at, settle=0) == []
    assert loud(debug_logs.records) == []


C_PARENT_BODY = """
    import threading, time
    import pyarrow as pa
    from tests.e2e import held_requests as held
    from tests.warehouse.fixture import WarehouseHandle
    wh = WarehouseHandle(json.loads(os.environ["WH_INFO"]))
    scenario, call = os.environ["SCENARIO"], os.environ["CALL"]
""" + C_FIRST_BATCH + """
    def loud_since(mark):
        with lock:
            return [[l, m] for l, m in seen[mark:] if l in ("warn", "error")]
    results.append(held.reached(wh, statement_id, scenario, int(os.environ["EXPECTED"])))
    if held.LET_GO_SCENARIOS[scenario] == "retried":
        deadline = time.monotonic() + 10
        while not any("HTTP 503" in m for _, m in loud_since(0)) and time.monotonic() < deadline:
            time.sleep(0.01)
    with lock:
        mark = len(seen)
    again = c_void_p()
    if call == "quarn_statement_close":
        lib.quarn_statement_close(stmt)
        stmt = None
    elif call == "re-execute":
        lib.quarn_statement_set_sql(stmt, held.EMPTY_SQL.encode())
        assert lib.quarn_statement_execute(stmt, byref(again)) == 0, last_error(lib)
    else:
        lib.quarn_result_stream_close(stream)
        stream = None
    called_at = time.monotonic()
    if stream is not None:
        # The stream of a handle its statement retired is refused.
        results.append(lib.quarn_result_stream_next_batch(stream, byref(array), byref(schema)))
    else:
        results.append(11)
    results.append(held.requests_after(wh, statement_id, called_at, float(os.environ["SETTLE"])))
    results.append(loud_since(mark))
    if stream is not None:
        lib.quarn_result_stream_close(stream)
    lib.quarn_executed_statement_close(executed)
    if again:
        lib.quarn_executed_statement_close(again)
    if stmt is not None:
        lib.quarn_statement_close(stmt)
    lib.quarn_session_close(session)
"""

# (the caller's call, scenarios)
C_PARENT_CASES = [
    ("quarn_statement_close", BOTH_SCENARIOS),
    ("re-execute", BOTH_SCENARIOS),
    ("quarn_result_stream_close", RETRY_PAUSE),
]


@pytest.mark.skipif(not LIBRARY.exists(), reason="libquarn.so is not built")
@pytest.mark.parametrize("call, scenario", [
    pytest.param(call, scenario, id=f"{call}-{scenario}")
    for call, scenarios in C_PARENT_CASES for scenario in scenarios])
def test_c_result_of_a_statement_the_caller_closed_stops_in_that_call(wh, call, scenario):
    expected, settle = held.prepare(wh, scenario)
    got = run_fresh(wh, C_PARENT_BODY, extra_env={
        "WH_INFO": json.dumps(wh.info), "SCENARIO": scenario, "CALL": call,
        "EXPECTED": str(expected), "SETTLE": str(settle)})
    first_read, reached, refused, late, warned = got
    assert (first_read, reached) == (True, expected)
    assert refused == 11
    assert late == []
    assert warned == []
