"""Download phase of a large result delivered as cloud links: the Python module
with default session settings against a plain concurrent Python client and
against the raw transfer of the same links.

The warehouse serves a table of ROWS rows (about 1.1 GiB as Arrow data by
default) as CHUNKS link chunks, each an LZ4-frame compressed Arrow IPC stream
on its storage endpoint (links_per_response links per answer). Three sides,
each in a fresh subprocess:

  module  vantrel_sql_quarn, default settings: Statement.submit(), status()
          every 20 ms until Succeeded, then fetch_result() and every batch
          with fetch_next_batch(); pyarrow is imported before the clock
          starts, as the plain client imports it
  plain   urllib, the same polling; then the link pages followed in order while
          a pool of 16 threads downloads each link, decodes it with lz4.frame
          and pyarrow.ipc, and the batches are kept in chunk order
  curl    curl --parallel (16 at a time) of the same links, bodies discarded:
          the loopback transfer alone, no decoding

The download phase runs from the statement's first finished answer to the last
batch in memory (for curl: the transfer of every link); the wall time from the
POST is reported beside it. Peak memory is ru_maxrss at the end minus the
resident size before the statement. Targets: module download time at most 0.6x
the plain client's, module throughput at least 0.8x curl's, module peak at most
the result size plus (skyhaul_max_chunks_in_memory + 2) chunks.

Usage: .venv/bin/python bench/links_fetch.py [--rows N] [--chunks C] [--runs R]
       [--build-dir DIR]
"""
from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO_ROOT))

# The same table and memory probes as the inline-result benchmark.
from e2e_fetch import create_table_sql, maxrss_bytes, rss_bytes  # noqa: E402

SQL = "SELECT * FROM bench_rows"
MAX_CHUNKS_IN_MEMORY = 16  # the session default
TARGET_TIME_RATIO = 0.6
TARGET_THROUGHPUT_RATIO = 0.8


class Rest:
    def __init__(self, url: str, token: str, warehouse_id: str):
        self.url, self.warehouse_id = url, warehouse_id
        self.headers = {"Authorization": f"Bearer {token}", "Content-Type": "application/json"}

    def call(self, method: str, path: str, body: dict | None = None) -> dict:
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + "/api/2.0/sql" + path, data=data, method=method,
                                     headers=self.headers)
        with urllib.request.urlopen(req, timeout=300) as resp:
            payload = resp.read()
        return json.loads(payload) if payload else {}

    def finished_statement(self, session_id: str) -> tuple[dict, float, float]:
        """POST and poll until finished: (answer, POST instant, answer instant)."""
        start = time.perf_counter()
        resp = self.call("POST", "/statements", {
            "warehouse_id": self.warehouse_id, "statement": SQL, "session_id": session_id,
            "disposition": "INLINE_OR_EXTERNAL_LINKS", "format": "ARROW_STREAM",
            "result_compression": "LZ4_FRAME", "wait_timeout": "0s", "on_wait_timeout": "CONTINUE"})
        while resp["status"]["state"] in ("PENDING", "RUNNING"):
            time.sleep(0.02)
            resp = self.call("GET", f"/statements/{resp['statement_id']}")
        if resp["status"]["state"] != "SUCCEEDED":
            raise RuntimeError(f"statement ended {resp['status']}")
        return resp, start, time.perf_counter()

    def links(self, resp: dict):
        """Every link of the result, page after page, in chunk order."""
        page = resp.get("result") or {}
        while True:
            yield from page.get("external_links") or []
            nxt = page.get("next_chunk_index")
            if nxt is None:
                return
            page = self.call("GET", f"/statements/{resp['statement_id']}/result/chunks/{nxt}")


# -- the sides, each run in its own process ------------------------------------------

def run_module(args) -> dict:
    build = Path(args.build_dir or os.environ.get("QUARN_BUILD_DIR", REPO_ROOT / "build"))
    sys.path.insert(0, str(build / "python"))
    # Imported before the clock starts, as the plain client does: the batches
    # are pyarrow objects either way.
    import pyarrow  # noqa: F401
    import vantrel_sql_quarn as quarn

    session = quarn.Session(args.url, args.http_path, access_token=args.token)
    stmt = session.statement()
    stmt.set_sql(SQL)
    rss0 = rss_bytes()
    start = time.perf_counter()
    submitted = stmt.submit()
    while submitted.status()[0] in ("Pending", "Running"):
        time.sleep(0.02)
    answered = time.perf_counter()
    stream = submitted.fetch_result()
    rows = nbytes = batches = 0
    kept = []
    while (batch := stream.fetch_next_batch()) is not None:
        kept.append(batch)
        rows += batch.num_rows
        nbytes += batch.nbytes
        batches += 1
    end = time.perf_counter()
    out = {"download": end - answered, "wall": end - start, "rows": rows, "arrow_bytes": nbytes,
           "batches": batches, "peak": maxrss_bytes() - rss0,
           "id_sum": sum(b.column(0).to_numpy().sum(dtype="int64") for b in kept).item()}
    kept = None
    stream.close()
    submitted.close()
    session.close()
    return out


def run_plain(args) -> dict:
    import lz4.frame
    import pyarrow as pa

    rest = Rest(args.url, args.token, args.warehouse_id)
    session_id = rest.call("POST", "/sessions", {"warehouse_id": args.warehouse_id})["session_id"]
    rss0 = rss_bytes()

    def fetch(link: dict) -> list:
        req = urllib.request.Request(link["external_link"], headers=link.get("http_headers") or {})
        with urllib.request.urlopen(req, timeout=300) as resp:
            raw = resp.read()
        parts, view, pos = [], memoryview(raw), 0
        while pos < len(raw):   # a chunk may hold several concatenated frames
            data, used = lz4.frame.decompress(view[pos:], return_bytes_read=True)
            parts.append(data)
            pos += used
        data = parts[0] if len(parts) == 1 else b"".join(parts)
        return list(pa.ipc.open_stream(pa.py_buffer(data)))

    resp, start, answered = rest.finished_statement(session_id)
    with ThreadPoolExecutor(max_workers=16) as pool:
        futures = [pool.submit(fetch, link) for link in rest.links(resp)]
        chunks = [f.result() for f in futures]
    end = time.perf_counter()
    kept = [b for chunk in chunks for b in chunk]
    out = {"download": end - answered, "wall": end - start, "rows": sum(b.num_rows for b in kept),
           "arrow_bytes": sum(b.nbytes for b in kept), "batches": len(kept),
           "peak": maxrss_bytes() - rss0,
           "id_sum": sum(b.column(0).to_numpy().sum(dtype="int64") for b in kept).item()}
    rest.call("DELETE", f"/statements/{resp['statement_id']}")
    rest.call("DELETE", f"/sessions/{session_id}?warehouse_id={args.warehouse_id}")
    return out


def run_curl(args) -> dict:
    rest = Rest(args.url, args.token, args.warehouse_id)
    session_id = rest.call("POST", "/sessions", {"warehouse_id": args.warehouse_id})["session_id"]
    resp, _, _ = rest.finished_statement(session_id)
    links = list(rest.links(resp))
    with tempfile.NamedTemporaryFile("w", suffix=".curl", delete=False) as cfg:
        for n, link in enumerate(links):
            # Each transfer carries its own link headers: `next` starts a new
            # set of options.
            if n:
                cfg.write("next\n")
            cfg.write(f'url = "{link["external_link"]}"\noutput = "/dev/null"\n'
                      f'write-out = "%{{size_download}}\\n"\nfail\nsilent\nshow-error\n')
            for name, value in (link.get("http_headers") or {}).items():
                cfg.write(f'header = "{name}: {value}"\n')
    try:
        start = time.perf_counter()
        proc = subprocess.run(["curl", "--parallel", "--parallel-max", "16", "--config", cfg.name],
                              capture_output=True, text=True, timeout=600)
        seconds = time.perf_counter() - start
    finally:
        os.unlink(cfg.name)
    if proc.returncode != 0:
        raise RuntimeError(f"curl failed: {proc.stderr[-2000:]}")
    wire = sum(int(x) for x in proc.stdout.split())
    rest.call("DELETE", f"/statements/{resp['statement_id']}")
    rest.call("DELETE", f"/sessions/{session_id}?warehouse_id={args.warehouse_id}")
    return {"download": seconds, "wall": seconds, "wire_bytes": wire, "links": len(links)}


# -- the driver ------------------------------------------------------------------------

def child(side: str, wh, args) -> dict:
    cmd = [sys.executable, __file__, "--side", side, "--url", wh.url, f"--token={wh.token}",
           "--http-path", wh.http_path, "--warehouse-id", wh.warehouse_id]
    if args.build_dir:
        cmd += ["--build-dir", args.build_dir]
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1"}
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=900, env=env)
    if proc.returncode != 0:
        raise RuntimeError(f"{side} run failed ({proc.returncode}):\n{proc.stderr[-3000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def gib(n: float) -> str:
    return f"{n / 2**30:.2f} GiB"


def driver(args) -> int:
    from tests.warehouse.fixture import start_warehouse

    chunk_rows = -(-args.rows // args.chunks)
    config = json.dumps({"link_chunk_rows": chunk_rows, "inline_chunk_rows": chunk_rows,
                         "links_per_response": 8, "lz4_enabled": True, "lz4_frames_per_chunk": 1})
    t0 = time.perf_counter()
    with start_warehouse("--init-sql", create_table_sql(args.rows), "--config", config,
                         startup_timeout=600) as wh:
        print(f"warehouse up with {args.rows:,} rows in {time.perf_counter() - t0:.1f} s, "
              f"{args.chunks} chunks of {chunk_rows:,} rows", flush=True)
        results = {"module": [], "plain": [], "curl": []}
        for i in range(args.runs + 1):
            order = [("module", "plain", "curl"), ("plain", "curl", "module"),
                     ("curl", "module", "plain")][i % 3]
            for side in order:
                r = child(side, wh, args)
                tag = "warm-up" if i == 0 else f"run {i}"
                extra = (f"  peak {gib(r['peak'])}" if "peak" in r else
                         f"  {r['links']} links, {gib(r['wire_bytes'])} on the wire")
                print(f"{tag:8} {side:6} download {r['download']:6.2f} s  wall {r['wall']:6.2f} s{extra}",
                      flush=True)
                if i:
                    results[side].append(r)

    m, p, c = results["module"], results["plain"], results["curl"]
    for key in ("rows", "arrow_bytes", "id_sum"):
        if len({r[key] for r in m + p}) != 1:
            raise RuntimeError(f"module and plain client disagree on {key}")
    size = m[0]["arrow_bytes"]
    wire = c[0]["wire_bytes"]
    chunk_bytes = size / args.chunks
    med = {side: {k: statistics.median(r[k] for r in rs) for k in ("download", "wall")}
           for side, rs in results.items()}
    peak = statistics.median(r["peak"] for r in m)
    time_ratio = med["module"]["download"] / med["plain"]["download"]
    throughput_ratio = med["curl"]["download"] / med["module"]["download"]
    peak_bound = size + (MAX_CHUNKS_IN_MEMORY + 2) * chunk_bytes
    print(f"\nresult: {m[0]['rows']:,} rows, {m[0]['batches']} batches, {gib(size)} as Arrow, "
          f"{gib(wire)} on the wire in {c[0]['links']} links; medians of {args.runs} runs")
    for side in ("module", "plain", "curl"):
        d = med[side]["download"]
        print(f"{side:6} download {d:6.2f} s ({wire / d / 2**20:7,.0f} MiB/s on the wire)  "
              f"wall {med[side]['wall']:6.2f} s")
    print(f"module/plain download time: {time_ratio:.2f} (target <= {TARGET_TIME_RATIO})")
    print(f"module/curl throughput:     {throughput_ratio:.2f} (target >= {TARGET_THROUGHPUT_RATIO})")
    print(f"module peak: {gib(peak)} (bound {gib(peak_bound)}: result + "
          f"{MAX_CHUNKS_IN_MEMORY + 2} chunks); plain peak "
          f"{gib(statistics.median(r['peak'] for r in p))}")
    ok = (time_ratio <= TARGET_TIME_RATIO and throughput_ratio >= TARGET_THROUGHPUT_RATIO
          and peak <= peak_bound)
    print("targets met" if ok else "targets NOT met")
    return 0 if ok else 1


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, default=28_000_000)
    ap.add_argument("--chunks", type=int, default=64)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--build-dir")
    ap.add_argument("--side", choices=("module", "plain", "curl"))
    ap.add_argument("--url")
    ap.add_argument("--token")
    ap.add_argument("--http-path")
    ap.add_argument("--warehouse-id")
    args = ap.parse_args()
    if args.side:
        run = {"module": run_module, "plain": run_plain, "curl": run_curl}[args.side]
        print(json.dumps(run(args)))
        return 0
    return driver(args)


if __name__ == "__main__":
    sys.exit(main())
