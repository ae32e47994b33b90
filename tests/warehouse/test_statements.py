"""Statement lifecycle: parameters, failures, async states, cancel, sessions, catalog."""
import datetime
import decimal
import time

import pytest

from .conftest import StatementClient

pytestmark = pytest.mark.timeout(60)


def poll(wh, sid, until=("SUCCEEDED", "FAILED", "CANCELED", "CLOSED"), timeout=20.0):
    deadline = time.monotonic() + timeout
    while True:
        body = wh.api("GET", f"/statements/{sid}")
        if body["status"]["state"] in until or time.monotonic() > deadline:
            return body
        time.sleep(0.05)


def test_parameters_are_bound_not_pasted(wh):
    client = StatementClient(wh)
    hostile = "x'); DROP TABLE victims; --"
    client.execute("CREATE OR REPLACE TABLE victims(a INT)")
    response = client.execute(
        "SELECT :n AS n, ? AS p1, :d AS d, :day AS day, :ts AS ts, :s AS s, :missing_type AS v, "
        "'literal :not_a_param ?' AS lit, 3::BIGINT AS cast_kept, ? AS p2",
        parameters=[
            {"name": "n", "type": "INT", "value": "42"},
            {"ordinal": 1, "type": "BIGINT", "value": "-7"},
            {"name": "d", "type": "DECIMAL(10,3)", "value": "1.250"},
            {"name": "day", "type": "DATE", "value": "2024-02-29"},
            {"name": "ts", "type": "TIMESTAMP_NTZ", "value": "2024-01-02 03:04:05.5"},
            {"name": "s", "type": "STRING", "value": hostile},
            {"name": "missing_type", "type": "VOID", "value": None},
            {"ordinal": 2, "type": "BOOLEAN", "value": "true"},
        ])
    row = client.read_all(response).to_pylist()[0]
    assert row == {"n": 42, "p1": -7, "d": decimal.Decimal("1.250"),
                   "day": datetime.date(2024, 2, 29),
                   "ts": datetime.datetime(2024, 1, 2, 3, 4, 5, 500000), "s": hostile, "v": None,
                   "lit": "literal :not_a_param ?", "cast_kept": 3, "p2": True}
    assert client.execute("SELECT count(*) FROM victims")["status"]["state"] == "SUCCEEDED"


FAILURES = [
    ("syntax", "SELEC 1", [], "42601"),
    ("missing_table", "SELECT * FROM no_such_table", [], "42P01"),
    ("bad_cast", "SELECT 'abc'::INTEGER", [], "22018"),
    ("bad_param_value", "SELECT :x AS x", [{"name": "x", "type": "INT", "value": "nope"}], "22018"),
    ("unbound_param", "SELECT :x AS x, :y AS y", [{"name": "x", "type": "INT", "value": "1"}],
     "42P02"),
]


@pytest.mark.parametrize("name,sql,params,sql_state", FAILURES, ids=[f[0] for f in FAILURES])
def test_failed_statements_carry_sqlstate(wh, name, sql, params, sql_state):
    body = StatementClient(wh).execute(sql, parameters=params)
    status = body["status"]
    assert status["state"] == "FAILED", name
    assert status["sql_state"] == sql_state, name
    assert status["error"]["message"] and status["error"]["error_code"], name
    assert "manifest" not in body and "result" not in body


def test_held_statement_runs_then_cancel(wh):
    client = StatementClient(wh)
    first = client.execute("/* warehouse:hold=c1 */ SELECT 1", wait_timeout="0s",
                           on_wait_timeout="CONTINUE")
    assert first["status"]["state"] in ("PENDING", "RUNNING")
    wh.wait_hold("c1")
    sid = first["statement_id"]
    assert wh.api("GET", f"/statements/{sid}")["status"]["state"] == "RUNNING"
    wh.api("POST", f"/statements/{sid}/cancel")
    assert poll(wh, sid)["status"]["state"] == "CANCELED"
    # A released hold lets a later statement finish normally.
    second = client.execute("/* warehouse:hold=c2 */ SELECT 2 AS two", wait_timeout="0s")
    wh.release_hold("c2")
    done = poll(wh, second["statement_id"])
    assert client.read_all(done).to_pylist() == [{"two": 2}]
    wh.api("DELETE", f"/statements/{second['statement_id']}")
    assert wh.api("GET", f"/statements/{second['statement_id']}")["status"]["state"] == "CLOSED"


def test_cancel_interrupts_engine_and_session_survives(wh):
    session_id = wh.api("POST", "/sessions", {"warehouse_id": wh.warehouse_id})["session_id"]
    client = StatementClient(wh, session_id)
    slow = client.execute("SELECT count(*) FROM range(100000000000) a", wait_timeout="0s")
    sid = slow["statement_id"]
    poll(wh, sid, until=("RUNNING",))
    wh.api("POST", f"/statements/{sid}/cancel")
    assert poll(wh, sid)["status"]["state"] == "CANCELED"
    after = client.execute("SELECT 1 AS one")
    assert client.read_all(after).to_pylist() == [{"one": 1}]


def test_wait_timeout_cancel(wh):
    body = StatementClient(wh).execute("/* warehouse:hold=never */ SELECT 1",
                                       wait_timeout="5s", on_wait_timeout="CANCEL")
    assert body["status"]["state"] == "CANCELED"


def test_sessions_and_transactions(wh):
    created = wh.api("POST", "/sessions", {"warehouse_id": wh.warehouse_id,
                                           "session_confs": {"ansi_mode": "true"}})
    sid = created["session_id"]
    assert [s["session_confs"] for s in wh.sessions() if s["session_id"] == sid] == \
        [{"ansi_mode": "true"}]
    client = StatementClient(wh, sid)
    for sql in ("SELECT 1", "COMMIT", "ROLLBACK", "SET AUTOCOMMIT = TRUE",
                "CREATE OR REPLACE TABLE tx(a INT)", "SET AUTOCOMMIT = FALSE",
                "INSERT INTO tx VALUES (1)", "ROLLBACK", "INSERT INTO tx VALUES (2)", "COMMIT",
                "SET AUTOCOMMIT = TRUE"):
        assert client.execute(sql)["status"]["state"] == "SUCCEEDED", sql
    rows = client.read_all(client.execute("SELECT a FROM tx")).to_pylist()
    assert rows == [{"a": 2}]
    status, _, _ = wh.request("DELETE", f"/api/2.0/sql/sessions/{sid}")
    assert status == 404, "warehouse_id is required on session delete"
    wh.api("DELETE", f"/sessions/{sid}?warehouse_id={wh.warehouse_id}")
    status, _, body = wh.request("POST", "/api/2.0/sql/statements",
                                 {"warehouse_id": wh.warehouse_id, "statement": "SELECT 1",
                                  "session_id": sid})
    assert status == 404 and b"error_code" in body


def test_catalog_queries(wh):
    client = StatementClient(wh)
    for sql in ("CREATE OR REPLACE TABLE parent(id INT PRIMARY KEY, name VARCHAR)",
                "CREATE OR REPLACE TABLE child(id INT, parent_id INT REFERENCES parent(id))",
                "CREATE OR REPLACE VIEW parent_v AS SELECT * FROM parent",
                "CREATE OR REPLACE MACRO plus_one(x) AS x + 1"):
        assert client.execute(sql)["status"]["state"] == "SUCCEEDED", sql

    def rows(sql):
        response = client.execute(sql)
        assert response["status"]["state"] == "SUCCEEDED", (sql, response["status"])
        return client.read_all(response).to_pylist()

    assert {"catalog": "memory"} in rows("SHOW CATALOGS")
    assert rows("SHOW SCHEMAS IN `memory` LIKE 'ma*'") == [
        {"databaseName": "main", "catalog": "memory"}]
    tables = rows("SHOW TABLES IN CATALOG `memory` SCHEMA LIKE 'main' LIKE 'parent*'")
    assert [(t["tableName"], t["tableType"]) for t in tables] == [("parent", "TABLE"),
                                                                 ("parent_v", "VIEW")]
    assert [t["tableName"] for t in rows("SHOW TABLES IN ALL CATALOGS LIKE 'chil.'")] == ["child"]
    columns = rows("SHOW COLUMNS IN CATALOG `memory` SCHEMA LIKE 'main' TABLE LIKE 'parent'")
    assert [(c["col_name"], c["columnType"], c["isNullable"], c["ordinalPosition"])
            for c in columns] == [("id", "INT", "false", 1), ("name", "STRING", "true", 2)]
    assert rows("SHOW KEYS IN CATALOG `memory` IN SCHEMA `main` IN TABLE `parent`") == [
        {"catalogName": "memory", "namespace": "main", "tableName": "parent", "col_name": "id",
         "keySeq": 1, "constraintName": rows(
             "SHOW KEYS IN CATALOG `memory` IN SCHEMA `main` IN TABLE `parent`")[0]["constraintName"]}]
    fks = rows("SHOW FOREIGN KEYS IN CATALOG `memory` IN SCHEMA `main` IN TABLE `child`")
    assert [(f["parentTableName"], f["parentColName"], f["col_name"]) for f in fks] == [
        ("parent", "id", "parent_id")]
    functions = rows("SELECT routine_catalog, routine_schema, routine_name, comment, specific_name "
                     "FROM `memory`.information_schema.routines WHERE routine_type = 'FUNCTION' "
                     "AND routine_name LIKE 'plus%' ORDER BY routine_catalog, routine_schema, "
                     "routine_name")
    assert [f["routine_name"] for f in functions] == ["plus_one"]
    assert rows("SELECT routine_catalog, routine_schema, routine_name, comment, specific_name "
                "FROM system.information_schema.routines WHERE routine_type = 'PROCEDURE' "
                "ORDER BY routine_catalog, routine_schema, routine_name") == []
    assert rows("SELECT p.specific_catalog, p.specific_schema, p.specific_name, p.parameter_name, "
                "p.parameter_mode, p.is_result, p.data_type, p.numeric_precision, p.numeric_scale, "
                "p.character_octet_length, p.ordinal_position, p.comment FROM "
                "`memory`.information_schema.parameters p JOIN `memory`.information_schema.routines"
                " r ON p.specific_catalog = r.specific_catalog AND p.specific_schema = "
                "r.specific_schema AND p.specific_name = r.specific_name WHERE r.routine_type = "
                "'PROCEDURE' AND p.specific_schema LIKE 'ma%' ORDER BY p.specific_catalog, "
                "p.specific_schema, p.specific_name, p.ordinal_position") == []
    assert rows("SELECT [1, 2, 3][2:3] AS sliced") == [{"sliced": [2, 3]}]
    missing = client.execute("SHOW TABLES IN CATALOG `nope`")
    assert missing["status"]["state"] == "FAILED"
    assert missing["status"]["sql_state"] == "42704"
