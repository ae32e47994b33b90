"""Damaged Arrow data in an answer: the statement fails with a QuarnError and
no byte outside the answer reaches Python, whether the values are handed
over as Arrow or rendered as JSON text."""
import base64
import contextlib
import json
import struct

import pyarrow as pa
import pytest

from tests.warehouse.results import manifest_columns

from .conftest import quarn, wait_until

pytestmark = pytest.mark.timeout(120)


def ipc_stream(batch: pa.RecordBatch) -> bytes:
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, batch.schema) as writer:
        writer.write_batch(batch)
    return sink.getvalue().to_pybytes()


def patched(data: bytes, fmt: str, old: tuple, new: tuple) -> bytes:
    """`data` with its one occurrence of the packed `old` values replaced."""
    before, after = struct.pack(fmt, *old), struct.pack(fmt, *new)
    assert data.count(before) == 1, "fixture does not hold the bytes to damage"
    return data.replace(before, after)


def serve_answer(wh, schema: pa.Schema, stream: bytes, compressed: bool, **match) -> None:
    """The next statement answer carries `stream` as its only inline chunk.
    `match`: more of the fault rule that picks the statement (its text, say)."""
    attachment = pa.compress(stream, codec="lz4", asbytes=True) if compressed else stream
    columns = manifest_columns(schema)
    chunk = {"chunk_index": 0, "row_offset": 0, "row_count": 1, "byte_count": len(attachment)}
    manifest = {"format": "ARROW_STREAM", "schema": {"column_count": len(columns), "columns": columns},
                "total_chunk_count": 1, "total_row_count": 1, "total_byte_count": len(attachment),
                "truncated": False, "chunks": [chunk]}
    if compressed:
        manifest["result_compression"] = "LZ4_FRAME"
    body = {"statement_id": "damaged-answer", "status": {"state": "SUCCEEDED"}, "manifest": manifest,
            "result": {**chunk, "attachment": base64.b64encode(attachment).decode()}}
    wh.add_fault({"path": "/statements$", "method": "POST", "action": "error", "status": 200,
                  "body_form": "raw", "body": json.dumps(body), **match})


LIST_OF_STRINGS = pa.record_batch({"v": pa.array([["abc", "defg"]], pa.list_(pa.string()))})
STRING_MAP = pa.record_batch({"v": pa.array([[("abc", "x"), ("defg", "yz")]],
                                            pa.map_(pa.string(), pa.string()))})
ZEROS = pa.record_batch({"v": pa.array([0] * 1000, pa.int64())})

# name, batch, damaged stream, compressed, expected in the message
CASES = [
    ("list<string> child offset 4096", LIST_OF_STRINGS,
     patched(ipc_stream(LIST_OF_STRINGS), "<3i", (0, 3, 7), (0, 4096, 7)), False, "invalid Arrow data"),
    ("list<string> child offset 2^30, LZ4", LIST_OF_STRINGS,
     patched(ipc_stream(LIST_OF_STRINGS), "<3i", (0, 3, 7), (0, 1 << 30, 7)), True, "invalid Arrow data"),
    ("map<string,string> key offset 4096", STRING_MAP,
     patched(ipc_stream(STRING_MAP), "<3i", (0, 3, 7), (0, 4096, 7)), False, "invalid Arrow data"),
    ("body of 3,377,699,720,542,272 bytes, LZ4", ZEROS,
     ipc_stream(ZEROS).replace(struct.pack("<q", 8000), struct.pack("<q", 3_377_699_720_542_272)), True,
     "the declared length is damaged"),
]


@pytest.mark.parametrize("as_json", [False, True], ids=["arrow", "json"])
@pytest.mark.parametrize("batch,stream,compressed,expected", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_damaged_answer_fails_the_statement(wh, connect, batch, stream, compressed, expected, as_json):
    serve_answer(wh, batch.schema, stream, compressed)
    st = connect(complex_types_as_json=as_json).statement()
    st.set_sql("SELECT 1")
    with pytest.raises(quarn.QuarnError) as err:
        st.execute().fetch_all_arrow()
    assert err.value.code == "Internal"
    assert expected in err.value.message


# --- Inline chunk answers that disagree with their chunk records -------------

ROWS_SQL = "SELECT i, 'r' || (i * 7)::VARCHAR AS s FROM range({n}) t(i)"

# name, warehouse switches, the DataLoss text (empty: every row arrives)
ALTERED_INLINE_CHUNKS = [
    ("chunk 7 holds half its rows", dict(inline_short_chunk=7, inline_short_chunk_rows=500),
     "Chunk 7 holds 500 rows but its chunk record declares 1000; refusing to return a partial result"),
    ("chunk 7 holds no rows", dict(inline_short_chunk=7, inline_short_chunk_rows=0),
     "Chunk 7 holds 0 rows but its chunk record declares 1000; refusing to return a partial result"),
    ("chunk 7 names no next chunk", dict(inline_no_next_chunk=7), ""),
    ("chunk 0 holds half its rows", dict(inline_short_chunk=0, inline_short_chunk_rows=500),
     "Chunk 0 holds 500 rows but its chunk record declares 1000; refusing to return a partial result"),
    ("the only chunk holds half its rows",
     dict(inline_chunk_rows=10_000, inline_short_chunk=0, inline_short_chunk_rows=5_000),
     "Result ended after 5000 rows in 1 chunks but the manifest announced 10000 rows; refusing to return a "
     "partial result"),
    # The rows before the statement answer's chunk are missing: a result
    # starts at chunk 0, row_offset 0.
    ("the statement answer carries chunk 3", dict(inline_first_chunk=3),
     "The statement response carries chunk 3 at row_offset 3000, not chunk 0 at row_offset 0; refusing to return "
     "a partial result"),
    ("the statement answer carries chunk 3, no row total", dict(inline_first_chunk=3, manifest_no_row_count=True),
     "The statement response carries chunk 3 at row_offset 3000, not chunk 0 at row_offset 0; refusing to return "
     "a partial result"),
    ("the statement answer's chunk 0 claims row_offset 500", dict(inline_first_row_offset=500),
     "The statement response carries chunk 0 at row_offset 500, not chunk 0 at row_offset 0; refusing to return "
     "a partial result"),
    ("the only chunk claims row_offset 500", dict(inline_chunk_rows=10_000, inline_first_row_offset=500),
     "The statement response carries chunk 0 at row_offset 500, not chunk 0 at row_offset 0; refusing to return "
     "a partial result"),
    # A row total of -1 (a server that does not know it) is no total: each
    # chunk is still held to its record.
    ("a row total of -1, chunk 7 holds half its rows",
     dict(manifest_row_count=-1, inline_short_chunk=7, inline_short_chunk_rows=500),
     "Chunk 7 holds 500 rows but its chunk record declares 1000; refusing to return a partial result"),
]


@pytest.mark.parametrize("lz4", [True, False], ids=["lz4", "plain"])
@pytest.mark.parametrize("switches,expected", [c[1:] for c in ALTERED_INLINE_CHUNKS],
                         ids=[c[0] for c in ALTERED_INLINE_CHUNKS])
def test_inline_results_never_end_short(wh, connect, switches, expected, lz4):
    """10,000 rows in 10 inline chunks (or one), one chunk's answer altered
    while its chunk record and the manifest stay as they were: the result is
    complete or fails with DataLoss, and stays failed."""
    wh.set_config(links_threshold_bytes=-1, lz4_enabled=lz4, **{"inline_chunk_rows": 1_000, **switches})
    st = connect().statement()
    canceller = st.canceller()
    st.set_sql(ROWS_SQL.format(n=10_000))
    if not expected:
        table = st.execute().fetch_all_arrow()
        assert table.column("i").to_pylist() == list(range(10_000))
        assert table.column("s").to_pylist() == [f"r{i * 7}" for i in range(10_000)]
        # Chunks 1 to 9, each asked for once.
        assert [r["path"].rsplit("/", 1)[-1] for r in wh.requests(path="/result/chunks/")] == \
            [str(i) for i in range(1, 10)]
        return
    with pytest.raises(quarn.QuarnError) as err:
        executed = st.execute()
        executed.fetch_all_arrow()
    assert err.value.code == "DataLoss"
    assert err.value.message == expected
    # The statement has its id: the error names it and is not to be retried.
    assert canceller.statement_id() is not None
    assert (err.value.query_id, err.value.retryable) == (canceller.statement_id(), False)
    if switches.get("inline_short_chunk", 0) > 0:
        with pytest.raises(quarn.QuarnError) as again:
            executed.fetch_next_batch()
        assert str(again.value) == str(err.value)


# --- Inline chunk answers that are not what was asked for --------------------

REFUSED = "; refusing to return rows that were not asked for"

# name, warehouse switches (10 inline chunks of 1,000 rows), the DataLoss text
# (empty: every row arrives once), the chunk GETs expected (by index)
UNASKED_INLINE_ANSWERS = [
    ("chunk 7's answer replayed for chunk 8",
     dict(inline_wrong_chunk=8, inline_wrong_chunk_answer=7, inline_wrong_chunk_times=1),
     "Inline chunk answer does not match its request: asked for chunk 8 at row_offset 8000, got chunk 7 at "
     "row_offset 7000" + REFUSED, list(range(1, 9))),
    ("chunk 7's answer replayed for the chunk asked for after it named none",
     dict(inline_no_next_chunk=7, inline_wrong_chunk=8, inline_wrong_chunk_answer=7, inline_wrong_chunk_times=1),
     "Inline chunk answer does not match its request: asked for chunk 8 at row_offset 8000, got chunk 7 at "
     "row_offset 7000" + REFUSED, list(range(1, 9))),
    # Chunk 6 names 7 as next: a reader that followed it would cycle 8, 6, 7, 8, …
    ("chunk 6's answer for chunk 8, three times over",
     dict(inline_wrong_chunk=8, inline_wrong_chunk_answer=6, inline_wrong_chunk_times=3),
     "Inline chunk answer does not match its request: asked for chunk 8 at row_offset 8000, got chunk 6 at "
     "row_offset 6000" + REFUSED, list(range(1, 9))),
    ("no row total: chunk 7 names no next chunk", dict(manifest_no_row_count=True, inline_no_next_chunk=7), "",
     list(range(1, 10))),
    ("a row total of -1: chunk 7 names no next chunk", dict(manifest_row_count=-1, inline_no_next_chunk=7), "",
     list(range(1, 10))),
]


@pytest.mark.parametrize("lz4", [True, False], ids=["lz4", "plain"])
@pytest.mark.parametrize("switches,expected,asked", [c[1:] for c in UNASKED_INLINE_ANSWERS],
                         ids=[c[0] for c in UNASKED_INLINE_ANSWERS])
def test_an_inline_answer_that_was_not_asked_for_never_becomes_rows(wh, connect, switches, expected, asked, lz4):
    """10,000 rows in 10 inline chunks; the server answers a chunk request with
    another chunk's answer: the rows before it arrive once each, then DataLoss
    names what was asked for and what came back. No index is asked for
    twice."""
    wh.set_config(links_threshold_bytes=-1, lz4_enabled=lz4, inline_chunk_rows=1_000, **switches)
    st = connect().statement()
    st.set_sql(ROWS_SQL.format(n=10_000))
    executed = st.execute()
    ids = []
    with pytest.raises(quarn.QuarnError) if expected else contextlib.nullcontext() as err:
        while (batch := executed.fetch_next_batch()) is not None:
            ids += batch.column(0).to_pylist()
    chunk_gets = [int(r["path"].rsplit("/", 1)[-1]) for r in wh.requests(path="/result/chunks/")]
    assert chunk_gets == asked
    if not expected:
        assert ids == list(range(10_000))
        return
    assert ids == list(range(8_000))
    assert (err.value.code, err.value.message) == ("DataLoss", expected)
    with pytest.raises(quarn.QuarnError) as again:
        executed.fetch_next_batch()
    assert str(again.value) == str(err.value)


# --- Inline results that reach their row total ------------------------------

# name, warehouse switches (10,000 rows in inline chunks of 1,000), the rows
# the manifest announces, the chunk GETs expected (by index)
ROW_TOTAL_REACHED = [
    ("the manifest announces half the rows", dict(manifest_rows_short_by=5_000), 5_000, [1, 2, 3, 4]),
    ("the total reached inside chunk 8", dict(manifest_rows_short_by=1_500), 8_500, list(range(1, 9))),
    # A server that goes on naming a next index after the last row.
    ("empty chunks naming a next index after the last row, no chunk count",
     dict(inline_empty_tail=50, manifest_no_chunk_count=True), 10_000, list(range(1, 10))),
    ("every row in the first chunk, empty chunks naming a next index after it",
     dict(inline_chunk_rows=10_000, inline_empty_tail=50, manifest_no_chunk_count=True), 10_000, []),
]


@pytest.mark.parametrize("switches,rows,asked", [c[1:] for c in ROW_TOTAL_REACHED],
                         ids=[c[0] for c in ROW_TOTAL_REACHED])
def test_an_inline_result_asks_for_no_chunk_past_its_row_total(wh, connect, switches, rows, asked):
    """Once the rows handed out reach total_row_count the result ends: it holds
    exactly the announced rows, and no chunk after the one that reached the
    total is asked for, whatever the answers name."""
    wh.set_config(links_threshold_bytes=-1, **{"inline_chunk_rows": 1_000, **switches})
    st = connect().statement()
    st.set_sql(ROWS_SQL.format(n=10_000))
    table = st.execute().fetch_all_arrow()
    assert table.column("i").to_pylist() == list(range(rows))
    assert [int(r["path"].rsplit("/", 1)[-1]) for r in wh.requests(path="/result/chunks/")] == asked


@pytest.mark.parametrize("no_total", [dict(manifest_no_row_count=True), dict(manifest_row_count=-1)],
                         ids=["left out", "-1"])
def test_without_a_row_total_a_result_short_of_its_chunk_count_is_data_loss(wh, connect, no_total):
    """No total_row_count (left out, or -1 for a server that does not know
    it); chunk 7 names no next chunk and chunk 8 is not there: the result
    ends at chunk 8 of the 10 announced, which is DataLoss, after every row
    before it."""
    wh.set_config(links_threshold_bytes=-1, inline_chunk_rows=1_000, inline_no_next_chunk=7, **no_total)
    wh.add_fault({"path": "/result/chunks/8$", "method": "GET", "action": "error", "status": 404, "times": -1,
                  "error_code": "RESOURCE_DOES_NOT_EXIST", "message": "No such chunk."})
    st = connect().statement()
    st.set_sql(ROWS_SQL.format(n=10_000))
    executed = st.execute()
    ids = []
    with pytest.raises(quarn.QuarnError) as err:
        while (batch := executed.fetch_next_batch()) is not None:
            ids += batch.column(0).to_pylist()
    assert ids == list(range(8_000))
    assert err.value.code == "DataLoss"
    assert err.value.message.startswith(
        "Inline result ended at chunk 8 but the manifest announced 10 chunks; refusing to return a partial result")


# --- Finished answers whose manifest announces rows they do not carry --------

def run_road(session, st, road):
    """The result of `st` by one road: execute, submit then await_result or
    fetch_result, or a second session's re-attach by id."""
    if road == "execute":
        return st.execute()
    handle = st.submit()
    if road == "await_result":
        return handle.await_result()
    if road == "fetch_result":
        assert wait_until(lambda: handle.status()[0] not in ("Pending", "Running"), 20.0)
        return handle.fetch_result()
    return session().attach_async_statement(handle.statement_id).await_result()


# name, switches, the DataLoss text
ROWS_WITHOUT_DATA = [
    ("succeeded, no result part", dict(finished_answer="no_result"),
     "The manifest announces 1000 rows but the answer carries no result data; refusing to return an empty result"),
    ("closed, no result part", dict(finished_answer="closed_no_result"),
     "The manifest announces 1000 rows but the answer carries no result data; refusing to return an empty result"),
    ("an empty attachment", dict(finished_answer="empty_attachment"),
     "The manifest announces 1000 rows but the answer carries no result data; refusing to return an empty result"),
    ("total_chunk_count 0, inline", dict(finished_answer="no_chunk_count"),
     "The manifest announces 1000 rows but total_chunk_count is 0; refusing to return an empty result"),
    ("total_chunk_count 0, links", dict(finished_answer="no_chunk_count", links_threshold_bytes=0),
     "The manifest announces 1000 rows but total_chunk_count is 0; refusing to return an empty result"),
]


@pytest.mark.parametrize("road", ["execute", "await_result", "fetch_result", "attach"])
@pytest.mark.parametrize("switches,expected", [c[1:] for c in ROWS_WITHOUT_DATA],
                         ids=[c[0] for c in ROWS_WITHOUT_DATA])
def test_a_finished_answer_announcing_rows_without_data_is_data_loss(wh, connect, switches, expected, road):
    wh.set_config(**{"links_threshold_bytes": -1, **switches})
    session = connect()
    st = session.statement()
    st.set_sql(ROWS_SQL.format(n=1_000))
    with pytest.raises(quarn.QuarnError) as err:
        run_road(connect, st, road).fetch_all_arrow()
    assert (err.value.code, err.value.message) == ("DataLoss", expected)
    # The statement has its id: the error names it and is not to be retried.
    assert err.value.query_id and not err.value.retryable


@pytest.mark.parametrize("switches", [dict(finished_answer="no_result"), dict(finished_answer="no_chunk_count"),
                                      dict(finished_answer="closed_no_result")],
                         ids=["no result part", "total_chunk_count 0", "closed, no result part"])
def test_a_finished_answer_announcing_no_rows_stays_an_empty_result(wh, connect, switches):
    wh.set_config(**switches)
    st = connect().statement()
    st.set_sql(ROWS_SQL.format(n=0))
    table = st.execute().fetch_all_arrow()
    assert table.num_rows == 0
    assert table.column_names == ["i", "s"]


@pytest.mark.parametrize("switches", [dict(links_threshold_bytes=-1), dict(links_threshold_bytes=-1, inline_chunk_rows=1_000),
                                      dict(links_threshold_bytes=0, link_chunk_rows=1_000)],
                         ids=["one inline answer", "inline chunks", "cloud links"])
def test_a_result_never_holds_more_rows_than_its_manifest_announces(wh, connect, switches):
    """The manifest announces 8,500 of the 10,000 rows its chunks declare: the
    result is the first 8,500, on every road."""
    wh.set_config(manifest_rows_short_by=1_500, **switches)
    st = connect().statement()
    st.set_sql(ROWS_SQL.format(n=10_000))
    table = st.execute().fetch_all_arrow()
    assert table.column("i").to_pylist() == list(range(8_500))


@pytest.mark.parametrize("switches,asked", [
    (dict(links_threshold_bytes=-1), []),
    (dict(links_threshold_bytes=-1, inline_chunk_rows=1_000), list(range(1, 10))),
    (dict(links_threshold_bytes=0, link_chunk_rows=1_000), None),
], ids=["one inline answer", "inline chunks", "cloud links"])
def test_a_row_total_of_minus_one_bounds_nothing(wh, connect, switches, asked):
    """A manifest total_row_count of -1 (a server that does not know the
    total) reads as none on every road: all 10,000 rows arrive, and an inline
    result asks for each of its chunks once."""
    wh.set_config(manifest_row_count=-1, **switches)
    st = connect().statement()
    st.set_sql(ROWS_SQL.format(n=10_000))
    table = st.execute().fetch_all_arrow()
    assert table.column("i").to_pylist() == list(range(10_000))
    if asked is not None:
        assert [int(r["path"].rsplit("/", 1)[-1]) for r in wh.requests(path="/result/chunks/")] == asked
