"""SHOW commands answered from DuckDB's catalog, with the column names the client's
catalog calls read. Patterns are matched in Python; catalog, schema and table names
reach DuckDB only as bound parameters."""
from __future__ import annotations

import pyarrow as pa

from .sqltext import ShowCommand, show_pattern_matcher

# DuckDB type names -> the service's type texts.
_TYPE_TEXT = {
    "BOOLEAN": "BOOLEAN", "TINYINT": "TINYINT", "SMALLINT": "SMALLINT", "INTEGER": "INT",
    "BIGINT": "BIGINT", "HUGEINT": "DECIMAL(38,0)", "FLOAT": "FLOAT", "DOUBLE": "DOUBLE",
    "VARCHAR": "STRING", "BLOB": "BINARY", "DATE": "DATE", "TIMESTAMP": "TIMESTAMP_NTZ",
    "TIMESTAMP WITH TIME ZONE": "TIMESTAMP", "INTERVAL": "INTERVAL", "UTINYINT": "SMALLINT",
    "USMALLINT": "INT", "UINTEGER": "BIGINT", "UBIGINT": "DECIMAL(20,0)", "TIME": "STRING",
    "UUID": "STRING",
}
_HIDDEN_CATALOGS = ("system", "temp")


def _type_text(duck: str) -> str:
    if duck.startswith("DECIMAL"):
        return duck.replace(" ", "")
    if duck.endswith("[]"):
        return f"ARRAY<{_type_text(duck[:-2])}>"
    return _TYPE_TEXT.get(duck, duck)


def _rows(conn, sql: str, params: list) -> list[tuple]:
    return conn.execute(sql, params).fetchall()


def _catalogs(conn, catalog: str | None) -> list[str]:
    names = [r[0] for r in _rows(
        conn, "SELECT database_name FROM duckdb_databases() WHERE NOT internal "
              "ORDER BY database_name", [])]
    names = [n for n in names if n not in _HIDDEN_CATALOGS]
    if catalog is not None:
        return [n for n in names if n == catalog]
    return names


def run_show(conn, cmd: ShowCommand) -> pa.Table:
    if cmd.kind == "catalogs":
        match = show_pattern_matcher(cmd.pattern)
        names = [n for n in _catalogs(conn, None) if match(n)]
        return pa.table({"catalog": pa.array(names, pa.string())})
    if cmd.kind in ("schemas", "tables", "columns") and cmd.catalog is not None \
            and not _catalogs(conn, cmd.catalog):
        from .sqltext import SqlRequestError
        raise SqlRequestError(
            f"[NO_SUCH_CATALOG_EXCEPTION] Catalog '{cmd.catalog}' was not found. SQLSTATE: 42704",
            "42704", "NO_SUCH_CATALOG_EXCEPTION")
    catalogs = _catalogs(conn, cmd.catalog)
    if cmd.kind == "schemas":
        match = show_pattern_matcher(cmd.pattern)
        out = {"databaseName": [], "catalog": []}
        for cat, schema in _rows(conn, "SELECT catalog_name, schema_name FROM "
                                       "information_schema.schemata ORDER BY 1, 2", []):
            if cat in catalogs and match(schema):
                out["databaseName"].append(schema)
                out["catalog"].append(cat)
        return pa.table({k: pa.array(v, pa.string()) for k, v in out.items()})
    if cmd.kind == "tables":
        match_schema = show_pattern_matcher(cmd.schema_pattern)
        match_table = show_pattern_matcher(cmd.pattern)
        out = {"catalogName": [], "namespace": [], "tableName": [], "tableType": [],
               "remarks": [], "isTemporary": []}
        rows = _rows(conn, "SELECT database_name, schema_name, table_name, 'TABLE', comment, "
                           "temporary FROM duckdb_tables() UNION ALL "
                           "SELECT database_name, schema_name, view_name, 'VIEW', comment, "
                           "temporary FROM duckdb_views() WHERE NOT internal "
                           "ORDER BY 1, 2, 3", [])
        for cat, schema, name, kind, remark, temporary in rows:
            if cat in catalogs and match_schema(schema) and match_table(name):
                for key, value in zip(out, (cat, schema, name, kind, remark, temporary)):
                    out[key].append(value)
        types = {"isTemporary": pa.bool_()}
        return pa.table({k: pa.array(v, types.get(k, pa.string())) for k, v in out.items()})
    if cmd.kind == "columns":
        match_schema = show_pattern_matcher(cmd.schema_pattern)
        match_table = show_pattern_matcher(cmd.table_pattern)
        match_col = show_pattern_matcher(cmd.pattern)
        rows = _rows(conn, "SELECT table_catalog, table_schema, table_name, column_name, "
                           "data_type, numeric_precision, numeric_scale, "
                           "numeric_precision_radix, is_nullable, ordinal_position, "
                           "character_maximum_length FROM information_schema.columns "
                           "ORDER BY 1, 2, 3, ordinal_position", [])
        names = ["catalogName", "namespace", "tableName", "col_name", "columnType",
                 "columnSize", "decimalDigits", "radix", "isNullable", "remarks",
                 "ordinalPosition", "isAutoIncrement"]
        out = {k: [] for k in names}
        for cat, schema, table, col, dtype, prec, scale, radix, nullable, pos, charlen in rows:
            if not (cat in catalogs and match_schema(schema) and match_table(table)
                    and match_col(col)):
                continue
            values = (cat, schema, table, col, _type_text(dtype), prec if prec is not None
                      else charlen, scale, radix, "true" if nullable == "YES" else "false",
                      None, pos, "false")
            for key, value in zip(names, values):
                out[key].append(value)
        types = {"columnSize": pa.int32(), "decimalDigits": pa.int32(), "radix": pa.int32(),
                 "ordinalPosition": pa.int32()}
        return pa.table({k: pa.array(v, types.get(k, pa.string())) for k, v in out.items()})
    if cmd.kind == "keys":
        rows = _rows(conn, "SELECT database_name, schema_name, table_name, "
                           "constraint_column_names, constraint_name FROM duckdb_constraints() "
                           "WHERE constraint_type = 'PRIMARY KEY' AND database_name = ? "
                           "AND schema_name = ? AND table_name = ?",
                     [cmd.catalog, cmd.schema, cmd.table])
        out = {"catalogName": [], "namespace": [], "tableName": [], "col_name": [],
               "keySeq": [], "constraintName": []}
        for cat, schema, table, cols, cname in rows:
            for seq, col in enumerate(cols, start=1):
                for key, value in zip(out, (cat, schema, table, col, seq, cname)):
                    out[key].append(value)
        return pa.table({k: pa.array(v, pa.int32() if k == "keySeq" else pa.string())
                         for k, v in out.items()})
    if cmd.kind == "foreign_keys":
        rows = _rows(conn, "SELECT database_name, schema_name, table_name, "
                           "constraint_column_names, referenced_table, referenced_column_names, "
                           "constraint_name FROM duckdb_constraints() "
                           "WHERE constraint_type = 'FOREIGN KEY' AND database_name = ? "
                           "AND schema_name = ? AND table_name = ?",
                     [cmd.catalog, cmd.schema, cmd.table])
        names = ["parentCatalogName", "parentNamespace", "parentTableName", "parentColName",
                 "catalogName", "namespace", "tableName", "col_name", "keySeq",
                 "constraintName", "deferrability"]
        out = {k: [] for k in names}
        for cat, schema, table, cols, ref_table, ref_cols, cname in rows:
            for seq, (col, ref_col) in enumerate(zip(cols, ref_cols), start=1):
                values = (cat, schema, ref_table, ref_col, cat, schema, table, col, seq, cname,
                          None)
                for key, value in zip(names, values):
                    out[key].append(value)
        return pa.table({k: pa.array(v, pa.int32() if k == "keySeq" else pa.string())
                         for k, v in out.items()})
    raise AssertionError(cmd.kind)
