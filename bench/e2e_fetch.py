"""End-to-end fetch of a large chunked inline result: the Python module against
a plain Python client, both reading from the same local test warehouse.

The warehouse serves a table of ROWS rows (about 200 MB as Arrow data) as
inline chunks of 100,000 rows, each an LZ4-frame compressed Arrow IPC stream
carried as base64 text. Both sides ask for the same thing (disposition
"INLINE", format "ARROW_STREAM", compression "LZ4_FRAME"; the bench checks the
posted bodies) and end with every record batch of the result held in memory:

  module  vantrel_sql_quarn: Session(session_conf={"skyhaul_enabled": "false"}),
          Statement.execute(), ExecutedStatement.fetch_all_arrow()
  plain   http.client on one keep-alive connection: POST the statement, poll
          while it runs, then follow next_chunk_index with row_offset; each
          chunk through json, base64, lz4.frame and pyarrow.ipc, one at a time

Each run is a fresh subprocess, so every side starts cold and its peak memory
is its own: peak = ru_maxrss at the end minus the resident size just before
the statement is sent (after imports and the session open). For the module
side the Arrow memory pool's peak is reported as well (the core allocates
from the same libarrow pool as pyarrow).

Reported: median wall time (statement sent to last batch in memory) and the
time to the first answer, per side, over RUNS runs in alternating order after
one warm-up run each; the time ratio module/plain; each side's median peak
relative to the result size. Targets: ratio <= 0.7, module peak <= 1.5x.

Usage: .venv/bin/python bench/e2e_fetch.py [--rows N] [--runs R] [--build-dir DIR]
       [--arrow-pool mimalloc|jemalloc|system]
       [--profile OUT [--profile-side module|plain]]   (one run under `perf record`)
"""
from __future__ import annotations

import argparse
import base64
import http.client
import json
import os
import resource
import statistics
import subprocess
import sys
import time
import urllib.parse
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO_ROOT))

SQL = "SELECT * FROM bench_rows"
TARGET_TIME_RATIO = 0.7
TARGET_PEAK_RATIO = 1.5


def create_table_sql(rows: int) -> str:
    # About 41 bytes a row as Arrow: int64, float64, int32, a short string
    # (offset + ~9 bytes) and a timestamp.
    return f"""CREATE TABLE bench_rows AS
        SELECT range AS id,
               (range * 0.618033988749) % 1000 AS value,
               (range % 1000)::INTEGER AS qty,
               'item-' || (range % 9973) AS name,
               TIMESTAMP '2024-01-01 00:00:00' + to_seconds(range) AS ts
        FROM range({rows})"""


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def maxrss_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


# -- the two sides, each run in its own process --------------------------------

def run_module(args) -> dict:
    build = Path(args.build_dir or os.environ.get("QUARN_BUILD_DIR", REPO_ROOT / "build"))
    if (build / "python").is_dir():
        sys.path.insert(0, str(build / "python"))
    import pyarrow as pa
    import vantrel_sql_quarn as quarn

    session = quarn.Session(args.url, args.http_path, access_token=args.token,
                            session_conf={"skyhaul_enabled": "false"})
    stmt = session.statement()
    stmt.set_sql(SQL)
    pool = pa.default_memory_pool()
    rss0, pool0 = rss_bytes(), pool.bytes_allocated()
    start = time.perf_counter()
    executed = stmt.execute()
    first = time.perf_counter() - start
    table = executed.fetch_all_arrow()
    elapsed = time.perf_counter() - start
    out = measure(table, elapsed, first, rss0)
    out["pool_peak"] = pool.max_memory() - pool0
    executed.close()
    stmt.close()
    session.close()
    return out


class PlainClient:
    """The statement REST interface over one keep-alive http.client connection."""

    def __init__(self, url: str, token: str, warehouse_id: str):
        parts = urllib.parse.urlsplit(url)
        self.conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=120)
        self.headers = {"Authorization": f"Bearer {token}", "Content-Type": "application/json"}
        self.warehouse_id = warehouse_id
        self.base = "/api/2.0/sql"

    def call(self, method: str, path: str, body: dict | None = None) -> dict:
        data = None if body is None else json.dumps(body).encode()
        self.conn.request(method, self.base + path, body=data, headers=self.headers)
        resp = self.conn.getresponse()
        payload = resp.read()
        if resp.status >= 300:
            raise RuntimeError(f"{method} {path}: HTTP {resp.status}: {payload[:300]!r}")
        return json.loads(payload) if payload else {}


def decode_chunk(attachment: str, compressed: bool, pa, lz4_frame) -> list:
    raw = base64.b64decode(attachment)
    if compressed:
        parts, view, pos = [], memoryview(raw), 0
        while pos < len(raw):   # a chunk may hold several concatenated frames
            data, used = lz4_frame.decompress(view[pos:], return_bytes_read=True)
            parts.append(data)
            pos += used
        raw = parts[0] if len(parts) == 1 else b"".join(parts)
    return list(pa.ipc.open_stream(pa.py_buffer(raw)))


def run_plain(args) -> dict:
    import lz4.frame
    import pyarrow as pa

    client = PlainClient(args.url, args.token, args.warehouse_id)
    session_id = client.call("POST", "/sessions", {"warehouse_id": args.warehouse_id})["session_id"]
    rss0 = rss_bytes()
    start = time.perf_counter()
    resp = client.call("POST", "/statements", {
        "warehouse_id": args.warehouse_id, "statement": SQL, "session_id": session_id,
        "disposition": "INLINE", "format": "ARROW_STREAM", "result_compression": "LZ4_FRAME"})
    statement_id = resp["statement_id"]
    while resp["status"]["state"] in ("PENDING", "RUNNING"):
        time.sleep(0.5)
        resp = client.call("GET", f"/statements/{statement_id}")
    if resp["status"]["state"] != "SUCCEEDED":
        raise RuntimeError(f"statement ended {resp['status']}")
    first = time.perf_counter() - start
    compressed = resp["manifest"].get("result_compression") == "LZ4_FRAME"
    schema = None
    batches = []
    chunk = resp.pop("result", None) or {}
    while True:
        if chunk.get("attachment"):
            part = decode_chunk(chunk["attachment"], compressed, pa, lz4.frame)
            batches.extend(part)
        nxt = chunk.get("next_chunk_index")
        if nxt is None:
            break
        offset = chunk["row_offset"] + chunk["row_count"]
        chunk = None    # let the previous chunk's text go before the next arrives
        chunk = client.call("GET", f"/statements/{statement_id}/result/chunks/{nxt}"
                                   f"?row_offset={offset}")
    chunk = resp = None
    if batches:
        schema = batches[0].schema
    table = pa.Table.from_batches(batches, schema=schema)
    elapsed = time.perf_counter() - start
    out = measure(table, elapsed, first, rss0)
    client.call("DELETE", f"/statements/{statement_id}")
    client.call("DELETE", f"/sessions/{session_id}?warehouse_id={args.warehouse_id}")
    return out


def measure(table, elapsed: float, first: float, rss0: int) -> dict:
    import pyarrow.compute as pc
    return {"seconds": elapsed, "first_answer": first, "rows": table.num_rows,
            "batches": sum(1 for _ in table.to_batches()), "arrow_bytes": table.nbytes,
            "id_sum": pc.sum(table["id"]).as_py(), "peak": maxrss_bytes() - rss0}


# -- the driver ---------------------------------------------------------------

def child(side: str, wh, args, extra: list[str] | None = None) -> dict:
    cmd = [sys.executable, __file__, "--side", side, "--url", wh.url, f"--token={wh.token}",
           "--http-path", wh.http_path, "--warehouse-id", wh.warehouse_id]
    if args.build_dir:
        cmd += ["--build-dir", args.build_dir]
    # OpenBLAS worker threads (numpy, under pyarrow) spin on idle cores; one
    # thread keeps them out of both sides' timings.
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1"}
    if args.arrow_pool:
        env["ARROW_DEFAULT_MEMORY_POOL"] = args.arrow_pool
    proc = subprocess.run((extra or []) + cmd, capture_output=True, text=True, timeout=600,
                          env=env)
    if proc.returncode != 0:
        raise RuntimeError(f"{side} run failed ({proc.returncode}):\n{proc.stderr[-3000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def check_requests(wh) -> None:
    """Both sides must have posted the same result settings."""
    seen = set()
    for r in wh.requests(path="/statements$"):
        if r["method"] == "POST":
            body = json.loads(r["body"])
            seen.add((body.get("disposition"), body.get("format"), body.get("result_compression"),
                      body.get("wait_timeout"), body.get("row_limit")))
    if len(seen) != 1:
        raise RuntimeError(f"the sides posted different statement settings: {sorted(seen)}")
    print(f"statement settings (disposition, format, compression, wait_timeout, row_limit): "
          f"{seen.pop()}")


def mib(n: float) -> str:
    return f"{n / 2**20:,.1f} MiB"


def driver(args) -> int:
    from tests.warehouse.fixture import start_warehouse

    config = json.dumps({"inline_chunk_rows": 100_000, "lz4_enabled": True,
                         "lz4_frames_per_chunk": 1, "links_threshold_bytes": -1})
    t0 = time.perf_counter()
    with start_warehouse("--init-sql", create_table_sql(args.rows), "--config", config,
                         startup_timeout=300) as wh:
        print(f"warehouse up with {args.rows:,} rows in {time.perf_counter() - t0:.1f} s; "
          f"Arrow memory pool: {args.arrow_pool or 'default'}")
        if args.profile:
            return profile(wh, args)
        results = {"module": [], "plain": []}
        for i in range(args.runs + 1):
            order = ("module", "plain") if i % 2 == 0 else ("plain", "module")
            for side in order:
                r = child(side, wh, args)
                tag = "warm-up" if i == 0 else f"run {i}"
                print(f"{tag:8} {side:6} {r['seconds']:6.2f} s  first answer {r['first_answer']:5.2f} s"
                      f"  peak {mib(r['peak'])}" + (f"  pool peak {mib(r['pool_peak'])}"
                                                    if "pool_peak" in r else ""), flush=True)
                if i:
                    results[side].append(r)
        check_requests(wh)

    m, p = results["module"], results["plain"]
    for key in ("rows", "arrow_bytes", "id_sum"):
        values = {r[key] for r in m + p}
        if len(values) != 1:
            raise RuntimeError(f"the sides disagree on {key}: {values}")
    size = m[0]["arrow_bytes"]
    med = {side: {k: statistics.median(r[k] for r in rs) for k in ("seconds", "first_answer", "peak")}
           for side, rs in results.items()}
    pool_peak = statistics.median(r["pool_peak"] for r in m)
    ratio = med["module"]["seconds"] / med["plain"]["seconds"]
    print(f"\nresult: {m[0]['rows']:,} rows, {m[0]['batches']} batches, {mib(size)} as Arrow; "
          f"medians of {args.runs} runs")
    print(f"{'side':8} {'wall s':>7} {'first s':>8} {'after first s':>14} {'peak':>12} {'peak/size':>10}")
    for side in ("module", "plain"):
        x = med[side]
        print(f"{side:8} {x['seconds']:7.2f} {x['first_answer']:8.2f} "
              f"{x['seconds'] - x['first_answer']:14.2f} {mib(x['peak']):>12} {x['peak'] / size:10.2f}")
    print(f"module Arrow pool peak {mib(pool_peak)} ({pool_peak / size:.2f}x the result)")
    after = ((med["module"]["seconds"] - med["module"]["first_answer"])
             / (med["plain"]["seconds"] - med["plain"]["first_answer"]))
    peak_ratio = med["module"]["peak"] / size
    print(f"time module/plain: {ratio:.2f} (target <= {TARGET_TIME_RATIO}); "
          f"after the first answer: {after:.2f}")
    print(f"module peak / result size: {peak_ratio:.2f} (target <= {TARGET_PEAK_RATIO})")
    ok = ratio <= TARGET_TIME_RATIO and peak_ratio <= TARGET_PEAK_RATIO
    print("targets met" if ok else "target missed")
    return 0


def profile(wh, args) -> int:
    """One run of one side under perf; the report goes to args.profile."""
    data = args.profile + ".data"
    r = child(args.profile_side, wh, args, ["perf", "record", "--call-graph", "dwarf,16384", "-F", "499",
                                   "-o", data, "--"])
    print(f"profiled run: {r['seconds']:.2f} s; perf data in {data}")
    with open(args.profile, "w") as out:
        subprocess.run(["perf", "report", "-i", data, "--no-children", "--stdio", "-G",
                        "--percent-limit", "2"], stdout=out, stderr=subprocess.DEVNULL, check=False)
    print(f"report in {args.profile}")
    return 0


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--rows", type=int, default=4_000_000)
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--build-dir")
    p.add_argument("--arrow-pool", choices=("mimalloc", "jemalloc", "system"),
                   help="Arrow's default memory pool in both sides (default: Arrow's choice)")
    p.add_argument("--profile", help="write a perf report of one run to this file")
    p.add_argument("--profile-side", choices=("module", "plain"), default="module")
    p.add_argument("--side", choices=("module", "plain"), help=argparse.SUPPRESS)
    p.add_argument("--url", help=argparse.SUPPRESS)
    p.add_argument("--token", help=argparse.SUPPRESS)
    p.add_argument("--http-path", help=argparse.SUPPRESS)
    p.add_argument("--warehouse-id", help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.side:
        out = run_module(args) if args.side == "module" else run_plain(args)
        print(json.dumps(out))
        return 0
    return driver(args)


if __name__ == "__main__":
    sys.exit(main())
