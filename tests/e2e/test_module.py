"""The module as a whole: attributes, classes without constructors, text
arguments that have no UTF-8 form, arguments of the wrong type, and the
module's objects at interpreter exit."""
import inspect
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from .conftest import quarn, script_env
from .scripts import EXIT_SCRIPTS, GLOBALS_KEPT_BY_A_LOGGING_HANDLER, LEAK_REPORT, exits_of

pytestmark = pytest.mark.timeout(60)


def test_module_attributes_in_order():
    assert quarn.__version__ == "1.0.0"
    names = [n for n in vars(quarn) if not n.startswith("_") or n == "__version__"]
    assert names == ["__version__", "QuarnError", "Session", "Statement", "ExecutedStatement",
                     "StatementCanceller", "ExecutedAsyncStatement", "Metadata",
                     "ResultStream", "init_logging", "reset_logging"]
    assert issubclass(quarn.QuarnError, Exception)
    assert quarn.QuarnError.__module__ == "vantrel_sql_quarn"
    assert quarn.QuarnError.__name__ == "QuarnError"


def test_import_already_installed_the_logging_bridge():
    assert quarn.init_logging() is False
    assert quarn.init_logging() is False
    assert quarn.reset_logging() is None


@pytest.mark.parametrize("name", ["Statement", "ExecutedStatement", "StatementCanceller",
                                  "ExecutedAsyncStatement", "Metadata", "ResultStream"])
def test_classes_without_constructor_refuse_calls(name):
    with pytest.raises(TypeError) as e:
        getattr(quarn, name)()
    assert str(e.value) == f"cannot create 'vantrel_sql_quarn.{name}' instances", name


def test_objects_have_no_instance_dict():
    with pytest.raises(TypeError):
        quarn.Session("h", "/sql/1.0/warehouses/w", bogus=1)
    assert not hasattr(quarn.Session, "__dictoffset__") or quarn.Session.__dictoffset__ == 0


# A str with a lone surrogate has no UTF-8 form. Every text parameter of every
# callable raises the interpreter's own UnicodeEncodeError, naming the
# parameter in a note. Rows: (parameter, how it is passed, the call).
LONE = "a\ud800b"
SESSION_TEXT = ["host", "http_path", "auth_type", "access_token", "client_id", "client_secret",
                "token_url", "jwt_key_file", "jwt_kid", "jwt_passphrase", "jwt_algorithm",
                "identity_federation_client_id", "azure_client_id", "azure_client_secret",
                "azure_tenant_id", "azure_workspace_resource_id", "token_cache_passphrase",
                "catalog", "schema", "driver_name", "driver_version", "runtime_name",
                "runtime_version", "runtime_vendor", "os_name", "os_version", "os_arch",
                "client_app_name", "locale_name", "char_set_encoding", "process_name"]
SESSION_WRAPPED = [("oauth_scopes", ["sql", LONE]), ("http_headers", [("x-a", LONE)]),
                   ("http_headers", [(LONE, "v")]), ("session_conf", {"k": LONE}),
                   ("session_conf", {LONE: "v"})]
METHOD_CALLS = [
    ("Session.attach_async_statement", "statement_id",
     lambda o: o["session"].attach_async_statement(LONE)),
    ("Statement.set_sql", "sql", lambda o: o["statement"].set_sql(LONE)),
    ("Statement.set_query_tags", "tags", lambda o: o["statement"].set_query_tags({"k": LONE})),
    ("Statement.set_query_tags", "tags", lambda o: o["statement"].set_query_tags({LONE: None})),
    ("Statement.bind_param", "value_str", lambda o: o["statement"].bind_param(1, LONE, "INT")),
    ("Statement.bind_param", "sql_type", lambda o: o["statement"].bind_param(1, "1", LONE)),
    ("Statement.bind_named_param", "name", lambda o: o["statement"].bind_named_param(LONE, "1", "INT")),
    ("Statement.bind_named_param", "value_str",
     lambda o: o["statement"].bind_named_param("n", LONE, "INT")),
    ("Statement.bind_named_param", "sql_type",
     lambda o: o["statement"].bind_named_param("n", "1", LONE)),
]
for _method, _params in [
        ("list_schemas", ["catalog", "schema_pattern"]),
        ("list_tables", ["catalog", "schema_pattern", "table_pattern"]),
        ("list_columns", ["catalog", "schema_pattern", "table_pattern", "column_pattern"]),
        ("primary_keys", ["catalog", "schema", "table"]),
        ("foreign_keys", ["parent_catalog", "parent_schema", "parent_table", "foreign_catalog",
                          "foreign_schema", "foreign_table"]),
        ("functions", ["catalog", "schema_pattern", "name_pattern"]),
        ("procedures", ["catalog", "schema_pattern", "name_pattern"])]:
    for _param in _params:
        _kwargs = {p: LONE if p == _param else "x" for p in _params}
        METHOD_CALLS.append((f"Metadata.{_method}", _param,
                             lambda o, m=_method, kw=_kwargs: getattr(o["metadata"], m)(**kw)))
METHOD_CALLS.append(("Metadata.list_tables", "table_types",
                     lambda o: o["metadata"].list_tables(table_types=["TABLE", LONE])))

# Parameters that take no text.
NOT_TEXT = {"redirect_ports", "oauth_callback_timeout_secs", "token_cache_enabled", "tls_ca_cert",
            "tls_skip_verify", "tls_skip_hostname_verify", "tls_client_cert", "tls_client_key",
            "request_timeout_secs", "retry_min_wait_secs", "retry_max_wait_secs",
            "retry_max_attempts", "retry_overall_timeout_secs", "complex_types_as_json",
            "intervals_as_string", "telemetry_enabled", "telemetry_batch_size",
            "telemetry_flush_interval_ms", "telemetry_max_retries", "telemetry_retry_delay_ms",
            "telemetry_close_flush_timeout_ms", "telemetry_circuit_breaker_enabled",
            "telemetry_circuit_breaker_threshold", "telemetry_circuit_breaker_timeout_ms",
            "row_limit", "ordinal"}


def assert_lone_surrogate_error(info, param):
    e = info.value
    assert type(e) is UnicodeEncodeError, repr(e)
    assert (e.encoding, e.reason, e.object[e.start:e.end]) == ("utf-8", "surrogates not allowed",
                                                             "\ud800"), repr(e)
    assert e.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize("param,value", [(p, LONE) for p in SESSION_TEXT] + SESSION_WRAPPED,
                         ids=[p for p in SESSION_TEXT] + [f"{p}-{i}" for i, (p, _) in
                                                          enumerate(SESSION_WRAPPED)])
def test_session_text_with_lone_surrogate_is_an_encode_error(param, value):
    kwargs = {"host": "h.invalid", "http_path": "/sql/1.0/warehouses/w", "access_token": "t",
              param: value}
    with pytest.raises(UnicodeEncodeError) as info:
        quarn.Session(**kwargs)
    assert_lone_surrogate_error(info, param)


@pytest.mark.parametrize("param,call", [c[1:] for c in METHOD_CALLS],
                         ids=[f"{c[0]}-{c[1]}" for c in METHOD_CALLS])
def test_method_text_with_lone_surrogate_is_an_encode_error(connect, param, call):
    session = connect()
    objects = {"session": session, "statement": session.statement(),
               "metadata": session.metadata()}
    with pytest.raises(UnicodeEncodeError) as info:
        call(objects)
    assert_lone_surrogate_error(info, param)
    # The object is not left borrowed: the next call on it works.
    objects["statement"].set_sql("SELECT 1")
    assert objects["metadata"].type_info().fetch_all_arrow().num_rows > 0


def test_every_parameter_is_covered_by_the_lone_surrogate_tables():
    covered = {(c[0], c[1]) for c in METHOD_CALLS}
    covered |= {("Session", p) for p in SESSION_TEXT} | {("Session", p) for p, _ in SESSION_WRAPPED}
    for cls in ("Session", "Statement", "Metadata", "ExecutedStatement", "StatementCanceller",
                "ExecutedAsyncStatement", "ResultStream"):
        klass = getattr(quarn, cls)
        callables = {cls: klass} if cls == "Session" else {}
        callables |= {f"{cls}.{n}": getattr(klass, n) for n in dir(klass)
                      if not n.startswith("_") and callable(getattr(klass, n))}
        for name, fn in callables.items():
            try:
                sig = inspect.signature(fn)
            except (TypeError, ValueError):
                continue
            for p in sig.parameters:
                if p == "self" or p in NOT_TEXT:
                    continue
                assert (name, p) in covered, (name, p)


# Arguments of the wrong type raise TypeError naming the Python type each
# parameter takes and the one it was given, with the note naming the
# parameter. Rows: (case, Session keywords, parameter, message).
SESSION_WRONG_TYPES = [
    ("host", {"host": 1}, "host", "expected str, not int"),
    ("optional text", {"auth_type": b"pat"}, "auth_type", "expected str, not bytes"),
    ("text list not a sequence", {"oauth_scopes": {"sql"}}, "oauth_scopes",
     "expected a sequence of str, not set"),
    ("text list item", {"oauth_scopes": ["sql", 1]}, "oauth_scopes", "expected str, not int"),
    ("port list not a sequence", {"redirect_ports": 8020}, "redirect_ports",
     "expected a sequence of int, not int"),
    ("port list item", {"redirect_ports": [8020, "8021"]}, "redirect_ports",
     "expected int, not str"),
    ("byte buffer", {"tls_ca_cert": 5}, "tls_ca_cert",
     "expected bytes, bytearray or a sequence of int, not int"),
    ("byte buffer item", {"tls_ca_cert": [1, 2.0]}, "tls_ca_cert", "expected int, not float"),
    ("flag", {"tls_skip_verify": 1}, "tls_skip_verify", "expected bool, not int"),
    ("optional flag", {"token_cache_enabled": "yes"}, "token_cache_enabled",
     "expected bool, not str"),
    ("real", {"request_timeout_secs": "1"}, "request_timeout_secs", "expected float, not str"),
    ("unsigned", {"retry_min_wait_secs": 1.5}, "retry_min_wait_secs", "expected int, not float"),
    ("header pairs not a sequence", {"http_headers": 5}, "http_headers",
     "expected a sequence of (str, str) tuples, not int"),
    ("header pair a list", {"http_headers": [["a", "b"]]}, "http_headers",
     "expected tuple, not list"),
    ("header value", {"http_headers": [("a", 1)]}, "http_headers", "expected str, not int"),
    ("text map", {"session_conf": [("a", "b")]}, "session_conf", "expected dict, not list"),
    ("text map value", {"session_conf": {"a": None}}, "session_conf",
     "expected str, not NoneType"),
]


@pytest.mark.parametrize("kwargs,param,message", [c[1:] for c in SESSION_WRONG_TYPES],
                         ids=[c[0] for c in SESSION_WRONG_TYPES])
def test_session_type_errors_name_the_python_types(kwargs, param, message):
    kwargs = {"host": "h.invalid", "http_path": "/sql/1.0/warehouses/w", "access_token": "t",
              **kwargs}
    with pytest.raises(TypeError) as e:
        quarn.Session(**kwargs)
    assert (str(e.value), e.value.__notes__) == (message, [f"while processing '{param}'"])


# Rows: (case, call on the objects of one session, parameter, message).
METHOD_WRONG_TYPES = [
    ("attach_async_statement", lambda o: o["session"].attach_async_statement(7), "statement_id",
     "expected str, not int"),
    ("bind_param value", lambda o: o["statement"].bind_param(1, 42, "INT"), "value_str",
     "expected str, not int"),
    ("list_tables catalog", lambda o: o["metadata"].list_tables(catalog=1), "catalog",
     "expected str, not int"),
    ("list_tables table_types", lambda o: o["metadata"].list_tables(table_types={"TABLE"}),
     "table_types", "expected a sequence of str, not set"),
    ("list_tables table type", lambda o: o["metadata"].list_tables(table_types=["TABLE", 1]),
     "table_types", "expected str, not int"),
    ("primary_keys table", lambda o: o["metadata"].primary_keys(catalog="c", schema="s",
                                                                table=None),
     "table", "expected str, not NoneType"),
]


@pytest.mark.parametrize("call,param,message", [c[1:] for c in METHOD_WRONG_TYPES],
                         ids=[c[0] for c in METHOD_WRONG_TYPES])
def test_method_type_errors_name_the_python_types(connect, call, param, message):
    session = connect()
    objects = {"session": session, "statement": session.statement(),
               "metadata": session.metadata()}
    with pytest.raises(TypeError) as e:
        call(objects)
    assert (str(e.value), e.value.__notes__) == (message, [f"while processing '{param}'"])


# --- Objects still alive when the interpreter exits ---------------------------

# Every class of the module, with objects held in the script's globals until
# the interpreter exits, and nothing else that would keep them alive: none may
# be left when the module is torn down. A lost reference would leave one.
EVERY_CLASS_IN_GLOBALS = textwrap.dedent("""\
    import sys

    import vantrel_sql_quarn as quarn

    session = quarn.Session(sys.argv[1], sys.argv[2], access_token=sys.argv[3])
    statement = session.statement()
    canceller = statement.canceller()
    statement.set_sql("SELECT ? AS v")
    statement.bind_param(1, "1", "INT")
    statement.set_query_tags({"team": "qa"})
    executed = statement.execute()
    schema = executed.arrow_schema()
    table = executed.fetch_all_arrow()
    submitted = statement.submit()
    state = submitted.status()
    stream = submitted.await_result()
    batch = stream.fetch_next_batch()
    attached = session.attach_async_statement(submitted.statement_id)
    metadata = session.metadata()
    catalogs = metadata.list_catalogs()
    try:
        session.statement().execute()
    except quarn.QuarnError as e:
        error = e
    try:
        statement.bind_param(1, 1, "INT")
    except TypeError as e:
        type_error = e
    print(table.num_rows, batch.num_rows, canceller.statement_id() is not None)
    """)


def run_script(script, wh):
    """Runs `script` in a Python child process that imports the module as the
    suite does, with the warehouse's url, http_path and token as arguments."""
    return subprocess.run([sys.executable, "-c", script, wh.url, wh.http_path, wh.token],
                          capture_output=True, text=True, timeout=60, env=script_env())


def test_no_object_is_left_alive_at_exit(wh):
    done = run_script(EVERY_CLASS_IN_GLOBALS, wh)
    assert (done.returncode, done.stdout) == (0, "1 1 True\n"), done.stderr
    assert LEAK_REPORT not in done.stderr, done.stderr


def leak_warnings_option():
    """QUARN_PYTHON_LEAK_WARNINGS of the CMake tree the module was built in,
    or None for a module built elsewhere."""
    cache = Path(quarn.__file__).resolve().parents[2] / "CMakeCache.txt"
    if not cache.is_file():
        return None
    for line in cache.read_text().splitlines():
        name, _, value = line.partition("=")
        if name.split(":")[0] == "QUARN_PYTHON_LEAK_WARNINGS":
            return value.upper() in ("ON", "1", "TRUE", "YES")
    return None


def test_leak_report_at_exit_follows_the_build_option(wh):
    # The interpreter leaves this script's globals alive at exit, the Session
    # among them. The project's trees report it, which is what lets the test
    # above see a lost reference; the wheel (pyproject.toml turns the option
    # off) keeps quiet about objects its user's program never lost.
    option = leak_warnings_option()
    if option is None:
        pytest.skip("the module was not built in a CMake tree of this project")
    done = run_script(GLOBALS_KEPT_BY_A_LOGGING_HANDLER, wh)
    assert (done.returncode, done.stdout) == (0, "42\n"), done.stderr
    assert (LEAK_REPORT in done.stderr) == option, done.stderr


@pytest.mark.timeout(300)
@pytest.mark.parametrize("name", EXIT_SCRIPTS)
def test_interpreter_exit_with_work_in_flight_ends_cleanly(wh, name):
    # Work in flight as the interpreter finalizes: closes that log at DEBUG
    # into a Python handler, daemon threads waiting in execute(), reading
    # answers or handing batches to pyarrow, a result half read, threads that
    # an exit callback joins. A thread that takes the interpreter lock during
    # finalization is ended by CPython inside a frame that may not unwind
    # ("terminate called without an active exception"), and one that takes
    # it after finalization crashes; a session worker still running as the
    # process tears Arrow down faults in it; a thread that something joins at
    # exit must finish its call. The preload probe fails every run in which a
    # worker outlives the interpreter, crash or not.
    script = EXIT_SCRIPTS[name]
    if script.setup is not None:
        script.setup(wh)
    for rule in script.faults:
        wh.add_fault(rule)
    failures = exits_of(sys.executable, script, [wh.url, wh.http_path, wh.token],
                        env=script_env())
    assert failures == [], "\n".join(failures)
