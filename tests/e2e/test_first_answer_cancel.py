"""A cancel that arrives while a synchronous execute still waits for its first
answer (no statement id exists yet) is not lost: the statement is cancelled
once, the moment the answer brings its id, and the session's next statement
does not wait behind it.

The execute sends no wait_timeout, so the warehouse holds the first answer for
its default wait (10 s); the query itself would run for 25 s."""
import threading
import time

import pytest

from .conftest import quarn
from .test_interrupt import INTERRUPT_BOUND, Child, wait_until

pytestmark = pytest.mark.timeout(120)

LONG_SQL = "/* warehouse:sleep=25 */ SELECT 1 AS slow"
# Time after the first answer within which the cancel must reach the server.
CANCEL_BOUND = 1.0
# Slack for the server's own scheduling of the first answer.
ANSWER_SLACK = 1.0


def first_answer_and_cancel(wh, session_id):
    """(POST time, first-answer time, [cancel POST times], statement id) of
    the one long statement of the session."""
    posts = [r for r in wh.requests(path="/statements$") if r["method"] == "POST"
             and "warehouse:sleep=25" in (r["body"] or "") and session_id in (r["body"] or "")]
    assert len(posts) == 1, posts
    wait = wh.config()["default_wait_timeout_seconds"]
    ids = [s["statement_id"] for s in wh.statements()
           if "warehouse:sleep=25" in s.get("statement", "") and s.get("session_id") == session_id]
    assert len(ids) == 1, wh.statements()
    cancels = [r["time"] for r in wh.requests(path=f"/statements/{ids[0]}/cancel$")
               if r["method"] == "POST"]
    return posts[0]["time"], posts[0]["time"] + wait, cancels, ids[0]


def state_of(wh, sid):
    return next(s["state"] for s in wh.statements() if s["statement_id"] == sid)


def assert_cancelled_at_first_answer(wh, session_id, report, label, most_cancels):
    assert wait_until(lambda: first_answer_and_cancel(wh, session_id)[2], 20.0), \
        f"{label}: no cancel sent"
    posted, answered, cancels, sid = first_answer_and_cancel(wh, session_id)
    # Sent once the id existed and soon after it did.
    time.sleep(0.5)
    assert len(first_answer_and_cancel(wh, session_id)[2]) <= most_cancels, (label, most_cancels)
    assert answered - ANSWER_SLACK <= cancels[0] <= answered + CANCEL_BOUND, \
        (label, cancels[0] - posted)
    # Stopped on the server: CANCELED, or already CLOSED by an execute that
    # saw the cancel take effect.
    assert wait_until(lambda: state_of(wh, sid) in ("CANCELED", "CLOSED"), CANCEL_BOUND), \
        (label, state_of(wh, sid))
    report[f"{label}: cancel sent after the POST (s)"] = round(cancels[0] - posted, 2)


def test_ctrl_c_before_the_first_answer_cancels_once_the_id_arrives(wh, record_property):
    child = Child(f"""
        import time
        s = quarn.Session({wh.url!r}, {wh.http_path!r}, access_token={wh.token!r})
        st = s.statement()
        st.set_sql({LONG_SQL!r})
        say("executing", s.session_id)
        started = time.monotonic()
        try:
            st.execute()
            say("finished")
        except KeyboardInterrupt:
            say("interrupted", round(time.monotonic() - started, 3))
        # The session's next statement, while the first one is still in
        # flight or being cancelled.
        t0 = time.monotonic()
        other = s.statement()
        other.set_sql("SELECT 2 AS quick")
        table = other.execute().fetch_all_arrow()
        say("next", table.column(0)[0].as_py(), round(time.monotonic() - t0, 3))
        sys.stdin.read()
        s.close()
        say("closed")
        """)
    try:
        assert wait_until(lambda: child.said("executing"), 20.0)
        session_id = child.said("executing").split()[1]
        assert wait_until(lambda: any(r["method"] == "POST" for r in wh.requests(path="/statements$")),
                          10.0)
        time.sleep(1.0)
        sent = child.interrupt()
        assert wait_until(lambda: child.said("interrupted"), INTERRUPT_BOUND), \
            "execute still blocked after SIGINT"
        returned = time.monotonic() - sent
        assert returned < INTERRUPT_BOUND
        assert wait_until(lambda: child.said("next"), 30.0), child.lines
        _, value, next_secs = child.said("next").split()
        assert value == "2"
        # The warehouse runs a session's statements one at a time, so the
        # next one starts once the long one is cancelled at its first answer
        # (about 9 s after the interrupt), not when its 25 s are over.
        posted, answered, _, _ = first_answer_and_cancel(wh, session_id)
        assert float(next_secs) < (answered - posted) + CANCEL_BOUND, next_secs
        report = {"interrupt returned after (s)": round(returned, 2),
                  "next statement took (s)": float(next_secs)}
        # The interrupted execute sends its cancel once.
        assert_cancelled_at_first_answer(wh, session_id, report, "ctrl-c", most_cancels=1)
        for k, v in report.items():
            record_property(k, v)
        print(report)
    finally:
        child.release()
        returncode, stderr = child.finish()
    assert returncode == 0, stderr
    assert child.lines[-1] == "closed"


def test_canceller_before_the_first_answer_cancels_once_the_id_arrives(connect, wh,
                                                                       record_property):
    s = connect()
    st = s.statement()
    st.set_sql(LONG_SQL)
    canceller = st.canceller()
    outcome = {}

    def run():
        started = time.monotonic()
        try:
            outcome["value"] = st.execute()
        except quarn.QuarnError as e:
            outcome["error"] = e
        outcome["secs"] = time.monotonic() - started

    worker = threading.Thread(target=run)
    worker.start()
    try:
        assert wait_until(lambda: any(r["method"] == "POST" for r in wh.requests(path="/statements$")),
                          10.0)
        time.sleep(1.0)
        # No id yet: nothing can be sent now, the cancel is remembered.
        assert canceller.statement_id() is None
        assert canceller.cancel() is None
        assert canceller.cancel() is None
    finally:
        worker.join(40)
    assert not worker.is_alive()
    assert "error" in outcome, outcome
    assert outcome["error"].code == "Cancelled", outcome["error"].code
    report = {"execute raised after (s)": round(outcome["secs"], 2)}
    # The remembered cancel once, however often it was asked for; the execute
    # that then fails as Cancelled sends its own, as after any cancel.
    assert_cancelled_at_first_answer(wh, s.session_id, report, "canceller", most_cancels=2)
    for k, v in report.items():
        record_property(k, v)
    print(report)
