"""Results delivered as cloud links, end to end through the Python module with
default session settings: the warehouse hands out signed, expiring links to its
storage endpoint, and every result is checked row by row (each row once, in
order, with its own payload)."""
from __future__ import annotations

import time

import pytest

from .conftest import quarn

ROWS_SQL = "SELECT i, 'r' || (i * 7)::VARCHAR AS s FROM range({n}) t(i)"


def check_rows(table, n):
    """Every row exactly once, in order, with the payload derived from its id."""
    assert table.num_rows == n
    ids = table.column("i").to_pylist()
    assert ids == list(range(n))
    assert table.column("s").to_pylist() == [f"r{i * 7}" for i in range(n)]


def downloads(wh):
    return len(wh.requests(path="^/__storage/"))


@pytest.mark.parametrize("name, config, rows, chunks", [
    ("one chunk", dict(link_chunk_rows=100_000), 5_000, 1),
    ("many chunks", dict(link_chunk_rows=1_000, links_per_response=4), 30_000, 30),
    ("many chunks of several LZ4 frames",
     dict(link_chunk_rows=2_500, lz4_frames_per_chunk=3), 30_000, 12),
    ("empty chunks between data chunks",
     dict(link_chunk_rows=1_000, link_empty_chunk_every=2, links_per_response=3), 9_000, 13),
])
def test_linked_results_arrive_complete_and_in_order(wh, connect, name, config, rows, chunks):
    wh.set_config(links_threshold_bytes=0, **config)
    session = connect()
    st = session.statement()
    st.set_sql(ROWS_SQL.format(n=rows))
    table = st.execute().fetch_all_arrow()
    check_rows(table, rows)
    # Every chunk was downloaded from its link, once.
    assert downloads(wh) == chunks


def test_default_settings_ask_for_links(wh, connect):
    """A result above the warehouse's inline threshold comes as links without
    any setting on the session."""
    wh.set_config(link_chunk_rows=50_000)
    st = connect().statement()
    st.set_sql(ROWS_SQL.format(n=300_000))
    table = st.execute().fetch_all_arrow()
    check_rows(table, 300_000)
    assert downloads(wh) == 6
    body = wh.requests(path="/statements$")[-1]["body"]
    assert '"INLINE_OR_EXTERNAL_LINKS"' in body


def read_slowly(connect, pause):
    """Reads 8,000 rows batch by batch, `pause` seconds after each, holding
    at most two chunks, and checks every row."""
    import pyarrow as pa
    st = connect(session_conf={"skyhaul_max_chunks_in_memory": "2"}).statement()
    st.set_sql(ROWS_SQL.format(n=8_000))
    executed = st.execute()
    batches = []
    while (batch := executed.fetch_next_batch()) is not None:
        batches.append(batch)
        time.sleep(pause)
    check_rows(pa.Table.from_batches(batches), 8_000)


def test_links_that_expire_mid_read_are_refreshed(wh, connect):
    """The client treats a link as expired 30 s before its expiry, so these
    links last about 1.5 s: a slow reader outlives the links fetched ahead."""
    wh.set_config(links_threshold_bytes=0, link_chunk_rows=500, links_per_response=8,
                  link_ttl_seconds=31.5)
    read_slowly(connect, pause=0.2)
    assert downloads(wh) == 16
    # Links were fetched again after the first answer, in windows.
    chunk_requests = len(wh.requests(path="/result/chunks/"))
    assert 2 < chunk_requests < 16


def test_a_chunk_that_cannot_be_downloaded_fails_the_result_for_good(wh, connect):
    wh.set_config(links_threshold_bytes=0, link_chunk_rows=1_000, links_per_response=4)
    wh.add_fault({"path": "^/__storage/", "action": "error", "status": 403, "times": -1,
                  "skip": 2})
    # One download at a time: chunks 0 and 1 arrive, chunk 2 never does.
    st = connect(session_conf={"skyhaul_max_chunks_in_memory": "1"}).statement()
    st.set_sql(ROWS_SQL.format(n=10_000))
    executed = st.execute()
    got = 0
    with pytest.raises(quarn.QuarnError) as first:
        while (batch := executed.fetch_next_batch()) is not None:
            got += batch.num_rows
    assert got == 2_000
    assert "X-Signature" not in str(first.value)
    # The stream stays failed with the same error.
    with pytest.raises(quarn.QuarnError) as again:
        executed.fetch_next_batch()
    assert str(again.value) == str(first.value)
    # Closing releases the reader: the downloads still retrying stop.
    executed.close()
    settled = len(wh.requests(path="^/__storage/"))
    time.sleep(0.5)
    assert downloads(wh) == settled


def test_pages_naming_no_next_chunk_still_deliver_every_row(wh, connect):
    """Neither the link answers nor the manifest say how the links go on: the
    rows the manifest announces are what the read follows."""
    wh.set_config(links_threshold_bytes=0, link_chunk_rows=1_000, links_per_response=5,
                  links_no_continuation=True)
    st = connect().statement()
    st.set_sql(ROWS_SQL.format(n=12_000))
    check_rows(st.execute().fetch_all_arrow(), 12_000)
    assert downloads(wh) == 12


def short_chunk_text(kept):
    return (f"Chunk 1 holds {kept} rows but its link declares 1000; "
            "refusing to return a partial result")


@pytest.mark.parametrize("name, kept", [("a storage object shorter than its link", 400),
                                        ("a schema-only body", 0)])
def test_a_chunk_with_fewer_rows_than_its_link_fails_the_result(wh, connect, name, kept):
    wh.set_config(links_threshold_bytes=0, link_chunk_rows=1_000, links_per_response=4,
                  link_short_chunk=1, link_short_chunk_rows=kept)
    st = connect().statement()
    st.set_sql(ROWS_SQL.format(n=5_000))
    with pytest.raises(quarn.QuarnError) as err:
        st.execute().fetch_all_arrow()
    assert err.value.code == "DataLoss"
    assert err.value.message == short_chunk_text(kept)
    assert str(err.value) == short_chunk_text(kept)


def test_a_chunk_with_fewer_rows_than_its_link_reaches_c_callers_as_data_loss(wh):
    import ctypes

    import pyarrow as pa

    from .test_c_interface import LIBRARY, Api, ArrowArray, ArrowSchema, last_error, load_library
    if not LIBRARY.exists():
        pytest.skip("libquarn.so is not built")
    wh.set_config(links_threshold_bytes=0, link_chunk_rows=1_000, links_per_response=4,
                  link_short_chunk=1, link_short_chunk_rows=400)
    lib = load_library()
    api = Api(lib, wh)
    session = api.session()
    try:
        stmt = api.statement(session)
        executed = api.execute(stmt, ROWS_SQL.format(n=5_000))
        stream = api.stream(executed)
        rows = 0
        while True:
            array, schema = ArrowArray(), ArrowSchema()
            status = lib.quarn_result_stream_next_batch(stream, ctypes.byref(array),
                                                        ctypes.byref(schema))
            if status != 0:
                break
            assert array.release, "the stream ended without an error"
            rows += pa.RecordBatch._import_from_c(ctypes.addressof(array),
                                                  ctypes.addressof(schema)).num_rows
        # DATA_LOSS, with the chunk's own text; chunk 0 arrived whole.
        assert (status, last_error(lib)) == (9, (9, short_chunk_text(400)))
        assert rows == 1_000
        assert lib.quarn_result_stream_close(stream) == 0
        assert lib.quarn_executed_statement_close(executed) == 0
        assert lib.quarn_statement_close(stmt) == 0
    finally:
        lib.quarn_session_close(session)


def test_links_refused_as_expired_early_are_refreshed_once(wh, connect):
    """A storage that calls links expired before their expiration (its clock
    ahead, or the links revoked): each refused link is refreshed once and
    the read goes on."""
    wh.set_config(links_threshold_bytes=0, link_chunk_rows=1_000, links_per_response=10)
    wh.add_fault({"path": "^/__storage/", "action": "revoke_link", "times": 2})
    st = connect().statement()
    st.set_sql(ROWS_SQL.format(n=10_000))
    check_rows(st.execute().fetch_all_arrow(), 10_000)
    assert downloads(wh) == 12
    assert 1 <= len(wh.requests(path="/result/chunks/")) <= 2


@pytest.mark.parametrize("name, action, refusals, per_page, held", [
    # One link per page: each chunk refused in the burst needs a refresh
    # request of its own, and they take turns. The refusals are tied to
    # chunks (chunk: times) wherever more than four could otherwise meet
    # one chunk: which chunk the next download is for depends on how the
    # concurrent transfers interleave, and a chunk has five tries.
    ("the storage refuses five downloads of three chunks as expired", "expire_link",
     {1: 1, 2: 2, 3: 2}, 1, None),
    ("links revoked three times", "revoke_link", {None: 3}, 1, None),
    ("one chunk at a time, refused as expired on four tries", "expire_link", {None: 4}, 10, "1"),
    ("one chunk at a time, its links revoked three times", "revoke_link", {None: 3}, 10, "1"),
])
def test_each_refusal_as_expired_costs_one_attempt(wh, connect, name, action, refusals,
                                                   per_page, held):
    """A refusal as expired brings a refresh and one more try, also when the
    refused link was fresh from a refresh: a chunk has five tries."""
    wh.set_config(links_threshold_bytes=0, link_chunk_rows=1_000, links_per_response=per_page)
    for chunk, times in refusals.items():
        rule = {"path": "^/__storage/", "action": action, "times": times}
        if chunk is not None:
            rule["chunk"] = chunk
        wh.add_fault(rule)
    conf = {"skyhaul_max_chunks_in_memory": held} if held else {}
    st = connect(session_conf=conf).statement()
    st.set_sql(ROWS_SQL.format(n=10_000))
    check_rows(st.execute().fetch_all_arrow(), 10_000)
    assert downloads(wh) == 10 + sum(refusals.values())


def test_a_chunk_refused_as_expired_on_every_try_fails_with_the_last_refusal(wh, connect):
    wh.set_config(links_threshold_bytes=0, link_chunk_rows=1_000, links_per_response=10)
    wh.add_fault({"path": "^/__storage/", "action": "expire_link", "times": -1})
    st = connect(session_conf={"skyhaul_max_chunks_in_memory": "1"}).statement()
    st.set_sql(ROWS_SQL.format(n=10_000))
    with pytest.raises(quarn.QuarnError) as err:
        st.execute().fetch_all_arrow()
    assert err.value.code == "Internal"
    assert err.value.message.startswith("PermissionDenied: HTTP 403")
    assert "Request has expired" in err.value.message
    assert "X-Signature" not in err.value.message
    # Five tries of chunk 0, each after a refresh but the first.
    assert downloads(wh) == 5
    assert len({r["path"] for r in wh.requests(path="^/__storage/")}) == 5


def test_links_no_client_can_fetch_fail_at_once(wh, connect, debug_logs):
    """A link that names no http(s) location fails its chunk at the first try,
    not after the retries (1.5 s apart by default)."""
    wh.set_config(links_threshold_bytes=0, link_chunk_rows=1_000, links_per_response=4,
                  links_url="file:///etc/hostname")
    st = connect().statement()
    st.set_sql(ROWS_SQL.format(n=5_000))
    with pytest.raises(quarn.QuarnError) as err:
        st.execute().fetch_all_arrow()
    assert "Failed to build download request: invalid URL" in str(err.value)
    # Each retry is announced before its pause: none was made.
    retried = [r.getMessage() for r in debug_logs.records if "download failed (attempt" in r.getMessage()]
    assert retried == []


def test_skyhaul_disabled_asks_for_inline_results(wh, connect):
    wh.set_config(links_threshold_bytes=0)
    st = connect(session_conf={"skyhaul_enabled": "false"}).statement()
    st.set_sql(ROWS_SQL.format(n=20_000))
    check_rows(st.execute().fetch_all_arrow(), 20_000)
    assert downloads(wh) == 0
    assert '"INLINE"' in wh.requests(path="/statements$")[-1]["body"]


# --- Links presigned by a real S3-compatible store -------------------------------


@pytest.fixture(scope="module")
def object_store():
    from tests.warehouse.object_store import start_object_store
    with start_object_store() as url:
        yield url


def test_links_presigned_by_an_object_store(wh, connect, object_store):
    wh.set_config(links_threshold_bytes=0, link_chunk_rows=2_000, links_per_response=3,
                  object_store_url=object_store)
    st = connect().statement()
    st.set_sql(ROWS_SQL.format(n=25_000))
    check_rows(st.execute().fetch_all_arrow(), 25_000)
    # Every chunk came from the store, none from the warehouse's own endpoint.
    assert downloads(wh) == 0


def test_store_presigned_links_that_expire_mid_read(wh, connect, object_store):
    wh.set_config(links_threshold_bytes=0, link_chunk_rows=500, links_per_response=8,
                  link_ttl_seconds=32, object_store_url=object_store)
    read_slowly(connect, pause=0.25)
    assert len(wh.requests(path="/result/chunks/")) > 2
