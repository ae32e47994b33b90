"""Results reaching pyarrow: every column type the warehouse returns, in one
inline chunk and in LZ4-compressed chunks; the handover without a copy; and
the fetch, cancel and close rules of ExecutedStatement and ResultStream."""
import datetime
import decimal
import threading
import time

import pyarrow as pa
import pytest

from .conftest import quarn

pytestmark = pytest.mark.timeout(180)

D = decimal.Decimal
UTC = datetime.timezone.utc


def ts(*parts, tz=None):
    return datetime.datetime(*parts, tzinfo=tz)


def list_of(t):
    return pa.list_(pa.field("l", t))


# name, first SQL value, second SQL value, session options, Arrow type, the
# three values (middle row NULL; a list of Python values or a pyarrow array),
# manifest type name.
TYPE_CASES = [
    ("tinyint", "(-128)::TINYINT", "127::TINYINT", {}, pa.int8(), [-128, None, 127], "BYTE"),
    ("smallint", "(-32768)::SMALLINT", "32767::SMALLINT", {}, pa.int16(),
     [-32768, None, 32767], "SHORT"),
    ("integer", "(-2147483648)::INTEGER", "2147483647::INTEGER", {}, pa.int32(),
     [-2147483648, None, 2147483647], "INT"),
    ("bigint", "(-9223372036854775807 - 1)::BIGINT", "9223372036854775807::BIGINT", {},
     pa.int64(), [-2**63, None, 2**63 - 1], "LONG"),
    ("utinyint", "0::UTINYINT", "255::UTINYINT", {}, pa.int16(), [0, None, 255], "SHORT"),
    ("usmallint", "0::USMALLINT", "65535::USMALLINT", {}, pa.int32(), [0, None, 65535], "INT"),
    ("uinteger", "0::UINTEGER", "4294967295::UINTEGER", {}, pa.int64(),
     [0, None, 4294967295], "LONG"),
    ("ubigint", "0::UBIGINT", "18446744073709551615::UBIGINT", {}, pa.decimal128(20, 0),
     [D(0), None, D(18446744073709551615)], "DECIMAL"),
    ("hugeint", "(-99999999999999999999999999999999999999)::HUGEINT", "12345::HUGEINT", {},
     pa.decimal128(38, 0), [D("-99999999999999999999999999999999999999"), None, D(12345)],
     "DECIMAL"),
    ("float", "1.5::FLOAT", "(-0.25)::FLOAT", {}, pa.float32(), [1.5, None, -0.25], "FLOAT"),
    ("double", "3.141592653589793::DOUBLE", "(-1e300)::DOUBLE", {}, pa.float64(),
     [3.141592653589793, None, -1e300], "DOUBLE"),
    ("decimal(4,1)", "(-999.9)::DECIMAL(4,1)", "0.1::DECIMAL(4,1)", {}, pa.decimal128(4, 1),
     [D("-999.9"), None, D("0.1")], "DECIMAL"),
    ("decimal(18,3)", "123456789012345.678::DECIMAL(18,3)", "(-0.001)::DECIMAL(18,3)", {},
     pa.decimal128(18, 3), [D("123456789012345.678"), None, D("-0.001")], "DECIMAL"),
    ("decimal(38,10)", "'1234567890123456789012345678.0123456789'::DECIMAL(38,10)",
     "0::DECIMAL(38,10)", {}, pa.decimal128(38, 10),
     [D("1234567890123456789012345678.0123456789"), None, D("0E-10")], "DECIMAL"),
    ("boolean", "true", "false", {}, pa.bool_(), [True, None, False], "BOOLEAN"),
    ("varchar", "'h\u00e9llo \u2713 \u65e5\u672c \U0001F600'", "''", {}, pa.string(),
     ["h\u00e9llo \u2713 \u65e5\u672c \U0001F600", None, ""], "STRING"),
    ("blob", r"'a\x00b'::BLOB", "''::BLOB", {}, pa.binary(), [b"a\x00b", None, b""], "BINARY"),
    ("date", "DATE '1900-01-01'", "DATE '2024-02-29'", {}, pa.date32(),
     [datetime.date(1900, 1, 1), None, datetime.date(2024, 2, 29)], "DATE"),
    ("time as text", "TIME '12:34:56.789'", "TIME '00:00:00'", {}, pa.string(),
     ["12:34:56.789000", None, "00:00:00.000000"], "STRING"),
    ("timestamp", "TIMESTAMP '2024-02-29 12:34:56.789012'", "TIMESTAMP '1969-12-31 23:59:59'",
     {}, pa.timestamp("us"),
     [ts(2024, 2, 29, 12, 34, 56, 789012), None, ts(1969, 12, 31, 23, 59, 59)], "TIMESTAMP_NTZ"),
    ("timestamp with time zone", "TIMESTAMPTZ '2024-02-29 12:34:56.789012+00'",
     "TIMESTAMPTZ '2000-01-01 01:00:00+01'", {}, pa.timestamp("us", tz="UTC"),
     [ts(2024, 2, 29, 12, 34, 56, 789012, tz=UTC), None, ts(2000, 1, 1, tz=UTC)], "TIMESTAMP"),
    ("timestamp in seconds", "TIMESTAMP_S '2020-01-01 00:00:01'", "TIMESTAMP_S '1970-01-01'",
     {}, pa.timestamp("s"), [ts(2020, 1, 1, 0, 0, 1), None, ts(1970, 1, 1)], "TIMESTAMP_NTZ"),
    ("timestamp in nanoseconds", "TIMESTAMP_NS '2024-02-29 12:34:56.789012345'",
     "TIMESTAMP_NS '1970-01-01'", {}, pa.timestamp("ns"),
     pa.array([1709210096789012345, None, 0], pa.int64()).cast(pa.timestamp("ns")),
     "TIMESTAMP_NTZ"),
    ("interval", "INTERVAL '1 year 2 months 3 days 04:05:06.789'", "INTERVAL '-1 day'", {},
     pa.month_day_nano_interval(),
     pa.array([(14, 3, 14706789000000), None, (0, -1, 0)], pa.month_day_nano_interval()),
     "INTERVAL"),
    ("interval as text", "INTERVAL '1 year 2 months 3 days 04:05:06.789'", "INTERVAL '-1 day'",
     {"intervals_as_string": True}, pa.string(),
     ["1-2 3 04:05:06.789000000", None, "-1 00:00:00.000000000"], "INTERVAL"),
    ("list", "[1, 2, NULL]", "[]::INTEGER[]", {}, list_of(pa.int32()),
     [[1, 2, None], None, []], "ARRAY"),
    ("list as JSON", "[1, 2, NULL]", "[]::INTEGER[]", {"complex_types_as_json": True},
     pa.string(), ["[1,2,null]", None, "[]"], "ARRAY"),
    ("list of lists", "[[1], [2, 3]]", "[[]]::INTEGER[][]", {}, list_of(list_of(pa.int32())),
     [[[1], [2, 3]], None, [[]]], "ARRAY"),
    ("struct", "{'a': 1, 'b': 'x'}", "{'a': NULL, 'b': 'y\"'}", {},
     pa.struct([("a", pa.int32()), ("b", pa.string())]),
     [{"a": 1, "b": "x"}, None, {"a": None, "b": 'y"'}], "STRUCT"),
    ("struct as JSON", "{'a': 1, 'b': 'x'}", "{'a': NULL, 'b': 'y\"'}",
     {"complex_types_as_json": True}, pa.string(),
     ['{"a":1,"b":"x"}', None, '{"a":null,"b":"y\\""}'], "STRUCT"),
    ("map", "MAP {'k1': 1, 'k2': NULL}", "MAP {}::MAP(VARCHAR, INTEGER)", {},
     pa.map_(pa.string(), pa.int32()), [[("k1", 1), ("k2", None)], None, []], "MAP"),
    ("map as JSON", "MAP {'k1': 1, 'k2': NULL}", "MAP {}::MAP(VARCHAR, INTEGER)",
     {"complex_types_as_json": True}, pa.string(), ['{"k1":1,"k2":null}', None, "{}"], "MAP"),
    ("null type", "NULL", "NULL", {}, pa.string(), [None, None, None], "NULL"),
    ("enum", "'b'::ENUM('a', 'b')", "'a'::ENUM('a', 'b')", {}, pa.string(), ["b", None, "a"],
     "STRING"),
]

# How the warehouse delivers: (name, warehouse config, batches per 3-row result).
FORMS = [
    ("one plain chunk", {"lz4_enabled": False}, 1),
    ("one LZ4 chunk of 3 frames", {"lz4_enabled": True, "lz4_frames_per_chunk": 3}, 1),
    ("an LZ4 chunk per row", {"lz4_enabled": True, "inline_chunk_rows": 1}, 3),
]


@pytest.mark.parametrize("config,batches", [(f[1], f[2]) for f in FORMS],
                         ids=[f[0] for f in FORMS])
def test_every_type_reaches_pyarrow(wh, connect, config, batches):
    wh.set_config(**config)
    sessions = {}
    failures = []
    for name, first, second, options, arrow_type, values, type_name in TYPE_CASES:
        key = tuple(sorted(options.items()))
        if key not in sessions:
            sessions[key] = connect(**options).statement()
        st = sessions[key]
        st.set_sql(f"SELECT v FROM (VALUES (0, {first}), (1, NULL), (2, {second})) t(k, v) "
                   "ORDER BY k")
        try:
            executed = st.execute()
            schema = executed.arrow_schema()
            got = []
            while (batch := executed.fetch_next_batch()) is not None:
                assert isinstance(batch, pa.RecordBatch)
                assert batch.schema.equals(schema, check_metadata=True)
                got.append(batch)
            assert len(got) == batches, f"{len(got)} batches"
            field = schema.field("v")
            assert field.type == arrow_type, f"type {field.type} != {arrow_type}"
            assert field.metadata[b"vantrel.type_name"] == type_name.encode()
            column = pa.Table.from_batches(got, schema).column("v").combine_chunks()
            column.validate(full=True)
            want = values if isinstance(values, pa.Array) else pa.array(values, arrow_type)
            assert column.equals(want), f"{column.to_pylist()} != {want.to_pylist()}"
            executed.close()
        except (AssertionError, quarn.QuarnError) as err:
            failures.append(f"{name}: {err}")
    assert not failures, "\n".join(failures)


def test_lz4_is_requested_and_chunks_are_fetched(wh, connect):
    wh.set_config(lz4_enabled=True, inline_chunk_rows=2)
    st = connect().statement()
    st.set_sql("SELECT i FROM range(5) t(i)")
    table = st.execute().fetch_all_arrow()
    assert table.column("i").to_pylist() == [0, 1, 2, 3, 4]
    assert table.num_rows == 5 and len(table.column("i").chunks) == 3
    posts = [r for r in wh.requests(path="/statements$") if r["method"] == "POST"]
    assert '"result_compression":"LZ4_FRAME"' in posts[-1]["body"].replace(" ", "")
    assert len([r for r in wh.requests(path="/result/chunks/") if r["method"] == "GET"]) == 2


# --- Zero-copy handover --------------------------------------------------------


def pyarrow_buffer_addresses(batch):
    out = set()
    for column in batch.columns:
        for buf in column.buffers():
            if buf is not None and buf.size > 0:
                out.add(buf.address)
    return out


def test_batches_share_the_core_buffers(wh, connect):
    """pyarrow's buffers are the very buffers the core decoded: the module
    records the core batch's buffer addresses as it hands each batch over."""
    wh.set_config(lz4_enabled=True, inline_chunk_rows=50_000, links_threshold_bytes=-1)
    st = connect().statement()
    st.set_sql("SELECT i, i::VARCHAR AS s, [i, i + 1] AS l, "
               "CASE WHEN i % 7 = 0 THEN NULL ELSE i * 0.5 END AS d "
               "FROM range(200000) t(i)")
    executed = st.execute()
    quarn._handover_buffer_addresses(True)
    try:
        first = executed.fetch_next_batch()
        core_first = quarn._handover_buffer_addresses(True)
        rest = executed.fetch_all_arrow()
        core_rest = quarn._handover_buffer_addresses(False)
    finally:
        quarn._handover_buffer_addresses(False)
    assert first.num_rows > 0 and first.num_rows + rest.num_rows == 200_000
    # Every buffer of the pyarrow batch is a core buffer, and every non-empty
    # core buffer reached pyarrow.
    assert pyarrow_buffer_addresses(first) == set(core_first)
    assert len(core_first) >= 7  # values, offsets, validity, list children
    rest_addresses = set()
    for batch in rest.to_batches():
        rest_addresses |= pyarrow_buffer_addresses(batch)
    assert rest_addresses == set(core_rest)
    assert rest.column("i").to_pylist()[:2] == [first.num_rows, first.num_rows + 1]


# --- ExecutedStatement ----------------------------------------------------------


def test_executed_statement_lifecycle(wh, connect):
    wh.set_config(inline_chunk_rows=1)
    st = connect().statement()
    st.set_sql("SELECT i FROM range(4) t(i)")
    executed = st.execute()
    sid = executed.statement_id
    assert repr(executed) == f"ExecutedStatement(statement_id={sid}, state=open)"
    assert executed.fetch_next_batch().column(0).to_pylist() == [0]
    assert executed.fetch_next_batch().column(0).to_pylist() == [1]
    wh.clear_requests()
    # The table holds the batches not yet fetched.
    assert executed.fetch_all_arrow().column("i").to_pylist() == [2, 3]
    # Read to its end: further fetches give nothing, cancel sends nothing.
    assert executed.fetch_next_batch() is None
    empty = executed.fetch_all_arrow()
    assert empty.num_rows == 0 and empty.schema.equals(executed.arrow_schema())
    assert executed.cancel() is None
    assert [r for r in wh.requests() if "/cancel" in r["path"]] == []
    # The end of the stream closed the statement in the background; close
    # sends no DELETE of its own.
    assert executed.close() is None
    assert executed.close() is None

    def deletes():
        return [r["path"] for r in wh.requests(path="/statements/") if r["method"] == "DELETE"]
    deadline = time.monotonic() + 10
    while not deletes() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert deletes() == [f"/api/2.0/sql/statements/{sid}"]
    assert repr(executed) == f"ExecutedStatement(statement_id={sid}, state=closed)"
    assert executed.statement_id == sid
    assert executed.num_modified_rows is None
    assert executed.arrow_schema().names == ["i"]
    for call in (executed.fetch_next_batch, executed.fetch_all_arrow, executed.cancel):
        with pytest.raises(quarn.QuarnError) as e:
            call()
        assert (e.value.code, e.value.message) == (
            "InvalidStatementHandle", "ExecutedStatement is closed")


def test_close_of_an_unread_result_deletes_the_statement(wh, connect):
    st = connect().statement()
    st.set_sql("SELECT 1 AS one")
    executed = st.execute()
    wh.clear_requests()
    executed.close()
    deletes = [r for r in wh.requests(path="/statements/") if r["method"] == "DELETE"]
    assert [r["path"] for r in deletes] == [
        f"/api/2.0/sql/statements/{executed.statement_id}"]


def test_cancel_of_an_unread_result_reaches_the_server(wh, connect):
    st = connect().statement()
    st.set_sql("SELECT 1 AS one")
    executed = st.execute()
    assert executed.cancel() is None
    assert executed.cancel() is None  # no memory of earlier calls
    assert len([r for r in wh.requests(path="/cancel$") if r["method"] == "POST"]) == 2


def test_empty_result_keeps_its_schema(connect):
    st = connect().statement()
    st.set_sql("SELECT 1::INTEGER AS a, 'x' AS b WHERE false")
    executed = st.execute()
    assert executed.fetch_next_batch() is None
    table = executed.fetch_all_arrow()
    assert table.num_rows == 0
    assert table.schema.names == ["a", "b"]
    assert table.schema.field("a").type == pa.int32()


def test_second_thread_is_refused_while_a_fetch_waits(wh, connect):
    wh.set_config(inline_chunk_rows=1)
    # Chunk 0 comes with the answer; the fetch of chunk 1 is slow.
    wh.add_fault({"path": "/result/chunks/", "action": "delay", "seconds": 3})
    st = connect().statement()
    st.set_sql("SELECT i FROM range(2) t(i)")
    executed = st.execute()
    assert executed.fetch_next_batch() is not None
    out = []
    t = threading.Thread(target=lambda: out.append(executed.fetch_next_batch()))
    t.start()
    refused = []
    try:
        # Wait until the fetch holds the object (a shared call is refused) ...
        while t.is_alive():
            try:
                executed.arrow_schema()
            except RuntimeError as err:
                assert str(err) == "Already mutably borrowed"
                break
            time.sleep(0.005)
        # ... then the other calls are refused at once, and the fetch goes on.
        for call in (executed.close, executed.cancel, executed.fetch_next_batch):
            try:
                call()
            except RuntimeError as err:
                refused.append(str(err))
        with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
            executed.statement_id
    finally:
        t.join(30)
    assert refused == ["Already borrowed"] * 3
    assert out[0].column(0).to_pylist() == [1]
    assert executed.fetch_next_batch() is None


def test_failing_stream_stays_failed(wh, connect):
    wh.set_config(inline_chunk_rows=1)
    wh.add_fault({"path": "/result/chunks/", "action": "error", "status": 404, "times": -1,
                  "error_code": "NOT_FOUND", "message": "chunk gone"})
    st = connect().statement()
    st.set_sql("SELECT i FROM range(3) t(i)")
    executed = st.execute()
    assert executed.fetch_next_batch() is not None  # chunk 0 came with the answer
    with pytest.raises(quarn.QuarnError) as first:
        executed.fetch_next_batch()
    assert first.value.code == "NotFound" and first.value.http_status == 404
    with pytest.raises(quarn.QuarnError) as again:
        executed.fetch_all_arrow()
    assert (again.value.code, again.value.message) == (first.value.code, first.value.message)
    executed.close()


# --- ResultStream ---------------------------------------------------------------


def test_result_stream_from_a_submitted_statement(wh, connect):
    wh.set_config(inline_chunk_rows=1)
    st = connect().statement()
    st.set_sql("SELECT i, 'v' || i AS s FROM range(3) t(i)")
    handle = st.submit()
    stream = handle.await_result()
    assert repr(stream) == "ResultStream(state=open)"
    schema = stream.arrow_schema()
    assert schema.names == ["i", "s"]
    assert schema.field("s").metadata[b"vantrel.type_name"] == b"STRING"
    first = stream.fetch_next_batch()
    assert first.to_pylist() == [{"i": 0, "s": "v0"}]
    assert stream.fetch_all_arrow().to_pylist() == [{"i": 1, "s": "v1"}, {"i": 2, "s": "v2"}]
    assert stream.fetch_next_batch() is None
    assert stream.fetch_all_arrow().num_rows == 0
    assert repr(stream) == "ResultStream(state=open)"
    assert stream.close() is None
    assert stream.close() is None
    assert repr(stream) == "ResultStream(state=closed)"
    assert stream.arrow_schema().equals(schema, check_metadata=True)
    for call in (stream.fetch_next_batch, stream.fetch_all_arrow):
        with pytest.raises(quarn.QuarnError) as e:
            call()
        assert (e.value.code, e.value.message) == (
            "InvalidStatementHandle", "ResultStream is closed")
    # Another stream over the same result, read before the handle closes
    # the server statement.
    other = handle.fetch_result()
    assert other.fetch_all_arrow().column("i").to_pylist() == [0, 1, 2]
    handle.close()
