import base64
import json

import lz4.frame
import pyarrow as pa
import pytest

from .fixture import start_warehouse


@pytest.fixture(scope="package")
def warehouse_process():
    with start_warehouse() as wh:
        yield wh


@pytest.fixture
def wh(warehouse_process):
    """The shared warehouse, reset to its start state for each test."""
    warehouse_process.reset()
    yield warehouse_process
    warehouse_process.reset()


def decode_ipc(data: bytes, compressed: bool) -> pa.Table:
    if compressed:
        data = lz4.frame.decompress(data) if data[:4] == b"\x04\x22\x4d\x18" else data
    return pa.ipc.open_stream(data).read_all()


def decode_multi_frame(data: bytes) -> bytes:
    """Decompress a sequence of concatenated LZ4 frames."""
    out = []
    while data:
        d = lz4.frame.LZ4FrameDecompressor()
        out.append(d.decompress(data))
        data = d.unused_data
    return b"".join(out)


class StatementClient:
    """A minimal reader of the statement REST interface, written from the wire form."""

    def __init__(self, wh, session_id: str | None = None):
        self.wh = wh
        self.session_id = session_id

    def execute(self, sql: str, **fields) -> dict:
        body = {"warehouse_id": self.wh.warehouse_id, "statement": sql,
                "disposition": "INLINE_OR_EXTERNAL_LINKS", "format": "ARROW_STREAM",
                "result_compression": "LZ4_FRAME"}
        if self.session_id:
            body["session_id"] = self.session_id
        body.update(fields)
        return self.wh.api("POST", "/statements", body)

    def chunk_table(self, data: bytes, compressed: bool) -> pa.Table:
        if compressed:
            data = decode_multi_frame(data)
        return pa.ipc.open_stream(data).read_all()

    def read_all(self, response: dict) -> pa.Table:
        """Every row of a SUCCEEDED response, following chunks and links."""
        assert response["status"]["state"] == "SUCCEEDED", response
        manifest = response["manifest"]
        compressed = manifest.get("result_compression") == "LZ4_FRAME"
        result = response.get("result")
        sid = response["statement_id"]
        tables = []
        if result is None:
            return None
        if "external_links" in result:
            links = list(result["external_links"])
            while links:
                link = links.pop(0)
                status, _, data = self.wh.request("GET", link["external_link"], auth=False,
                                                  headers=link.get("http_headers", {}))
                assert status == 200, data
                assert len(data) == link["byte_count"]
                tables.append(self.chunk_table(data, compressed))
                if not links and "next_chunk_index" in link:
                    page = self.wh.api("GET", f"/statements/{sid}/result/chunks/"
                                              f"{link['next_chunk_index']}")
                    links = page["external_links"]
        else:
            chunk = result
            while True:
                tables.append(self.chunk_table(base64.b64decode(chunk["attachment"]), compressed))
                nxt = chunk.get("next_chunk_index")
                if nxt is None:
                    break
                offset = chunk["row_offset"] + chunk["row_count"]
                chunk = self.wh.api("GET", f"/statements/{sid}/result/chunks/{nxt}"
                                           f"?row_offset={offset}")
        table = pa.concat_tables(tables)
        assert table.num_rows == manifest["total_row_count"]
        return table
