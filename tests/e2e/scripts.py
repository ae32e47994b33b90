"""Code that both the end-to-end suite (with the build tree's module) and
dev/wheel_check.py (with the installed wheel) run or type-check."""
from __future__ import annotations

import textwrap
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]

# A script that keeps a Session and a Statement in its globals and defines a
# logging handler, whose methods reach those globals. The interpreter leaves
# them alive at exit (no reference is lost: it does the same to any object of
# such a script), so they outlive the module's teardown. Arguments: url,
# http_path, token; prints the answer of one query.
GLOBALS_KEPT_BY_A_LOGGING_HANDLER = textwrap.dedent("""\
    import logging
    import sys

    import vantrel_sql_quarn as quarn


    class Handler(logging.Handler):
        def emit(self, record):
            pass


    logging.getLogger("vantrel.sql").addHandler(Handler())
    session = quarn.Session(sys.argv[1], sys.argv[2], access_token=sys.argv[3])
    statement = session.statement()
    statement.set_sql("SELECT 42 AS answer")
    print(statement.execute().fetch_all_arrow().column(0)[0].as_py())
    """)

# What nanobind prints at exit for each kind of object still alive.
LEAK_REPORT = "nanobind: leaked"


def readme_block(heading: str, readme: Path = REPO_ROOT / "README.md") -> str:
    """The first indented code block under the README's `## heading`,
    dedented."""
    lines = readme.read_text(encoding="utf-8").splitlines()
    try:
        at = lines.index(f"## {heading}")
    except ValueError:
        raise LookupError(f"{readme} has no section '## {heading}'") from None
    block: list[str] = []
    for line in lines[at + 1:]:
        if line.startswith("#"):
            break
        if line.startswith("    ") or (block and not line.strip()):
            block.append(line)
        elif block:
            break
    if not block:
        raise LookupError(f"the section '## {heading}' of {readme} holds no indented code block")
    return textwrap.dedent("\n".join(block)).strip() + "\n"


def catalog_metadata_example() -> str:
    """The README's catalog metadata example as a module for a type checker:
    its code becomes the body of a function whose parameters are the names it
    takes as given (host, http_path, token), all `str`."""
    body = textwrap.indent(readme_block("Catalog metadata"), "    ")
    return ('"""The README\'s catalog metadata example."""\n\n\n'
            "def catalog_metadata(host: str, http_path: str, token: str) -> None:\n" + body)
