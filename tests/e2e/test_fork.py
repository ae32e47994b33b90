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


# Makes one object of every class over a session of its own, then drops them
# all, counting the mutex locks the dropping thread takes (the preload
# probe): once in the process that made them, and once in a child forked
# while the parent holds a second set. A lock taken in the child may be one
# that a thread of the parent held at the fork, and would then be held for
# good: so the child may take none, however busy the parent was. The child
# then ends normally (finalization and every exit hook run). Arguments: url,
# http_path, token.
DROPS_IN_A_FORKED_CHILD = """\
import ctypes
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
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    done, status = os.waitpid(pid, os.WNOHANG)
    if done:
        print("child exit:", os.waitstatus_to_exitcode(status), flush=True)
        break
    time.sleep(0.05)
else:
    os.kill(pid, 9)
    print("child hung", flush=True)
"""


def test_a_child_drops_what_it_inherited_without_touching_the_parent_runtime(wh):
    env = script_env()
    if env.get("LD_PRELOAD"):
        pytest.skip("the lock counter cannot sit behind a preloaded sanitizer runtime")
    done = subprocess.run([sys.executable, "-c", DROPS_IN_A_FORKED_CHILD, wh.url, wh.http_path, wh.token],
                          capture_output=True, text=True, timeout=90, env=with_probe(env, count_locks=True))
    assert done.stdout == ("locks dropping in the owning process: True\n"
                           "locks dropping in the child: 0\n"
                           "child exit: 0\n"), done.stderr[-2000:]
