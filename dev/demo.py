"""The demo behind dev/demo: starts the local test warehouse with a few sample
tables, opens a session through the Python module with a personal access
token, runs some queries and prints their results, then stops the warehouse.

Run it through dev/demo, which builds the module first; directly it needs the
module importable (QUARN_BUILD_DIR or ./build) and the repository's .venv.
"""
from __future__ import annotations

import decimal
import os
import subprocess
import sys
import time
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO_ROOT))
_build = Path(os.environ.get("QUARN_BUILD_DIR", REPO_ROOT / "build")) / "python"
if _build.is_dir():
    sys.path.insert(0, str(_build))

import pyarrow as pa  # noqa: E402
import pyarrow.compute as pc  # noqa: E402

import vantrel_sql_quarn as quarn  # noqa: E402
from tests.warehouse.fixture import start_warehouse  # noqa: E402

BIG_ROWS = 1_000_000

SAMPLE_TABLES = [
    """CREATE TABLE cities (id INTEGER, name VARCHAR, country VARCHAR,
                            population BIGINT, founded DATE)""",
    """INSERT INTO cities VALUES
        (1, 'Berlin',    'DE', 3755251, DATE '1237-10-28'),
        (2, 'Hamburg',   'DE', 1892122, DATE '0808-01-01'),
        (3, 'Munich',    'DE', 1512491, DATE '1158-06-14'),
        (4, 'Cologne',   'DE', 1084831, DATE '0050-01-01'),
        (5, 'Leipzig',   'DE',  616093, DATE '1165-01-01'),
        (6, 'Paris',     'FR', 2102650, DATE '0052-01-01'),
        (7, 'Lyon',      'FR',  522250, DATE '0043-01-01'),
        (8, 'Vienna',    'AT', 2005760, DATE '0881-01-01'),
        (9, 'Graz',      'AT',  298479, DATE '1128-01-01'),
        (10, 'Zurich',   'CH',  447082, DATE '0015-01-01')""",
    f"""CREATE TABLE orders AS
        SELECT range AS order_id,
               (range * 7919) % 10 + 1 AS city_id,
               round(((range * 104729) % 100000) / 100.0, 2)::DECIMAL(10,2) AS amount,
               TIMESTAMP '2024-01-01 00:00:00' + to_seconds(range * 31) AS ordered_at,
               CASE WHEN range % 17 = 0 THEN NULL ELSE 'note-' || (range % 101) END AS note
        FROM range({BIG_ROWS})""",
]


# -- printing -----------------------------------------------------------------

def cell_text(value) -> str:
    if value is None:
        return "NULL"
    if isinstance(value, (float, decimal.Decimal)):
        return f"{value:,.2f}"
    if isinstance(value, int) and not isinstance(value, bool):
        return f"{value:,}"
    return str(value)


def format_table(table: pa.Table, limit: int = 20) -> str:
    """A small grid: header, rule, up to `limit` rows; numbers right-aligned."""
    names = table.column_names
    rows = table.slice(0, limit).to_pylist()
    cells = [[cell_text(r[n]) for n in names] for r in rows]
    numeric = [pa.types.is_integer(t) or pa.types.is_floating(t) or pa.types.is_decimal(t)
               for t in table.schema.types]
    widths = [max([len(n)] + [len(c[i]) for c in cells]) for i, n in enumerate(names)]

    def line(values):
        return " | ".join(v.rjust(w) if num else v.ljust(w)
                          for v, w, num in zip(values, widths, numeric)).rstrip()

    out = [line(names), "-+-".join("-" * w for w in widths)]
    out += [line(c) for c in cells]
    if table.num_rows > limit:
        out.append(f"... {table.num_rows - limit:,} more rows")
    out.append(f"({table.num_rows:,} row{'s' if table.num_rows != 1 else ''})")
    return "\n".join(out)


def server_types(schema: pa.Schema) -> str:
    """The server's type of each column, as the result's field metadata carries it."""
    parts = []
    for f in schema:
        meta = f.metadata or {}
        parts.append(f"{f.name}: {meta.get(b'vantrel.type_text', b'?').decode()}")
    return ", ".join(parts)


def heading(text: str) -> None:
    print(f"\n== {text}")


# -- queries ----------------------------------------------------------------

def run(session: quarn.Session, sql: str, params=()) -> pa.Table:
    """Executes `sql` with positional parameters (value text, SQL type) and
    reads the whole result."""
    stmt = session.statement()
    try:
        stmt.set_sql(sql)
        for ordinal, (value, sql_type) in enumerate(params, start=1):
            stmt.bind_param(ordinal, value, sql_type)
        executed = stmt.execute()
        try:
            return executed.fetch_all_arrow()
        finally:
            executed.close()
    finally:
        stmt.close()


def show(session: quarn.Session, title: str, sql: str, params=()) -> None:
    heading(title)
    print(" ".join(sql.split()))
    if params:
        print("parameters: " + ", ".join(f"?{i}={v!r} {t}" for i, (v, t) in enumerate(params, 1)))
    table = run(session, sql, params)
    print(f"columns: {server_types(table.schema)}")
    print(format_table(table))


def big_result(session: quarn.Session, wh) -> None:
    heading(f"A larger result: all {BIG_ROWS:,} orders, read batch by batch")
    sql = "SELECT * FROM orders"
    print(sql)
    stmt = session.statement()
    try:
        stmt.set_sql(sql)
        downloads_before = len(wh.requests(path="^/__storage/"))
        start = time.perf_counter()
        executed = stmt.execute()
        first = time.perf_counter() - start
        batches, rows, nbytes = [], 0, 0
        try:
            while (batch := executed.fetch_next_batch()) is not None:
                batches.append(batch)
                rows += batch.num_rows
                nbytes += batch.nbytes
        finally:
            executed.close()
        elapsed = time.perf_counter() - start
    finally:
        stmt.close()
    print(f"{rows:,} rows in {len(batches)} batches, {nbytes / 2**20:,.1f} MiB of Arrow data; "
          f"first answer after {first:.2f} s, all rows after {elapsed:.2f} s "
          f"({nbytes / 2**20 / elapsed:,.0f} MiB/s)")
    downloads = len(wh.requests(path="^/__storage/")) - downloads_before
    print(f"delivered as {downloads} cloud-link chunks" if downloads else "delivered inline")

    table = pa.Table.from_batches(batches)
    amount = pc.cast(table["amount"], pa.float64())
    per_city = (pa.table({"city_id": table["city_id"], "amount": amount,
                          "noted": pc.is_valid(table["note"])})
                .group_by("city_id")
                .aggregate([("amount", "count"), ("amount", "sum"), ("amount", "mean"),
                            ("noted", "sum")])
                .sort_by("city_id"))
    summary = pa.table({
        "city_id": per_city["city_id"],
        "orders": per_city["amount_count"],
        "with_note": per_city["noted_sum"],
        "total_amount": per_city["amount_sum"],
        "mean_amount": per_city["amount_mean"],
    })
    print("summarised on the client with pyarrow.compute:")
    print(format_table(summary))
    span = pc.min_max(table["ordered_at"])
    print(f"ordered_at from {span['min']} to {span['max']}")


def main() -> int:
    print(f"vantrel_sql_quarn {quarn.__version__} from {Path(quarn.__file__).parent}")
    heading("Starting the local test warehouse (loopback, DuckDB inside)")
    init = [arg for sql in SAMPLE_TABLES for arg in ("--init-sql", sql)]
    with start_warehouse(*init) as wh:
        print(f"url {wh.url}, warehouse path {wh.http_path}")
        # Default settings: large results arrive as presigned cloud links,
        # downloaded concurrently while the batches are read.
        session = quarn.Session(wh.url, wh.http_path, access_token=wh.token)
        try:
            print(repr(session))
            show(session, "A first query", "SELECT 1 AS one, 'hello' AS greeting, current_date AS today")
            show(session, "Bound parameters: German cities above a population",
                 "SELECT name, population, founded FROM cities "
                 "WHERE country = ? AND population > ? ORDER BY population DESC",
                 params=[("DE", "STRING"), ("1000000", "BIGINT")])
            show(session, "A join with an aggregate",
                 "SELECT c.country, count(*) AS orders, sum(o.amount) AS revenue "
                 "FROM orders o JOIN cities c ON c.id = o.city_id "
                 "GROUP BY c.country ORDER BY revenue DESC")
            big_result(session, wh)
            heading("Errors arrive as QuarnError")
            try:
                run(session, "SELECT * FROM no_such_table")
            except quarn.QuarnError as err:
                print(f"code={err.code} sql_state={err.sql_state} message={err.message.splitlines()[0]}")
        finally:
            session.close()
        print(f"\n{session!r}")
        c_example = _build.parent / "tests" / "quarn_example_query"
        if c_example.exists():
            heading("The same core from C (examples/query.c)")
            subprocess.run([str(c_example), wh.url, wh.http_path, wh.token], check=True, timeout=120)
    print("warehouse stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
