"""The module in processes made by fork, as multiprocessing pools make them on
Linux: a child opens sessions of its own and queries at once, and an object
inherited from the parent fails there with a clear error instead of hanging.

The parent role runs in a subprocess, so the test suite's own process is
never forked."""
import json
import subprocess
import sys

import pytest

from .conftest import script_env
from .scripts import with_probe
from .test_interrupt import Child, wait_until

pytestmark = pytest.mark.timeout(120)

# A child's own session opens and queries well within this.
CHILD_BOUND = 5.0


def test_forked_children_open_their_own_sessions_and_refuse_inherited_ones(wh):
    child = Child(f"""
        import json, multiprocessing, time

        def connect():
            return quarn.Session({wh.url!r}, {wh.http_path!r}, access_token={wh.token!r})

        def query(session, sql):
            st = session.statement()
            st.set_sql(sql)
            return st.execute().fetch_all_arrow().column(0)[0].as_py()

        # The parent opened and closed a session before the fork, and keeps
        # one open (with a statement and a result) across it.
        connect().close()
        kept = connect()
        kept_statement = kept.statement()
        kept_statement.set_sql("SELECT 5 AS k")
        kept_result = kept_statement.execute()

        def own_session():
            start = time.monotonic()
            s = connect()
            value = query(s, "SELECT 7 AS x")
            s.close()
            return value, time.monotonic() - start

        def inherited(use):
            start = time.monotonic()
            try:
                use()
                return "no error", None, time.monotonic() - start
            except quarn.QuarnError as e:
                return e.code, e.message, time.monotonic() - start

        uses = {{
            "query on the parent's session": lambda: query(kept, "SELECT 1"),
            "execute of the parent's statement": lambda: kept_statement.execute(),
            "fetch from the parent's result": lambda: kept_result.fetch_all_arrow(),
        }}

        def inherited_case(name):
            return inherited(uses[name])

        ctx = multiprocessing.get_context("fork")
        with ctx.Pool(2) as pool:
            own = pool.apply_async(own_session).get(60)
            refused = {{name: pool.apply_async(inherited_case, (name,)).get(60) for name in uses}}
        say("result", json.dumps({{"own": own, "refused": refused}}))
        # The parent's objects are untouched by the children.
        say("parent", query(kept, "SELECT 3 AS y"), kept_result.fetch_all_arrow().num_rows)
        kept.close()
        """)
    try:
        assert wait_until(lambda: child.said("parent"), 90.0), child.lines
    finally:
        child.release()
        returncode, stderr = child.finish()
    assert returncode == 0, stderr
    result = json.loads(child.said("result").split(" ", 1)[1])
    value, secs = result["own"]
    assert value == 7
    assert secs < CHILD_BOUND, secs
    for name, (code, message, secs) in result["refused"].items():
        assert code == "InvalidArgument", (name, code, message)
        assert "created in another process (before fork)" in message, (name, message)
        assert secs < CHILD_BOUND, (name, secs)
    assert child.said("parent") == "parent 3 1"


# The head of the scripts below: one object of every class over a session of
# its own (`objects()`), and the preload probe's lock counter. A lock taken in
# a child made by fork may be one that a thread of the parent held at the
# fork, and would then be held for good: so what the child does with the
# parent's objects may take none, however busy the parent was. Arguments:
# url, http_path, token.
OBJECTS_AND_LOCK_COUNTER = """\
import ctypes
import json
import os
import sys
import time

import vantrel_sql_quarn as quarn

# PyDLL: the call keeps the interpreter lock (releasing it takes locks).
count_locks = ctypes.PyDLL(None).quarn_probe_count_locks
count_locks.argtypes = [ctypes.c_int]
count_locks.restype = ctypes.c_long


def objects():
    session = quarn.Session(sys.argv[1], sys.argv[2], access_token=sys.argv[3])
    statement = session.statement()
    statement.set_sql("SELECT i FROM range(300000) t(i)")
    executed = statement.execute()
    executed.fetch_next_batch()
    submitted = session.statement()
    submitted.set_sql("SELECT 7")
    return {
        "session": session,
        "statement": statement,
        "executed statement, half read": executed,
        "canceller": statement.canceller(),
        "submitted statement": submitted.submit(),
        "metadata": session.metadata(),
        "catalog result": session.metadata().list_catalogs(),
    }


def wait_for(pid):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print("child exit:", os.waitstatus_to_exitcode(status), flush=True)
            return
        time.sleep(0.05)
    os.kill(pid, 9)
    print("child hung", flush=True)
"""

# Drops the objects, counting the mutex locks the dropping thread takes: once
# in the process that made them, and once in a child forked while the parent
# holds a second set. The child then ends normally (finalization and every
# exit hook run).
DROPS_IN_A_FORKED_CHILD = OBJECTS_AND_LOCK_COUNTER + """

def drop(objs):
    count_locks(1)
    objs.clear()
    return count_locks(0)


print("locks dropping in the owning process:", drop(objects()) > 0, flush=True)
kept = objects()
pid = os.fork()
if pid == 0:
    # A statement the child makes from the inherited session is the
    # parent's as well.
    kept["statement made in the child"] = kept["session"].statement()
    print("locks dropping in the child:", drop(kept), flush=True)
    sys.exit(0)
wait_for(pid)
"""


def run_counting_locks(script: str, *args: str) -> subprocess.CompletedProcess:
    """Runs `script` with the lock-counting probe loaded; skips the test
    where a sanitizer runtime is preloaded, which the counter cannot sit
    behind."""
    env = script_env()
    if env.get("LD_PRELOAD"):
        pytest.skip("the lock counter cannot sit behind a preloaded sanitizer runtime")
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True, timeout=90,
                          env=with_probe(env, count_locks=True))


def test_a_child_drops_what_it_inherited_without_touching_the_parent_runtime(wh):
    done = run_counting_locks(DROPS_IN_A_FORKED_CHILD, wh.url, wh.http_path, wh.token)
    assert done.stdout == ("locks dropping in the owning process: True\n"
                           "locks dropping in the child: 0\n"
                           "child exit: 0\n"), done.stderr[-2000:]


# Calls on the parent's objects in a child, in this order (an object's other
# methods before its close, which ends it), and what each gives there:
# REFUSED is the QuarnError of an object from another process; "ok" a normal
# return. Calls that would reach the server or the parent's runtime are
# refused; what only makes or edits client-side objects still works. None of
# them may take a lock.
REFUSED = "refused"
CALLS_IN_A_CHILD = [
    ("session", "statement()", "ok"),
    ("session", "metadata()", "ok"),
    ("session", "attach_async_statement('01f0-any-id')", REFUSED),
    ("statement", "set_sql('SELECT 1')", "ok"),
    ("statement", "canceller()", "ok"),
    ("statement", "execute()", REFUSED),
    ("statement", "submit()", REFUSED),
    ("executed statement, half read", "fetch_next_batch()", REFUSED),
    ("executed statement, half read", "fetch_all_arrow()", REFUSED),
    ("executed statement, half read", "cancel()", REFUSED),
    ("canceller", "statement_id()", REFUSED),
    ("canceller", "cancel()", REFUSED),
    ("submitted statement", "status()", REFUSED),
    ("submitted statement", "await_result()", REFUSED),
    ("submitted statement", "fetch_result()", REFUSED),
    ("submitted statement", "cancel()", REFUSED),
    ("metadata", "list_catalogs()", REFUSED),
    ("metadata", "type_info()", REFUSED),
    ("catalog result", "fetch_next_batch()", REFUSED),
    ("catalog result", "fetch_all_arrow()", REFUSED),
    # A close in the child sends nothing: it releases the object (a second
    # close does nothing) and says so where the owning process would have
    # closed the statement or session on the server.
    ("catalog result", "close()", "ok"),
    ("executed statement, half read", "close()", REFUSED),
    ("submitted statement", "close()", REFUSED),
    ("statement", "close()", REFUSED),
    ("statement", "close()", "ok"),
    ("session", "close()", REFUSED),
    ("session", "close()", "ok"),
]

# Runs CALLS_IN_A_CHILD (given as JSON) in a child forked while the parent
# holds one object of every class, counting the locks each call takes.
# Arguments: url, http_path, token, calls.
CALLS_IN_A_FORKED_CHILD = OBJECTS_AND_LOCK_COUNTER + """
calls = [(obj, call, compile(f"objs[{obj!r}].{call}", call, "eval")) for obj, call, _ in json.loads(sys.argv[4])]
objs = objects()
pid = os.fork()
if pid == 0:
    seen = []
    made = []
    for obj, call, code in calls:
        count_locks(1)
        try:
            made.append(eval(code))
            outcome = "ok"
        except quarn.QuarnError as e:
            refused = e.code == "InvalidArgument" and "created in another process" in e.message
            outcome = "refused" if refused else f"QuarnError {e.code}: {e.message}"
        except Exception as e:
            outcome = f"{type(e).__name__}: {e}"
        seen.append([f"{obj}.{call}", outcome, count_locks(0)])
    print(json.dumps(seen), flush=True)
    sys.exit(0)
wait_for(pid)
"""


def test_a_child_refuses_or_serves_calls_on_inherited_objects_without_a_lock(wh):
    done = run_counting_locks(CALLS_IN_A_FORKED_CHILD, wh.url, wh.http_path, wh.token, json.dumps(CALLS_IN_A_CHILD))
    lines = done.stdout.splitlines()
    assert lines[1:] == ["child exit: 0"], (done.stdout, done.stderr[-2000:])
    seen = json.loads(lines[0])
    expected = [[f"{obj}.{call}", outcome, 0] for obj, call, outcome in CALLS_IN_A_CHILD]
    wrong = [(row, want) for row, want in zip(seen, expected) if row != want]
    assert len(seen) == len(expected) and not wrong, wrong or seen
