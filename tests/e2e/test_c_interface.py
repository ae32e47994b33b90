"""The C interface (libquarn.so) driven through ctypes: argument checks as a
table, the last-error record, the handle rules, a second result stream, the
canceller from another thread, the background close at the end of a stream,
and the process-wide rules (log sinks, fork) each in a fresh process."""
from __future__ import annotations

import ctypes
import json
import os
import subprocess
import sys
import textwrap
import threading
import time
from ctypes import (POINTER, Structure, byref, c_bool, c_char_p, c_int32, c_int64, c_size_t,
                    c_uint8, c_uint16, c_uint32, c_uint64, c_void_p)
from pathlib import Path

import pyarrow as pa
import pytest

# The fresh-process cases import this file for its ctypes declarations; they
# must not load the Python module (conftest does), whose logging bridge would
# change what the log sink rules see.
REPO_ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("QUARN_BUILD_DIR", REPO_ROOT / "build"))
LIBRARY = BUILD_DIR / "src" / "libquarn.so"

pytestmark = pytest.mark.skipif(not LIBRARY.exists(), reason="libquarn.so is not built")

BAD_UTF8 = b"\xc3\x28"


class ErrorInfo(Structure):
    _fields_ = [("code", c_int32), ("message", c_char_p), ("sql_state", c_char_p),
                ("vendor_code", c_int32), ("http_status", c_uint16), ("retryable", c_uint8),
                ("query_id", c_char_p)]


class ArrowSchema(Structure):
    pass


ArrowSchema._fields_ = [("format", c_char_p), ("name", c_char_p), ("metadata", c_void_p),
                        ("flags", c_int64), ("n_children", c_int64), ("children", c_void_p),
                        ("dictionary", c_void_p), ("release", c_void_p),
                        ("private_data", c_void_p)]


class ArrowArray(Structure):
    _fields_ = [("length", c_int64), ("null_count", c_int64), ("offset", c_int64),
                ("n_buffers", c_int64), ("n_children", c_int64), ("buffers", c_void_p),
                ("children", c_void_p), ("dictionary", c_void_p), ("release", c_void_p),
                ("private_data", c_void_p)]


# name: (restype, argtypes)
SIGNATURES = {
    "quarn_get_last_error": (c_int32, [POINTER(ErrorInfo)]),
    "quarn_session_config_new": (c_int32, [POINTER(c_void_p)]),
    "quarn_session_config_free": (None, [c_void_p]),
    "quarn_session_config_set_warehouse": (c_int32, [c_void_p, c_char_p, c_char_p]),
    "quarn_session_config_set_http_path": (c_int32, [c_void_p, c_char_p, c_char_p]),
    "quarn_session_config_set_auth_pat": (c_int32, [c_void_p, c_char_p]),
    "quarn_session_config_set_auth_m2m": (c_int32, [c_void_p, c_char_p, c_char_p]),
    "quarn_session_config_set_auth_u2m": (c_int32, [c_void_p, c_char_p, c_uint16, c_char_p]),
    "quarn_session_config_set_auth_m2m_jwt": (c_int32, [c_void_p] + [c_char_p] * 7),
    "quarn_session_config_set_auth_azure_sp": (c_int32, [c_void_p] + [c_char_p] * 4),
    "quarn_session_config_set_custom_header": (c_int32, [c_void_p, c_char_p, c_char_p]),
    "quarn_session_config_set_proxy": (c_int32, [c_void_p] + [c_char_p] * 4),
    "quarn_session_config_set_tls_trusted_certs": (c_int32, [c_void_p, c_char_p, c_size_t]),
    "quarn_session_config_set_tls_client_certificate":
        (c_int32, [c_void_p, c_char_p, c_size_t, c_char_p, c_size_t]),
    "quarn_session_config_set_request_timeout": (c_int32, [c_void_p, c_uint64]),
    "quarn_session_config_set_retry_config":
        (c_int32, [c_void_p, c_uint64, c_uint64, c_uint32, c_uint64]),
    "quarn_session_config_set_telemetry_config":
        (c_int32, [c_void_p, c_bool, c_uint64, c_uint64, c_uint32, c_uint64, c_uint64]),
    "quarn_session_config_set_telemetry_circuit_breaker_config":
        (c_int32, [c_void_p, c_bool, c_uint32, c_uint64]),
    "quarn_session_config_set_client_conf": (c_int32, [c_void_p, c_char_p, c_char_p]),
    "quarn_session_config_set_session_conf": (c_int32, [c_void_p, c_char_p, c_char_p]),
    "quarn_session_config_set_driver_system_configuration": (c_int32, [c_void_p] + [c_char_p] * 12),
    "quarn_session_config_set_ignore_transactions": (c_int32, [c_void_p, c_bool]),
    "quarn_session_open": (c_int32, [c_void_p, POINTER(c_void_p)]),
    "quarn_session_close": (c_int32, [c_void_p]),
    "quarn_session_test": (c_int32, [c_void_p]),
    "quarn_session_set_autocommit": (c_int32, [c_void_p, c_bool]),
    "quarn_session_get_autocommit": (c_int32, [c_void_p, POINTER(c_bool)]),
    "quarn_session_is_open": (c_int32, [c_void_p, POINTER(c_bool)]),
    "quarn_session_new_statement": (c_int32, [c_void_p, POINTER(c_void_p)]),
    "quarn_statement_set_sql": (c_int32, [c_void_p, c_char_p]),
    "quarn_statement_bind_null": (c_int32, [c_void_p, c_size_t]),
    "quarn_statement_bind_bool": (c_int32, [c_void_p, c_size_t, c_bool]),
    "quarn_statement_bind_int64": (c_int32, [c_void_p, c_size_t, c_int64]),
    "quarn_statement_bind_double": (c_int32, [c_void_p, c_size_t, ctypes.c_double]),
    "quarn_statement_bind_string": (c_int32, [c_void_p, c_size_t, c_char_p]),
    "quarn_statement_bind_parameter": (c_int32, [c_void_p, c_char_p, c_char_p, c_char_p]),
    "quarn_statement_execute": (c_int32, [c_void_p, POINTER(c_void_p)]),
    "quarn_statement_submit": (c_int32, [c_void_p, c_void_p]),
    "quarn_statement_close": (c_int32, [c_void_p]),
    "quarn_statement_canceller_new": (c_int32, [c_void_p, POINTER(c_void_p)]),
    "quarn_statement_canceller_cancel": (c_int32, [c_void_p, POINTER(c_bool)]),
    "quarn_statement_canceller_free": (c_int32, [c_void_p]),
    "quarn_executed_statement_get_result_stream": (c_int32, [c_void_p, POINTER(c_void_p)]),
    "quarn_executed_statement_num_modified_rows": (c_int64, [c_void_p]),
    "quarn_executed_statement_query_id": (c_void_p, [c_void_p]),
    "quarn_executed_statement_close": (c_int32, [c_void_p]),
    "quarn_result_stream_get_schema": (c_int32, [c_void_p, POINTER(ArrowSchema)]),
    "quarn_result_stream_next_batch":
        (c_int32, [c_void_p, POINTER(ArrowArray), POINTER(ArrowSchema)]),
    "quarn_result_stream_close": (c_int32, [c_void_p]),
    "quarn_init_logging": (c_int32, [c_char_p, c_char_p]),
    "quarn_init_logging_callback": (c_int32, [c_char_p, c_void_p, c_void_p]),
    "quarn_metadata_list_catalogs": (c_int32, [c_void_p, POINTER(c_void_p)]),
    "quarn_metadata_list_schemas": (c_int32, [c_void_p] + [c_char_p] * 2 + [POINTER(c_void_p)]),
    "quarn_metadata_list_tables": (c_int32, [c_void_p] + [c_char_p] * 4 + [POINTER(c_void_p)]),
    "quarn_metadata_list_table_types": (c_int32, [c_void_p, POINTER(c_void_p)]),
    "quarn_metadata_list_columns": (c_int32, [c_void_p] + [c_char_p] * 4 + [POINTER(c_void_p)]),
    "quarn_metadata_primary_keys": (c_int32, [c_void_p] + [c_char_p] * 3 + [POINTER(c_void_p)]),
    "quarn_metadata_foreign_keys": (c_int32, [c_void_p] + [c_char_p] * 6 + [POINTER(c_void_p)]),
    "quarn_metadata_functions": (c_int32, [c_void_p] + [c_char_p] * 3 + [POINTER(c_void_p)]),
    "quarn_metadata_procedures": (c_int32, [c_void_p] + [c_char_p] * 3 + [POINTER(c_void_p)]),
    "quarn_metadata_procedure_columns":
        (c_int32, [c_void_p] + [c_char_p] * 4 + [POINTER(c_void_p)]),
}


def load_library():
    lib = ctypes.CDLL(str(LIBRARY))
    for name, (restype, argtypes) in SIGNATURES.items():
        fn = getattr(lib, name)
        fn.restype, fn.argtypes = restype, argtypes
    return lib


@pytest.fixture(scope="module")
def lib():
    return load_library()


def last_error(lib):
    info = ErrorInfo()
    if lib.quarn_get_last_error(byref(info)) == 0:
        return None
    return info.code, info.message.decode()


class Api:
    """Thin helpers over the library for one warehouse."""

    def __init__(self, lib, wh):
        self.lib, self.wh = lib, wh

    def config(self):
        handle = c_void_p()
        assert self.lib.quarn_session_config_new(byref(handle)) == 0
        return handle

    def session(self, configure=None):
        """An open session; `configure(lib, config)` adds settings first."""
        config = self.config()
        assert self.lib.quarn_session_config_set_http_path(
            config, self.wh.url.encode(), self.wh.http_path.encode()) == 0
        assert self.lib.quarn_session_config_set_auth_pat(config, self.wh.token.encode()) == 0
        if configure is not None:
            configure(self.lib, config)
        session = c_void_p()
        assert self.lib.quarn_session_open(config, byref(session)) == 0, last_error(self.lib)
        return session

    def statement(self, session):
        stmt = c_void_p()
        assert self.lib.quarn_session_new_statement(session, byref(stmt)) == 0
        return stmt

    def execute(self, stmt, sql=None):
        if sql is not None:
            assert self.lib.quarn_statement_set_sql(stmt, sql.encode()) == 0
        executed = c_void_p()
        status = self.lib.quarn_statement_execute(stmt, byref(executed))
        assert status == 0, last_error(self.lib)
        return executed

    def stream(self, executed):
        stream = c_void_p()
        assert self.lib.quarn_executed_statement_get_result_stream(executed, byref(stream)) == 0
        return stream

    def read_all(self, stream):
        """Every batch of the stream as a pyarrow table (imports take ownership)."""
        batches = []
        while True:
            array, schema = ArrowArray(), ArrowSchema()
            assert self.lib.quarn_result_stream_next_batch(stream, byref(array), byref(schema)) == 0
            if not array.release:
                assert not schema.release
                return pa.Table.from_batches(batches) if batches else None
            batches.append(pa.RecordBatch._import_from_c(ctypes.addressof(array),
                                                         ctypes.addressof(schema)))


@pytest.fixture
def api(lib, wh):
    return Api(lib, wh)


@pytest.fixture
def session(api):
    s = api.session()
    yield s
    api.lib.quarn_session_close(s)


# --- Argument checks ---------------------------------------------------------

def config_cases():
    """(name, call(lib, config), expected status, expected message) for the
    configuration setters; `config` is a fresh handle."""
    u8 = lambda s: s.encode()  # noqa: E731
    return [
        ("setter with null handle",
         lambda lib, c: lib.quarn_session_config_set_auth_pat(None, b"t"),
         1, "config handle must not be null"),
        ("required text null",
         lambda lib, c: lib.quarn_session_config_set_warehouse(c, None, b"w"),
         1, "host must not be null"),
        ("required text not UTF-8",
         lambda lib, c: lib.quarn_session_config_set_http_path(c, b"h", BAD_UTF8),
         1, "http_path is not valid UTF-8"),
        ("first bad argument wins",
         lambda lib, c: lib.quarn_session_config_set_auth_m2m(c, BAD_UTF8, None),
         1, "client_id is not valid UTF-8"),
        ("empty text is accepted",
         lambda lib, c: lib.quarn_session_config_set_auth_pat(c, b""), 0, None),
        ("header name null",
         lambda lib, c: lib.quarn_session_config_set_custom_header(c, None, b"v"),
         1, "header name must not be null"),
        ("optional proxy field not UTF-8",
         lambda lib, c: lib.quarn_session_config_set_proxy(c, b"http://p", BAD_UTF8, None, None),
         1, "proxy username is not valid UTF-8"),
        ("optional texts may be null",
         lambda lib, c: lib.quarn_session_config_set_proxy(c, b"http://p", None, None, None),
         0, None),
        ("trusted certs null",
         lambda lib, c: lib.quarn_session_config_set_tls_trusted_certs(c, None, 0),
         1, "trusted certs pem must not be null"),
        ("trusted certs empty buffer",
         lambda lib, c: lib.quarn_session_config_set_tls_trusted_certs(c, b"", 0), 0, None),
        ("client cert and key both empty report the cert",
         lambda lib, c: lib.quarn_session_config_set_tls_client_certificate(c, b"", 0, b"", 0),
         1, "mTLS client cert must be a non-empty PEM buffer"),
        ("client key empty",
         lambda lib, c: lib.quarn_session_config_set_tls_client_certificate(c, b"x", 1, None, 0),
         1, "mTLS client key must be a non-empty PEM buffer"),
        ("retry min wait zero",
         lambda lib, c: lib.quarn_session_config_set_retry_config(c, 0, 10, 3, 0),
         1, "retry min_wait_ms must be > 0"),
        ("retry max below min is raised, not refused",
         lambda lib, c: lib.quarn_session_config_set_retry_config(c, 500, 100, 2**32 - 1, 100),
         0, None),
        ("telemetry batch size zero even when disabled",
         lambda lib, c: lib.quarn_session_config_set_telemetry_config(c, False, 0, 1, 0, 0, 1),
         1, "telemetry batch_size must be > 0"),
        ("telemetry close flush timeout zero",
         lambda lib, c: lib.quarn_session_config_set_telemetry_config(c, True, 1, 1, 0, 0, 0),
         1, "telemetry close_flush_timeout_ms must be > 0"),
        ("circuit breaker threshold zero when enabled",
         lambda lib, c: lib.quarn_session_config_set_telemetry_circuit_breaker_config(c, True, 0, 1),
         1, "telemetry circuit breaker threshold must be > 0 when enabled"),
        ("circuit breaker zeros when disabled",
         lambda lib, c: lib.quarn_session_config_set_telemetry_circuit_breaker_config(c, False, 0, 0),
         0, None),
        ("client conf key in any case",
         lambda lib, c: lib.quarn_session_config_set_client_conf(c, b"SKYHAUL_ENABLED", b"false"),
         0, None),
        ("client conf unknown key",
         lambda lib, c: lib.quarn_session_config_set_client_conf(c, b"no_such_knob", b"1"),
         1, None),
        ("session conf value null",
         lambda lib, c: lib.quarn_session_config_set_session_conf(c, b"k", None),
         1, "session_conf value must not be null"),
        ("driver texts checked with driver_name after os_arch",
         lambda lib, c: lib.quarn_session_config_set_driver_system_configuration(
             c, BAD_UTF8, BAD_UTF8, *([None] * 10)),
         1, "driver_version is not valid UTF-8"),
        ("driver texts all null",
         lambda lib, c: lib.quarn_session_config_set_driver_system_configuration(c, *([None] * 12)),
         0, None),
        ("u2m with no port and no texts",
         lambda lib, c: lib.quarn_session_config_set_auth_u2m(c, None, 0, None), 0, None),
        ("new with null out",
         lambda lib, c: lib.quarn_session_config_new(None),
         1, "quarn_session_config_new: out must not be null"),
        ("warehouse with a text after a NUL",
         lambda lib, c: lib.quarn_session_config_set_warehouse(c, u8("h"), b"w\x00\xff"), 0, None),
    ]


@pytest.mark.parametrize("name,call,status,message", config_cases(),
                         ids=[c[0] for c in config_cases()])
def test_configuration_argument_checks(lib, name, call, status, message):
    config = c_void_p()
    assert lib.quarn_session_config_new(byref(config)) == 0
    try:
        assert call(lib, config) == status, name
        err = last_error(lib)
        if status == 0:
            assert err is None, name
        else:
            assert err[0] == status, name
            if message is not None:
                assert err[1] == message, name
    finally:
        lib.quarn_session_config_free(config)


def handle_cases():
    """(name, call(lib, stmt), status, message) on an open statement `stmt`."""
    flag = c_bool(True)
    return [
        ("bind with null statement",
         lambda lib, s: lib.quarn_statement_bind_int64(None, 1, 5),
         1, "statement handle must not be null"),
        ("largest ordinal", lambda lib, s: lib.quarn_statement_bind_null(s, 65536), 0, None),
        ("ordinal past the largest",
         lambda lib, s: lib.quarn_statement_bind_bool(s, 65537, True),
         1, "positional parameter ordinal 65537 exceeds the maximum of 65536"),
        ("ordinal near size_t max",
         lambda lib, s: lib.quarn_statement_bind_double(s, 2**64 - 1, 1.0),
         1, f"positional parameter ordinal {2**64 - 1} exceeds the maximum of 65536"),
        ("ordinal zero",
         lambda lib, s: lib.quarn_statement_bind_int64(s, 0, 1),
         1, "positional parameter ordinal must be >= 1 (1-based)"),
        ("null string value reported before the ordinal",
         lambda lib, s: lib.quarn_statement_bind_string(s, 70000, None),
         1, "string parameter value must not be null"),
        ("ordinal reported before bad UTF-8",
         lambda lib, s: lib.quarn_statement_bind_string(s, 70000, BAD_UTF8),
         1, "positional parameter ordinal 70000 exceeds the maximum of 65536"),
        ("string not UTF-8",
         lambda lib, s: lib.quarn_statement_bind_string(s, 1, BAD_UTF8),
         1, "string parameter is not valid UTF-8"),
        ("string ordinal zero",
         lambda lib, s: lib.quarn_statement_bind_string(s, 0, b"x"),
         1, "positional parameter ordinal must be >= 1 (1-based)"),
        ("raw parameter type null",
         lambda lib, s: lib.quarn_statement_bind_parameter(s, b"n", None, b"v"),
         1, "parameter sql_type must not be null"),
        ("raw parameter type not UTF-8",
         lambda lib, s: lib.quarn_statement_bind_parameter(s, None, BAD_UTF8, None),
         1, "parameter sql_type is not valid UTF-8"),
        ("raw parameter type empty",
         lambda lib, s: lib.quarn_statement_bind_parameter(s, None, b"", None),
         1, "parameter sql_type must not be empty"),
        ("raw parameter type of one blank",
         lambda lib, s: lib.quarn_statement_bind_parameter(s, None, b" ", None), 0, None),
        ("raw parameter name not UTF-8",
         lambda lib, s: lib.quarn_statement_bind_parameter(s, BAD_UTF8, b"INT", b"1"),
         1, "parameter name is not valid UTF-8"),
        ("raw parameter value not UTF-8",
         lambda lib, s: lib.quarn_statement_bind_parameter(s, b"n", b"INT", BAD_UTF8),
         1, "parameter value is not valid UTF-8"),
        ("sql null", lambda lib, s: lib.quarn_statement_set_sql(s, None), 1, "sql must not be null"),
        ("sql not UTF-8",
         lambda lib, s: lib.quarn_statement_set_sql(s, b"SELECT '" + BAD_UTF8 + b"'"),
         1, "sql is not valid UTF-8"),
        ("execute with null out",
         lambda lib, s: lib.quarn_statement_execute(s, None),
         1, "quarn_statement_execute: out must not be null"),
        ("submit whatever it is given",
         lambda lib, s: lib.quarn_statement_submit(None, None),
         1, "async submit is not exposed over the v0 C ABI; use the synchronous execute path"),
        ("close with null statement",
         lambda lib, s: lib.quarn_statement_close(None),
         1, "quarn_statement_close: stmt must not be null"),
        ("canceller with null out",
         lambda lib, s: lib.quarn_statement_canceller_new(s, None),
         1, "quarn_statement_canceller_new: out must not be null"),
        ("cancel with null canceller writes false first",
         lambda lib, s: (lib.quarn_statement_canceller_cancel(None, byref(flag)) * 10
                         + int(flag.value)),
         10, "quarn_statement_canceller_cancel: handle must not be null"),
        ("canceller free with null",
         lambda lib, s: lib.quarn_statement_canceller_free(None),
         1, "quarn_statement_canceller_free: handle must not be null"),
        ("stream from null executed handle",
         lambda lib, s: lib.quarn_executed_statement_get_result_stream(None, None),
         1, "get_result_stream: exec must not be null"),
        ("executed close with null",
         lambda lib, s: lib.quarn_executed_statement_close(None),
         1, "quarn_executed_statement_close: exec must not be null"),
        ("schema of null stream",
         lambda lib, s: lib.quarn_result_stream_get_schema(None, None),
         1, "quarn_result_stream_get_schema: stream must not be null"),
        ("stream close with null",
         lambda lib, s: lib.quarn_result_stream_close(None),
         1, "quarn_result_stream_close: stream must not be null"),
        ("session calls with null",
         lambda lib, s: lib.quarn_session_test(None),
         1, "quarn_session_test: session must not be null"),
        ("session flag with both null reports the session",
         lambda lib, s: lib.quarn_session_get_autocommit(None, None),
         1, "quarn_session_get_autocommit: session must not be null"),
        ("new statement with null out",
         lambda lib, s: lib.quarn_session_new_statement(None, None),
         1, "quarn_session_new_statement: session and out must be non-null"),
        ("open with null config",
         lambda lib, s: lib.quarn_session_open(None, None),
         1, "quarn_session_open: config and out must be non-null"),
    ]


@pytest.mark.parametrize("name,call,status,message", handle_cases(),
                         ids=[c[0] for c in handle_cases()])
def test_statement_and_handle_argument_checks(api, session, name, call, status, message):
    stmt = api.statement(session)
    try:
        assert call(api.lib, stmt) == status, name
        err = last_error(api.lib)
        if status == 0:
            assert err is None, name
        else:
            assert err == (1, message), name
    finally:
        api.lib.quarn_statement_close(stmt)


def test_functions_without_a_status_report_through_the_last_error(lib):
    assert lib.quarn_executed_statement_num_modified_rows(None) == -1
    assert last_error(lib) == (1, "quarn_executed_statement_num_modified_rows: exec must not be null")
    assert lib.quarn_executed_statement_query_id(None) is None
    assert last_error(lib) == (1, "quarn_executed_statement_query_id: exec must not be null")
    array, schema = ArrowArray(), ArrowSchema()
    for args in ((byref(array), None), (None, byref(schema))):
        assert lib.quarn_result_stream_next_batch(c_void_p(1), *args) == 1
        assert last_error(lib) == (1, "quarn_result_stream_next_batch: out pointers must not be null")


# --- The last error ----------------------------------------------------------

def test_last_error_record_stays_until_the_next_call(lib):
    assert lib.quarn_get_last_error(None) == 0
    assert lib.quarn_session_close(None) == 1
    first, second = ErrorInfo(), ErrorInfo()
    assert lib.quarn_get_last_error(byref(first)) == 1
    assert lib.quarn_get_last_error(byref(second)) == 1
    pointer = ctypes.cast(first.message, c_void_p).value
    assert ctypes.cast(second.message, c_void_p).value == pointer
    assert (first.code, first.sql_state, first.query_id, first.vendor_code, first.http_status,
            first.retryable) == (1, None, None, 0, 0, 0)
    # Freeing a configuration (or NULL) leaves the record alone.
    lib.quarn_session_config_free(None)
    assert last_error(lib) == (1, "quarn_session_close: session must not be null")
    # A successful call empties it and leaves the caller's record untouched.
    config = c_void_p()
    assert lib.quarn_session_config_new(byref(config)) == 0
    kept = ErrorInfo(code=77)
    assert lib.quarn_get_last_error(byref(kept)) == 0 and kept.code == 77
    lib.quarn_session_config_free(config)


def test_last_error_is_per_thread(lib):
    assert lib.quarn_session_close(None) == 1
    seen = []
    t = threading.Thread(target=lambda: seen.append(last_error(lib)))
    t.start()
    t.join()
    assert seen == [None]
    assert last_error(lib)[0] == 1


def test_server_error_fields_reach_the_record(api, session):
    stmt = api.statement(session)
    assert api.lib.quarn_statement_set_sql(stmt, b"SELECT * FROM no_such_table") == 0
    out = c_void_p()
    assert api.lib.quarn_statement_execute(stmt, byref(out)) == 13
    info = ErrorInfo()
    assert api.lib.quarn_get_last_error(byref(info)) == 1
    assert info.code == 13 and info.sql_state == b"42P01"
    assert b"error_code=TABLE_OR_VIEW_NOT_FOUND" in info.message
    assert not out.value
    assert api.lib.quarn_statement_close(stmt) == 0


def test_service_error_with_a_nul_in_its_message(api, session, wh):
    lib = api.lib
    wh.add_fault({"path": "/statements$", "method": "POST", "action": "error", "status": 400,
                  "error_code": "INVALID_PARAMETER_VALUE", "message": "bad\u0000thing"})
    stmt = api.statement(session)
    assert lib.quarn_statement_set_sql(stmt, b"SELECT 1") == 0
    status = lib.quarn_statement_execute(stmt, byref(c_void_p()))
    info = ErrorInfo()
    assert lib.quarn_get_last_error(byref(info)) == 1
    assert info.code == status != 0
    # The NUL is shown, not where the text ends; the code follows the message.
    assert b"bad?thing" in info.message
    assert info.message.endswith(b"; error_code=INVALID_PARAMETER_VALUE")
    assert info.http_status == 400
    assert lib.quarn_statement_close(stmt) == 0


def test_custom_header_value_echoed_by_the_server_is_masked(api, wh):
    lib = api.lib
    secret = b"hdr-sentinel-value-c-0f3a"
    config = api.config()
    assert lib.quarn_session_config_set_http_path(
        config, wh.url.encode(), wh.http_path.encode()) == 0
    assert lib.quarn_session_config_set_auth_pat(config, wh.token.encode()) == 0
    assert lib.quarn_session_config_set_custom_header(config, b"X-Custom-Secret", secret) == 0
    session = c_void_p()
    assert lib.quarn_session_open(config, byref(session)) == 0, last_error(lib)
    try:
        wh.add_fault({"path": "/statements$", "method": "POST", "action": "error", "status": 400,
                      "error_code": "BAD_REQUEST",
                      "message": f"echo: X-Custom-Secret: {secret.decode()}"})
        stmt = api.statement(session)
        assert lib.quarn_statement_set_sql(stmt, b"SELECT 1") == 0
        assert lib.quarn_statement_execute(stmt, byref(c_void_p())) != 0
        info = ErrorInfo()
        assert lib.quarn_get_last_error(byref(info)) == 1
        assert secret not in info.message, info.message
        assert b"echo: X-Custom-Secret: <redacted>" in info.message, info.message
        assert lib.quarn_statement_close(stmt) == 0
    finally:
        assert lib.quarn_session_close(session) == 0


# --- Statements and results --------------------------------------------------

def test_typed_and_raw_parameters(api, session, wh):
    lib = api.lib
    stmt = api.statement(session)
    # Ordinal 3 first: 1 and 2 become NULL, then 1 is replaced.
    assert lib.quarn_statement_set_sql(stmt, b"SELECT ? AS a, ? AS b, ? AS c, ? AS d, ? AS e") == 0
    assert lib.quarn_statement_bind_int64(stmt, 3, 7) == 0
    assert lib.quarn_statement_bind_bool(stmt, 1, True) == 0
    assert lib.quarn_statement_bind_double(stmt, 4, 2.5) == 0
    assert lib.quarn_statement_bind_string(stmt, 5, "é".encode()) == 0
    executed = api.execute(stmt)
    stream = api.stream(executed)
    table = api.read_all(stream)
    assert table.to_pylist() == [{"a": True, "b": None, "c": 7, "d": 2.5, "e": "é"}]
    assert lib.quarn_result_stream_close(stream) == 0
    assert lib.quarn_executed_statement_close(executed) == 0
    # set_sql drops every binding; unnamed raw parameters take positions in
    # the order they were appended; an empty value stays a value.
    wh.clear_requests()
    assert lib.quarn_statement_set_sql(stmt, b"SELECT 5 AS five") == 0
    executed = api.execute(stmt)
    posted = [json.loads(r["body"]) for r in wh.requests(path="/statements$")
              if r["method"] == "POST"]
    assert not posted[-1].get("parameters")
    lib.quarn_executed_statement_close(executed)
    assert lib.quarn_statement_set_sql(stmt, b"SELECT ? AS x, ? AS y, ? AS z") == 0
    assert lib.quarn_statement_bind_parameter(stmt, None, b"INT", b"1") == 0
    assert lib.quarn_statement_bind_parameter(stmt, b"", b"STRING", b"") == 0
    assert lib.quarn_statement_bind_parameter(stmt, None, b"STRING", None) == 0
    executed = api.execute(stmt)
    stream = api.stream(executed)
    assert api.read_all(stream).to_pylist() == [{"x": 1, "y": "", "z": None}]
    lib.quarn_result_stream_close(stream)
    lib.quarn_executed_statement_close(executed)
    # Named and unnamed raw parameters together fail at execute.
    assert lib.quarn_statement_set_sql(stmt, b"SELECT :a AS a, ? AS b") == 0
    assert lib.quarn_statement_bind_parameter(stmt, b"a", b"INT", b"1") == 0
    assert lib.quarn_statement_bind_parameter(stmt, None, b"INT", b"2") == 0
    out = c_void_p()
    assert lib.quarn_statement_execute(stmt, byref(out)) == 1
    assert last_error(lib) == (
        1, "positional and named raw parameters are mutually exclusive; pass only one")
    assert lib.quarn_statement_close(stmt) == 0


def test_draining_a_stream_closes_the_statement_once(api, session, wh):
    lib = api.lib
    stmt = api.statement(session)
    executed = api.execute(stmt, "SELECT i FROM range(3) t(i)")
    sid = ctypes.string_at(lib.quarn_executed_statement_query_id(executed)).decode()
    stream = api.stream(executed)
    schema = ArrowSchema()
    assert lib.quarn_result_stream_get_schema(stream, byref(schema)) == 0
    assert pa.Schema._import_from_c(ctypes.addressof(schema)).names == ["i"]
    assert api.read_all(stream).column("i").to_pylist() == [0, 1, 2]

    def deletes():
        return [r for r in wh.requests(path=f"/statements/{sid}$") if r["method"] == "DELETE"]
    deadline = time.monotonic() + 10
    while not deletes() and time.monotonic() < deadline:
        time.sleep(0.02)
    # Closing everything afterwards sends no second DELETE.
    assert lib.quarn_result_stream_close(stream) == 0
    assert lib.quarn_executed_statement_close(executed) == 0
    assert lib.quarn_statement_close(stmt) == 0
    time.sleep(0.3)
    assert len(deletes()) == 1


# name, warehouse switches (10 inline chunks of 1,000 rows), the rows handed
# out before the failure, a part of its message
DAMAGED_INLINE_CHUNKS = [
    ("chunk 3 holds half its rows", dict(inline_short_chunk=3, inline_short_chunk_rows=500), 3_000,
     "Chunk 3 holds 500 rows but its chunk record declares 1000"),
    ("chunk 7's answer replayed for chunk 8",
     dict(inline_wrong_chunk=8, inline_wrong_chunk_answer=7, inline_wrong_chunk_times=1), 8_000,
     "asked for chunk 8 at row_offset 8000, got chunk 7 at row_offset 7000"),
    # Refused with the statement answer: the execute fails.
    ("the statement answer carries chunk 3, no row total", dict(inline_first_chunk=3, manifest_no_row_count=True),
     0, "The statement response carries chunk 3 at row_offset 3000, not chunk 0 at row_offset 0"),
    ("the statement answer's chunk 0 claims row_offset 500", dict(inline_first_row_offset=500), 0,
     "The statement response carries chunk 0 at row_offset 500, not chunk 0 at row_offset 0"),
    # A row total of -1 (a server that does not know it): each chunk is still
    # held to its record.
    ("a row total of -1, chunk 3 holds half its rows",
     dict(manifest_row_count=-1, inline_short_chunk=3, inline_short_chunk_rows=500), 3_000,
     "Chunk 3 holds 500 rows but its chunk record declares 1000"),
]


@pytest.mark.parametrize("switches,rows,expected", [c[1:] for c in DAMAGED_INLINE_CHUNKS],
                         ids=[c[0] for c in DAMAGED_INLINE_CHUNKS])
def test_a_damaged_inline_chunk_is_data_loss(api, session, wh, switches, rows, expected):
    """One inline chunk answer of ten is short or not the one asked for: the
    stream hands out every row before it once, then fails with
    QUARN_STATUS_DATA_LOSS (9), and stays failed. A statement answer whose
    chunk is not chunk 0 at row 0 fails the execute the same way. The error
    names the statement and is not retryable."""
    wh.set_config(links_threshold_bytes=-1, inline_chunk_rows=1_000, **switches)
    lib = api.lib
    stmt = api.statement(session)
    assert lib.quarn_statement_set_sql(stmt, b"SELECT i FROM range(10000) t(i)") == 0
    executed, stream = c_void_p(), None
    status = lib.quarn_statement_execute(stmt, byref(executed))
    ids = []
    if status == 0:
        stream = api.stream(executed)
        while True:
            array, schema = ArrowArray(), ArrowSchema()
            status = lib.quarn_result_stream_next_batch(stream, byref(array), byref(schema))
            if status != 0:
                break
            assert array.release, "the stream ended without an error"
            ids += pa.RecordBatch._import_from_c(ctypes.addressof(array),
                                                 ctypes.addressof(schema)).column(0).to_pylist()
    assert ids == list(range(rows))
    # The statement this test ran, the last the warehouse was given.
    query_id = wh.statements()[-1]["statement_id"].encode()
    for _ in range(2 if stream else 1):
        assert status == 9
        info = ErrorInfo()
        assert lib.quarn_get_last_error(byref(info)) == 1
        assert info.code == 9 and expected in info.message.decode(), info.message
        assert (info.query_id, info.retryable) == (query_id, 0)
        if stream:
            status = lib.quarn_result_stream_next_batch(stream, byref(ArrowArray()), byref(ArrowSchema()))
    if stream:
        assert lib.quarn_result_stream_close(stream) == 0
        assert lib.quarn_executed_statement_close(executed) == 0
    assert lib.quarn_statement_close(stmt) == 0


# name, warehouse switches (10,000 rows in inline chunks of 1,000), the rows
# the stream hands out, the chunk GETs expected (by index)
INLINE_ROW_TOTALS = [
    ("the manifest announces half the rows", dict(manifest_rows_short_by=5_000), 5_000, [1, 2, 3, 4]),
    ("empty chunks naming a next index after the last row, no chunk count",
     dict(inline_empty_tail=50, manifest_no_chunk_count=True), 10_000, list(range(1, 10))),
    # -1: a server that does not know the total; the chunk count bounds the
    # result, also past a chunk that names no next one.
    ("a row total of -1", dict(manifest_row_count=-1), 10_000, list(range(1, 10))),
    ("a row total of -1, chunk 7 names no next chunk", dict(manifest_row_count=-1, inline_no_next_chunk=7), 10_000,
     list(range(1, 10))),
]


@pytest.mark.parametrize("switches,rows,asked", [c[1:] for c in INLINE_ROW_TOTALS],
                         ids=[c[0] for c in INLINE_ROW_TOTALS])
def test_an_inline_stream_asks_for_no_chunk_past_its_row_total(api, session, wh, switches, rows, asked):
    """The stream ends cleanly once the announced rows are handed out, and no
    chunk after the one that reached the total is asked for. A total of -1
    announces none: every chunk the manifest counts is read."""
    wh.set_config(links_threshold_bytes=-1, inline_chunk_rows=1_000, **switches)
    lib = api.lib
    stmt = api.statement(session)
    executed = api.execute(stmt, "SELECT i FROM range(10000) t(i)")
    stream = api.stream(executed)
    assert api.read_all(stream).column("i").to_pylist() == list(range(rows))
    assert [int(r["path"].rsplit("/", 1)[-1]) for r in wh.requests(path="/result/chunks/")] == asked
    assert lib.quarn_result_stream_close(stream) == 0
    assert lib.quarn_executed_statement_close(executed) == 0
    assert lib.quarn_statement_close(stmt) == 0


def test_a_second_stream_is_refused_also_after_the_first_closed(api, session):
    lib = api.lib
    stmt = api.statement(session)
    executed = api.execute(stmt, "SELECT 1 AS one")
    first = api.stream(executed)
    assert lib.quarn_result_stream_close(first) == 0
    again = c_void_p()
    assert lib.quarn_executed_statement_get_result_stream(executed, byref(again)) == 1
    assert last_error(lib) == (
        1, "a result stream has already been taken from this executed statement; only one is allowed")
    # An invalidated handle refuses with 11 and never gives a stream.
    other = api.execute(stmt, "SELECT 2 AS two")
    assert lib.quarn_executed_statement_get_result_stream(executed, byref(again)) == 11
    lib.quarn_executed_statement_close(executed)
    lib.quarn_executed_statement_close(other)
    lib.quarn_statement_close(stmt)


def test_failed_execute_retires_the_previous_execution(api, session):
    lib = api.lib
    stmt = api.statement(session)
    executed = api.execute(stmt, "SELECT 1 AS one")
    assert lib.quarn_statement_set_sql(stmt, b"SELECT * FROM no_such_table") == 0
    assert lib.quarn_statement_execute(stmt, byref(c_void_p())) == 13
    assert lib.quarn_executed_statement_num_modified_rows(executed) == -1
    assert last_error(lib)[0] == 11
    assert lib.quarn_executed_statement_close(executed) == 0
    assert lib.quarn_statement_close(stmt) == 0


def test_cancel_from_another_thread(api, session, wh):
    lib = api.lib
    # The server answers the execute's POST at once, so the client learns the
    # statement id and polls while the statement is held.
    wh.set_config(default_wait_timeout_seconds=0.0)
    stmt = api.statement(session)
    canceller = c_void_p()
    assert lib.quarn_statement_canceller_new(stmt, byref(canceller)) == 0
    # Before any execute there is nothing to cancel.
    flag = c_bool(True)
    assert lib.quarn_statement_canceller_cancel(canceller, byref(flag)) == 0
    assert flag.value is False
    assert lib.quarn_statement_set_sql(stmt, b"/* warehouse:hold=c1 */ SELECT 1 AS one") == 0
    outcome = {}

    def run():
        out = c_void_p()
        outcome["status"] = lib.quarn_statement_execute(stmt, byref(out))
        outcome["out"] = out.value

    t = threading.Thread(target=run)
    t.start()
    try:
        wh.wait_hold("c1", 1)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not [
                r for r in wh.requests(path="/statements/[^/]+$") if r["method"] == "GET"]:
            time.sleep(0.01)
        flag = c_bool(False)
        assert lib.quarn_statement_canceller_cancel(canceller, byref(flag)) == 0
        assert flag.value is True
    finally:
        t.join(30)
        wh.release_hold("c1")
    assert not t.is_alive()
    assert outcome["status"] == 8 and outcome["out"] is None
    # The canceller outlives its statement.
    assert lib.quarn_statement_close(stmt) == 0
    assert lib.quarn_statement_canceller_cancel(canceller, None) == 0
    assert lib.quarn_statement_canceller_free(canceller) == 0


def test_session_close_frees_the_handle_and_statements_keep_working(api):
    lib = api.lib
    session = api.session()
    stmt = api.statement(session)
    flag = c_bool(False)
    assert lib.quarn_session_is_open(session, byref(flag)) == 0 and flag.value
    assert lib.quarn_session_close(session) == 0
    # The statement holds its own reference; its requests are the server's to judge.
    out = c_void_p()
    status = lib.quarn_statement_set_sql(stmt, b"SELECT 1")
    assert status == 0
    lib.quarn_statement_execute(stmt, byref(out))
    if out.value:
        lib.quarn_executed_statement_close(out)
    assert lib.quarn_statement_close(stmt) == 0


def test_every_setting_reaches_an_open_session(api, wh):
    lib = api.lib
    config = api.config()
    host = wh.url.encode()
    assert lib.quarn_session_config_set_warehouse(
        config, host, wh.http_path.rsplit("/", 1)[1].encode()) == 0
    assert lib.quarn_session_config_set_auth_pat(config, wh.token.encode()) == 0
    assert lib.quarn_session_config_set_custom_header(config, b"X-C-Test", b"one") == 0
    assert lib.quarn_session_config_set_custom_header(config, b"X-C-Test", b"two") == 0
    assert lib.quarn_session_config_set_request_timeout(config, 30000) == 0
    assert lib.quarn_session_config_set_retry_config(config, 100, 1000, 2, 0) == 0
    assert lib.quarn_session_config_set_telemetry_config(config, False, 10, 1000, 1, 0, 1000) == 0
    assert lib.quarn_session_config_set_client_conf(config, b"skyhaul_enabled", b"false") == 0
    assert lib.quarn_session_config_set_session_conf(config, b"ansi_mode", b"false") == 0
    assert lib.quarn_session_config_set_session_conf(config, b"ansi_mode", b"true") == 0
    assert lib.quarn_session_config_set_driver_system_configuration(
        config, b"c-test", *([None] * 11)) == 0
    assert lib.quarn_session_config_set_oauth_token_endpoint(config, b"") == 0
    wh.clear_requests()
    session = c_void_p()
    assert lib.quarn_session_open(config, byref(session)) == 0, last_error(lib)
    assert lib.quarn_session_test(session) == 0
    created = [r for r in wh.requests(path="/sessions$") if r["method"] == "POST"]
    assert len(created) == 1
    assert json.loads(created[0]["body"])["session_confs"] == {"ansi_mode": "true"}
    statements = [r for r in wh.requests(path="/statements$") if r["method"] == "POST"]
    headers = {k.lower(): v for k, v in statements[-1]["headers"].items()}
    assert "x-c-test" in headers
    assert lib.quarn_session_close(session) == 0


OPEN_CASES = [
    # (name, setters(lib, config, wh), status, message)
    ("connection without auth",
     lambda lib, c, wh: None,
     1, "session config requires auth (set_auth_pat, set_auth_m2m, set_auth_m2m_jwt, "
        "set_auth_u2m, or set_auth_azure_sp)"),
    ("empty token",
     lambda lib, c, wh: lib.quarn_session_config_set_auth_pat(c, b""),
     1, "PAT auth requires a non-empty access token"),
    ("m2m without client id",
     lambda lib, c, wh: lib.quarn_session_config_set_auth_m2m(c, b"", b"s"),
     1, "OAuth M2M auth requires a non-empty client_id"),
    ("m2m without secret",
     lambda lib, c, wh: lib.quarn_session_config_set_auth_m2m(c, b"id", b""),
     1, "OAuth M2M auth requires a non-empty client_secret"),
    ("m2m jwt without key file",
     lambda lib, c, wh: lib.quarn_session_config_set_auth_m2m_jwt(
         c, b"id", b"", b"kid", None, None, None, None),
     1, "OAuth M2M private-key auth requires a non-empty jwt_key_file"),
    ("azure without secret",
     lambda lib, c, wh: lib.quarn_session_config_set_auth_azure_sp(c, b"id", b"", None, None),
     1, "Azure SP auth requires a non-empty azure_client_secret"),
    ("the later auth choice replaces the earlier",
     lambda lib, c, wh: (lib.quarn_session_config_set_auth_m2m(c, b"", b""),
                         lib.quarn_session_config_set_auth_pat(c, wh.token.encode())),
     0, None),
    ("the endpoints form of the path",
     lambda lib, c, wh: (lib.quarn_session_config_set_http_path(
         c, wh.url.encode(), wh.http_path.replace("/warehouses/", "/endpoints/").encode()),
         lib.quarn_session_config_set_auth_pat(c, wh.token.encode())),
     0, None),
]


@pytest.mark.parametrize("name,setters,status,message", OPEN_CASES,
                         ids=[c[0] for c in OPEN_CASES])
def test_open_checks_and_translation(api, wh, name, setters, status, message):
    lib = api.lib
    config = api.config()
    # A connection and no auth; each case adds its own.
    lib.quarn_session_config_set_http_path(config, wh.url.encode(), wh.http_path.encode())
    setters(lib, config, wh)
    session = c_void_p()
    assert lib.quarn_session_open(config, byref(session)) == status, name
    if status == 0:
        assert lib.quarn_session_test(session) == 0, name
        assert lib.quarn_session_close(session) == 0, name
    else:
        assert last_error(lib) == (status, message), name
        assert not session.value, name


def test_transactions_when_not_ignored(api, wh):
    lib = api.lib
    config = api.config()
    lib.quarn_session_config_set_http_path(config, wh.url.encode(), wh.http_path.encode())
    lib.quarn_session_config_set_auth_pat(config, wh.token.encode())
    assert lib.quarn_session_config_set_ignore_transactions(config, False) == 0
    session = c_void_p()
    assert lib.quarn_session_open(config, byref(session)) == 0
    wh.clear_requests()
    assert lib.quarn_session_set_autocommit(session, False) == 0
    flag = c_bool(True)
    assert lib.quarn_session_get_autocommit(session, byref(flag)) == 0 and flag.value is False
    bodies = [r["body"] for r in wh.requests(path="/statements$") if r["method"] == "POST"]
    assert any("SET AUTOCOMMIT = FALSE" in b for b in bodies)
    assert lib.quarn_session_close(session) == 0


# --- Catalog metadata ------------------------------------------------------

def statements_sent(wh) -> list[str]:
    return [json.loads(r["body"])["statement"] for r in wh.requests(path="/statements$")
            if r["method"] == "POST"]


LONG_2_BYTE = "\u00e9".encode() * 128  # 256 bytes, 128 characters

METADATA_CASES = [
    # (name, call(lib, session, out), status, message); `out` holds a sentinel.
    ("null session",
     lambda lib, s, out: lib.quarn_metadata_list_catalogs(None, out),
     1, "metadata: session must not be null"),
    ("null session and null out report the session",
     lambda lib, s, out: lib.quarn_metadata_list_table_types(None, None),
     1, "metadata: session must not be null"),
    ("null out reported before a bad filter",
     lambda lib, s, out: lib.quarn_metadata_list_schemas(s, BAD_UTF8, None, None),
     1, "metadata: out must not be null"),
    ("schema pattern not UTF-8",
     lambda lib, s, out: lib.quarn_metadata_list_schemas(s, b"memory", BAD_UTF8, out),
     1, "schema_pattern is not valid UTF-8"),
    ("table types not UTF-8",
     lambda lib, s, out: lib.quarn_metadata_list_tables(s, None, None, None, BAD_UTF8, out),
     1, "table_types is not valid UTF-8"),
    ("first bad filter in argument order",
     lambda lib, s, out: lib.quarn_metadata_list_columns(s, None, BAD_UTF8, b"%" * 256, None, out),
     1, "schema_pattern is not valid UTF-8"),
    ("primary keys, table null",
     lambda lib, s, out: lib.quarn_metadata_primary_keys(s, b"c", b"s", None, out),
     1, "table must not be null"),
    ("primary keys, table empty",
     lambda lib, s, out: lib.quarn_metadata_primary_keys(s, b"c", b"s", b"", out),
     1, "identifier must not be empty"),
    ("primary keys, table of blanks",
     lambda lib, s, out: lib.quarn_metadata_primary_keys(s, b"c", b"s", b" \t ", out),
     1, "identifier must not be all whitespace"),
    ("primary keys, empty catalog is absent and refused by the operation",
     lambda lib, s, out: lib.quarn_metadata_primary_keys(s, b"", b"s", b"t", out),
     1, "primary_keys requires a catalog identifier"),
    ("primary keys, no schema",
     lambda lib, s, out: lib.quarn_metadata_primary_keys(s, b"c", None, b"t", out),
     1, "primary_keys requires a schema identifier"),
    ("catalog with a backtick",
     lambda lib, s, out: lib.quarn_metadata_functions(s, b"a`b", None, None, out),
     1, "identifier must not contain a backtick character"),
    ("schema pattern with a backtick is accepted",
     lambda lib, s, out: lib.quarn_metadata_functions(s, None, b"a`b", None, out), 0, None),
    ("catalog of 256 bytes in 128 characters",
     lambda lib, s, out: lib.quarn_metadata_procedures(s, LONG_2_BYTE, None, None, out),
     1, "identifier exceeds 255-byte limit (256 bytes)"),
    ("catalog of 255 bytes",
     lambda lib, s, out: lib.quarn_metadata_procedures(s, b"c" * 255, None, None, out), 0, None),
    ("table listing's catalog is a pattern",
     lambda lib, s, out: lib.quarn_metadata_list_tables(s, b"%" * 256, None, None, None, out),
     1, "LIKE pattern exceeds 255-byte limit (256 bytes)"),
    ("column pattern of 256 bytes",
     lambda lib, s, out: lib.quarn_metadata_procedure_columns(s, None, None, None, b"x" * 256, out),
     1, "LIKE pattern exceeds 255-byte limit (256 bytes)"),
    ("foreign keys, parent name checked",
     lambda lib, s, out: lib.quarn_metadata_foreign_keys(s, None, b"`", None, b"c", b"s", b"t", out),
     1, "identifier must not contain a backtick character"),
    ("foreign keys, no foreign catalog",
     lambda lib, s, out: lib.quarn_metadata_foreign_keys(s, None, None, None, b" ", b"s", b"t", out),
     1, "foreign_keys requires foreign_catalog"),
    ("foreign keys, no foreign schema",
     lambda lib, s, out: lib.quarn_metadata_foreign_keys(s, None, None, None, b"c", None, b"t", out),
     1, "foreign_keys requires foreign_schema"),
    ("foreign keys, empty foreign table is an empty result",
     lambda lib, s, out: lib.quarn_metadata_foreign_keys(s, None, None, None, None, None, b"", out),
     0, None),
]


@pytest.mark.parametrize("name,call,status,message", METADATA_CASES,
                         ids=[c[0] for c in METADATA_CASES])
def test_metadata_argument_checks(api, session, wh, name, call, status, message):
    lib = api.lib
    sentinel = 0x5A5A5A
    out = c_void_p(sentinel)
    wh.clear_requests()
    assert call(lib, session, byref(out)) == status, (name, last_error(lib))
    if status == 0:
        assert last_error(lib) is None, name
        assert out.value not in (None, sentinel), name
        assert lib.quarn_result_stream_close(out) == 0
        return
    assert last_error(lib) == (status, message), name
    assert out.value == sentinel, name
    assert statements_sent(wh) == [], name


FILTER_TEXTS = [
    # (name, call(lib, session, out), statements sent)
    ("blanks around a catalog are kept",
     lambda lib, s, out: lib.quarn_metadata_list_schemas(s, b" memory ", None, out),
     ["SHOW SCHEMAS IN ` memory `"]),
    ("empty catalog and pattern are no filter",
     lambda lib, s, out: lib.quarn_metadata_list_schemas(s, b"", b"", out),
     ["SHOW SCHEMAS IN ALL CATALOGS"]),
    ("blank table filters and a lone comma are no filter",
     lambda lib, s, out: lib.quarn_metadata_list_tables(
         s, b" ", b"\t", "\u3000".encode(), b",", out),
     ["SHOW TABLES IN ALL CATALOGS"]),
    ("empty column patterns match everything",
     lambda lib, s, out: lib.quarn_metadata_list_columns(s, None, b"", b"", b"", out),
     ["SHOW COLUMNS IN ALL CATALOGS"]),
    ("table types are answered without the service",
     lambda lib, s, out: lib.quarn_metadata_list_table_types(s, out), []),
]


@pytest.mark.parametrize("name,call,sent", FILTER_TEXTS, ids=[c[0] for c in FILTER_TEXTS])
def test_metadata_filters_as_sent(api, session, wh, name, call, sent):
    lib = api.lib
    wh.clear_requests()
    stream = c_void_p()
    assert call(lib, session, byref(stream)) == 0, (name, last_error(lib))
    api.read_all(stream)
    assert lib.quarn_result_stream_close(stream) == 0
    assert statements_sent(wh) == sent, name


def test_metadata_stream_schema_rows_and_one_delete(api, session, wh):
    lib = api.lib
    wh.clear_requests()
    stream = c_void_p()
    assert lib.quarn_metadata_list_catalogs(session, byref(stream)) == 0
    schema = ArrowSchema()
    assert lib.quarn_result_stream_get_schema(stream, byref(schema)) == 0
    imported = pa.Schema._import_from_c(ctypes.addressof(schema))
    assert imported.equals(pa.schema([pa.field("TABLE_CAT", pa.string(), True)]))
    assert "memory" in api.read_all(stream).column("TABLE_CAT").to_pylist()
    # The end stays the end.
    array, schema = ArrowArray(), ArrowSchema()
    assert lib.quarn_result_stream_next_batch(stream, byref(array), byref(schema)) == 0
    assert not array.release and not schema.release

    def deletes():
        return [r for r in wh.requests(path="/statements/[^/]+$") if r["method"] == "DELETE"]
    assert lib.quarn_result_stream_close(stream) == 0
    deadline = time.monotonic() + 10
    while not deletes() and time.monotonic() < deadline:
        time.sleep(0.02)
    time.sleep(0.3)
    assert len(statements_sent(wh)) == 1 and len(deletes()) == 1


def test_metadata_on_a_session_the_service_closed(api, wh):
    lib = api.lib
    session = api.session()
    try:
        for s in wh.sessions():
            wh.request("DELETE", f"/api/2.0/sql/sessions/{s['session_id']}"
                       f"?warehouse_id={wh.warehouse_id}")
        stream = c_void_p()
        status = lib.quarn_metadata_list_schemas(session, b"memory", None, byref(stream))
        # A lost session is a failure, never an empty catalog.
        assert status not in (0, 1), last_error(lib)
        assert last_error(lib)[0] == status
        assert "does not exist or was closed" in last_error(lib)[1]
        assert not stream.value
    finally:
        lib.quarn_session_close(session)


# --- Process-wide rules, each in a fresh process -----------------------------

PRELUDE = textwrap.dedent("""
    import ctypes, json, os, sys
    sys.path.insert(0, {root!r})
    from tests.e2e.test_c_interface import (load_library, last_error, ErrorInfo, ArrowArray,
                                            ArrowSchema)
    from ctypes import byref, c_void_p, c_bool, c_char_p
    lib = load_library()
    CALLBACK = ctypes.CFUNCTYPE(None, c_char_p, c_char_p, c_char_p, c_void_p)
    def open_session():
        config = c_void_p()
        lib.quarn_session_config_new(byref(config))
        lib.quarn_session_config_set_http_path(config, os.environ["WH_URL"].encode(),
                                               os.environ["WH_PATH"].encode())
        lib.quarn_session_config_set_auth_pat(config, os.environ["WH_TOKEN"].encode())
        session = c_void_p()
        assert lib.quarn_session_open(config, byref(session)) == 0, last_error(lib)
        return session
    def when_a_worker_logs(ready, act):
        # Installs a debug log callback that runs act() once, on the first
        # event a runtime worker thread logs after ready() holds. Returns the
        # callback, which must be kept alive.
        import threading
        main, done = threading.get_ident(), []
        def on_log(level, target, message, user):
            if threading.get_ident() != main and not done and ready():
                done.append(True)
                act()
        callback = CALLBACK(on_log)
        lib.quarn_init_logging_callback(b"debug", callback, None)
        return callback
    results = []
""")


def run_fresh(wh, body: str, extra_env: dict | None = None) -> list:
    # The child leaves without finalising the interpreter: the library's
    # runtime threads live as long as the process and may still call a
    # Python log callback, which a finalising interpreter cannot take.
    code = PRELUDE.format(root=str(REPO_ROOT)) + textwrap.dedent(body) + \
        "\nprint(json.dumps(results), flush=True)\nsys.stderr.flush()\nos._exit(0)\n"
    from tests.e2e.conftest import module_child_env
    env = {**module_child_env(), "WH_URL": wh.url, "WH_PATH": wh.http_path, "WH_TOKEN": wh.token,
           "QUARN_BUILD_DIR": str(BUILD_DIR), **(extra_env or {})}
    env.pop("RUST_LOG", None)
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


LOGGING_CASES = [
    ("off leaves the sink free", """
        results.append(lib.quarn_init_logging(b"OFF", None))
        cb = CALLBACK(lambda *a: None)
        results.append(lib.quarn_init_logging_callback(b"info", cb, None))
     """, [0, 0]),
    ("standard error twice", """
        results.append(lib.quarn_init_logging(None, None))
        results.append(lib.quarn_init_logging(None, None))
     """, [0, 0]),
    ("callback after file or stderr", """
        results.append(lib.quarn_init_logging(b"warn", None))
        cb = CALLBACK(lambda *a: None)
        results.append(lib.quarn_init_logging_callback(b"info", cb, None))
        results.append(last_error(lib))
     """, [0, 10, [10, "quarn_init_logging_callback: a file/stderr log sink was already "
                      "installed by an earlier quarn_init_logging; the callback was NOT "
                      "installed and will receive no records (first initializer wins)"]]),
    ("same callback twice, then another user data, then a file", """
        cb = CALLBACK(lambda *a: None)
        results.append(lib.quarn_init_logging_callback(b"info", cb, None))
        results.append(lib.quarn_init_logging_callback(b"info", cb, None))
        results.append(lib.quarn_init_logging_callback(b"info", cb, c_void_p(8)))
        results.append(last_error(lib)[1].startswith("quarn_init_logging_callback: a different"))
        results.append(lib.quarn_init_logging(None, None))
        results.append(last_error(lib)[1].startswith("quarn_init_logging: a callback log sink"))
     """, [0, 0, 10, True, 10, True]),
    ("null callback even when off", """
        results.append(lib.quarn_init_logging_callback(b"off", None, None))
        results.append(last_error(lib))
     """, [1, [1, "quarn log callback must not be NULL"]]),
    ("a log file that cannot be created falls back", """
        results.append(lib.quarn_init_logging(b"warn", b"/proc/no/such/dir/x.log"))
        results.append(last_error(lib))
     """, [10, [10, "quarn_init_logging: the requested log file could not be opened; quarn logs "
                    "fell back to stderr"]]),
    ("/dev/null as the log file", """
        results.append(lib.quarn_init_logging(b"warn", b"/dev/null"))
        results.append(last_error(lib))
     """, [0, None]),
    ("a FIFO of the user that a process reads", """
        import tempfile, threading, time
        fifo = os.path.join(tempfile.mkdtemp(), "quarn.fifo")
        os.mkfifo(fifo, 0o600)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        os.set_blocking(reader, True)
        got = []
        def drain():
            while chunk := os.read(reader, 65536):
                got.append(chunk)
        results.append(lib.quarn_init_logging(b"debug", fifo.encode()))
        # Drained only once the log holds the writing end: a FIFO without a
        # writer reads as ended.
        threading.Thread(target=drain, daemon=True).start()
        lib.quarn_session_close(open_session())
        deadline = time.monotonic() + 10
        while b"vantrel::sql::quarn: " not in b"".join(got) and time.monotonic() < deadline:
            time.sleep(0.01)
        results.append(b"vantrel::sql::quarn: " in b"".join(got))
     """, [0, True]),
    ("a FIFO nobody reads falls back", """
        import tempfile
        fifo = os.path.join(tempfile.mkdtemp(), "quarn.fifo")
        os.mkfifo(fifo, 0o600)
        results.append(lib.quarn_init_logging(b"warn", fifo.encode()))
     """, [10]),
    ("log file path not UTF-8", """
        results.append(lib.quarn_init_logging(b"warn", b"\\xc3\\x28"))
        results.append(last_error(lib))
        results.append(lib.quarn_init_logging(b"off", b"\\xc3\\x28"))
     """, [1, [1, "log file path is not valid UTF-8"], 0]),
    ("callback after a session open installed the default sink", """
        session = open_session()
        cb = CALLBACK(lambda *a: None)
        results.append(lib.quarn_init_logging_callback(b"info", cb, None))
        lib.quarn_session_close(session)
     """, [10]),
]


@pytest.mark.parametrize("name,body,expected", LOGGING_CASES, ids=[c[0] for c in LOGGING_CASES])
def test_log_sink_rules_in_a_fresh_process(wh, name, body, expected):
    assert run_fresh(wh, body) == expected, name


def test_log_callback_records_and_runtime_thread_refusal(wh):
    results = run_fresh(wh, """
        import threading
        seen = []
        state = {}
        main = threading.get_ident()
        def on_log(level, target, message, user):
            seen.append((level.decode(), target.decode()))
            # From a runtime worker thread a blocking call is refused; the
            # library's events raised by that refusal do not recurse here.
            # A schema needs no runtime and is given there all the same.
            if (threading.get_ident() != main and "stream" in state
                    and "refused" not in state):
                state["refused"] = lib.quarn_session_test(state["session"])
                state["message"] = last_error(lib)[1]
                schema, array = ArrowSchema(), ArrowArray()
                state["schema"] = lib.quarn_result_stream_get_schema(state["stream"], byref(schema))
                if schema.release:
                    ctypes.CFUNCTYPE(None, c_void_p)(schema.release)(ctypes.addressof(schema))
                state["batch"] = lib.quarn_result_stream_next_batch(
                    state["stream"], byref(array), byref(schema))
        cb = CALLBACK(on_log)
        results.append(lib.quarn_init_logging_callback(b"debug", cb, None))
        state["session"] = open_session()
        stmt, executed, stream = c_void_p(), c_void_p(), c_void_p()
        lib.quarn_session_new_statement(state["session"], byref(stmt))
        lib.quarn_statement_set_sql(stmt, b"SELECT 1 AS one")
        lib.quarn_statement_execute(stmt, byref(executed))
        lib.quarn_executed_statement_get_result_stream(executed, byref(stream))
        state["stream"] = stream
        lib.quarn_session_test(state["session"])
        lib.quarn_result_stream_close(stream)
        lib.quarn_executed_statement_close(executed)
        lib.quarn_statement_close(stmt)
        lib.quarn_session_close(state["session"])
        results.append(state.get("refused"))
        results.append(state.get("message", "").endswith(
            "entry points must be invoked from a native (non-async-runtime) thread"))
        results.append([state.get("schema"), state.get("batch")])
        results.append(all(t == "vantrel::sql::quarn" for _, t in seen if t.startswith("vantrel")))
        results.append({l for l, _ in seen} <= {"error", "warn", "info", "debug", "trace"})
        results.append(len(seen) > 0)
    """)
    assert results == [0, 10, True, [0, 10], True, True, True]


def test_a_refused_re_execute_leaves_the_earlier_result_readable(wh):
    # A re-execute retires the executed handle given out before and stops its
    # result, but only once nothing can refuse the call any more: refused on
    # a runtime worker (from a log callback), it leaves that handle valid and
    # its stream readable to the end. The result comes as links, fetched and
    # downloaded as it is read, so a stopped reader could not go on.
    wh.set_config(links_threshold_bytes=0, link_chunk_rows=1_000, links_per_response=2)
    results = run_fresh(wh, """
        state = {}
        def re_execute():
            state["refused"] = lib.quarn_statement_execute(state["stmt"], byref(c_void_p()))
        callback = when_a_worker_logs(lambda: "stream" in state, re_execute)
        session = open_session()
        stmt, executed, stream = c_void_p(), c_void_p(), c_void_p()
        lib.quarn_session_new_statement(session, byref(stmt))
        lib.quarn_statement_set_sql(stmt, b"SELECT * FROM range(20000) t(i)")
        lib.quarn_statement_execute(stmt, byref(executed))
        lib.quarn_executed_statement_get_result_stream(executed, byref(stream))
        state["stmt"] = stmt
        state["stream"] = stream
        lib.quarn_session_test(session)
        results.append(state.get("refused"))
        rows, statuses = 0, []
        while True:
            schema, array = ArrowSchema(), ArrowArray()
            statuses.append(lib.quarn_result_stream_next_batch(stream, byref(array), byref(schema)))
            if statuses[-1] != 0 or not array.release:
                break
            rows += array.length
            ctypes.CFUNCTYPE(None, c_void_p)(array.release)(ctypes.addressof(array))
            ctypes.CFUNCTYPE(None, c_void_p)(schema.release)(ctypes.addressof(schema))
        results.append([rows, sorted(set(statuses))])
        lib.quarn_result_stream_close(stream)
        lib.quarn_executed_statement_close(executed)
        lib.quarn_statement_close(stmt)
        lib.quarn_session_close(session)
    """)
    assert results == [10, [20000, [0]]]


def test_fork_child_builds_its_own_runtime_and_refuses_inherited_handles(wh):
    results = run_fresh(wh, """
        parent = open_session()
        assert lib.quarn_session_test(parent) == 0
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            out = []
            out.append(lib.quarn_session_test(parent))
            out.append("another process" in last_error(lib)[1])
            out.append(lib.quarn_session_close(parent))
            child = open_session()
            out.append(lib.quarn_session_test(child))
            out.append(lib.quarn_session_close(child))
            os.write(w, json.dumps(out).encode())
            os._exit(0)
        os.close(w)
        data = os.read(r, 4096)
        os.waitpid(pid, 0)
        results.extend(json.loads(data))
        results.append(lib.quarn_session_test(parent))
        results.append(lib.quarn_session_close(parent))
    """)
    assert results == [10, True, 10, 0, 0, 0, 0]


def test_metadata_refusals_before_filters_in_a_fresh_process(wh):
    results = run_fresh(wh, """
        state = {}
        def list_schemas():
            # On a runtime worker thread the call is refused before its
            # (bad) filter is read.
            state["refused"] = lib.quarn_metadata_list_schemas(
                state["session"], b"\\xc3\\x28", None, byref(c_void_p()))
            state["message"] = last_error(lib)[1]
        callback = when_a_worker_logs(lambda: "session" in state, list_schemas)
        session = open_session()
        state["session"] = session
        out = c_void_p()
        assert lib.quarn_metadata_list_catalogs(session, byref(out)) == 0
        lib.quarn_result_stream_close(out)
        results.append(state.get("refused"))
        results.append(state.get("message", "").endswith("non-async-runtime) thread"))
        # A session inherited across fork is refused in the child.
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            child = [lib.quarn_metadata_list_table_types(session, byref(c_void_p()))]
            child.append("another process" in last_error(lib)[1])
            os.write(w, json.dumps(child).encode())
            os._exit(0)
        os.close(w)
        data = os.read(r, 4096)
        os.waitpid(pid, 0)
        results.extend(json.loads(data))
        lib.quarn_session_close(session)
    """)
    assert results == [10, True, 10, True]
