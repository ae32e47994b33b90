"""Every public callable introduces itself: `inspect.signature` and `help()`
show the parameter names of its text signature, and the shipped stubs
type-check a typed use of the module."""
import ast
import inspect
import os
import pydoc
import subprocess
import sys
import warnings
from pathlib import Path

import pytest

from .conftest import quarn
from .scripts import catalog_metadata_example

pytestmark = pytest.mark.timeout(120)

# (callable, its parameters after self as (name, kind)); P: positional or
# keyword, K: keyword-only.
SIGNATURES = {
    "Session.statement": [],
    "Session.metadata": [],
    "Session.attach_async_statement": [("statement_id", "P")],
    "Session.close": [],
    "Statement.set_sql": [("sql", "P")],
    "Statement.set_row_limit": [("row_limit", "P")],
    "Statement.set_query_tags": [("tags", "P")],
    "Statement.bind_param": [("ordinal", "P"), ("value_str", "P"), ("sql_type", "P")],
    "Statement.bind_named_param": [("name", "P"), ("value_str", "P"), ("sql_type", "P")],
    "Statement.canceller": [],
    "Statement.execute": [],
    "Statement.submit": [],
    "Statement.close": [],
    "StatementCanceller.cancel": [],
    "StatementCanceller.statement_id": [],
    "ExecutedStatement.arrow_schema": [],
    "ExecutedStatement.fetch_next_batch": [],
    "ExecutedStatement.fetch_all_arrow": [],
    "ExecutedStatement.cancel": [],
    "ExecutedStatement.close": [],
    "ExecutedAsyncStatement.status": [],
    "ExecutedAsyncStatement.await_result": [],
    "ExecutedAsyncStatement.fetch_result": [],
    "ExecutedAsyncStatement.cancel": [],
    "ExecutedAsyncStatement.close": [],
    "ResultStream.arrow_schema": [],
    "ResultStream.fetch_next_batch": [],
    "ResultStream.fetch_all_arrow": [],
    "ResultStream.close": [],
    "Metadata.list_catalogs": [],
    "Metadata.list_schemas": [("catalog", "K"), ("schema_pattern", "K")],
    "Metadata.list_tables": [("catalog", "K"), ("schema_pattern", "K"), ("table_pattern", "K"),
                             ("table_types", "K")],
    "Metadata.list_columns": [("catalog", "K"), ("schema_pattern", "K"), ("table_pattern", "K"),
                              ("column_pattern", "K")],
    "Metadata.primary_keys": [("catalog", "K"), ("schema", "K"), ("table", "K")],
    "Metadata.foreign_keys": [("parent_catalog", "K"), ("parent_schema", "K"),
                              ("parent_table", "K"), ("foreign_catalog", "K"),
                              ("foreign_schema", "K"), ("foreign_table", "K")],
    "Metadata.functions": [("catalog", "K"), ("schema_pattern", "K"), ("name_pattern", "K")],
    "Metadata.procedures": [("catalog", "K"), ("schema_pattern", "K"), ("name_pattern", "K")],
    "Metadata.type_info": [],
    "Metadata.table_types": [],
}

KINDS = {"P": inspect.Parameter.POSITIONAL_OR_KEYWORD, "K": inspect.Parameter.KEYWORD_ONLY}


def resolve(dotted):
    obj = quarn
    for part in dotted.split("."):
        obj = getattr(obj, part)
    return obj


def as_pairs(sig):
    return [(p.name, p.kind) for p in sig.parameters.values()]


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_methods_show_their_parameters(name):
    want = [(n, KINDS[k]) for n, k in SIGNATURES[name]]
    unbound = inspect.signature(resolve(name))
    assert as_pairs(unbound) == [("self", inspect.Parameter.POSITIONAL_ONLY)] + want, \
        (name, str(unbound))
    # The docstring is the text after the signature block, as for builtins.
    doc = resolve(name).__doc__
    assert doc and not doc.startswith(name.split(".")[1] + "(") and "\n--\n" not in doc, \
        (name, doc[:60])


@pytest.mark.parametrize("name", ["init_logging", "reset_logging"])
def test_module_functions_take_no_parameters(name):
    assert as_pairs(inspect.signature(getattr(quarn, name))) == [], name


def test_session_constructor_lists_every_keyword():
    sig = inspect.signature(quarn.Session)
    params = list(sig.parameters.values())
    assert [(p.name, p.kind) for p in params[:2]] == [
        ("host", inspect.Parameter.POSITIONAL_OR_KEYWORD),
        ("http_path", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    assert len(params) == 58
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in params[2:])
    defaults = {p.name: p.default for p in params}
    assert defaults["access_token"] is None
    assert defaults["tls_skip_verify"] is False
    assert defaults["host"] is inspect.Parameter.empty
    # help() shows the names, not (*args, **kwargs).
    text = pydoc.render_doc(quarn.Session, renderer=pydoc.plaintext)
    assert "Session(host, http_path, *, auth_type=None" in text


def test_bound_methods_drop_self_and_still_work(connect):
    s = connect()
    st = s.statement()
    assert str(inspect.signature(st.bind_param)) == "(ordinal, value_str, sql_type)"
    assert "bind_param(ordinal, value_str, sql_type)" in pydoc.render_doc(
        st.bind_param, renderer=pydoc.plaintext)
    # Calls pass through unchanged, keywords included, errors included.
    st.set_sql(sql="SELECT ? AS v")
    st.bind_param(ordinal=1, value_str="3", sql_type="INT")
    assert st.execute().fetch_all_arrow().column(0)[0].as_py() == 3
    with pytest.raises(TypeError):
        st.bind_param(1, "3")
    assert quarn.Statement.set_sql.__name__ == "set_sql"
    assert quarn.Statement.set_sql.__qualname__ == "Statement.set_sql"


@pytest.fixture
def stub():
    """The build tree's stubs, beside the module and the marker."""
    package_dir = Path(quarn.__file__).resolve().parent
    stub = package_dir / "__init__.pyi"
    if not stub.is_file() and os.environ.get("QUARN_MODULE_PRELOAD"):
        pytest.skip("a sanitized build makes no stubs")
    assert stub.is_file(), stub
    assert (package_dir / "py.typed").is_file()
    return stub


@pytest.fixture
def mypy(stub, tmp_path):
    env = dict(os.environ, MYPYPATH=str(stub.parent.parent))

    def run(path):
        # pyarrow ships no stubs of its own: its classes count as Any.
        return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--strict",
                               "--disable-error-code=import-untyped",
                               "--cache-dir", str(tmp_path / "cache"), str(path)],
                              capture_output=True, text=True, env=env)
    return run


def test_stubs_type_check_a_typed_use_and_catch_a_wrong_one(mypy, tmp_path):
    ok = mypy(Path(__file__).with_name("typed_usage.py"))
    assert ok.returncode == 0, ok.stdout + ok.stderr
    wrong = tmp_path / "wrong.py"
    wrong.write_text("import vantrel_sql_quarn as quarn\n"
                     "def f(s: quarn.Session) -> int:\n"
                     "    st = s.statement()\n"
                     "    st.bind_param('one', 2, 'INT')\n"
                     "    s.metadata().list_tables(catalog=1, table_types=[2])\n"
                     "    s.metadata().primary_keys(catalog=None, schema='s', table='t')\n"
                     "    return st.canceller()\n")
    bad = mypy(wrong)
    assert bad.returncode != 0
    for error in ['Argument 1 to "bind_param" of "Statement" has incompatible type "str"',
                  'Argument "catalog" to "list_tables" of "Metadata" has incompatible type "int"',
                  'List item 0 has incompatible type "int"; expected "str"',
                  'Argument "catalog" to "primary_keys" of "Metadata" has incompatible type '
                  '"None"',
                  "Incompatible return value type"]:
        assert error in bad.stdout, (error, bad.stdout)


def test_stubs_type_check_the_readme_metadata_example(mypy, tmp_path):
    example = tmp_path / "readme_metadata.py"
    example.write_text(catalog_metadata_example())
    checked = mypy(example)
    assert checked.returncode == 0, example.read_text() + checked.stdout + checked.stderr


def stub_functions(tree):
    """(qualified name, definition) of each function and method of the stubs."""
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            yield node.name, node
        elif isinstance(node, ast.ClassDef):
            for fn in node.body:
                if isinstance(fn, ast.FunctionDef):
                    yield f"{node.name}.{fn.name}", fn


def test_stubs_type_every_parameter_and_result_narrower_than_object(stub):
    # A parameter or result without a type, or typed `object`, accepts and
    # promises anything: the caller's mistakes and the result's attributes
    # go unchecked. The stubs also parse without warnings (an invalid escape
    # in a docstring would be one).
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        tree = ast.parse(stub.read_text(), str(stub))
    loose = []
    for name, fn in stub_functions(tree):
        params = fn.args.posonlyargs + fn.args.args + fn.args.kwonlyargs
        params += [a for a in (fn.args.vararg, fn.args.kwarg) if a is not None]
        typed = [(a.arg, a.annotation) for a in params if a.arg != "self"]
        for what, annotation in typed + [("return", fn.returns)]:
            if annotation is None:
                loose.append(f"{name} {what}: no type")
            elif any(isinstance(n, ast.Name) and n.id == "object" for n in ast.walk(annotation)):
                loose.append(f"{name} {what}: {ast.unparse(annotation)}")
    assert loose == []
