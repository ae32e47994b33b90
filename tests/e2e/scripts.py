"""Code that both the end-to-end suite (with the build tree's module) and
dev/wheel_check.py (with the installed wheel) run or type-check."""
from __future__ import annotations

import textwrap
from pathlib import Path
from typing import Any, Callable, NamedTuple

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

# The head of the exit scripts below: a session kept in a global and the
# answer of one query ("rows 1"). Arguments: url, http_path, token.
SESSION_AND_FIRST_QUERY = textwrap.dedent("""\
    import sys
    import threading
    import time

    import vantrel_sql_quarn as quarn

    session = quarn.Session(sys.argv[1], sys.argv[2], access_token=sys.argv[3])
    statement = session.statement()
    statement.set_sql("SELECT 1")
    print("rows", statement.execute().fetch_all_arrow().num_rows)
    """)

# A script whose daemon threads are still waiting in execute() for the
# server's first answer (the warehouse delays it) when the script ends; the
# interpreter exits around them. Arguments and output as above.
DAEMON_THREADS_WAITING_AS_THE_INTERPRETER_EXITS = SESSION_AND_FIRST_QUERY + textwrap.dedent("""\


    def execute():
        s = session.statement()
        s.set_sql("SELECT 2")
        s.execute()


    for _ in range(4):
        threading.Thread(target=execute, daemon=True).start()
    time.sleep(0.3)
    """)

# A script that ends with a result of cloud links half read: the session's
# workers are still downloading and decoding the chunks ahead of the reader
# as the interpreter exits, and the session stays in a global. Arguments as
# above; prints the row count of the first batch.
HALF_READ_LINKS_AS_THE_INTERPRETER_EXITS = textwrap.dedent("""\
    import sys

    import vantrel_sql_quarn as quarn

    session = quarn.Session(sys.argv[1], sys.argv[2], access_token=sys.argv[3])
    statement = session.statement()
    statement.set_sql("SELECT i, 'r' || i::VARCHAR AS s FROM range(2000000) t(i)")
    result = statement.execute()
    print("first batch", result.fetch_next_batch().num_rows > 0)
    """)

# A script whose daemon threads execute and read results that the server
# answers at once: the answers arrive, and are decoded, as the interpreter
# exits. Arguments and output as above.
DAEMON_THREADS_READING_AS_THE_INTERPRETER_EXITS = SESSION_AND_FIRST_QUERY + textwrap.dedent("""\


    def read():
        while True:
            s = session.statement()
            s.set_sql("SELECT i, 'r' || i::VARCHAR AS s FROM range(300000) t(i)")
            s.execute().fetch_all_arrow()


    for _ in range(3):
        threading.Thread(target=read, daemon=True).start()
    time.sleep(0.5)
    """)

# The number of daemon threads, and of one-row batches in the result each of
# them reads, of the script below: enough that, as the script ends, several
# threads are inside pyarrow's handovers (which let the interpreter lock go
# and take it back) in nearly every run.
PYARROW_READERS = 16
ONE_ROW_BATCHES = 1000

# A script whose daemon threads read results into pyarrow as the script ends:
# each result comes as a link to one chunk of ONE_ROW_BATCHES batches (see
# one_row_batches_result), which fetch_all_arrow() hands to pyarrow one by
# one, so the threads spend their time in those handovers; the script ends
# once every thread has its first result. An exit callback registered before
# the import (so it runs after the module's own, on the exiting thread) then
# reads one more such result. Arguments: url, http_path, token; prints the
# row counts of the first query and of the exit callback's.
DAEMON_THREADS_IN_PYARROW_AS_THE_INTERPRETER_EXITS = textwrap.dedent(f"""\
    import atexit
    import sys
    import threading

    SQL = "/* warehouse:canned=one_row_batches */ SELECT 1"


    def read_at_exit():
        s = session.statement()
        s.set_sql(SQL)
        print("at exit", s.execute().fetch_all_arrow().num_rows)


    atexit.register(read_at_exit)

    import vantrel_sql_quarn as quarn

    session = quarn.Session(sys.argv[1], sys.argv[2], access_token=sys.argv[3])
    statement = session.statement()
    statement.set_sql("SELECT 1")
    print("rows", statement.execute().fetch_all_arrow().num_rows)
    started = threading.Semaphore(0)


    def read():
        first = True
        try:
            while True:
                s = session.statement()
                s.set_sql(SQL)
                executed = s.execute()
                if first:
                    started.release()
                    first = False
                executed.fetch_all_arrow()
        except quarn.QuarnError:
            # A handover after the module's exit hook, when the exit
            # callbacks run on for longer than the module waits.
            pass


    for _ in range({PYARROW_READERS}):
        threading.Thread(target=read, daemon=True).start()
    for _ in range({PYARROW_READERS}):
        started.acquire()
    """)


def one_row_batches_result(wh) -> None:
    """Stores the canned result "one_row_batches" (ONE_ROW_BATCHES batches of
    one row in one Arrow IPC stream) in the warehouse `wh`, and has it answer
    every result as links."""
    import pyarrow as pa

    schema = pa.schema([("i", pa.int64()), ("s", pa.string())])
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, schema) as writer:
        for i in range(ONE_ROW_BATCHES):
            writer.write_batch(pa.record_batch([[i], [f"r{i}"]], schema=schema))
    wh.put_canned_result("one_row_batches", sink.getvalue().to_pybytes())
    wh.set_config(links_threshold_bytes=0)


# An exit callback registered before the import (so it runs after the
# module's own) joins a daemon thread that is still in execute(), waiting
# for the server's delayed answer, when the script ends: the thread finishes
# its call. Arguments as above; prints whether the thread is still alive.
EXIT_CALLBACK_JOINS_A_THREAD_IN_EXECUTE = textwrap.dedent("""\
    import atexit
    import sys
    import threading
    import time


    def stop():
        worker.join(20)
        print("alive", worker.is_alive())


    atexit.register(stop)

    import vantrel_sql_quarn as quarn

    session = quarn.Session(sys.argv[1], sys.argv[2], access_token=sys.argv[3])


    def run():
        s = session.statement()
        s.set_sql("SELECT 2")
        s.execute()


    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    time.sleep(0.3)
    """)

# A thread pool left open, its workers in execute() waiting for the server's
# delayed answer when the script ends; multiprocessing, imported first, winds
# the pool down in its own exit callback. Arguments and output as above.
OPEN_THREAD_POOL_IN_EXECUTE_AS_THE_INTERPRETER_EXITS = "from multiprocessing.pool import ThreadPool\n" + \
    SESSION_AND_FIRST_QUERY + textwrap.dedent("""\


    def execute(_):
        s = session.statement()
        s.set_sql("SELECT 2")
        s.execute()


    pool = ThreadPool(4)
    pool.map_async(execute, range(4))
    time.sleep(0.3)
    """)


# Exit callbacks registered before the import (so they run after the
# module's own) that stop and join a daemon thread which then reaches a
# handover to pyarrow: the module refuses that call once its exit hook has
# run, and the join returns. The first thread runs one execute() that the
# warehouse answers late ("SELECT 2"), then fetch_all_arrow(); it prints how
# its call ended. Arguments: url, http_path, token.
EXIT_CALLBACK_JOINS_A_THREAD_THAT_THEN_FETCHES = textwrap.dedent("""\
    import atexit
    import sys
    import threading
    import time

    outcome = []


    def stop():
        worker.join(10)
        print("alive", worker.is_alive())
        print(*outcome)


    atexit.register(stop)

    import vantrel_sql_quarn as quarn

    session = quarn.Session(sys.argv[1], sys.argv[2], access_token=sys.argv[3])


    def run():
        s = session.statement()
        s.set_sql("SELECT 2")
        executed = s.execute()
        try:
            outcome.append(f"rows {executed.fetch_all_arrow().num_rows}")
        except quarn.QuarnError as e:
            outcome.append(str(e).split(":")[0])


    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    time.sleep(0.3)
    """)

# The same, with a thread that runs execute().fetch_all_arrow() in a loop
# until the exit callback sets its stop flag.
EXIT_CALLBACK_STOPS_A_FETCH_LOOP = textwrap.dedent("""\
    import atexit
    import sys
    import threading
    import time

    stopping = threading.Event()


    def stop():
        stopping.set()
        worker.join(10)
        print("alive", worker.is_alive())


    atexit.register(stop)

    import vantrel_sql_quarn as quarn

    session = quarn.Session(sys.argv[1], sys.argv[2], access_token=sys.argv[3])
    started = threading.Event()


    def run():
        try:
            while not stopping.is_set():
                s = session.statement()
                s.set_sql("SELECT 1")
                s.execute().fetch_all_arrow()
                started.set()
        except quarn.QuarnError:
            pass


    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    started.wait()
    """)

# Daemon threads inside the caller's own Python code that a module call
# runs, napping (each nap lets the interpreter lock go) as the script ends:
# CPython ends such a thread where a nap takes the lock back once
# finalization has begun. Each prints "inside" once the thread is there.
# Arguments: url, http_path, token.
_NAPPING = textwrap.dedent("""\
    import sys
    import threading
    import time

    import vantrel_sql_quarn as quarn

    inside = threading.Event()


    def nap(seconds=10):
        inside.set()
        for _ in range(seconds * 100):
            time.sleep(0.01)
    """)

def _session_opened_on_a_daemon_thread(classes: str, argument: str) -> str:
    """A napping script that defines `classes` and opens a session, with the
    keyword argument `argument` as well, on a daemon thread."""
    return _NAPPING + textwrap.dedent(classes) + textwrap.dedent(f"""\


        def open_session():
            quarn.Session(sys.argv[1], sys.argv[2], access_token=sys.argv[3], {argument})


        threading.Thread(target=open_session, daemon=True).start()
        inside.wait()
        print("inside")
        """)


# An argument conversion that runs the caller's `__index__`.
DAEMON_THREAD_IN_AN_INDEX_CONVERSION = _session_opened_on_a_daemon_thread("""\


    class Wait:
        def __index__(self):
            nap()
            return 1
    """, "retry_min_wait_secs=Wait()")

# A sequence argument whose items' `__del__` runs as the module lets go of
# them.
DAEMON_THREAD_RELEASING_A_SEQUENCE_ITEM = _session_opened_on_a_daemon_thread("""\


    class Port(int):
        def __del__(self):
            nap()


    class Ports:
        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i != 0:
                raise IndexError(i)
            return Port(8020)
    """, "redirect_ports=Ports()")

# A logging handler that the module's own log event on the calling thread
# runs (a failed statement's error, mapped at DEBUG), napping longer than the
# exit hook waits for it. It naps outside the handler's lock, which
# logging's own exit callback takes.
DAEMON_THREAD_IN_A_LOG_HANDLER = _NAPPING + textwrap.dedent("""\
    import logging


    class Nap(logging.Handler):
        def handle(self, record):
            if threading.current_thread().name == "failing":
                nap(30)
            return False


    logger = logging.getLogger("vantrel.sql")
    logger.addHandler(Nap())
    logger.setLevel(logging.DEBUG)
    session = quarn.Session(sys.argv[1], sys.argv[2], access_token=sys.argv[3])


    def fail():
        s = session.statement()
        s.set_sql("SELECT * FROM no_such_table")
        s.execute()


    threading.Thread(target=fail, name="failing", daemon=True).start()
    inside.wait()
    print("inside")
    """)


# How many times the exit checks run a script unless it says otherwise: a
# fault in the exit path that shows as a signal shows in many runs of it, but
# not in every one.
EXIT_RUNS = 12


class ExitScript(NamedTuple):
    source: str
    # Fault rules the warehouse applies while the script runs.
    faults: list[dict]
    # What the script prints when it ends well.
    stdout: str = "rows 1\n"
    # Prepares the warehouse (a handle of tests/warehouse) for the script.
    setup: Callable[[Any], None] | None = None
    # How many times the exit checks run it.
    runs: int = EXIT_RUNS
    # Whether it must end with nothing on stderr: no report of objects left
    # alive, no "terminate called", nothing.
    quiet: bool = False


# The warehouse answers "SELECT 2" only after this long, so the scripts that
# run it end while it is in flight.
SELECT_2_DELAYED = [{"path": "/statements$", "method": "POST", "statement": "SELECT 2", "action": "delay",
                     "seconds": 2.0, "times": -1}]

# The scripts of the exit checks.
EXIT_SCRIPTS = {
    "closes logging while the interpreter exits":
        ExitScript(CLOSES_LOGGING_WHILE_THE_INTERPRETER_EXITS, []),
    "daemon threads waiting on the server as the interpreter exits":
        ExitScript(DAEMON_THREADS_WAITING_AS_THE_INTERPRETER_EXITS, SELECT_2_DELAYED),
    "a result of links half read as the interpreter exits":
        ExitScript(HALF_READ_LINKS_AS_THE_INTERPRETER_EXITS, [], "first batch True\n"),
    "daemon threads reading answers as the interpreter exits":
        ExitScript(DAEMON_THREADS_READING_AS_THE_INTERPRETER_EXITS, []),
    "an exit callback joins a thread in execute()":
        ExitScript(EXIT_CALLBACK_JOINS_A_THREAD_IN_EXECUTE, SELECT_2_DELAYED, "alive False\n"),
    # After the module's exit hook, a thread's next handover to pyarrow waits
    # without the lock and, the interpreter still running, is refused: a
    # join in a later exit callback returns.
    "an exit callback joins a thread that fetches after execute()":
        ExitScript(EXIT_CALLBACK_JOINS_A_THREAD_THAT_THEN_FETCHES, SELECT_2_DELAYED,
                   "alive False\nthe process is ending\n", runs=6, quiet=True),
    "an exit callback stops a thread that fetches in a loop":
        ExitScript(EXIT_CALLBACK_STOPS_A_FETCH_LOOP, [], "alive False\n", runs=6, quiet=True),
    # A thread that CPython ends inside the caller's code that a module call
    # runs parks there: it never unwinds into the module's frames or the
    # binding library's dispatcher (a crash), nor through a destructor or a
    # log sink (an abort).
    "a daemon thread in an argument's __index__ as the interpreter exits":
        ExitScript(DAEMON_THREAD_IN_AN_INDEX_CONVERSION, [], "inside\n", runs=10),
    "a daemon thread in a sequence item's __del__ as the interpreter exits":
        ExitScript(DAEMON_THREAD_RELEASING_A_SEQUENCE_ITEM, [], "inside\n", runs=6),
    # Slow: the exit hook waits its whole bound for the handler first.
    "a daemon thread in a logging handler as the interpreter exits":
        ExitScript(DAEMON_THREAD_IN_A_LOG_HANDLER, [], "inside\n", runs=4),
    "an open thread pool in execute() as the interpreter exits":
        ExitScript(OPEN_THREAD_POOL_IN_EXECUTE_AS_THE_INTERPRETER_EXITS, SELECT_2_DELAYED),
    # A thread that takes the interpreter lock back inside pyarrow once
    # finalization has begun ends the process ("terminate called"), or
    # crashes it once the interpreter is gone; as this script ends, threads
    # are inside pyarrow in most runs. Objects that those threads hold stay
    # alive, and nothing is said about them; the exiting thread goes on
    # handing batches to pyarrow.
    "daemon threads in pyarrow's handovers as the interpreter exits":
        ExitScript(DAEMON_THREADS_IN_PYARROW_AS_THE_INTERPRETER_EXITS, [],
                   f"rows 1\nat exit {ONE_ROW_BATCHES}\n", setup=one_row_batches_result, runs=24,
                   quiet=True),
}

# What the preload probe writes on stderr when session workers are still
# running as the process tears its libraries down.
WORKERS_AT_TEARDOWN = "quarn workers alive at teardown"


def preload_probe(count_locks: bool = False) -> Path:
    """tests/e2e/preload_probe.c built as a shared library (once per process
    and variant, with $CC or cc, else gcc), for LD_PRELOAD; `count_locks`
    adds the lock counter."""
    if count_locks not in _probes:
        import os
        import shutil
        import subprocess
        import tempfile

        compiler = os.environ.get("CC") or shutil.which("cc") or "gcc"
        out = Path(tempfile.mkdtemp(prefix="quarn-probe-")) / "preload_probe.so"
        subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", str(out),
                        *(["-DQUARN_PROBE_LOCKS"] if count_locks else []),
                        str(REPO_ROOT / "tests" / "e2e" / "preload_probe.c")], check=True)
        _probes[count_locks] = out
    return _probes[count_locks]


_probes: dict[bool, Path] = {}


def build_c_program(source: str, out_dir: Path, build_dir: Path) -> Path:
    """tests/e2e/`source` (C11, or C++17 for a .cc file) built into `out_dir`
    against the repository's header and `build_dir`'s libquarn, with $CC or
    $CXX, else the system's compiler."""
    import os
    import shutil
    import subprocess

    cxx = source.endswith(".cc")
    if cxx:
        compiler = os.environ.get("CXX") or shutil.which("c++") or "g++"
    else:
        compiler = os.environ.get("CC") or shutil.which("cc") or "gcc"
    out = out_dir / Path(source).stem
    library_dir = build_dir / "src"
    subprocess.run([compiler, "-std=c++17" if cxx else "-std=c11", "-O1", "-pthread",
                    "-o", str(out), str(REPO_ROOT / "tests" / "e2e" / source),
                    f"-I{REPO_ROOT / 'include'}", f"-L{library_dir}",
                    f"-Wl,-rpath,{library_dir}", "-lquarn"], check=True)
    return out


def with_probe(env: dict[str, str] | None, count_locks: bool = False) -> dict[str, str]:
    """`env` (or this process's environment) with the preload probe loaded
    after whatever it preloads already (a sanitizer runtime must stay
    first)."""
    import os

    env = dict(os.environ if env is None else env)
    env["LD_PRELOAD"] = ":".join(p for p in (env.get("LD_PRELOAD"), str(preload_probe(count_locks))) if p)
    return env


def exits_of(python: str, script: ExitScript, args: list[str], runs: int | None = None,
             env: dict[str, str] | None = None, parallel: int = 2) -> list[str]:
    """Runs `script` `runs` times (by default its own count) under `python`
    (`parallel` at a time), with the preload probe, and returns a line for
    each run that did not exit 0 with the script's output alone on stdout
    (and, for a quiet script, nothing on stderr), or that still had session
    workers running as the process tore its libraries down: its exit status
    and the end of its stderr. The process must end well before the server
    answers what is still in flight, unless the script waits for it."""
    import subprocess
    from concurrent.futures import ThreadPoolExecutor

    probed = with_probe(env)

    def one(_):
        try:
            done = subprocess.run([python, "-c", script.source, *args], capture_output=True, text=True,
                                  timeout=60, env=probed)
        except subprocess.TimeoutExpired:
            return "hung (60 s)"
        teardown = [line for line in done.stderr.splitlines() if WORKERS_AT_TEARDOWN in line]
        if ((done.returncode, done.stdout) == (0, script.stdout) and not teardown
                and not (script.quiet and done.stderr)):
            return None
        return (f"exit {done.returncode}, stdout {done.stdout!r}, {teardown[-1:]}, "
                f"stderr: {done.stderr[-600:]!r}")

    with ThreadPoolExecutor(parallel) as pool:
        return [f for f in pool.map(one, range(script.runs if runs is None else runs)) if f is not None]
