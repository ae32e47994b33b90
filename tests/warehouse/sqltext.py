"""SQL text handling between the service's dialect and DuckDB.

Nothing here pastes a caller's value into SQL: parameter values are always bound
as DuckDB parameters. The rewriter only changes lexical forms that DuckDB spells
differently (backtick identifiers, `:name` and `?` markers) and wraps markers in a
CAST to a type taken from a fixed table.
"""
from __future__ import annotations

import re
from dataclasses import dataclass

_SIMPLE_TYPES = {
    "BOOLEAN": "BOOLEAN", "BOOL": "BOOLEAN",
    "TINYINT": "TINYINT", "BYTE": "TINYINT",
    "SMALLINT": "SMALLINT", "SHORT": "SMALLINT",
    "INT": "INTEGER", "INTEGER": "INTEGER",
    "BIGINT": "BIGINT", "LONG": "BIGINT",
    "FLOAT": "FLOAT", "DOUBLE": "DOUBLE",
    "STRING": "VARCHAR", "VARCHAR": "VARCHAR", "CHAR": "VARCHAR",
    "DATE": "DATE",
    "TIMESTAMP": "TIMESTAMPTZ", "TIMESTAMP_LTZ": "TIMESTAMPTZ", "TIMESTAMP_NTZ": "TIMESTAMP",
    "INTERVAL": "INTERVAL",
}
_DECIMAL = re.compile(r"DECIMAL\((\d{1,2}),(\d{1,2})\)")


class SqlRequestError(Exception):
    """A statement that cannot run: becomes a FAILED statement with this SQLSTATE."""

    def __init__(self, message: str, sql_state: str, error_code: str):
        super().__init__(message)
        self.sql_state = sql_state
        self.error_code = error_code


def duckdb_type_for(wire_type: str) -> str | None:
    """DuckDB type for a wire parameter type; None for VOID (an untyped NULL)."""
    upper = wire_type.upper()
    if upper == "VOID":
        return None
    if upper in _SIMPLE_TYPES:
        return _SIMPLE_TYPES[upper]
    m = _DECIMAL.fullmatch(upper)
    if m:
        precision, scale = int(m.group(1)), int(m.group(2))
        if 1 <= precision <= 38 and scale <= precision:
            return f"DECIMAL({precision},{scale})"
    raise SqlRequestError(
        f"[UNSUPPORTED_PARAMETER_TYPE] parameter type {wire_type!r} is not supported",
        "0A000", "INVALID_PARAMETER_VALUE")


@dataclass
class BoundSql:
    sql: str
    params: dict


_IDENT_START = re.compile(r"[A-Za-z_]")
_IDENT = re.compile(r"[A-Za-z0-9_]*")


def bind_parameters(sql: str, parameters: list[dict]) -> BoundSql:
    """Rewrite markers to DuckDB `$name` parameters cast to their wire type.

    `parameters` are wire records {name?, ordinal?, type, value}. A marker without a
    bound value fails the statement (SQLSTATE 42P02), as the service does. Without any
    parameters the markers are left alone, so DuckDB syntax that looks like one (list
    slices `a[1:n]`, struct literals `{'k':v}`) still runs.
    """
    named: dict[str, dict] = {}
    positional: dict[int, dict] = {}
    for p in parameters:
        if p.get("name") is not None:
            named[p["name"]] = p
        elif p.get("ordinal") is not None:
            positional[p["ordinal"]] = p
        else:
            raise SqlRequestError("[INVALID_PARAMETER] parameter has neither name nor ordinal",
                                  "42P02", "INVALID_PARAMETER_VALUE")
    # Keys of `bound` are generated here ("n_<name>", "p<k>"), never taken verbatim.
    bound: dict[str, object] = {}
    out: list[str] = []
    i, n, ordinal = 0, len(sql), 0

    def marker(param: dict | None, label: str, key: str) -> str:
        if param is None:
            raise SqlRequestError(
                f"[UNBOUND_SQL_PARAMETER] Found the unbound parameter: {label}. SQLSTATE: 42P02",
                "42P02", "UNBOUND_SQL_PARAMETER")
        target = duckdb_type_for(str(param.get("type", "")))
        bound[key] = param.get("value")
        if target is None:
            return f"${key}"
        return f"CAST(${key} AS {target})"

    while i < n:
        c = sql[i]
        if c == "'":
            j = i + 1
            while j < n:
                if sql[j] == "'":
                    if j + 1 < n and sql[j + 1] == "'":
                        j += 2
                        continue
                    break
                j += 1
            out.append(sql[i:j + 1])
            i = j + 1
        elif c == '"':
            j = sql.find('"', i + 1)
            j = n - 1 if j < 0 else j
            out.append(sql[i:j + 1])
            i = j + 1
        elif c == "`":
            # `a``b` -> "a`b": DuckDB quotes identifiers with double quotes.
            j = i + 1
            name = []
            while j < n:
                if sql[j] == "`":
                    if j + 1 < n and sql[j + 1] == "`":
                        name.append("`")
                        j += 2
                        continue
                    break
                name.append(sql[j])
                j += 1
            out.append('"' + "".join(name).replace('"', '""') + '"')
            i = j + 1
        elif sql.startswith("--", i):
            j = sql.find("\n", i)
            j = n if j < 0 else j
            out.append(sql[i:j])
            i = j
        elif sql.startswith("/*", i):
            j = sql.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(sql[i:j])
            i = j
        elif c == ":" and sql.startswith("::", i):
            out.append("::")
            i += 2
        elif c == ":" and parameters and i + 1 < n and _IDENT_START.match(sql[i + 1]):
            m = _IDENT.match(sql, i + 2)
            name = sql[i + 1:m.end()]
            out.append(marker(named.get(name), name, f"n_{name}"))
            i = m.end()
        elif c == "?" and parameters:
            ordinal += 1
            out.append(marker(positional.get(ordinal), str(ordinal), f"p{ordinal}"))
            i += 1
        else:
            out.append(c)
            i += 1
    return BoundSql("".join(out), bound)


# Test hooks written as SQL comments, e.g. "/* warehouse:hold=h1 */ SELECT 1".
_HOOK = re.compile(r"/\*\s*warehouse:(hold|sleep)=([A-Za-z0-9_.\-]+)\s*\*/")


def test_hooks(sql: str) -> dict:
    return {m.group(1): m.group(2) for m in _HOOK.finditer(sql)}


def _normalized(sql: str) -> str:
    text = _HOOK.sub(" ", sql).strip()
    while text.endswith(";"):
        text = text[:-1].rstrip()
    return text


_AUTOCOMMIT = re.compile(r"SET\s+AUTOCOMMIT\s*=\s*(TRUE|FALSE)", re.I)


def session_command(sql: str) -> tuple[str, bool | None] | None:
    """("commit"|"rollback"|"autocommit", value) for the transaction texts, else None."""
    text = _normalized(sql)
    if re.fullmatch(r"COMMIT(\s+WORK)?", text, re.I):
        return ("commit", None)
    if re.fullmatch(r"ROLLBACK(\s+WORK)?", text, re.I):
        return ("rollback", None)
    m = _AUTOCOMMIT.fullmatch(text)
    if m:
        return ("autocommit", m.group(1).upper() == "TRUE")
    return None


# ---- SHOW commands -----------------------------------------------------------

@dataclass
class ShowCommand:
    kind: str                 # catalogs | schemas | tables | columns | keys | foreign_keys
    catalog: str | None = None
    schema: str | None = None
    table: str | None = None
    schema_pattern: str | None = None
    table_pattern: str | None = None
    pattern: str | None = None


class _Tokens:
    """Tokenizer for SHOW texts: words, `quoted` identifiers and 'literals'."""

    def __init__(self, text: str):
        self.items: list[tuple[str, str]] = []
        i, n = 0, len(text)
        while i < n:
            c = text[i]
            if c.isspace():
                i += 1
            elif c in "`'":
                j, buf = i + 1, []
                while True:
                    if j >= n:
                        raise SqlRequestError("[PARSE_SYNTAX_ERROR] unterminated quote in SHOW command",
                                              "42601", "PARSE_SYNTAX_ERROR")
                    if text[j] == c:
                        if j + 1 < n and text[j + 1] == c:
                            buf.append(c)
                            j += 2
                            continue
                        break
                    buf.append(text[j])
                    j += 1
                self.items.append(("ident" if c == "`" else "str", "".join(buf)))
                i = j + 1
            else:
                m = re.compile(r"[A-Za-z0-9_.$]+").match(text, i)
                if not m:
                    raise SqlRequestError(f"[PARSE_SYNTAX_ERROR] Syntax error at or near '{c}'",
                                          "42601", "PARSE_SYNTAX_ERROR")
                self.items.append(("word", m.group(0)))
                i = m.end()
        self.pos = 0

    def peek_word(self, *words: str) -> bool:
        if self.pos + len(words) > len(self.items):
            return False
        return all(self.items[self.pos + k][0] == "word" and self.items[self.pos + k][1].upper() == w
                   for k, w in enumerate(words))

    def accept(self, *words: str) -> bool:
        if self.peek_word(*words):
            self.pos += len(words)
            return True
        return False

    def name(self) -> str:
        if self.pos >= len(self.items) or self.items[self.pos][0] == "str":
            raise SqlRequestError("[PARSE_SYNTAX_ERROR] expected an identifier", "42601",
                                  "PARSE_SYNTAX_ERROR")
        self.pos += 1
        return self.items[self.pos - 1][1]

    def literal(self) -> str:
        if self.pos >= len(self.items) or self.items[self.pos][0] != "str":
            raise SqlRequestError("[PARSE_SYNTAX_ERROR] expected a quoted pattern", "42601",
                                  "PARSE_SYNTAX_ERROR")
        self.pos += 1
        return self.items[self.pos - 1][1]

    def done(self) -> bool:
        return self.pos == len(self.items)


def parse_show(sql: str) -> ShowCommand | None:
    """The SHOW commands the client's catalog calls send; None for any other text."""
    text = _normalized(sql)
    if not re.match(r"SHOW\s", text, re.I):
        return None
    t = _Tokens(text)
    t.accept("SHOW")
    if t.accept("CATALOGS"):
        cmd = ShowCommand("catalogs")
        if t.accept("LIKE"):
            cmd.pattern = t.literal()
    elif t.accept("SCHEMAS") or t.accept("DATABASES"):
        cmd = ShowCommand("schemas")
        if t.accept("IN", "ALL", "CATALOGS"):
            pass
        elif t.accept("IN") or t.accept("FROM"):
            cmd.catalog = t.name()
        if t.accept("LIKE"):
            cmd.pattern = t.literal()
    elif t.peek_word("TABLES") or t.peek_word("COLUMNS"):
        kind = "tables" if t.accept("TABLES") else (t.accept("COLUMNS") and "columns")
        cmd = ShowCommand(kind)
        if not t.accept("IN", "ALL", "CATALOGS"):
            if not t.accept("IN", "CATALOG"):
                raise SqlRequestError("[PARSE_SYNTAX_ERROR] expected IN ALL CATALOGS or IN CATALOG",
                                      "42601", "PARSE_SYNTAX_ERROR")
            cmd.catalog = t.name()
        if t.accept("SCHEMA", "LIKE"):
            cmd.schema_pattern = t.literal()
        if kind == "columns" and t.accept("TABLE", "LIKE"):
            cmd.table_pattern = t.literal()
        if t.accept("LIKE"):
            cmd.pattern = t.literal()
    elif t.peek_word("KEYS") or t.peek_word("FOREIGN", "KEYS"):
        kind = "keys" if t.accept("KEYS") else (t.accept("FOREIGN", "KEYS") and "foreign_keys")
        cmd = ShowCommand(kind)
        for attr, word in (("catalog", "CATALOG"), ("schema", "SCHEMA"), ("table", "TABLE")):
            if not t.accept("IN", word):
                raise SqlRequestError(f"[PARSE_SYNTAX_ERROR] expected IN {word}", "42601",
                                      "PARSE_SYNTAX_ERROR")
            setattr(cmd, attr, t.name())
    else:
        return None
    if not t.done():
        raise SqlRequestError("[PARSE_SYNTAX_ERROR] unexpected text at the end of SHOW command",
                              "42601", "PARSE_SYNTAX_ERROR")
    return cmd


def show_pattern_matcher(pattern: str | None):
    """Matcher for SHOW ... LIKE patterns: '*' any run, '|' alternatives, otherwise a
    regular expression, matched whole and without regard to case."""
    if pattern is None:
        return lambda value: True
    try:
        alternatives = [re.compile(p.strip().replace("*", ".*"), re.I | re.S)
                        for p in pattern.split("|")]
    except re.error as exc:
        raise SqlRequestError(f"[INVALID_PATTERN] invalid SHOW pattern {pattern!r}: {exc}",
                              "42000", "INVALID_PARAMETER_VALUE") from exc
    return lambda value: value is not None and any(a.fullmatch(value) for a in alternatives)


# information_schema views that DuckDB lacks, written as subqueries over its own
# catalog functions. The catalog comes from a quoted identifier in the text and is
# placed into the subquery as an escaped string literal.
_ROUTINE_VIEW = re.compile(
    r"(`(?:[^`]|``)*`|system)\.information_schema\.(routines|parameters)\b", re.I)

_ROUTINES_SQL = (
    "(SELECT database_name AS routine_catalog, schema_name AS routine_schema, "
    "function_name AS routine_name, 'FUNCTION' AS routine_type, description AS comment, "
    "function_name AS specific_name, database_name AS specific_catalog, "
    "schema_name AS specific_schema FROM duckdb_functions() "
    "WHERE NOT internal AND function_type IN ('macro', 'table_macro'){filter})")
_PARAMETERS_SQL = (
    "(SELECT NULL::VARCHAR AS specific_catalog, NULL::VARCHAR AS specific_schema, "
    "NULL::VARCHAR AS specific_name, NULL::VARCHAR AS parameter_name, "
    "NULL::VARCHAR AS parameter_mode, NULL::VARCHAR AS is_result, NULL::VARCHAR AS data_type, "
    "NULL::INTEGER AS numeric_precision, NULL::INTEGER AS numeric_scale, "
    "NULL::INTEGER AS character_octet_length, NULL::INTEGER AS ordinal_position, "
    "NULL::VARCHAR AS comment WHERE false)")


def rewrite_routine_views(sql: str) -> str:
    def repl(m: re.Match) -> str:
        cat = m.group(1)
        if m.group(2).lower() == "parameters":
            return _PARAMETERS_SQL
        if cat.lower() == "system":
            return _ROUTINES_SQL.format(filter="")
        name = cat[1:-1].replace("``", "`").replace("'", "''")
        return _ROUTINES_SQL.format(filter=f" AND database_name = '{name}'")
    return _ROUTINE_VIEW.sub(repl, sql)
