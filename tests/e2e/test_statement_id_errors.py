"""Errors of a statement the server has given an id.

From the POST's answer on, every error of the statement, reading its result
included, is not retryable (repeating the request could run the statement
twice) and carries the statement id as `query_id`, so the caller can look the
statement up. An error of closing or cancelling the statement carries the id
too, but keeps its `retryable`: repeating a close or a cancel never runs the
statement again. An execute answer the client refuses (a link expiration that is
not RFC 3339) names a statement the server holds: it is closed in the
background, and its error comes back at once. Both front ends are checked:
the Python exception's attributes and the C last-error record."""
from __future__ import annotations

import ctypes
import json
from ctypes import byref, c_char_p, c_void_p

import pyarrow as pa
import pytest

from .conftest import quarn, wait_until
from .test_c_interface import LIBRARY, ArrowArray, ArrowSchema, ErrorInfo, load_library
from .test_statement_safety import c_open, deletes_of, fail_status_reads_and_cleanup

pytestmark = pytest.mark.timeout(60)

# C statuses: the kind's position plus one.
C_INVALID_ARGUMENT = 1
C_UNAVAILABLE = 6


@pytest.fixture(scope="module")
def clib():
    if not LIBRARY.exists():
        pytest.skip("libquarn.so is not built")
    return load_library()


def c_error(lib) -> dict | None:
    """The calling thread's C last-error record."""
    info = ErrorInfo()
    if lib.quarn_get_last_error(byref(info)) == 0:
        return None
    return {"code": info.code, "message": info.message.decode(), "retryable": info.retryable,
            "query_id": info.query_id.decode() if info.query_id else None}


def c_session(lib, wh):
    """A C session with one quick retry, so a failing request gives up soon."""
    status, session, error = c_open(lib, wh.url, wh.http_path, wh.token, retry=(10, 20, 1, 0))
    assert status == 0, error
    return session


def c_execute(lib, session, sql):
    """(statement, executed handle or None, status, last error)."""
    stmt = c_void_p()
    assert lib.quarn_session_new_statement(session, byref(stmt)) == 0
    assert lib.quarn_statement_set_sql(stmt, sql.encode()) == 0
    executed = c_void_p()
    status = lib.quarn_statement_execute(stmt, byref(executed))
    return stmt, (executed if status == 0 else None), status, c_error(lib)


def c_drain(lib, stream):
    """Reads the stream to its end or first failure: (status, last error)."""
    for _ in range(1000):
        array, schema = ArrowArray(), ArrowSchema()
        status = lib.quarn_result_stream_next_batch(stream, byref(array), byref(schema))
        if status != 0:
            return status, c_error(lib)
        if not array.release:
            return 0, None
        # The import takes the structures over and releases them.
        pa.RecordBatch._import_from_c(ctypes.addressof(array), ctypes.addressof(schema))
    raise AssertionError("the result did not end")


def c_query_id(lib, executed) -> str:
    return c_char_p(lib.quarn_executed_statement_query_id(executed)).value.decode()


def assert_statements_error(err, code: str, statement_id: str):
    assert (err.code, err.retryable, err.query_id) == (code, False, statement_id), err.message


# --- Reading the result ---------------------------------------------------------

CHUNKED_SQL = "SELECT i FROM range(10000) t(i)"


def chunked_inline(wh):
    """10,000 rows in ten inline chunks; every chunk request after the first
    answer is refused with 503 (retryable, as the server says)."""
    wh.set_config(links_threshold_bytes=-1, inline_chunk_rows=1_000)
    wh.add_fault({"path": "/result/chunks/", "method": "GET", "action": "error", "status": 503,
                  "times": -1})


def drain_batches(stream):
    while stream.fetch_next_batch() is not None:
        pass


def start_and_read(st, road: str):
    """Starts the statement: its id, and the read of its result that fails."""
    if road == "await_result":
        handle = st.submit()
        return handle.statement_id, lambda: handle.await_result().fetch_all_arrow()
    executed = st.execute()
    if road == "fetch_all_arrow":
        return executed.statement_id, executed.fetch_all_arrow
    return executed.statement_id, lambda: drain_batches(executed)


INLINE_ROADS = ["fetch_all_arrow", "fetch_next_batch", "await_result"]


@pytest.mark.parametrize("road", INLINE_ROADS)
def test_inline_chunk_failure_is_the_statements_error(wh, connect, road):
    chunked_inline(wh)
    # No retries: the session gives up on the first 503 instead of after
    # its whole retry budget.
    st = connect(retry_max_attempts=1).statement()
    st.set_sql(CHUNKED_SQL)
    statement_id, read = start_and_read(st, road)
    with pytest.raises(quarn.QuarnError) as err:
        read()
    assert_statements_error(err.value, "Unavailable", statement_id)
    assert err.value.http_status == 503


def test_failed_stream_repeats_the_statements_error(wh, connect):
    chunked_inline(wh)
    st = connect(retry_max_attempts=1).statement()
    st.set_sql(CHUNKED_SQL)
    ex = st.execute()
    with pytest.raises(quarn.QuarnError) as first:
        ex.fetch_all_arrow()
    with pytest.raises(quarn.QuarnError) as again:
        ex.fetch_next_batch()
    assert str(again.value) == str(first.value)
    assert_statements_error(again.value, "Unavailable", ex.statement_id)


def test_link_download_failure_is_the_statements_error(wh, connect):
    """The same storage failure on the cloud-link road."""
    wh.set_config(links_threshold_bytes=0, link_chunk_rows=2_000)
    wh.add_fault({"path": "^/__storage/", "method": "GET", "action": "error", "status": 503,
                  "times": -1})
    st = connect(retry_max_attempts=1).statement()
    canceller = st.canceller()
    st.set_sql(CHUNKED_SQL)
    with pytest.raises(quarn.QuarnError) as err:
        st.execute().fetch_all_arrow()
    assert canceller.statement_id() is not None
    assert (err.value.retryable, err.value.query_id) == (False, canceller.statement_id()), \
        err.value.message


def test_reader_data_loss_is_the_statements_error(wh, connect):
    wh.set_config(links_threshold_bytes=-1, inline_chunk_rows=1_000, inline_short_chunk=3,
                  inline_short_chunk_rows=10)
    st = connect().statement()
    st.set_sql(CHUNKED_SQL)
    ex = st.execute()
    with pytest.raises(quarn.QuarnError) as err:
        ex.fetch_all_arrow()
    assert_statements_error(err.value, "DataLoss", ex.statement_id)


def test_c_inline_chunk_failure_is_the_statements_error(wh, clib):
    chunked_inline(wh)
    session = c_session(clib, wh)
    stmt = None
    try:
        stmt, executed, status, error = c_execute(clib, session, CHUNKED_SQL)
        assert status == 0, error
        statement_id = c_query_id(clib, executed)
        stream = c_void_p()
        assert clib.quarn_executed_statement_get_result_stream(executed, byref(stream)) == 0
        status, error = c_drain(clib, stream)
        assert status == C_UNAVAILABLE, error
        assert (error["code"], error["retryable"], error["query_id"]) == \
            (C_UNAVAILABLE, 0, statement_id), error
        clib.quarn_result_stream_close(stream)
        clib.quarn_executed_statement_close(executed)
    finally:
        if stmt is not None:
            clib.quarn_statement_close(stmt)
        clib.quarn_session_close(session)


# --- The statement's status reads fail ------------------------------------------

# How the caller learns the outcome of a held INSERT after the POST gave its id.
STATUS_ROADS = ["execute", "status", "fetch_result", "await_result"]


@pytest.mark.parametrize("road", STATUS_ROADS)
def test_failed_status_read_names_the_statement(wh, connect, road):
    table = f"named_{road}"
    st = connect(retry_max_attempts=1).statement()
    st.set_sql(f"CREATE TABLE {table} (a INT)")
    st.execute().close()
    fail_status_reads_and_cleanup(wh)
    st.set_sql(f"/* warehouse:hold={table} */ INSERT INTO {table} VALUES (1)")
    canceller = st.canceller()
    with pytest.raises(quarn.QuarnError) as err:
        if road == "execute":
            st.execute()
        else:
            getattr(st.submit(), road)()
    assert canceller.statement_id() is not None
    assert_statements_error(err.value, "Unavailable", canceller.statement_id())
    wh.release_hold(table)


def test_c_failed_status_read_names_the_statement(wh, clib):
    session = c_session(clib, wh)
    stmt = None
    try:
        fail_status_reads_and_cleanup(wh)
        stmt, _, status, error = c_execute(clib, session, "/* warehouse:hold=c_named */ SELECT 1")
        assert status == C_UNAVAILABLE, error
        # The status reads name the statement the POST's answer gave.
        reads = wh.requests(path="/statements/[^/]+$")
        assert reads
        statement_id = reads[0]["path"].rsplit("/", 1)[-1]
        assert (error["retryable"], error["query_id"]) == (0, statement_id), error
    finally:
        wh.release_hold("c_named")
        if stmt is not None:
            clib.quarn_statement_close(stmt)
        clib.quarn_session_close(session)


def test_error_before_the_id_stays_as_it_was(wh, connect):
    """The control: a POST the server refused before issuing an id (503 with
    Retry-After) stays retryable and names no statement."""
    wh.add_fault({"path": "/statements$", "method": "POST", "action": "error", "status": 503,
                  "retry_after": "1", "times": -1})
    st = connect(retry_max_attempts=1).statement()
    st.set_sql("SELECT 1")
    with pytest.raises(quarn.QuarnError) as err:
        st.execute()
    assert (err.value.code, err.value.retryable, err.value.query_id) == ("Unavailable", True, None)


# --- Closing and cancelling --------------------------------------------------------

# How the DELETE or the cancel POST is answered, and what the caller gets: a
# close or a cancel keeps its `retryable` as the answer says (repeating it
# never runs the statement again) and names the statement all the same.
# name, the fault's answer, the error's code and retryable flag
CLOSE_CANCEL_FAILURES = [
    ("503 after the retries", {"status": 503}, "Unavailable", True),
    ("service error", {"status": 400, "error_code": "INVALID_PARAMETER_VALUE",
                       "message": "The statement cannot be changed now."},
     "InvalidArgument", False),
]
FAILED_REQUEST = {"close": ("/statements/[^/]+$", "DELETE"), "cancel": ("/cancel$", "POST")}


def fail_every(wh, request: str, answer: dict):
    path, method = FAILED_REQUEST[request]
    wh.add_fault({"path": path, "method": method, "action": "error", "times": -1, **answer})


# Each start gets a session and the request that is to fail; it returns the
# statement's id, the call that sends the request, and the Statement, which
# the caller keeps alive (dropping it would retire the handles).
def executed_handle(session, request):
    st = session.statement()
    st.set_sql("SELECT 1 AS a")
    executed = st.execute()
    return executed.statement_id, getattr(executed, request), st


def submitted_handle(session, request):
    st = session.statement()
    st.set_sql("SELECT 1 AS a")
    handle = st.submit()
    return handle.statement_id, getattr(handle, request), st


def statement_canceller(session, request):
    st = session.statement()
    canceller = st.canceller()
    st.set_sql("SELECT 1 AS a")
    st.execute()
    return canceller.statement_id(), canceller.cancel, st


# name, the request that fails, the start
CLOSE_CANCEL_CALLS = [
    ("executed, close", "close", executed_handle),
    ("executed, cancel", "cancel", executed_handle),
    ("submitted, close", "close", submitted_handle),
    ("submitted, cancel", "cancel", submitted_handle),
    ("canceller", "cancel", statement_canceller),
]


@pytest.mark.parametrize("answer,code,retryable", [f[1:] for f in CLOSE_CANCEL_FAILURES],
                         ids=[f[0] for f in CLOSE_CANCEL_FAILURES])
@pytest.mark.parametrize("failing,start", [c[1:] for c in CLOSE_CANCEL_CALLS],
                         ids=[c[0] for c in CLOSE_CANCEL_CALLS])
def test_failed_close_or_cancel_names_the_statement(wh, connect, failing, start, answer, code,
                                                    retryable):
    statement_id, call, _statement = start(connect(retry_max_attempts=1), failing)
    assert statement_id
    fail_every(wh, failing, answer)
    with pytest.raises(quarn.QuarnError) as err:
        call()
    assert (err.value.code, err.value.retryable, err.value.query_id) == \
        (code, retryable, statement_id), err.value.message
    assert err.value.http_status == answer["status"]


@pytest.mark.parametrize("answer,code,retryable", [f[1:] for f in CLOSE_CANCEL_FAILURES],
                         ids=[f[0] for f in CLOSE_CANCEL_FAILURES])
def test_c_failed_cancel_names_the_statement(wh, clib, answer, code, retryable):
    """The C interface cancels through a canceller only (an executed handle
    closes its statement in the background)."""
    status = {"Unavailable": C_UNAVAILABLE, "InvalidArgument": C_INVALID_ARGUMENT}[code]
    session = c_session(clib, wh)
    stmt, canceller = None, c_void_p()
    try:
        stmt, executed, code, error = c_execute(clib, session, "SELECT 1 AS a")
        assert code == 0, error
        statement_id = c_query_id(clib, executed)
        assert clib.quarn_statement_canceller_new(stmt, byref(canceller)) == 0
        fail_every(wh, "cancel", answer)
        sent = ctypes.c_bool(True)
        assert clib.quarn_statement_canceller_cancel(canceller, byref(sent)) == status
        assert sent.value is False
        error = c_error(clib)
        assert (error["code"], error["retryable"], error["query_id"]) == \
            (status, int(retryable), statement_id), error
        clib.quarn_executed_statement_close(executed)
    finally:
        if canceller:
            clib.quarn_statement_canceller_free(canceller)
        if stmt is not None:
            clib.quarn_statement_close(stmt)
        clib.quarn_session_close(session)


# --- An answer the client refuses ------------------------------------------------

# Each DELETE of a statement waits this long at the server: a caller that
# waited for the close would run into the test's time limit.
SLOW_DELETE_SECONDS = 60


def held_statement(wh, hold: str) -> str:
    """A statement of another session, held at the server: the id a refused
    answer names."""
    session = wh.api("POST", "/sessions", {"warehouse_id": wh.warehouse_id})["session_id"]
    answer = wh.api("POST", "/statements", {
        "warehouse_id": wh.warehouse_id, "session_id": session, "wait_timeout": "0s",
        "statement": f"/* warehouse:hold={hold} */ SELECT 1 AS a"})
    return answer["statement_id"]


def refused_answer(statement_id: str) -> str:
    """A finished answer whose one link has an expiration that is not RFC 3339."""
    link = {"external_link": "http://127.0.0.1:1/chunk?sig=s", "expiration": "tomorrow",
            "chunk_index": 0, "row_offset": 0, "row_count": 1, "byte_count": 1}
    return json.dumps({"statement_id": statement_id, "status": {"state": "SUCCEEDED"},
                       "result": {"external_links": [link]}})


def state_of(wh, statement_id: str) -> str | None:
    return next((s["state"] for s in wh.statements() if s["statement_id"] == statement_id), None)


def slow_deletes(wh):
    wh.add_fault({"path": "/statements/[^/]+$", "method": "DELETE", "action": "delay",
                  "seconds": SLOW_DELETE_SECONDS, "times": -1})


def refuse_the_post_answer(wh) -> str:
    statement_id = held_statement(wh, "refused")
    wh.add_fault({"path": "/statements$", "method": "POST", "action": "error", "status": 200,
                  "body_form": "raw", "body": refused_answer(statement_id)})
    return statement_id


def refuse_the_status_answer(wh) -> None:
    wh.set_config(default_wait_timeout_seconds=0.0)
    wh.add_fault({"path": "/statements/[^/]+$", "method": "GET", "action": "error", "status": 200,
                  "body_form": "raw", "body": refused_answer("another"), "times": -1})


# Each call gets the session and a list to put the statement's canceller in
# (which tells the statement id the execute published).
def execute(session, cancellers):
    st = session.statement()
    cancellers.append(st.canceller())
    st.set_sql("/* warehouse:hold=refused */ SELECT 1 AS a")
    st.execute()


def submit(session, cancellers):
    st = session.statement()
    st.set_sql("SELECT 1 AS a")
    st.submit()


def list_catalogs(session, cancellers):
    session.metadata().list_catalogs()


# name, the answer refused, the call
REFUSED_CASES = [
    ("execute", "post", execute),
    ("submit", "post", submit),
    ("catalog query", "post", list_catalogs),
    ("execute, a status read of its wait", "status", execute),
]


@pytest.mark.timeout(SLOW_DELETE_SECONDS // 3)
@pytest.mark.parametrize("refused,call", [c[1:] for c in REFUSED_CASES],
                         ids=[c[0] for c in REFUSED_CASES])
def test_refused_answer_returns_at_once_and_its_statement_is_closed(wh, connect, refused, call):
    session = connect()
    slow_deletes(wh)
    if refused == "post":
        statement_id = refuse_the_post_answer(wh)
    else:
        refuse_the_status_answer(wh)
    wh.clear_requests()
    cancellers = []
    with pytest.raises(quarn.QuarnError) as err:
        call(session, cancellers)
    if refused == "status":
        # The execute waits for its own statement, the one its POST's answer named.
        statement_id = cancellers[0].statement_id()
    if cancellers:
        # The id was published before the answer was refused.
        assert cancellers[0].statement_id() == statement_id
    assert err.value.message.startswith("Invalid expiration timestamp: "), err.value.message
    assert_statements_error(err.value, "InvalidArgument", statement_id)
    # The close is at the server (and held there): the result is not left held.
    assert wait_until(lambda: len(deletes_of(wh, statement_id)) == 1), wh.requests()
    wh.release_hold("refused")


def test_refused_status_answer_of_a_handle_names_its_statement(wh, connect):
    """A handle's own status read of a refused answer: the statement is the
    handle's, which closes it when closed."""
    st = connect().statement()
    st.set_sql("/* warehouse:hold=handle */ SELECT 1 AS a")
    handle = st.submit()
    refuse_the_status_answer(wh)
    for read in (handle.status, handle.fetch_result):
        with pytest.raises(quarn.QuarnError) as err:
            read()
        assert_statements_error(err.value, "InvalidArgument", handle.statement_id)
    assert deletes_of(wh, handle.statement_id) == []
    handle.close()
    assert len(deletes_of(wh, handle.statement_id)) == 1
    wh.release_hold("handle")


@pytest.mark.parametrize("call", ["execute", "list_catalogs"])
def test_c_refused_answer_names_its_statement_and_closes_it(wh, clib, call):
    session = c_session(clib, wh)
    stmt = None
    try:
        statement_id = refuse_the_post_answer(wh)
        if call == "execute":
            stmt, _, status, error = c_execute(clib, session, "SELECT 1 AS a")
        else:
            stream = c_void_p()
            status = clib.quarn_metadata_list_catalogs(session, byref(stream))
            error = c_error(clib)
        assert status == C_INVALID_ARGUMENT, error
        assert error["message"].startswith("Invalid expiration timestamp: "), error
        assert (error["retryable"], error["query_id"]) == (0, statement_id), error
        assert wait_until(lambda: len(deletes_of(wh, statement_id)) == 1), wh.requests()
        assert wait_until(lambda: state_of(wh, statement_id) == "CLOSED")
    finally:
        wh.release_hold("refused")
        if stmt is not None:
            clib.quarn_statement_close(stmt)
        clib.quarn_session_close(session)
