"""Statement against the test warehouse: setters and bindings as the server
receives them, their errors, closed-object and borrow errors, failed
statements, DML counts, and parameters of several types."""
import datetime
import gc
import decimal
import json
import threading

import pytest

from .conftest import quarn, wait_until

pytestmark = pytest.mark.timeout(120)



def statement_posts(wh):
    """Bodies of the statement POSTs so far, in order."""
    return [json.loads(r["body"]) for r in wh.requests(path="/statements$")
            if r["method"] == "POST"]


def rows(executed):
    return executed.fetch_all_arrow().to_pylist()


# --- Bindings, row limit and tags as the server receives them -------------------


def test_bindings_row_limit_and_tags_reach_the_server(wh, connect):
    st = connect().statement()
    st.set_sql("SELECT ? AS a, ? AS b, ? AS c")
    st.bind_param(3, "7", "int")          # ordinals 1 and 2 become NULL
    st.bind_param(2, "x", "STRING")       # replaces the NULL at 2
    st.set_row_limit(5)
    st.set_query_tags({"team": "core", "bare": None, "a,b:c": "v\\1"})
    assert rows(st.execute()) == [{"a": None, "b": "x", "c": 7}]
    sent = statement_posts(wh)[-1]
    params = sent["parameters"]
    assert [p["ordinal"] for p in params] == [1, 2, 3]
    assert params[0]["value"] is None
    assert (params[1]["type"], params[1]["value"]) == ("STRING", "x")
    assert (params[2]["type"], params[2]["value"]) == ("INT", "7")
    assert sent["row_limit"] == 5
    assert {t["key"]: t.get("value") for t in sent["query_tags"]} == {
        "team": "core", "bare": None, "a,b:c": "v\\1"}
    assert "value" not in [t for t in sent["query_tags"] if t["key"] == "bare"][0]

    # set_sql drops the bindings; row limit and tags stay.
    st.set_sql("SELECT 1 AS one")
    st.execute().close()
    sent = statement_posts(wh)[-1]
    assert "parameters" not in sent
    assert sent["row_limit"] == 5 and len(sent["query_tags"]) == 3

    # None clears the row limit; a negative limit is sent as given.
    st.set_row_limit(None)
    st.execute().close()
    assert "row_limit" not in statement_posts(wh)[-1]
    st.set_row_limit(-3)
    st.set_sql("SELECT 1 AS one")
    try:
        st.execute().close()
    except quarn.QuarnError:
        pass  # the warehouse may refuse it; what was sent is what counts
    assert statement_posts(wh)[-1]["row_limit"] == -3


def test_named_parameters_and_rebinding(wh, connect):
    st = connect().statement()
    st.set_sql("SELECT :n AS n, :s AS s")
    st.bind_named_param("n", "1", "INT")
    st.bind_named_param("n", "2", "BIGINT")   # the second value wins
    st.bind_named_param("s", None, "no such type")  # NULL, type not examined
    assert rows(st.execute()) == [{"n": 2, "s": None}]
    sent = {p["name"]: p for p in statement_posts(wh)[-1]["parameters"]}
    assert (sent["n"]["type"], sent["n"]["value"]) == ("BIGINT", "2")


PARAM_TYPES = [
    # (sql type, value text, expected Python value)
    ("BOOLEAN", "true", True),
    ("TINYINT", "-128", -128),
    ("SMALLINT", "32767", 32767),
    ("INT", "-2147483648", -2147483648),
    ("BIGINT", "9223372036854775807", 9223372036854775807),
    ("FLOAT", "1.5", 1.5),
    ("DOUBLE", "-2.25e10", -2.25e10),
    ("DECIMAL(10,2)", "12345678.90", decimal.Decimal("12345678.90")),
    ("STRING", "h\u00e9llo \u2713", "h\u00e9llo \u2713"),
    ("DATE", "2024-02-29", datetime.date(2024, 2, 29)),
    ("TIMESTAMP_NTZ", "2024-02-29 12:34:56.789", datetime.datetime(2024, 2, 29, 12, 34, 56, 789000)),
    ("VOID", None, None),
]


def test_parameters_of_several_types_round_trip(connect):
    st = connect().statement()
    st.set_sql("SELECT " + ", ".join(f"? AS c{i}" for i in range(len(PARAM_TYPES))))
    for i, (sql_type, text, _) in enumerate(PARAM_TYPES, start=1):
        st.bind_param(i, text, sql_type)
    got = rows(st.execute())[0]
    for i, (sql_type, _, want) in enumerate(PARAM_TYPES):
        assert got[f"c{i}"] == want, sql_type
    # The same values by name.
    st.set_sql("SELECT " + ", ".join(f":p{i} AS c{i}" for i in range(len(PARAM_TYPES))))
    for i, (sql_type, text, _) in enumerate(PARAM_TYPES):
        st.bind_named_param(f"p{i}", text, sql_type)
    assert rows(st.execute())[0] == got


def invalid(message):
    return ("InvalidArgument", message)


BIND_ERRORS = [
    ("ordinal 0", lambda st: st.bind_param(0, "1", "INT"),
     invalid("positional parameter ordinal must be >= 1 (1-based)")),
    ("negative ordinal", lambda st: st.bind_param(-5, "1", "INT"),
     invalid("positional parameter ordinal must be >= 1 (1-based)")),
    ("ordinal above the cap", lambda st: st.bind_param(65537, "1", "INT"),
     invalid("positional parameter ordinal 65537 exceeds the maximum of 65536")),
    ("huge ordinal", lambda st: st.bind_param(2**62, "1", "INT"),
     invalid(f"positional parameter ordinal {2**62} exceeds the maximum of 65536")),
    ("not an integer", lambda st: st.bind_param(1, "abc", "INT"), "InvalidArgument"),
    ("unknown type with a value", lambda st: st.bind_param(1, "1", "no such type"),
     "InvalidArgument"),
    ("binary refused", lambda st: st.bind_param(1, "00", "BINARY"), "InvalidArgument"),
    ("compound type refused", lambda st: st.bind_param(1, "[1]", "ARRAY<INT>"), "InvalidArgument"),
    ("empty name", lambda st: st.bind_named_param("", "1", "INT"),
     invalid("named parameter name must not be empty")),
]


@pytest.mark.parametrize("call,want", [(c[1], c[2]) for c in BIND_ERRORS],
                         ids=[c[0] for c in BIND_ERRORS])
def test_bind_errors_bind_nothing(wh, connect, call, want):
    st = connect().statement()
    st.set_sql("SELECT 1 AS one")
    with pytest.raises(quarn.QuarnError) as e:
        call(st)
    if isinstance(want, tuple):
        assert (e.value.code, e.value.message) == want
    else:
        assert e.value.code == want
        assert e.value.message
    assert e.value.retryable is False
    st.execute().close()
    assert "parameters" not in statement_posts(wh)[-1]


def test_bind_checks_come_in_order(connect):
    st = connect().statement()
    # A bad literal is reported before an empty name.
    with pytest.raises(quarn.QuarnError) as e:
        st.bind_named_param("", "abc", "INT")
    assert e.value.message != "named parameter name must not be empty"
    # The highest ordinal accepted.
    st.set_sql("SELECT 1 AS one")
    st.bind_param(65536, None, "INT")


# Rows: (case, call, exception, parameter, message); a TypeError names the
# Python type the parameter takes and the one it was given.
ARG_ERRORS = [
    ("sql not a str", lambda st: st.set_sql(5), TypeError, "sql", "expected str, not int"),
    ("ordinal not an int", lambda st: st.bind_param("1", "1", "INT"), TypeError, "ordinal",
     "expected int, not str"),
    ("ordinal a float", lambda st: st.bind_param(1.0, "1", "INT"), TypeError, "ordinal",
     "expected int, not float"),
    ("ordinal beyond 64 bits", lambda st: st.bind_param(2**64, "1", "INT"), OverflowError,
     "ordinal", "int too big to convert"),
    ("value not a str", lambda st: st.bind_param(1, 42, "INT"), TypeError, "value_str",
     "expected str, not int"),
    ("value a float", lambda st: st.bind_param(1, 1.5, "DOUBLE"), TypeError, "value_str",
     "expected str, not float"),
    ("type not a str", lambda st: st.bind_param(1, "1", None), TypeError, "sql_type",
     "expected str, not NoneType"),
    ("name not a str", lambda st: st.bind_named_param(None, "1", "INT"), TypeError, "name",
     "expected str, not NoneType"),
    ("named value bytes", lambda st: st.bind_named_param("n", b"1", "INT"), TypeError,
     "value_str", "expected str, not bytes"),
    ("row limit 2**63", lambda st: st.set_row_limit(2**63), OverflowError, "row_limit",
     "int too big to convert"),
    ("row limit a str", lambda st: st.set_row_limit("5"), TypeError, "row_limit",
     "expected int, not str"),
    ("tags as pairs", lambda st: st.set_query_tags([("a", "b")]), TypeError, "tags",
     "expected dict, not list"),
    ("tag key not a str", lambda st: st.set_query_tags({1: "b"}), TypeError, "tags",
     "expected str, not int"),
    ("tag value an int", lambda st: st.set_query_tags({"a": 1}), TypeError, "tags",
     "expected str, not int"),
]


@pytest.mark.parametrize("call,exc,param,message", [c[1:] for c in ARG_ERRORS],
                         ids=[c[0] for c in ARG_ERRORS])
def test_argument_errors_name_the_parameter(connect, call, exc, param, message):
    st = connect().statement()
    with pytest.raises(exc) as e:
        call(st)
    assert type(e.value) is exc
    assert (str(e.value), e.value.__notes__) == (message, [f"while processing '{param}'"])


def test_wrong_argument_count_is_a_type_error(connect):
    st = connect().statement()
    with pytest.raises(TypeError):
        st.bind_param(1, "1")
    with pytest.raises(TypeError):
        st.set_sql(sql="x", other=1)
    st.set_sql(sql="SELECT 1")  # keywords are accepted


def test_query_tags_once_per_statement(wh, connect):
    st = connect().statement()
    st.set_query_tags({})
    st.set_query_tags({"a": "1"})
    st.set_query_tags({})  # an empty dict does nothing, also afterwards

    class Tags(dict):
        pass

    with pytest.raises(quarn.QuarnError) as e:
        st.set_query_tags(Tags(b="2"))
    assert (e.value.code, e.value.message) == (
        "InvalidArgument",
        'cannot supply both `queryTags` and `statementConf["query_tags"]` \u2014 pick one')
    st.set_sql("SELECT 1 AS one")
    st.execute().close()
    assert statement_posts(wh)[-1]["query_tags"] == [{"key": "a", "value": "1"}]


# --- Closed statements and borrows ----------------------------------------------

CLOSED_CALLS = [
    ("set_sql", lambda st: st.set_sql("SELECT 1")),
    ("set_row_limit", lambda st: st.set_row_limit(1)),
    ("set_query_tags", lambda st: st.set_query_tags({})),
    ("bind_param", lambda st: st.bind_param(1, "1", "INT")),
    ("bind_named_param", lambda st: st.bind_named_param("a", "1", "INT")),
    ("canceller", lambda st: st.canceller()),
    ("execute", lambda st: st.execute()),
    ("submit", lambda st: st.submit()),
]


def test_closed_statement_refuses_everything_but_close(wh, connect):
    st = connect().statement()
    st.set_sql("SELECT 1 AS one")
    executed = st.execute()
    assert st.close() is None
    wh.clear_requests()
    assert st.close() is None
    for name, call in CLOSED_CALLS:
        with pytest.raises(quarn.QuarnError) as e:
            call(st)
        err = e.value
        assert (err.code, err.message, err.args, err.retryable) == (
            "InvalidStatementHandle", "Statement is closed", ("Statement is closed",), False), name
        assert all(getattr(err, a) is None for a in (
            "sql_state", "error_code", "vendor_code", "http_status", "query_id",
            "display_message", "diagnostic_info", "error_details_json")), name
    # Arguments are converted before the closed check.
    with pytest.raises(TypeError):
        st.set_sql(1)
    assert statement_posts(wh) == []
    # Closing the statement invalidated its executed handle: cancel refuses,
    # reading and closing still work.
    with pytest.raises(quarn.QuarnError) as e:
        executed.cancel()
    assert e.value.code == "InvalidStatementHandle"
    assert executed.fetch_all_arrow().to_pylist() == [{"one": 1}]
    executed.close()


def test_statement_made_before_session_close_still_runs(wh, connect):
    s = connect()
    st = s.statement()
    sid = s.session_id
    s.close()
    st.set_sql("SELECT 1 AS one")
    try:
        st.execute()
    except quarn.QuarnError:
        pass  # the server no longer knows the session; the client did not refuse
    assert statement_posts(wh)[-1]["session_id"] == sid


def test_busy_statement_refuses_other_calls_at_once(wh, connect):
    st = connect().statement()
    st.set_sql("/* warehouse:hold=busy */ SELECT 1 AS one")
    out = []
    t = threading.Thread(target=lambda: out.append(rows(st.execute())))
    t.start()
    try:
        wh.wait_hold("busy")
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            st.canceller()
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            st.set_sql("SELECT 2")
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            st.close()
        # The borrow is checked before the arguments are converted.
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            st.set_sql(5)
    finally:
        wh.release_hold("busy")
        t.join(30)
    assert out == [[{"one": 1}]]


# --- Failures and counts --------------------------------------------------------


def test_failed_statement_raises_quarn_error_with_sqlstate(connect):
    st = connect().statement()
    st.set_sql("SELECT * FROM no_such_table")
    with pytest.raises(quarn.QuarnError) as e:
        st.execute()
    err = e.value
    assert err.code == "SqlError"
    assert err.sql_state == "42P01"
    assert err.error_code == "TABLE_OR_VIEW_NOT_FOUND"
    assert "no_such_table" in err.message
    assert err.args == (err.message,) and str(err) == err.message
    assert err.retryable is False
    assert err.vendor_code is None and err.http_status is None
    # The statement stays usable.
    st.set_sql("SELECT 1 AS one")
    assert rows(st.execute()) == [{"one": 1}]


def test_request_without_sql_is_refused_locally(wh, connect):
    st = connect().statement()
    wh.clear_requests()
    with pytest.raises(quarn.QuarnError) as e:
        st.execute()
    assert (e.value.code, e.value.message) == (
        "InvalidArgument", "StatementSpec.sql must be set before execute()")
    assert statement_posts(wh) == []


@pytest.mark.parametrize("server_reports", [False, True], ids=["from result", "from status"])
def test_dml_counts(wh, connect, server_reports):
    wh.set_config(dml_num_modified_rows=server_reports)
    st = connect().statement()
    # The warehouse's database outlives its resets.
    table = f"dml_t_{int(server_reports)}"
    st.set_sql(f"CREATE OR REPLACE TABLE {table} (a INT)")
    ddl = st.execute()
    assert ddl.num_modified_rows is None
    st.set_sql(f"INSERT INTO {table} VALUES (1), (2), (3)")
    ins = st.execute()
    assert ins.num_modified_rows == 3
    st.set_sql(f"UPDATE {table} SET a = a + 1 WHERE a > 5")
    upd = st.execute()
    assert upd.num_modified_rows == 0
    st.set_sql(f"DELETE FROM {table} WHERE a < 3")
    dele = st.execute()
    assert dele.num_modified_rows == 2
    # The count row is still delivered to the reader.
    assert dele.fetch_all_arrow().column("num_affected_rows").to_pylist() == [2]
    dele.close()
    assert dele.num_modified_rows == 2  # cached, readable after close
    st.set_sql(f"SELECT a FROM {table}")
    sel = st.execute()
    assert sel.num_modified_rows is None
    assert rows(sel) == [{"a": 3}]


def test_objects_outlive_the_session_object(wh):
    s = quarn.Session(wh.url, wh.http_path, access_token=wh.token)
    st = s.statement()
    canceller = st.canceller()
    del s
    gc.collect()
    # The statement holds its own references to the core session and to the
    # runtime: it still runs, and the server session is still open.
    st.set_sql("SELECT 1 AS one")
    assert rows(st.execute()) == [{"one": 1}]
    assert canceller.cancel() is None
    st.close()


def test_module_debug_events(wh, connect, debug_logs):
    s = connect()
    st = s.statement()
    st.set_sql("SELECT 1 AS one")
    st.execute().close()
    handle = st.submit()
    s.attach_async_statement(handle.statement_id).close()
    module = [r.getMessage() for r in debug_logs.records if r.name == "vantrel.sql.quarn.python"]
    # Each runs in the session's span.
    span = f'quarn.session{{session_id="{s.session_id}"}}: '
    for message in (
            "Statement.execute: running statement synchronously (GIL released, interruptible)",
            "Statement.submit: submitting statement async (GIL released)",
            "Session.attach_async_statement: re-attaching by id (GIL released)"):
        assert span + message in module, message
