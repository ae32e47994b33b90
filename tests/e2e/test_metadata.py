"""Catalog metadata through the Python module against the test warehouse: the
statement texts sent, the result schemas and rows of every operation, the
client-side catalog fan-out of the table listing and its faults."""
from __future__ import annotations

import json
import logging
import threading
import time

import pyarrow as pa
import pytest

from tests.e2e.conftest import quarn
from tests.e2e.test_damaged_results import ipc_stream, serve_answer
from tests.warehouse.fixture import start_warehouse

FAN_OUT = [f"fan{i:02d}" for i in range(20)]

SETUP = [
    "ATTACH ':memory:' AS sales",
    "ATTACH ':memory:' AS \"Market\"",
    "ATTACH ':memory:' AS dev",
    "ATTACH ':memory:' AS \"a_b\"",
    "ATTACH ':memory:' AS axb",
    "ATTACH ':memory:' AS \"pct%\"",
    "ATTACH ':memory:' AS \"back\\slash\"",
    "CREATE SCHEMA sales.\"Q1_%\"",
    "CREATE TABLE sales.\"Q1_%\".orders (id INTEGER PRIMARY KEY, amount DECIMAL(10,2) NOT NULL)",
    "CREATE TABLE sales.\"Q1_%\".\"Items\" (id INTEGER, line INTEGER, order_id INTEGER "
    "REFERENCES sales.\"Q1_%\".orders(id), PRIMARY KEY (id, line))",
    "CREATE VIEW sales.main.v_orders AS SELECT 1 AS one",
    "CREATE TABLE sales.main.\"Zeta\" (z VARCHAR)",
    "CREATE TABLE \"Market\".main.\"Stock\" (sku VARCHAR)",
    "CREATE TABLE dev.main.scratch (x INTEGER)",
    "CREATE TABLE dev.main.\"Customers\" (id INTEGER PRIMARY KEY)",
    "CREATE TABLE dev.main.products (code VARCHAR PRIMARY KEY)",
    "CREATE TABLE dev.main.lines (id INTEGER, cust INTEGER REFERENCES dev.main.\"Customers\"(id), "
    "prod VARCHAR REFERENCES dev.main.products(code))",
    "CREATE TABLE \"a_b\".main.t_ab (x INTEGER)",
    "CREATE TABLE axb.main.t_axb (x INTEGER)",
    "CREATE TABLE \"pct%\".main.p (x INTEGER)",
    "CREATE TABLE \"back\\slash\".main.b (x INTEGER)",
    "CREATE MACRO sales.main.add_one(x) AS x + 1",
]
for _name in FAN_OUT:
    SETUP += [f"ATTACH ':memory:' AS {_name}", f"CREATE TABLE {_name}.main.t_{_name} (x INTEGER)"]


@pytest.fixture(scope="module")
def catalog_warehouse():
    args = []
    for sql in SETUP:
        args += ["--init-sql", sql]
    with start_warehouse(*args) as wh:
        yield wh


@pytest.fixture
def cw(catalog_warehouse):
    catalog_warehouse.reset()
    yield catalog_warehouse
    catalog_warehouse.reset()


@pytest.fixture
def md(cw):
    s = quarn.Session(cw.url, cw.http_path, access_token=cw.token)
    cw.clear_requests()
    yield s.metadata()
    s.close()


def statements_sent(wh) -> list[str]:
    return [json.loads(r["body"])["statement"] for r in wh.requests()
            if r["method"] == "POST" and r["path"].endswith("/statements")]


def wait_for_closes(wh, timeout: float = 5.0) -> tuple[int, int]:
    """(statements opened, statements deleted) once every opened one is deleted."""
    deadline = time.monotonic() + timeout
    while True:
        reqs = wh.requests()
        opened = sum(1 for r in reqs if r["method"] == "POST" and r["path"].endswith("/statements")
                     and r["status"] == 200)
        deleted = sum(1 for r in reqs if r["method"] == "DELETE" and "/statements/" in r["path"])
        if deleted >= opened or time.monotonic() > deadline:
            return opened, deleted
        time.sleep(0.05)


U, I16, I32, I8, B = pa.string(), pa.int16(), pa.int32(), pa.int8(), pa.bool_()


def schema(*fields) -> pa.Schema:
    return pa.schema([pa.field(n, t, nullable) for n, t, nullable in fields])


TABLES = schema(("TABLE_CAT", U, True), ("TABLE_SCHEM", U, True), ("TABLE_NAME", U, False),
                ("TABLE_TYPE", U, False), ("REMARKS", U, True), ("TYPE_CAT", U, True),
                ("TYPE_SCHEM", U, True), ("TYPE_NAME", U, True),
                ("SELF_REFERENCING_COL_NAME", U, True), ("REF_GENERATION", U, True))
COLUMNS = schema(("TABLE_CAT", U, True), ("TABLE_SCHEM", U, True), ("TABLE_NAME", U, False),
                 ("COLUMN_NAME", U, False), ("DATA_TYPE", I32, False), ("TYPE_NAME", U, False),
                 ("COLUMN_SIZE", I32, True), ("BUFFER_LENGTH", I8, True),
                 ("DECIMAL_DIGITS", I32, True), ("NUM_PREC_RADIX", I32, True),
                 ("NULLABLE", I32, False), ("REMARKS", U, True), ("COLUMN_DEF", U, True),
                 ("SQL_DATA_TYPE", I32, True), ("SQL_DATETIME_SUB", I32, True),
                 ("CHAR_OCTET_LENGTH", I32, True), ("ORDINAL_POSITION", I32, True),
                 ("IS_NULLABLE", U, False), ("SCOPE_CATALOG", U, True), ("SCOPE_SCHEMA", U, True),
                 ("SCOPE_TABLE", U, True), ("SOURCE_DATA_TYPE", I16, True),
                 ("IS_AUTO_INCREMENT", U, False))
SCHEMAS = schema(("TABLE_SCHEM", U, False), ("TABLE_CATALOG", U, True))
CATALOGS = schema(("TABLE_CAT", U, True))
FUNCTIONS = schema(("FUNCTION_CAT", U, True), ("FUNCTION_SCHEM", U, True),
                   ("FUNCTION_NAME", U, False), ("REMARKS", U, True), ("FUNCTION_TYPE", I16, True),
                   ("SPECIFIC_NAME", U, True))
PROCEDURES = schema(("PROCEDURE_CAT", U, True), ("PROCEDURE_SCHEM", U, True),
                    ("PROCEDURE_NAME", U, False), ("RESERVED1", U, True), ("RESERVED2", U, True),
                    ("RESERVED3", U, True), ("REMARKS", U, True), ("PROCEDURE_TYPE", I16, True),
                    ("SPECIFIC_NAME", U, True))
PRIMARY_KEYS = schema(("TABLE_CAT", U, True), ("TABLE_SCHEM", U, True), ("TABLE_NAME", U, False),
                      ("COLUMN_NAME", U, False), ("KEY_SEQ", I32, True), ("PK_NAME", U, True))
FOREIGN_KEYS = schema(("PKTABLE_CAT", U, True), ("PKTABLE_SCHEM", U, True),
                      ("PKTABLE_NAME", U, False), ("PKCOLUMN_NAME", U, False),
                      ("FKTABLE_CAT", U, True), ("FKTABLE_SCHEM", U, True),
                      ("FKTABLE_NAME", U, False), ("FKCOLUMN_NAME", U, False),
                      ("KEY_SEQ", I32, True), ("UPDATE_RULE", I16, True), ("DELETE_RULE", I16, True),
                      ("FK_NAME", U, True), ("PK_NAME", U, True), ("DEFERRABILITY", I16, True))
TYPE_INFO = schema(*[(n, t, True) for n, t in (
    ("TYPE_NAME", U), ("DATA_TYPE", I32), ("PRECISION", I32), ("LITERAL_PREFIX", U),
    ("LITERAL_SUFFIX", U), ("CREATE_PARAMS", U), ("NULLABLE", I16), ("CASE_SENSITIVE", B),
    ("SEARCHABLE", I16), ("UNSIGNED_ATTRIBUTE", B), ("FIXED_PREC_SCALE", B),
    ("AUTO_INCREMENT", B), ("LOCAL_TYPE_NAME", U), ("MINIMUM_SCALE", I16),
    ("MAXIMUM_SCALE", I16), ("SQL_DATA_TYPE", I32), ("SQL_DATETIME_SUB", I32),
    ("NUM_PREC_RADIX", I32))])
TABLE_TYPES = schema(("TABLE_TYPE", U, False))

ROUTINES_FROM = "SELECT routine_catalog, routine_schema, routine_name, comment, specific_name FROM "


def picked(rows: list[dict], *keys: str) -> list[tuple]:
    return [tuple(r[k] for k in keys) for r in rows]


# (id, call, statements sent, schema, check of the rows)
OPERATIONS = [
    ("catalogs", lambda m: m.list_catalogs(), ["SHOW CATALOGS"], CATALOGS,
     lambda rows: {"sales", "Market", "a_b", "pct%", "back\\slash"} <= {r["TABLE_CAT"] for r in rows}),
    ("schemas of one catalog", lambda m: m.list_schemas(catalog="sales"), ["SHOW SCHEMAS IN `sales`"],
     SCHEMAS, lambda rows: picked(rows, "TABLE_SCHEM", "TABLE_CATALOG")
     == [("Q1_%", "sales"), ("main", "sales")]),
    ("schemas by pattern", lambda m: m.list_schemas(schema_pattern="Q1\\_\\%"),
     ["SHOW SCHEMAS IN ALL CATALOGS LIKE 'Q1_%'"], SCHEMAS,
     lambda rows: picked(rows, "TABLE_SCHEM", "TABLE_CATALOG") == [("Q1_%", "sales")]),
    ("tables of one catalog", lambda m: m.list_tables(catalog="sales"), ["SHOW TABLES IN CATALOG `sales`"],
     TABLES, lambda rows: picked(rows, "TABLE_SCHEM", "TABLE_NAME", "TABLE_TYPE", "REMARKS") == [
         ("Q1_%", "Items", "TABLE", ""), ("Q1_%", "orders", "TABLE", ""),
         ("main", "Zeta", "TABLE", ""), ("main", "v_orders", "VIEW", "")]),
    ("tables by type", lambda m: m.list_tables(catalog="sales", table_types=("view",)),
     ["SHOW TABLES IN CATALOG `sales`"], TABLES,
     lambda rows: picked(rows, "TABLE_NAME") == [("v_orders",)]),
    ("tables with patterns", lambda m: m.list_tables(catalog="sales", schema_pattern="Q1%",
                                                     table_pattern="ord_rs"),
     ["SHOW TABLES IN CATALOG `sales` SCHEMA LIKE 'Q1*' LIKE 'ord.rs'"], TABLES,
     lambda rows: picked(rows, "TABLE_NAME") == [("orders",)]),
    ("tables, escaped literal catalog", lambda m: m.list_tables(catalog="a\\_b"),
     ["SHOW TABLES IN CATALOG `a_b`"], TABLES,
     lambda rows: picked(rows, "TABLE_CAT", "TABLE_NAME") == [("a_b", "t_ab")]),
    ("tables, all catalogs by %%", lambda m: m.list_tables(catalog="%%", table_pattern="t\\_a%"),
     ["SHOW TABLES IN ALL CATALOGS LIKE 't_a*'"], TABLES,
     lambda rows: picked(rows, "TABLE_CAT", "TABLE_NAME") == [("a_b", "t_ab"), ("axb", "t_axb")]),
    ("columns", lambda m: m.list_columns(catalog="sales", schema_pattern="Q1%", table_pattern="orders"),
     ["SHOW COLUMNS IN CATALOG `sales` SCHEMA LIKE 'Q1*' TABLE LIKE 'orders'"], COLUMNS,
     lambda rows: picked(rows, "COLUMN_NAME", "DATA_TYPE", "TYPE_NAME", "NULLABLE", "IS_NULLABLE",
                         "ORDINAL_POSITION", "IS_AUTO_INCREMENT") == [
         ("id", 4, "INT", 0, "NO", 1, "NO"), ("amount", 3, "DECIMAL(10,2)", 0, "NO", 2, "NO")]),
    ("columns, column pattern only", lambda m: m.list_columns(column_pattern="sk_"),
     ["SHOW COLUMNS IN ALL CATALOGS LIKE 'sk.'"], COLUMNS,
     lambda rows: picked(rows, "TABLE_CAT", "TABLE_NAME", "COLUMN_NAME") == [("Market", "Stock", "sku")]),
    ("primary keys", lambda m: m.primary_keys(catalog="sales", schema="Q1_%", table="Items"),
     ["SHOW KEYS IN CATALOG `sales` IN SCHEMA `Q1_%` IN TABLE `Items`"], PRIMARY_KEYS,
     lambda rows: picked(rows, "TABLE_NAME", "COLUMN_NAME", "KEY_SEQ") == [("Items", "id", 1),
                                                                            ("Items", "line", 2)]),
    ("foreign keys", lambda m: m.foreign_keys(parent_catalog="sales", foreign_catalog="sales",
                                              foreign_schema="Q1_%", foreign_table="Items"),
     ["SHOW FOREIGN KEYS IN CATALOG `sales` IN SCHEMA `Q1_%` IN TABLE `Items`"], FOREIGN_KEYS,
     lambda rows: picked(rows, "PKTABLE_NAME", "PKCOLUMN_NAME", "FKTABLE_NAME", "FKCOLUMN_NAME",
                         "KEY_SEQ", "UPDATE_RULE", "PK_NAME") == [
         ("orders", "id", "Items", "order_id", 1, None, None)]),
    ("functions", lambda m: m.functions(catalog="sales", name_pattern="add%"),
     [ROUTINES_FROM + "`sales`.information_schema.routines WHERE routine_type = 'FUNCTION' "
      "AND routine_name LIKE 'add%' ORDER BY routine_catalog, routine_schema, routine_name"],
     FUNCTIONS, lambda rows: picked(rows, "FUNCTION_CAT", "FUNCTION_NAME", "FUNCTION_TYPE")
     == [("sales", "add_one", 1)]),
    ("procedures", lambda m: m.procedures(schema_pattern="it's\\_"),
     [ROUTINES_FROM + "system.information_schema.routines WHERE routine_type = 'PROCEDURE' "
      "AND routine_schema LIKE 'it''s\\\\_' ORDER BY routine_catalog, routine_schema, routine_name"],
     PROCEDURES, lambda rows: rows == []),
    ("type info", lambda m: m.type_info(), [], TYPE_INFO,
     lambda rows: len(rows) == 20 and rows[0]["TYPE_NAME"] == "VOID"),
    ("table types", lambda m: m.table_types(), [], TABLE_TYPES,
     lambda rows: [r["TABLE_TYPE"] for r in rows] == ["SYSTEM TABLE", "TABLE", "VIEW", "METRIC_VIEW"]),
]


@pytest.mark.parametrize("call,sent,expected_schema,check", [o[1:] for o in OPERATIONS],
                         ids=[o[0] for o in OPERATIONS])
def test_operation(cw, md, call, sent, expected_schema, check):
    stream = call(md)
    got = stream.arrow_schema()
    assert got.equals(expected_schema, check_metadata=True), got
    assert got.metadata is None and all(f.metadata is None for f in got)
    table = stream.fetch_all_arrow()
    assert table.schema.equals(expected_schema)
    assert check(table.to_pylist()), table.to_pylist()
    assert statements_sent(cw) == sent
    del stream
    opened, deleted = wait_for_closes(cw)
    assert deleted == opened


ANSWERED_LOCALLY = [
    ("schemas, empty catalog skips the pattern check",
     lambda m: m.list_schemas(catalog="", schema_pattern="  "), SCHEMAS),
    ("schemas, empty pattern", lambda m: m.list_schemas(catalog="sales", schema_pattern=""), SCHEMAS),
    ("tables, empty catalog", lambda m: m.list_tables(catalog=""), TABLES),
    ("columns, empty table pattern", lambda m: m.list_columns(table_pattern=""), COLUMNS),
    ("columns, empty column pattern", lambda m: m.list_columns(catalog="sales", column_pattern=""),
     COLUMNS),
    ("columns, empty catalog", lambda m: m.list_columns(catalog=""), COLUMNS),
    ("tables, pattern matching no catalog", lambda m: m.list_tables(catalog="zz%"), TABLES),
]


@pytest.mark.parametrize("call,expected_schema", [c[1:] for c in ANSWERED_LOCALLY],
                         ids=[c[0] for c in ANSWERED_LOCALLY])
def test_zero_rows_without_a_table_query(cw, md, call, expected_schema):
    table = call(md).fetch_all_arrow()
    assert table.num_rows == 0
    assert table.schema.equals(expected_schema)
    assert [s for s in statements_sent(cw) if s != "SHOW CATALOGS"] == []


ARGUMENT_ERRORS = [
    ("functions, empty catalog", lambda m: m.functions(catalog=""), "identifier must not be empty"),
    ("foreign keys, empty parent", lambda m: m.foreign_keys(
        parent_catalog="", foreign_catalog="c", foreign_schema="s", foreign_table="t"),
     "identifier must not be empty"),
    ("foreign keys, parent reported first", lambda m: m.foreign_keys(
        parent_catalog=" ", foreign_catalog="c", foreign_schema="s", foreign_table=""),
     "identifier must not be all whitespace"),
    ("primary keys, backtick", lambda m: m.primary_keys(catalog="a`b", schema="s", table="t"),
     "identifier must not contain a backtick character"),
    ("primary keys, 256 bytes", lambda m: m.primary_keys(catalog="\u00e9" * 128, schema="s", table="t"),
     "identifier exceeds 255-byte limit (256 bytes)"),
    ("tables, blank pattern", lambda m: m.list_tables(table_pattern="   "),
     'LIKE pattern must not be all whitespace (pass None for "match all")'),
    ("columns, empty catalog still checks table pattern",
     lambda m: m.list_columns(catalog="", table_pattern="a\0"), "LIKE pattern must not contain a NUL byte"),
    ("schemas, long pattern", lambda m: m.list_schemas(schema_pattern="%" * 256),
     "LIKE pattern exceeds 255-byte limit (256 bytes)"),
]


@pytest.mark.parametrize("call,message", [c[1:] for c in ARGUMENT_ERRORS],
                         ids=[c[0] for c in ARGUMENT_ERRORS])
def test_argument_errors(cw, md, call, message):
    with pytest.raises(quarn.QuarnError) as e:
        call(md)
    assert (e.value.code, e.value.message) == ("InvalidArgument", message)
    assert statements_sent(cw) == []


# A table with keys to two parents: the query names the foreign table alone,
# and the parent arguments narrow its answer (exact names, any letter case).
FOREIGN_KEYS_BY_PARENT = [
    ("no parent", {}, [("Customers", "cust"), ("products", "prod")]),
    ("parent table", {"parent_table": "products"}, [("products", "prod")]),
    ("parent table in other case", {"parent_table": "customers"}, [("Customers", "cust")]),
    ("whole parent", {"parent_catalog": "DEV", "parent_schema": "main", "parent_table": "Customers"},
     [("Customers", "cust")]),
    ("parent catalog only", {"parent_catalog": "dev"}, [("Customers", "cust"), ("products", "prod")]),
    ("other parent catalog", {"parent_catalog": "sales"}, []),
    ("other parent schema", {"parent_schema": "other", "parent_table": "products"}, []),
    ("unrelated parent table", {"parent_table": "scratch"}, []),
    ("parent table is not a pattern", {"parent_table": "prod%"}, []),
]


@pytest.mark.parametrize("parent,expected", [c[1:] for c in FOREIGN_KEYS_BY_PARENT],
                         ids=[c[0] for c in FOREIGN_KEYS_BY_PARENT])
def test_foreign_keys_narrowed_to_the_parent(cw, md, parent, expected):
    table = md.foreign_keys(**parent, foreign_catalog="dev", foreign_schema="main",
                            foreign_table="lines").fetch_all_arrow()
    assert table.schema.equals(FOREIGN_KEYS)
    rows = table.to_pylist()
    assert sorted(picked(rows, "PKTABLE_NAME", "FKCOLUMN_NAME")) == expected, rows
    assert {r["FKTABLE_NAME"] for r in rows} <= {"lines"}
    assert statements_sent(cw) == ["SHOW FOREIGN KEYS IN CATALOG `dev` IN SCHEMA `main` IN TABLE `lines`"]


TYPE_ERRORS = [
    ("positional", lambda m: m.list_schemas("sales")),
    ("argument to list_catalogs", lambda m: m.list_catalogs(catalog="x")),
    ("missing table", lambda m: m.primary_keys(catalog="c", schema="s")),
    ("None catalog for keys", lambda m: m.primary_keys(catalog=None, schema="s", table="t")),
    ("bare str table types", lambda m: m.list_tables(table_types="TABLE")),
    ("set of table types", lambda m: m.list_tables(table_types={"TABLE"})),
    ("int catalog", lambda m: m.list_schemas(catalog=1)),
]


@pytest.mark.parametrize("call", [c[1] for c in TYPE_ERRORS], ids=[c[0] for c in TYPE_ERRORS])
def test_type_errors(cw, md, call):
    with pytest.raises(TypeError):
        call(md)


def test_metadata_has_no_constructor_and_survives_session_close(cw):
    with pytest.raises(TypeError):
        quarn.Metadata()
    s = quarn.Session(cw.url, cw.http_path, access_token=cw.token)
    m = s.metadata()
    s.close()
    # The handle keeps its session; what the server says about a deleted
    # session is the outcome, not a closed-object error.
    assert m.type_info().fetch_all_arrow().num_rows == 20


def test_unknown_catalog_is_empty_not_an_error(cw, md):
    assert md.list_schemas(catalog="nope").fetch_all_arrow().num_rows == 0
    assert md.list_tables(catalog="nope").fetch_all_arrow().num_rows == 0
    assert md.list_columns(catalog="nope").fetch_all_arrow().num_rows == 0


def fan_out_rows(md, **kw) -> list[tuple]:
    return picked(md.list_tables(**kw).fetch_all_arrow().to_pylist(), "TABLE_CAT", "TABLE_NAME")


def table_queries(wh) -> list[dict]:
    return [r for r in wh.requests() if r["method"] == "POST" and r["path"].endswith("/statements")
            and "SHOW TABLES IN CATALOG" in json.loads(r["body"])["statement"]]


def peak_in_flight(requests: list[dict]) -> int:
    events = sorted([(r["time"], 1) for r in requests] + [(r["done"], -1) for r in requests],
                    key=lambda e: (e[0], e[1]))
    peak = current = 0
    for _, delta in events:
        current += delta
        peak = max(peak, current)
    return peak


def test_fan_out_bounds_queries_in_flight_and_sorts(cw, md):
    cw.add_fault({"path": "/statements$", "method": "POST", "statement": "SHOW TABLES IN CATALOG",
                  "action": "delay", "seconds": 0.25, "times": -1})
    rows = fan_out_rows(md, catalog="FAN%")
    assert rows == sorted((c, f"t_{c}") for c in FAN_OUT)
    queries = table_queries(cw)
    assert sorted(json.loads(r["body"])["statement"] for r in queries) == [
        f"SHOW TABLES IN CATALOG `{c}`" for c in FAN_OUT]
    assert peak_in_flight(queries) == 8
    assert statements_sent(cw)[0] == "SHOW CATALOGS"
    opened, deleted = wait_for_closes(cw)
    assert deleted == opened == 21


def test_fan_out_matches_case_insensitively_and_sorts_by_bytes(cw, md):
    # "Market" sorts before "a_b" (capital letters first); "m%" matches both
    # "Market" and nothing else; "_a%" with an escaped wildcard takes only
    # the literal catalog.
    assert fan_out_rows(md, catalog="%a%b") == [("a_b", "t_ab"), ("axb", "t_axb")]
    assert fan_out_rows(md, catalog="m%") == [("Market", "Stock")]
    assert fan_out_rows(md, catalog="pct\\%") == [("pct%", "p")]
    assert fan_out_rows(md, catalog="back\\\\slash") == [("back\\slash", "b")]
    assert fan_out_rows(md, catalog="%a%", table_types=["view"]) == [("sales", "v_orders")]


def test_fan_out_with_a_slow_catalog(cw, md):
    cw.add_fault({"path": "/statements$", "method": "POST", "statement": "`fan03`",
                  "action": "delay", "seconds": 0.5})
    assert fan_out_rows(md, catalog="fan0_") == [(c, f"t_{c}") for c in FAN_OUT[:10]]


def test_fan_out_skips_a_catalog_that_disappeared(cw, md):
    cw.add_fault({"path": "/statements$", "method": "POST", "statement": "`fan05`",
                  "action": "sql_error", "sql_state": "42704", "error_code": "NO_SUCH_CATALOG_EXCEPTION",
                  "message": "[NO_SUCH_CATALOG_EXCEPTION] Catalog 'fan05' was not found."})
    assert fan_out_rows(md, catalog="fan0%") == [(c, f"t_{c}") for c in FAN_OUT[:10] if c != "fan05"]


FAILURES = [
    # An error that carries a not-found marker but is an authentication or
    # permission failure must not turn into an empty result.
    ("permission denied", {"action": "error", "status": 403, "error_code": "PERMISSION_DENIED",
                           "sql_state": "42704",
                           "message": "User lacks USE CATALOG [NO_SUCH_CATALOG_EXCEPTION]"},
     "PermissionDenied"),
    ("unauthenticated", {"action": "error", "status": 401, "error_code": "UNAUTHENTICATED",
                         "message": "Token expired [SCHEMA_NOT_FOUND]"}, "Unauthenticated"),
    ("failed statement", {"action": "sql_error", "sql_state": "42501", "error_code": "PERMISSION_DENIED",
                          "message": "no access"}, "SqlError"),
]


@pytest.mark.parametrize("fault,code", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_fan_out_failure_of_one_catalog_fails_the_call(cw, md, fault, code):
    cw.add_fault({"path": "/statements$", "method": "POST", "statement": "`fan07`", **fault})
    with pytest.raises(quarn.QuarnError) as e:
        md.list_tables(catalog="fan%")
    assert e.value.code == code


TRANSPORT_FAILURES = [
    ("connection reset", {"action": "reset"}, "NetworkError"),
    ("gateway timeout", {"action": "error", "status": 504, "sql_state": "42704",
                         "message": "[NO_SUCH_CATALOG_EXCEPTION] upstream timed out"}, "Timeout"),
    ("unavailable", {"action": "error", "status": 503, "sql_state": "42704"}, "Unavailable"),
]


@pytest.mark.parametrize("fault,code", [f[1:] for f in TRANSPORT_FAILURES],
                         ids=[f[0] for f in TRANSPORT_FAILURES])
def test_fan_out_transport_failure_of_one_catalog_fails_the_call(cw, fault, code):
    # Retries cut short so that the failure arrives at once; whatever the
    # body says, it must not become "this catalog has no tables".
    s = quarn.Session(cw.url, cw.http_path, access_token=cw.token, retry_max_attempts=1,
                      retry_min_wait_secs=0, retry_max_wait_secs=0)
    try:
        cw.add_fault({"path": "/statements$", "method": "POST", "statement": "`fan07`",
                      "times": -1, **fault})
        with pytest.raises(quarn.QuarnError) as e:
            s.metadata().list_tables(catalog="fan%")
        assert e.value.code == code
    finally:
        s.close()


@pytest.mark.parametrize("fault,code", [f[1:] for f in FAILURES[:2]], ids=[f[0] for f in FAILURES[:2]])
def test_single_query_failures_are_not_empty_results(cw, md, fault, code):
    cw.add_fault({"path": "/statements$", "method": "POST", "statement": "SHOW SCHEMAS", **fault})
    with pytest.raises(quarn.QuarnError) as e:
        md.list_schemas(catalog="sales")
    assert e.value.code == code


def test_catalog_listing_failure_ends_the_fan_out(cw, md):
    cw.add_fault({"path": "/statements$", "method": "POST", "statement": "SHOW CATALOGS",
                  "action": "sql_error", "sql_state": "42704", "error_code": "NO_SUCH_CATALOG_EXCEPTION",
                  "message": "[NO_SUCH_CATALOG_EXCEPTION] gone"})
    with pytest.raises(quarn.QuarnError) as e:
        md.list_tables(catalog="fan%")
    assert e.value.sql_state == "42704"
    assert table_queries(cw) == []


def test_concurrent_calls_on_one_handle(cw, md):
    results: dict[int, object] = {}

    def run(i: int) -> None:
        try:
            results[i] = fan_out_rows(md, catalog="fan1%")
        except Exception as exc:  # reported below
            results[i] = exc

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    expected = [(c, f"t_{c}") for c in FAN_OUT[10:]]
    assert results == {0: expected, 1: expected}


def test_fan_out_debug_event(cw, md, caplog):
    # The event is emitted under the module path, so it is seen by the
    # `vantrel_sql_quarn` logger tree alone, not under "vantrel.sql".
    caplog.set_level(logging.DEBUG, logger="vantrel_sql_quarn")
    quarn.reset_logging()
    try:
        fan_out_rows(md, catalog="fan1%")
        fan_out_rows(md, catalog="zz%")
    finally:
        quarn.reset_logging()
    events = [r for r in caplog.records if "list_tables catalog wildcard fan-out" in r.getMessage()]
    assert len(events) == 2, [(r.name, r.getMessage()) for r in caplog.records]
    assert {r.name for r in events} == {"vantrel_sql_quarn.metadata_v0"}
    assert all(r.levelno == logging.DEBUG for r in events)
    text = [r.getMessage() for r in events]
    assert "catalogs_matched=10" in text[0] and 'catalog_pattern="fan1%"' in text[0], text[0]
    assert "catalogs_matched=0" in text[1], text[1]
    enumerated = md.list_catalogs().fetch_all_arrow().num_rows
    assert f"catalogs_enumerated={enumerated}" in text[0], text[0]


# --- Telemetry of catalog operations --------------------------------------------

# (operation, call, telemetry operation type): every Python catalog operation,
# with arguments that reach the server where the operation asks it.
TELEMETRY_OPERATIONS = [
    ("list_catalogs", lambda m: m.list_catalogs(), "LIST_CATALOGS"),
    ("list_schemas", lambda m: m.list_schemas(catalog="sales"), "LIST_SCHEMAS"),
    ("list_tables", lambda m: m.list_tables(catalog="sales"), "LIST_TABLES"),
    ("list_columns", lambda m: m.list_columns(catalog="sales", table_pattern="orders"), "LIST_COLUMNS"),
    ("primary_keys", lambda m: m.primary_keys(catalog="sales", schema="Q1_%", table="Items"),
     "LIST_PRIMARY_KEYS"),
    ("foreign_keys", lambda m: m.foreign_keys(foreign_catalog="sales", foreign_schema="main",
                                              foreign_table="Zeta"), "LIST_CROSS_REFERENCES"),
    ("functions", lambda m: m.functions(catalog="sales"), "LIST_FUNCTIONS"),
    ("procedures", lambda m: m.procedures(catalog="sales"), "TYPE_UNSPECIFIED"),
    ("type_info", lambda m: m.type_info(), "LIST_TYPE_INFO"),
    ("table_types", lambda m: m.table_types(), "LIST_TABLE_TYPES"),
]

TELEMETRY_KEYWORDS = {"telemetry_enabled": True, "telemetry_max_retries": 0,
                      "telemetry_flush_interval_ms": 60_000,
                      "telemetry_circuit_breaker_enabled": False}


def metadata_statement_logs(wh, session_id: str) -> list[dict]:
    """The METADATA statement logs of one session that reached the
    warehouse's telemetry endpoint, each once (by its event id)."""
    logs = {}
    for request in wh.requests(path="/telemetry-ext$"):
        for text in json.loads(request["body"]).get("protoLogs", []):
            event = json.loads(text)
            log = event["entry"]["sql_driver_log"]
            if log.get("session_id") == session_id and \
                    log.get("sql_operation", {}).get("statement_type") == "METADATA":
                logs[event["frontend_log_event_id"]] = log
    return list(logs.values())


def test_each_catalog_operation_records_one_statement_log(cw):
    s = quarn.Session(cw.url, cw.http_path, access_token=cw.token, **TELEMETRY_KEYWORDS)
    sid = s.session_id
    m = s.metadata()
    for name, call, _ in TELEMETRY_OPERATIONS:
        call(m).fetch_all_arrow()
    s.close()  # flushes the session's telemetry
    logs = metadata_statement_logs(cw, sid)
    types = sorted(log["sql_operation"]["operation_detail"]["operation_type"] for log in logs)
    assert types == sorted(t for _, _, t in TELEMETRY_OPERATIONS), types
    for log in logs:
        assert log["sql_operation"]["execution_result"] == "INLINE_ARROW", log


def test_procedure_columns_records_an_unspecified_operation(cw):
    from ctypes import byref, c_void_p
    from tests.e2e.test_c_interface import Api, last_error, load_library
    lib = load_library()
    api = Api(lib, cw)
    config = api.config()
    assert lib.quarn_session_config_set_http_path(config, cw.url.encode(), cw.http_path.encode()) == 0
    assert lib.quarn_session_config_set_auth_pat(config, cw.token.encode()) == 0
    assert lib.quarn_session_config_set_telemetry_config(config, True, 100, 60_000, 0, 100, 5_000) == 0
    assert lib.quarn_session_config_set_telemetry_circuit_breaker_config(config, False, 5, 60_000) == 0
    known = {d["session_id"] for d in cw.sessions()}
    session = c_void_p()
    assert lib.quarn_session_open(config, byref(session)) == 0, last_error(lib)
    [sid] = [d["session_id"] for d in cw.sessions() if d["session_id"] not in known]
    stream = c_void_p()
    assert lib.quarn_metadata_procedure_columns(session, b"sales", None, None, None,
                                                byref(stream)) == 0, last_error(lib)
    api.read_all(stream)
    lib.quarn_result_stream_close(stream)
    assert lib.quarn_session_close(session) == 0
    logs = metadata_statement_logs(cw, sid)
    assert [log["sql_operation"]["operation_detail"]["operation_type"] for log in logs] == [
        "TYPE_UNSPECIFIED"], logs
    assert logs[0]["sql_operation"]["execution_result"] == "INLINE_ARROW"


def test_a_fan_out_listing_that_fails_while_read_is_its_statements_error(cw):
    """The table listing of a fan-out catalog fails while its chunked answer
    is read: the error names that listing's statement and is not to be
    retried."""
    cw.set_config(links_threshold_bytes=-1, inline_chunk_rows=1)
    s = quarn.Session(cw.url, cw.http_path, access_token=cw.token, retry_max_attempts=1)
    try:
        md = s.metadata()
        catalogs = md.list_catalogs().fetch_all_arrow().num_rows
        # The catalog listing's own chunk requests pass; the first of the
        # table listing's fails.
        cw.add_fault({"path": "/result/chunks/", "method": "GET", "action": "error", "status": 503,
                      "times": -1, "skip": catalogs - 1})
        with pytest.raises(quarn.QuarnError) as err:
            md.list_tables(catalog="de%").fetch_all_arrow()
        failed = [r["path"] for r in cw.requests(path="/result/chunks/") if r["fault"] is not None]
        assert failed, "no chunk request of the table listing failed"
        assert (err.value.code, err.value.retryable) == ("Unavailable", False)
        assert err.value.query_id == failed[0].split("/statements/")[1].split("/")[0]
    finally:
        s.close()


def test_a_fan_out_listing_that_cannot_be_reshaped_is_its_statements_error(cw, md):
    """One catalog's table listing answers a row without a table name: the
    reshape fails, and its error names that listing's statement."""
    nameless = pa.record_batch({"namespace": pa.array(["main"]), "tableType": pa.array(["TABLE"])})
    serve_answer(cw, nameless.schema, ipc_stream(nameless), False, statement="`fan07`")
    with pytest.raises(quarn.QuarnError) as err:
        md.list_tables(catalog="fan%")
    assert "reshape tables: " in err.value.message, err.value.message
    assert (err.value.code, err.value.retryable, err.value.query_id) == \
        ("DataLoss", False, "damaged-answer")
