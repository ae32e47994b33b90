"""The module in processes made by fork, as multiprocessing pools make them on
Linux: a child opens sessions of its own and queries at once, and an object
inherited from the parent fails there with a clear error instead of hanging.

The parent role runs in a subprocess, so the test suite's own process is
never forked."""
import json

import pytest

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
