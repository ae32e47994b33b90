"""Tunable behaviour of the test warehouse.

Every knob can be changed while the server runs (admin API `PATCH /__admin/config`
or `Warehouse.update_config`). A statement takes a snapshot of the knobs when it is
submitted, so changing them never affects a statement that is already running.
"""
from __future__ import annotations

import dataclasses
from dataclasses import dataclass, field


FINISHED_ANSWERS = ("", "no_result", "closed_no_result", "empty_attachment", "no_chunk_count")


@dataclass
class WarehouseConfig:
    # Rows per chunk of an inline result; a result with more rows is answered as a
    # chunked inline result (`next_chunk_index` plus GET .../result/chunks/{n}).
    inline_chunk_rows: int = 100_000
    # Rows per chunk of a result delivered as external links.
    link_chunk_rows: int = 100_000
    # With disposition INLINE_OR_EXTERNAL_LINKS, results whose encoded size exceeds
    # this many bytes are delivered as external links; 0 forces links for every
    # non-empty result, -1 never uses links.
    links_threshold_bytes: int = 1 << 20
    # Links handed out per response (initial answer and each chunk-links GET).
    links_per_response: int = 1
    # Lifetime of a minted external link.
    link_ttl_seconds: float = 900.0
    # Honour result_compression "LZ4_FRAME" from the request (False: answer uncompressed).
    lz4_enabled: bool = True
    # Number of LZ4 frames each compressed chunk is split into (the client must read
    # a sequence of frames as one stream).
    lz4_frames_per_chunk: int = 1
    # Put num_modified_rows into the status of a DML statement (the count columns are
    # always in the result).
    dml_num_modified_rows: bool = False
    # How a zero-row result is answered: "schema_only" sends one chunk holding a
    # schema-only IPC stream; "no_chunks" sends total_chunk_count 0 and no data.
    empty_result: str = "schema_only"
    # Refuse an inline chunk GET whose row_offset is not the chunk's first row.
    strict_row_offset: bool = True
    # wait_timeout used when the request carries none.
    default_wait_timeout_seconds: float = 10.0
    # Header names that a presigned link requires on the download request.
    link_header_name: str = "x-warehouse-link-key"
    # Insert an empty chunk (schema-only stream, row_count 0) after every this many
    # chunks of a result delivered as links; 0 never does.
    link_empty_chunk_every: int = 0
    # Chunk-links GETs hand out the link minted first for each chunk again instead of
    # a fresh one (a refresh that returns the same URL).
    links_reuse_url: bool = False
    # Answer a finished result with only `next_chunk_internal_link` (a result form the
    # client cannot read).
    internal_link_only: bool = False
    # URL of an S3-compatible object store (object_store.py): linked results are
    # uploaded there and their links presigned by it. Empty: the warehouse's own
    # storage endpoint.
    object_store_url: str = ""
    # Chunk-links GETs leave this chunk index out of their answers (a hole); -1: none.
    links_omit_chunk: int = -1
    # Link answers carry neither `next_chunk_index` nor, in the manifest,
    # `total_chunk_count` (an old server's continuation-less pages).
    links_no_continuation: bool = False
    # The storage serves this chunk's body with only its first
    # `link_short_chunk_rows` rows (0: a schema-only stream) while its link and the
    # manifest declare all of them; -1: none.
    link_short_chunk: int = -1
    link_short_chunk_rows: int = 0
    # Every link's `external_link` is this text instead (a URL no client can fetch);
    # empty: real links.
    links_url: str = ""
    # The answer carrying this inline chunk (the statement answer for chunk 0, a
    # chunk GET otherwise) holds only its first `inline_short_chunk_rows` rows (0: a
    # schema-only stream) while its chunk record and the manifest declare all of
    # them; -1: none.
    inline_short_chunk: int = -1
    inline_short_chunk_rows: int = 0
    # The answer carrying this inline chunk names no `next_chunk_index` although
    # chunks follow; -1: none.
    inline_no_next_chunk: int = -1
    # A chunk GET for inline chunk `inline_wrong_chunk` is answered with the answer for
    # chunk `inline_wrong_chunk_answer` instead (a replayed or stale answer), for the
    # first `inline_wrong_chunk_times` such GETs of a statement (-1: every one); -1: none.
    inline_wrong_chunk: int = -1
    inline_wrong_chunk_answer: int = 0
    inline_wrong_chunk_times: int = -1
    # The statement answer carries inline chunk `inline_first_chunk` (its own answer,
    # labels and `next_chunk_index` included) instead of chunk 0, as a server that lost
    # the first rows would; -1 (or an index past the last chunk): chunk 0.
    inline_first_chunk: int = -1
    # The chunk the statement answer carries claims this `row_offset`; -1: its own.
    inline_first_row_offset: int = -1
    # An inline result goes on past its last row with this many empty chunks (row_count
    # 0, a schema-only stream, at row_offset total_row_count): its last chunk and each of
    # them but the last name the next one. The manifest's chunk count leaves them out.
    inline_empty_tail: int = 0
    # How a finished statement answer (POST and status GET) breaks its manifest's word:
    # "" (it keeps it), "no_result" (the result part left out), "closed_no_result" (the
    # state CLOSED and the result part left out), "empty_attachment" (the first inline
    # attachment empty), "no_chunk_count" (the manifest's total_chunk_count 0).
    finished_answer: str = ""
    # Manifests leave out `total_row_count` (the chunk count is then all that bounds a
    # result).
    manifest_no_row_count: bool = False
    # Manifests leave out `total_chunk_count`.
    manifest_no_chunk_count: bool = False
    # Manifests announce this many rows fewer than the result holds (its chunks and
    # links still declare them all).
    manifest_rows_short_by: int = 0
    # Manifests announce this `total_row_count` whatever the result holds (-1: a server
    # that does not know the total); None: the result's own.
    manifest_row_count: int | None = None

    def update(self, changes: dict) -> None:
        """Apply a partial update; unknown keys and wrongly typed values raise ValueError."""
        known = {f.name: f for f in dataclasses.fields(self)}
        for key in changes:
            if key not in known:
                raise ValueError(f"unknown config key {key!r}")
        staged = dataclasses.replace(self)
        for key, value in changes.items():
            # The declared type, as text (annotations are not evaluated): "int", or
            # "int | None" for a knob that may be null.
            kind, _, nullable = known[key].type.partition(" | ")
            if value is None and nullable == "None":
                pass
            elif kind == "bool":
                if not isinstance(value, bool):
                    raise ValueError(f"config key {key!r} expects a boolean")
            elif kind == "int":
                if isinstance(value, bool) or not isinstance(value, int):
                    raise ValueError(f"config key {key!r} expects an integer")
            elif kind == "float":
                if isinstance(value, bool) or not isinstance(value, (int, float)):
                    raise ValueError(f"config key {key!r} expects a number")
                value = float(value)
            elif kind == "str":
                if not isinstance(value, str):
                    raise ValueError(f"config key {key!r} expects a string")
            setattr(staged, key, value)
        if staged.inline_chunk_rows < 1 or staged.link_chunk_rows < 1:
            raise ValueError("chunk row counts must be at least 1")
        if staged.links_per_response < 1 or staged.lz4_frames_per_chunk < 1:
            raise ValueError("links_per_response and lz4_frames_per_chunk must be at least 1")
        if staged.link_empty_chunk_every < 0 or staged.inline_empty_tail < 0:
            raise ValueError("link_empty_chunk_every and inline_empty_tail must not be negative")
        if staged.finished_answer not in FINISHED_ANSWERS:
            raise ValueError(f"finished_answer must be one of {FINISHED_ANSWERS}")
        if staged.empty_result not in ("schema_only", "no_chunks"):
            raise ValueError("empty_result must be 'schema_only' or 'no_chunks'")
        for f in dataclasses.fields(self):
            setattr(self, f.name, getattr(staged, f.name))

    def to_dict(self) -> dict:
        return dataclasses.asdict(self)

    def snapshot(self) -> "WarehouseConfig":
        return dataclasses.replace(self)
