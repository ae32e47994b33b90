"""Compares quarn's inline-result decoding with pyarrow on the same bytes.

Builds one large result (1,000,000 rows: int64, float64, a short string, a
nullable int32, a timestamp), writes it as an Arrow IPC stream, compresses it
as consecutive LZ4 frames of 4 MiB of plain data each (as the service may),
base64-encodes it and saves the text. Then times, in one process each:
  - pyarrow: binascii base64 decode, pyarrow's LZ4 frame input stream, and
    pyarrow.ipc reading every batch;
  - quarn: bench/inline_decode_bench.cc (base64, LZ4 frames, IPC).
Both start from the same base64 text and end with every record batch in memory.

Usage: .venv/bin/python bench/compare_inline_decode.py BUILD_DIR
"""
import binascii
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa
import pyarrow.ipc

ROWS = 1_000_000
FRAME_PLAIN_BYTES = 4 << 20


def make_payload() -> bytes:
    rng = np.random.default_rng(7)
    table = pa.table({
        "id": pa.array(np.arange(ROWS, dtype=np.int64)),
        "value": pa.array(rng.random(ROWS)),
        "name": pa.array([f"name-{i % 9973}" for i in range(ROWS)]),
        "maybe": pa.array(rng.integers(0, 1000, ROWS, dtype=np.int32), mask=rng.random(ROWS) < 0.1),
        "ts": pa.array(np.arange(ROWS, dtype=np.int64) * 1_000_000, type=pa.timestamp("us")),
    })
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table, max_chunksize=65536)
    plain = sink.getvalue().to_pybytes()
    frames = []
    for start in range(0, len(plain), FRAME_PLAIN_BYTES):
        frames.append(pa.compress(plain[start:start + FRAME_PLAIN_BYTES], codec="lz4", asbytes=True))
    return base64_text(b"".join(frames)), len(plain)


def base64_text(raw: bytes) -> bytes:
    return binascii.b2a_base64(raw, newline=False)


def pyarrow_decode(text: bytes) -> int:
    raw = binascii.a2b_base64(text)
    stream = pa.input_stream(pa.py_buffer(raw), compression="lz4")
    reader = pa.ipc.open_stream(stream)
    rows = 0
    for batch in reader:
        rows += batch.num_rows
    return rows


def main() -> int:
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    text, plain_size = make_payload()
    with tempfile.NamedTemporaryFile(suffix=".b64", delete=False) as f:
        f.write(text)
        path = f.name
    try:
        assert pyarrow_decode(text) == ROWS
        times = []
        deadline = time.perf_counter() + 5.0
        while time.perf_counter() < deadline or len(times) < 5:
            t0 = time.perf_counter()
            pyarrow_decode(text)
            times.append(time.perf_counter() - t0)
        py_best = min(times)
        py_median = sorted(times)[len(times) // 2]

        exe = os.path.join(build, "bench", "quarn_bench_inline_decode")
        out = subprocess.run([exe, "--benchmark_format=json"], env={**os.environ, "QUARN_BENCH_INLINE_PAYLOAD": path},
                             check=True, capture_output=True, text=True).stdout
        bench = json.loads(out)["benchmarks"][0]
        assert int(bench["rows"]) == ROWS, bench
        quarn_s = bench["real_time"] / 1000.0  # milliseconds per iteration
        mb = len(text) / 1e6
        print(f"payload: {len(text)} base64 bytes, {plain_size} IPC bytes, {ROWS} rows")
        print(f"pyarrow: median {py_median * 1e3:.1f} ms, best {py_best * 1e3:.1f} ms "
              f"({mb / py_median:.0f} MB/s base64 at the median)")
        print(f"quarn:   mean   {quarn_s * 1e3:.1f} ms ({mb / quarn_s:.0f} MB/s base64)")
        print(f"quarn / pyarrow throughput: {py_median / quarn_s:.2f}x (median), {py_best / quarn_s:.2f}x (best)")
    finally:
        os.unlink(path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
