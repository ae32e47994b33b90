"""DuckDB side of the test warehouse: sessions, statements and their execution.

Thread model: HTTP handlers run on the asyncio loop; each statement runs on a worker
thread of a ThreadPoolExecutor. A `Statement`'s mutable fields are guarded by its
`lock`; completion is signalled to the loop through `done` (an asyncio.Event set with
call_soon_threadsafe). Statements of one session run one at a time on the session's
DuckDB connection (`Session.exec_lock`), so session state (transactions, SET) holds.
"""
from __future__ import annotations

import asyncio
import threading
import time
import uuid
import warnings
from dataclasses import dataclass, field

import duckdb
import pyarrow as pa

from . import results, sqltext
from .canned import CannedResults
from .config import WarehouseConfig

warnings.filterwarnings("ignore", message="Arrow output on a DB-API result")

PENDING, RUNNING, SUCCEEDED, FAILED, CANCELED, CLOSED = (
    "PENDING", "RUNNING", "SUCCEEDED", "FAILED", "CANCELED", "CLOSED")
TERMINAL = {SUCCEEDED, FAILED, CANCELED, CLOSED}

# Engine exception class -> (SQLSTATE, error_code). Checked in order (subclasses first).
_ERROR_MAP = [
    (duckdb.ParserException, "42601", "PARSE_SYNTAX_ERROR"),
    (duckdb.CatalogException, "42P01", "TABLE_OR_VIEW_NOT_FOUND"),
    (duckdb.BinderException, "42703", "UNRESOLVED_COLUMN"),
    (duckdb.ConversionException, "22018", "CAST_INVALID_INPUT"),
    (duckdb.OutOfRangeException, "22003", "NUMERIC_VALUE_OUT_OF_RANGE"),
    (duckdb.ConstraintException, "23505", "CONSTRAINT_VIOLATION"),
    (duckdb.TransactionException, "25000", "INVALID_TRANSACTION_STATE"),
    (duckdb.NotImplementedException, "0A000", "UNSUPPORTED_FEATURE"),
    (duckdb.InvalidInputException, "22023", "INVALID_PARAMETER_VALUE"),
    (duckdb.PermissionException, "42501", "INSUFFICIENT_PERMISSIONS"),
]

_DML_TYPES = {"INSERT": "num_inserted_rows", "UPDATE": "num_updated_rows",
              "DELETE": "num_deleted_rows", "MERGE_INTO": None}
_RESULT_TYPES = {"SELECT", "EXPLAIN", "PRAGMA", "CALL", "RELATION", "EXECUTE", "ANALYZE",
                 "LOGICAL_PLAN", "EXTENSION"}


def classify_error(exc: BaseException) -> tuple[str, str]:
    for cls, sql_state, code in _ERROR_MAP:
        if isinstance(exc, cls):
            return sql_state, code
    return "XX000", "INTERNAL_ERROR"


class Cancelled(Exception):
    pass


@dataclass
class Session:
    session_id: str
    conn: duckdb.DuckDBPyConnection
    catalog: str | None
    schema: str | None
    confs: dict
    created: float = field(default_factory=time.time)
    exec_lock: threading.Lock = field(default_factory=threading.Lock)
    autocommit: bool = True
    open: bool = True

    def describe(self) -> dict:
        return {"session_id": self.session_id, "catalog": self.catalog, "schema": self.schema,
                "session_confs": dict(self.confs), "autocommit": self.autocommit,
                "open": self.open}


@dataclass
class Statement:
    statement_id: str
    sql: str
    session: Session | None
    request: dict
    config: WarehouseConfig
    loop: asyncio.AbstractEventLoop
    state: str = PENDING
    error: dict | None = None          # {"message", "error_code", "sql_state"}
    result: results.EncodedResult | None = None
    links_mode: bool = False
    # The first link handed out for each chunk (for `links_reuse_url`).
    minted: dict = field(default_factory=dict)
    # Chunk GETs answered with another chunk so far (for `inline_wrong_chunk_times`).
    wrong_chunk_answers: int = 0
    num_modified_rows: int | None = None
    has_result: bool = True
    cancel_requested: bool = False
    running_conn: duckdb.DuckDBPyConnection | None = None
    created: float = field(default_factory=time.time)
    lock: threading.Lock = field(default_factory=threading.Lock)
    done: asyncio.Event = field(default_factory=asyncio.Event)

    def finish(self, state: str) -> None:
        """Move to a terminal state once; later calls keep the first outcome."""
        with self.lock:
            if self.state in TERMINAL:
                return
            self.state = state
            self.running_conn = None
        self.loop.call_soon_threadsafe(self.done.set)

    def describe(self) -> dict:
        return {"statement_id": self.statement_id, "state": self.state, "statement": self.sql,
                "session_id": self.session.session_id if self.session else None,
                "error": self.error}


class Hold:
    """A gate that statements with the hook "/* warehouse:hold=NAME */" wait at."""

    def __init__(self) -> None:
        self.released = threading.Event()
        self.cond = threading.Condition()
        self.waiting = 0
        self.arrived = 0

    def describe(self) -> dict:
        return {"released": self.released.is_set(), "waiting": self.waiting,
                "arrived": self.arrived}


class Engine:
    """One in-process DuckDB database shared by every session."""

    def __init__(self, database: str = ":memory:") -> None:
        self.db = duckdb.connect(database)
        self.db_lock = threading.Lock()     # cursor() on the shared connection
        self.holds: dict[str, Hold] = {}
        self.holds_lock = threading.Lock()
        self.canned = CannedResults()

    def new_connection(self) -> duckdb.DuckDBPyConnection:
        with self.db_lock:
            conn = self.db.cursor()
        conn.execute("SET TimeZone = 'UTC'")
        return conn

    def hold(self, name: str) -> Hold:
        with self.holds_lock:
            return self.holds.setdefault(name, Hold())

    def release_hold(self, name: str) -> None:
        self.hold(name).released.set()

    def reset_holds(self) -> None:
        with self.holds_lock:
            for h in self.holds.values():
                h.released.set()
            self.holds = {}

    # ---- sessions ----------------------------------------------------------

    def open_session(self, catalog: str | None, schema: str | None, confs: dict) -> Session:
        conn = self.new_connection()
        try:
            if catalog is not None or schema is not None:
                target = ".".join('"' + p.replace('"', '""') + '"'
                                  for p in (catalog, schema) if p is not None)
                conn.execute(f"USE {target}")
        except duckdb.Error:
            conn.close()
            raise
        return Session(uuid.uuid4().hex, conn, catalog, schema, dict(confs))

    # ---- statements --------------------------------------------------------

    def run(self, stmt: Statement) -> None:
        """Worker-thread body of one statement; never raises."""
        try:
            self._run(stmt)
        except Cancelled:
            stmt.finish(CANCELED)
        except sqltext.SqlRequestError as exc:
            stmt.error = {"message": str(exc), "error_code": exc.error_code,
                          "sql_state": exc.sql_state}
            stmt.finish(FAILED)
        except duckdb.InterruptException:
            stmt.finish(CANCELED)
        except Exception as exc:  # engine errors become FAILED statements
            if stmt.cancel_requested:
                stmt.finish(CANCELED)
                return
            sql_state, code = classify_error(exc)
            stmt.error = {"message": f"[{code}] {exc} SQLSTATE: {sql_state}",
                          "error_code": code, "sql_state": sql_state}
            stmt.finish(FAILED)

    def _check_cancel(self, stmt: Statement) -> None:
        if stmt.cancel_requested:
            raise Cancelled()

    def _run(self, stmt: Statement) -> None:
        session = stmt.session
        lock = session.exec_lock if session else None
        if lock is not None:
            while not lock.acquire(timeout=0.05):
                self._check_cancel(stmt)
        try:
            self._check_cancel(stmt)
            with stmt.lock:
                if stmt.state in TERMINAL:
                    return
                stmt.state = RUNNING
            hooks = sqltext.test_hooks(stmt.sql)
            if "sleep" in hooks:
                deadline = time.monotonic() + float(hooks["sleep"])
                while time.monotonic() < deadline:
                    self._check_cancel(stmt)
                    time.sleep(min(0.02, max(0.0, deadline - time.monotonic())))
            if "hold" in hooks:
                self._wait_hold(stmt, hooks["hold"])
            conn = session.conn if session else self.new_connection()
            try:
                self._execute(stmt, conn, session)
            finally:
                if session is None:
                    conn.close()
        finally:
            if lock is not None:
                lock.release()

    def _wait_hold(self, stmt: Statement, name: str) -> None:
        hold = self.hold(name)
        with hold.cond:
            hold.waiting += 1
            hold.arrived += 1
            hold.cond.notify_all()
        try:
            while not hold.released.wait(0.02):
                self._check_cancel(stmt)
        finally:
            with hold.cond:
                hold.waiting -= 1
                hold.cond.notify_all()
        self._check_cancel(stmt)

    def _execute(self, stmt: Statement, conn, session: Session | None) -> None:
        canned = self.canned.for_statement(stmt.sql)
        if canned is not None:
            self._deliver(stmt, *canned.encode_for(stmt))
            return
        command = sqltext.session_command(stmt.sql)
        if command is not None:
            self._session_command(conn, session, command)
            stmt.has_result = False
            stmt.finish(SUCCEEDED)
            return
        show = sqltext.parse_show(stmt.sql)
        if show is not None:
            from . import catalog
            table = catalog.run_show(conn, show)
            self._finish_with_table(stmt, table, truncated=False)
            return
        sql = sqltext.rewrite_routine_views(stmt.sql)
        bound = sqltext.bind_parameters(sql, stmt.request.get("parameters") or [])
        statements = conn.extract_statements(bound.sql)
        if not statements:
            raise sqltext.SqlRequestError("[PARSE_EMPTY_STATEMENT] Syntax error, unexpected empty "
                                          "statement. SQLSTATE: 42617", "42617",
                                          "PARSE_EMPTY_STATEMENT")
        kind = statements[-1].type.name
        if session is not None and not session.autocommit:
            try:
                conn.execute("BEGIN TRANSACTION")
            except duckdb.TransactionException:
                pass  # a transaction is already open
        with stmt.lock:
            self._check_cancel(stmt)
            stmt.running_conn = conn
        try:
            cursor = conn.execute(bound.sql, bound.params or None)
            self._check_cancel(stmt)
            if kind in _DML_TYPES:
                count = cursor.fetchone()
                affected = int(count[0]) if count and count[0] is not None else 0
                columns = {"num_affected_rows": pa.array([affected], pa.int64())}
                extra = _DML_TYPES[kind]
                if extra:
                    columns[extra] = pa.array([affected], pa.int64())
                table = pa.table(columns)
                if stmt.config.dml_num_modified_rows:
                    stmt.num_modified_rows = affected
                self._finish_with_table(stmt, table, truncated=False)
                return
            if kind not in _RESULT_TYPES or cursor.description is None:
                stmt.has_result = False
                stmt.finish(SUCCEEDED)
                return
            row_limit = stmt.request.get("row_limit")
            reader = cursor.to_arrow_reader(64 * 1024)
            batches, rows, truncated = [], 0, False
            for batch in reader:
                self._check_cancel(stmt)
                if row_limit is not None and rows + batch.num_rows > row_limit:
                    batches.append(batch.slice(0, max(0, row_limit - rows)))
                    truncated = True
                    break
                batches.append(batch)
                rows += batch.num_rows
            table = pa.Table.from_batches(batches, reader.schema)
        finally:
            with stmt.lock:
                stmt.running_conn = None
        self._finish_with_table(stmt, table, truncated)

    def _session_command(self, conn, session: Session | None, command) -> None:
        name, value = command
        if name in ("commit", "rollback"):
            try:
                conn.execute(name.upper())
            except duckdb.TransactionException:
                pass  # nothing to commit or roll back: the service accepts it
            return
        if session is None:
            return
        if value and not session.autocommit:
            try:
                conn.execute("COMMIT")
            except duckdb.TransactionException:
                pass
        session.autocommit = bool(value)

    def _finish_with_table(self, stmt: Statement, table: pa.Table, truncated: bool) -> None:
        cfg = stmt.config
        compress = cfg.lz4_enabled and stmt.request.get("result_compression") == "LZ4_FRAME"
        disposition = stmt.request.get("disposition", "INLINE")
        # The result is encoded once, in the form it is delivered in: only a
        # result that turns out to need links with a different chunk size is
        # encoded a second time.
        has_rows = table.num_rows > 0
        if has_rows and (disposition == "EXTERNAL_LINKS" or (
                disposition == "INLINE_OR_EXTERNAL_LINKS" and cfg.links_threshold_bytes == 0)):
            use_links = True
            encoded = results.encode(table, cfg.link_chunk_rows, compress,
                                     cfg.lz4_frames_per_chunk, cfg.empty_result, truncated,
                                     cfg.link_empty_chunk_every)
        else:
            encoded = results.encode(table, cfg.inline_chunk_rows, compress,
                                     cfg.lz4_frames_per_chunk, cfg.empty_result, truncated)
            use_links = (has_rows and bool(encoded.chunks)
                         and disposition == "INLINE_OR_EXTERNAL_LINKS"
                         and cfg.links_threshold_bytes >= 0
                         and encoded.total_bytes > cfg.links_threshold_bytes)
            if use_links and (cfg.link_chunk_rows != cfg.inline_chunk_rows
                              or cfg.link_empty_chunk_every):
                encoded = results.encode(table, cfg.link_chunk_rows, compress,
                                         cfg.lz4_frames_per_chunk, cfg.empty_result, truncated,
                                         cfg.link_empty_chunk_every)
        self._deliver(stmt, encoded, use_links)

    def _deliver(self, stmt: Statement, encoded: results.EncodedResult, use_links: bool) -> None:
        if use_links and stmt.config.object_store_url:
            from .object_store import store_for
            store = store_for(stmt.config.object_store_url)
            for chunk in encoded.chunks:
                store.put(f"{stmt.statement_id}/{chunk.index}", chunk.data)
        if stmt.cancel_requested:
            raise Cancelled()
        stmt.result = encoded
        stmt.links_mode = use_links
        stmt.finish(SUCCEEDED)

    def cancel(self, stmt: Statement) -> None:
        """Ask a statement to stop; interrupts DuckDB when it is executing."""
        with stmt.lock:
            if stmt.state in TERMINAL:
                return
            stmt.cancel_requested = True
            conn = stmt.running_conn
        if conn is not None:
            conn.interrupt()
        # The statement reads as CANCELED at once; the worker notices the request at
        # its next check (or through the interrupt) and stops without a result.
        stmt.finish(CANCELED)
