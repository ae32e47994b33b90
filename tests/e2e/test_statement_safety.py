"""What a caller may rely on after a statement request goes wrong: the error's
`retryable` flag never invites running a statement twice, the error of a
statement the server already accepted comes back without waiting for that
statement's close, a statement closed on the server before its result was
read is an error rather than an empty result, and an executed statement is
closed with one DELETE even when its own close races the parent's next
execute. Both front ends are checked where they report differently (the
Python attribute and the C last-error record)."""
from __future__ import annotations

import base64
import json
import socket
import threading
from ctypes import byref, c_void_p

import pyarrow as pa
import pytest

from tests.warehouse.results import manifest_columns

from .conftest import quarn, wait_until
from .test_c_interface import LIBRARY, ErrorInfo, load_library

pytestmark = pytest.mark.timeout(120)



def closed_port() -> int:
    """A loopback port nobody listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def deletes_of(wh, statement_id: str | None = None) -> list[dict]:
    """The DELETE requests of statements so far (of one statement if given)."""
    path = f"/statements/{statement_id}$" if statement_id else "/statements/[^/]+$"
    return [r for r in wh.requests(path=path) if r["method"] == "DELETE"]


def insert_posts(wh) -> int:
    return sum(1 for r in wh.requests(path="/statements$")
               if r["method"] == "POST" and "INSERT" in json.loads(r["body"])["statement"])


# --- retryable: repeating the request must be safe --------------------------------

UNRESOLVABLE = "http://quarn-no-such-host.invalid"

# name, host (None: the warehouse), keywords, expected retryable
OPEN_CASES = [
    ("host name does not resolve", UNRESOLVABLE, {}, False),
    ("connection refused", "refused", {"retry_max_attempts": 1}, True),
]


@pytest.mark.parametrize("host,kwargs,retryable", [c[1:] for c in OPEN_CASES],
                         ids=[c[0] for c in OPEN_CASES])
def test_open_failure_is_retryable_only_when_another_attempt_can_succeed(wh, host, kwargs,
                                                                        retryable):
    if host == "refused":
        host = f"http://127.0.0.1:{closed_port()}"
    with pytest.raises(quarn.QuarnError) as err:
        quarn.Session(host, wh.http_path, access_token=wh.token, **kwargs)
    assert err.value.code == "NetworkError"
    assert err.value.retryable is retryable


def test_execute_that_timed_out_after_reaching_the_server_is_not_retryable(wh, connect):
    """The server took the INSERT and runs it after the client gave up: a
    caller that repeats the request because the error says so inserts twice."""
    st = connect(request_timeout_secs=0.5).statement()
    st.set_sql("CREATE TABLE timed_out_insert (a INT)")
    st.execute().close()
    wh.add_fault({"path": "/statements$", "method": "POST", "statement": "INSERT",
                  "action": "delay", "seconds": 1.5})
    st.set_sql("INSERT INTO timed_out_insert VALUES (1)")
    with pytest.raises(quarn.QuarnError) as err:
        st.execute()
    assert err.value.code == "NetworkError"
    assert err.value.retryable is False
    assert insert_posts(wh) == 1

    def rows():
        st.set_sql("SELECT count(*) AS n FROM timed_out_insert")
        return st.execute().fetch_all_arrow().to_pylist()[0]["n"]

    assert wait_until(lambda: rows() == 1)


@pytest.fixture(scope="module")
def clib():
    if not LIBRARY.exists():
        pytest.skip("libquarn.so is not built")
    return load_library()


def c_open(lib, host, http_path, token, request_timeout_ms=None, retry=None):
    """quarn_session_open's status, the session (or None) and the last error.
    `retry`: (min_wait_ms, max_wait_ms, max_retries, overall_timeout_ms).
    Open consumes the configuration."""
    config = c_void_p()
    assert lib.quarn_session_config_new(byref(config)) == 0
    assert lib.quarn_session_config_set_http_path(config, host.encode(), http_path.encode()) == 0
    assert lib.quarn_session_config_set_auth_pat(config, token.encode()) == 0
    if request_timeout_ms is not None:
        assert lib.quarn_session_config_set_request_timeout(config, request_timeout_ms) == 0
    if retry is not None:
        assert lib.quarn_session_config_set_retry_config(config, *retry) == 0
    session = c_void_p()
    status = lib.quarn_session_open(config, byref(session))
    return status, (session if status == 0 else None), c_last_error(lib)


def c_last_error(lib):
    info = ErrorInfo()
    if lib.quarn_get_last_error(byref(info)) == 0:
        return None
    return info.code, info.message.decode(), info.retryable


def c_execute(lib, session, sql):
    stmt = c_void_p()
    assert lib.quarn_session_new_statement(session, byref(stmt)) == 0
    try:
        assert lib.quarn_statement_set_sql(stmt, sql.encode()) == 0
        executed = c_void_p()
        status = lib.quarn_statement_execute(stmt, byref(executed))
        error = c_last_error(lib)
        if status == 0:
            lib.quarn_executed_statement_close(executed)
        return status, error
    finally:
        lib.quarn_statement_close(stmt)


NETWORK_ERROR = 12  # the C status of kind NetworkError


def test_c_last_error_record_clears_retryable_the_same_way(wh, clib):
    status, _, error = c_open(clib, UNRESOLVABLE, wh.http_path, wh.token)
    assert status == NETWORK_ERROR
    assert (error[0], error[2]) == (NETWORK_ERROR, 0), error

    status, session, error = c_open(clib, wh.url, wh.http_path, wh.token, request_timeout_ms=500)
    assert status == 0, error
    try:
        assert c_execute(clib, session, "CREATE TABLE c_timed_out (a INT)")[0] == 0
        wh.add_fault({"path": "/statements$", "method": "POST", "statement": "INSERT",
                      "action": "delay", "seconds": 1.5})
        status, error = c_execute(clib, session, "INSERT INTO c_timed_out VALUES (1)")
        assert status == NETWORK_ERROR
        assert (error[0], error[2]) == (NETWORK_ERROR, 0), error
        assert insert_posts(wh) == 1
    finally:
        clib.quarn_session_close(session)


# --- Errors after the server issued the statement id ------------------------------

def fail_status_reads_and_cleanup(wh) -> dict:
    """From now on every status read answers 503 (a retryable answer, given up
    on after the session's retries), and every close and cancel of a
    statement is refused, so a held statement stays at the server after its
    execute failed. The status-read rule is returned for removal."""
    wh.set_config(default_wait_timeout_seconds=0.0)
    reads = wh.add_fault({"path": "/statements/[^/]+$", "method": "GET", "action": "error",
                          "status": 503, "times": -1})
    for method, path in (("DELETE", "/statements/[^/]+$"), ("POST", "/statements/[^/]+/cancel$")):
        wh.add_fault({"path": path, "method": method, "action": "error", "status": 400,
                      "times": -1})
    return reads


def rows_of(session, table: str) -> int:
    st = session.statement()
    st.set_sql(f"SELECT count(*) AS n FROM {table}")
    return st.execute().fetch_all_arrow().to_pylist()[0]["n"]


# How the caller learns the outcome of the INSERT after the POST gave its id.
AFTER_ID_ROADS = ["execute", "status", "fetch_result", "await_result"]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("road", AFTER_ID_ROADS)
def test_error_after_the_id_is_not_retryable_and_the_insert_lands_once(wh, connect, road):
    """The INSERT is still held at the server when its error comes back, and
    runs once released: a caller that repeated it because the error said so
    would insert twice."""
    table = f"landed_{road}"
    st = connect(retry_max_attempts=1).statement()
    st.set_sql(f"CREATE TABLE {table} (a INT)")
    st.execute().close()
    reads = fail_status_reads_and_cleanup(wh)
    st.set_sql(f"/* warehouse:hold={table} */ INSERT INTO {table} VALUES (1)")
    with pytest.raises(quarn.QuarnError) as err:
        if road == "execute":
            st.execute()
        else:
            getattr(st.submit(), road)()
    assert err.value.code == "Unavailable", err.value.message
    assert err.value.retryable is False

    wh.request("DELETE", f"/__admin/faults/{reads['id']}")
    wh.release_hold(table)
    other = connect()
    assert wait_until(lambda: rows_of(other, table) == 1)
    assert insert_posts(wh) == 1


UNAVAILABLE = 6  # the C status of kind Unavailable


@pytest.mark.timeout(60)
def test_c_last_error_record_clears_retryable_after_the_id(wh, clib, connect):
    status, session, error = c_open(clib, wh.url, wh.http_path, wh.token,
                                    retry=(10, 20, 1, 0))
    assert status == 0, error
    try:
        assert c_execute(clib, session, "CREATE TABLE c_landed (a INT)")[0] == 0
        reads = fail_status_reads_and_cleanup(wh)
        status, error = c_execute(clib, session,
                                  "/* warehouse:hold=c_landed */ INSERT INTO c_landed VALUES (1)")
        assert status == UNAVAILABLE, error
        assert (error[0], error[2]) == (UNAVAILABLE, 0), error

        wh.request("DELETE", f"/__admin/faults/{reads['id']}")
        wh.release_hold("c_landed")
        other = connect()
        assert wait_until(lambda: rows_of(other, "c_landed") == 1)
        assert insert_posts(wh) == 1
    finally:
        clib.quarn_session_close(session)


# --- A statement closed on the server before its result was read -------------------

# name, how the result is read
GONE_CASES = [
    ("execute", "execute"),
    ("submit, then fetch_result", "fetch_result"),
    ("submit, then await_result", "await_result"),
]


@pytest.mark.timeout(30)
@pytest.mark.parametrize("road", [c[1] for c in GONE_CASES], ids=[c[0] for c in GONE_CASES])
def test_statement_closed_by_another_client_raises_instead_of_returning_no_rows(wh, connect,
                                                                               road):
    """Another client deletes the held SELECT (REST DELETE of the statement)
    while this one waits for its 1,000 rows: the rows are gone, which is an
    error, never a success with 0 rows."""
    st = connect().statement()
    st.set_sql("/* warehouse:hold=gone */ SELECT range AS x FROM range(1000)")
    outcome = []
    if road == "execute":
        canceller = st.canceller()

        def run():
            try:
                outcome.append(st.execute())
            except quarn.QuarnError as e:
                outcome.append(e)

        caller = threading.Thread(target=run)
        caller.start()
        assert wait_until(lambda: canceller.statement_id() is not None, 20.0)
        sid = canceller.statement_id()
    else:
        handle = st.submit()
        sid = handle.statement_id
    wh.wait_hold("gone")
    wh.api("DELETE", f"/statements/{sid}")
    if road == "execute":
        caller.join(20)
        assert not caller.is_alive()
    else:
        try:
            outcome.append(getattr(handle, road)())
        except quarn.QuarnError as e:
            outcome.append(e)
    err = outcome[0]
    assert isinstance(err, quarn.QuarnError), "a success with {} rows".format(
        err.fetch_all_arrow().num_rows)
    assert (err.code, err.message, err.retryable, err.query_id) == (
        "NotFound", f"Statement {sid} was closed on the server before its result was read",
        False, sid)
    wh.release_hold("gone")


def closed_answer(statement_id: str) -> dict:
    """A CLOSED answer that still carries its result: two rows, inline."""
    sink = pa.BufferOutputStream()
    batch = pa.record_batch({"v": pa.array([1, 2], pa.int64())})
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    columns = manifest_columns(batch.schema)
    manifest = {"format": "ARROW_STREAM", "schema": {"column_count": len(columns), "columns": columns},
                "total_chunk_count": 1, "total_row_count": 2, "truncated": False}
    return {"statement_id": statement_id, "status": {"state": "CLOSED"}, "manifest": manifest,
            "result": {"chunk_index": 0, "row_offset": 0, "row_count": 2,
                       "attachment": base64.b64encode(sink.getvalue().to_pybytes()).decode()}}


@pytest.mark.parametrize("road", [c[1] for c in GONE_CASES], ids=[c[0] for c in GONE_CASES])
def test_closed_answer_with_its_result_still_finishes(wh, connect, road):
    st = connect().statement()
    st.set_sql("SELECT 1 AS one")
    if road == "execute":
        wh.add_fault({"path": "/statements$", "method": "POST", "action": "error", "status": 200,
                      "body_form": "raw", "body": json.dumps(closed_answer("closed-answer"))})
        rows = st.execute().fetch_all_arrow()
        sid = "closed-answer"
    else:
        handle = st.submit()
        sid = handle.statement_id
        wh.add_fault({"path": f"/statements/{sid}$", "method": "GET", "action": "error",
                      "status": 200, "body_form": "raw", "body": json.dumps(closed_answer(sid)),
                      "times": -1})
        rows = getattr(handle, road)().fetch_all_arrow()
    assert rows.to_pylist() == [{"v": 1}, {"v": 2}]
    # The server closed it: nothing is left for this client to close.
    st.close()
    wait_until(lambda: deletes_of(wh, sid), timeout=1.0)
    assert deletes_of(wh, sid) == []


# --- The close of an orphaned statement does not hold its error back --------------

# Each DELETE of a statement waits this long at the server: far past the bound
# of each case below, so a caller that waited for the close would time out.
SLOW_DELETE_SECONDS = 60


def serve_refused_answer(wh):
    """The next execute answer is SUCCEEDED with an id but a result the reader
    refuses: one inline chunk of a result said to have two, and no way to ask
    for the second."""
    sink = pa.BufferOutputStream()
    batch = pa.record_batch({"v": pa.array([1], pa.int64())})
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    data = sink.getvalue().to_pybytes()
    columns = manifest_columns(batch.schema)
    manifest = {"format": "ARROW_STREAM", "schema": {"column_count": len(columns), "columns": columns},
                "total_chunk_count": 2, "total_row_count": 2, "truncated": False}
    body = {"statement_id": "refused-answer", "status": {"state": "SUCCEEDED"}, "manifest": manifest,
            "result": {"chunk_index": 0, "row_offset": 0, "row_count": 1,
                       "attachment": base64.b64encode(data).decode()}}
    wh.add_fault({"path": "/statements$", "method": "POST", "action": "error", "status": 200,
                  "body_form": "raw", "body": json.dumps(body)})


def status_read_not_found(wh):
    wh.set_config(default_wait_timeout_seconds=0.0)
    wh.add_fault({"path": "/statements/[^/]+$", "method": "GET", "action": "error",
                  "status": 404, "error_code": "NOT_FOUND", "message": "no such statement"})


# name, set-up, SQL, expected error code
ORPHAN_CASES = [
    ("statement FAILED", lambda wh: None, "SELECT * FROM no_such_table", "SqlError"),
    ("status read answers 404", status_read_not_found, "/* warehouse:hold=orphan */ SELECT 1",
     "NotFound"),
    ("reader refuses the result", serve_refused_answer, "SELECT 1", "DataLoss"),
]


@pytest.mark.timeout(SLOW_DELETE_SECONDS // 3)
@pytest.mark.parametrize("setup,sql,code", [c[1:] for c in ORPHAN_CASES],
                         ids=[c[0] for c in ORPHAN_CASES])
def test_error_returns_while_the_orphaned_statement_closes_in_the_background(wh, connect, setup,
                                                                            sql, code):
    st = connect().statement()
    wh.add_fault({"path": "/statements/[^/]+$", "method": "DELETE", "action": "delay",
                  "seconds": SLOW_DELETE_SECONDS, "times": -1})
    setup(wh)
    wh.clear_requests()
    st.set_sql(sql)
    with pytest.raises(quarn.QuarnError) as err:
        st.execute()
    assert err.value.code == code
    # The close still happens: its DELETE is at the server (and held there).
    assert wait_until(lambda: len(deletes_of(wh)) == 1), wh.requests()
    if code == "DataLoss":
        assert deletes_of(wh)[0]["path"].endswith("/statements/refused-answer")


# --- One DELETE per executed statement ---------------------------------------------

@pytest.mark.parametrize("how", ["execute", "submit"])
def test_close_racing_the_parents_next_execute_sends_one_delete(wh, connect, how):
    st = connect().statement()
    st.set_sql("SELECT 1 AS one")
    handle = st.execute() if how == "execute" else st.submit()
    sid = handle.statement_id
    # The handle's DELETE waits at the server while the parent executes again.
    wh.add_fault({"path": f"/statements/{sid}$", "method": "DELETE", "action": "delay",
                  "seconds": 1.0, "times": -1})
    closed = []
    closer = threading.Thread(target=lambda: closed.append(handle.close()))
    closer.start()
    try:
        assert wait_until(lambda: len(deletes_of(wh, sid)) == 1)
        st.set_sql("SELECT 2 AS two")
        assert st.execute().fetch_all_arrow().to_pylist() == [{"two": 2}]
    finally:
        closer.join(30)
    assert closed == [None]
    # A second DELETE, had one been started, is on its way by now.
    wait_until(lambda: len(deletes_of(wh, sid)) > 1, timeout=2.0)
    assert len(deletes_of(wh, sid)) == 1
