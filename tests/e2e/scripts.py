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


# A script that logs everything at DEBUG into a handler of its own and, as
# its last act, drops eight executed statements of a session it keeps in a
# global: the eight closes run, and log, on the session's worker threads
# while the interpreter exits. Arguments: url, http_path, token; prints the
# row count of one query.
CLOSES_LOGGING_WHILE_THE_INTERPRETER_EXITS = textwrap.dedent("""\
    import logging
    import sys

    import vantrel_sql_quarn as quarn


    class Keep(logging.Handler):
        def __init__(self):
            super().__init__()
            self.records = []

        def emit(self, record):
            self.records.append(self.format(record))


    handler = Keep()
    logging.getLogger().addHandler(handler)
    logging.getLogger().setLevel(logging.DEBUG)
    session = quarn.Session(sys.argv[1], sys.argv[2], access_token=sys.argv[3])
    statement = session.statement()
    statement.set_sql("SELECT 1")
    table = statement.execute().fetch_all_arrow()
    print("rows", table.num_rows)
    executed = []
    for _ in range(8):
        s = session.statement()
        s.set_sql("SELECT 1")
        executed.append(s.execute())
    del executed
    """)

# A script whose daemon threads are still waiting in execute() for the
# server's first answer (the warehouse delays it) when the script ends; the
# interpreter exits around them. Arguments and output as above.
DAEMON_THREADS_WAITING_AS_THE_INTERPRETER_EXITS = textwrap.dedent("""\
    import sys
    import threading
    import time

    import vantrel_sql_quarn as quarn

    session = quarn.Session(sys.argv[1], sys.argv[2], access_token=sys.argv[3])
    statement = session.statement()
    statement.set_sql("SELECT 1")
    print("rows", statement.execute().fetch_all_arrow().num_rows)


    def execute():
        s = session.statement()
        s.set_sql("SELECT 2")
        s.execute()


    for _ in range(4):
        threading.Thread(target=execute, daemon=True).start()
    time.sleep(0.3)
    """)

# The scripts of the exit checks, each with the fault rules the warehouse
# applies while it runs.
EXIT_SCRIPTS = {
    "closes logging while the interpreter exits":
        (CLOSES_LOGGING_WHILE_THE_INTERPRETER_EXITS, []),
    "daemon threads waiting on the server as the interpreter exits":
        (DAEMON_THREADS_WAITING_AS_THE_INTERPRETER_EXITS,
         [{"path": "/statements$", "method": "POST", "statement": "SELECT 2", "action": "delay",
           "seconds": 2.0, "times": -1}]),
}

# How many times the exit checks run each script: a fault in the exit path
# shows in most runs of it, but not in every one.
EXIT_RUNS = 12


def exits_of(python: str, script: str, args: list[str], runs: int = EXIT_RUNS,
             env: dict[str, str] | None = None, parallel: int = 2) -> list[str]:
    """Runs `script` `runs` times under `python` (`parallel` at a time) and
    returns a line for each run that did not exit 0 with "rows 1" alone on
    stdout: its exit status and the end of its stderr. The process must end
    well before the server answers what is still in flight."""
    import subprocess
    from concurrent.futures import ThreadPoolExecutor

    def one(_):
        try:
            done = subprocess.run([python, "-c", script, *args], capture_output=True, text=True,
                                  timeout=60, env=env)
        except subprocess.TimeoutExpired:
            return "hung (60 s)"
        if (done.returncode, done.stdout) == (0, "rows 1\n"):
            return None
        return f"exit {done.returncode}, stdout {done.stdout!r}, stderr: {done.stderr[-600:]!r}"

    with ThreadPoolExecutor(parallel) as pool:
        return [f for f in pool.map(one, range(runs)) if f is not None]
