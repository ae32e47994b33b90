"""Damaged Arrow data in an answer: the statement fails with a QuarnError and
no byte outside the answer reaches Python, whether the values are handed
over as Arrow or rendered as JSON text."""
import base64
import json
import struct

import pyarrow as pa
import pytest

from tests.warehouse.results import manifest_columns

from .conftest import quarn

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


def serve_answer(wh, schema: pa.Schema, stream: bytes, compressed: bool) -> None:
    """The next statement answer carries `stream` as its only inline chunk."""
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
                  "body_form": "raw", "body": json.dumps(body)})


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
