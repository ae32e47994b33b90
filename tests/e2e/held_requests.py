"""A cloud-link result whose background requests the test warehouse holds,
and what its request log says about them. Used by the Python tests and by
the fresh C processes, so it loads neither the Python module nor conftest.

The result has 20 chunks of 1,000 rows and the client holds one chunk at a
time (CLIENT_CONF), so chunk 0 is the first download and chunk 1 starts only
once the consumer has taken chunk 0. Chunk 0 downloads at once; every later
download and every links request waits HELD_SECONDS at the warehouse before
it is answered. So once the first batch is read, the requests in flight are
known, and everything else the client might start waits behind them: a
close made while they are held races no request that is about to go out.
Which requests they are depends on the links per links answer (SCENARIOS).
"""
from __future__ import annotations

import time

ROWS = 20_000
# Rows per chunk, of a links result and of an inline result alike.
CHUNK_ROWS = 1_000
SQL = f"SELECT i, 'r' || i::VARCHAR AS s FROM range({ROWS}) t(i)"
HELD_SECONDS = 2.0
# Longer than the pause before a download retry (1.5 s): a retry or a next
# pass that would follow the held answers shows up within it.
SETTLE_SECONDS = 2.0
# The session setting (Python session_conf, C client conf) that holds one
# chunk at a time, which makes chunk 0 the first download.
CLIENT_CONF = {"skyhaul_max_chunks_in_memory": "1"}

# name: (links per links answer, requests held at the close)
SCENARIOS = {
    # Only chunk 0's link comes with the statement: the links request for
    # chunk 1 on is held, and the scheduling pass that the consumer started
    # on taking chunk 0 waits for it.
    "links request held": (1, 1),
    # Chunks 0 and 1 come with the statement: the download of chunk 1 and the
    # links request for chunk 2 on are held.
    "download and links request held": (2, 2),
}


# Results let go in the middle of a request of theirs that the client will
# repeat, or that is held: name -> what is set up (see prepare).
LET_GO_SCENARIOS = {
    # As in SCENARIOS: the download of chunk 1 and the links request for
    # chunk 2 on are on the wire, held, at the close.
    "download and links request held": "held",
    # Only chunk 0's link comes with the statement, and the first links
    # request (the link prefetch's, for chunk 1 on) is answered 503 once: the
    # client pauses (2 s and more by default) before it asks again, and the
    # close comes in that pause. A pass that the consumer started on taking
    # chunk 0 waits for that request.
    "links request in its retry pause": "retried",
}
# A links request retried after its pause goes out 2 to 2.5 s after its
# first answer: the window after the close must outlast that.
RETRY_SETTLE_SECONDS = 3.5
# A statement whose result is empty, hence inline: executing it again asks
# the warehouse for no link and no download.
EMPTY_SQL = "SELECT 1 AS i WHERE 1 = 0"


def prepare(wh, scenario: str) -> tuple[int, float]:
    """Configures the warehouse for a LET_GO_SCENARIOS scenario; the number
    of its requests (held, or answered with the fault) that must have
    reached the warehouse before the close, and the settling window after
    it."""
    if LET_GO_SCENARIOS[scenario] == "held":
        return hold_background_requests(wh, "download and links request held"), SETTLE_SECONDS
    wh.set_config(links_threshold_bytes=0, link_chunk_rows=CHUNK_ROWS, links_per_response=1)
    wh.add_fault({"path": "/result/chunks/", "action": "error", "status": 503, "times": 1})
    return 1, RETRY_SETTLE_SECONDS


def reached(wh, statement_id: str, scenario: str, expected: int) -> int:
    """Waits (bounded) until the scenario's requests are where the close must
    find them: `expected` requests held at the warehouse, or answered with
    the fault (the client then pauses before it asks again). Their number."""
    if LET_GO_SCENARIOS[scenario] == "held":
        return len(held_in_flight(wh, statement_id, expected))

    def answered():
        return [e for e in result_requests(wh, statement_id)
                if e["fault"] is not None and e["done"] is not None]

    _until(lambda: len(answered()) >= expected, timeout=20.0)
    return len(answered())


def hold_background_requests(wh, scenario: str) -> int:
    """Configures the warehouse for `scenario`; the number of requests that
    will be held at the close."""
    links_per_response, held = SCENARIOS[scenario]
    wh.set_config(links_threshold_bytes=0, link_chunk_rows=CHUNK_ROWS,
                  links_per_response=links_per_response)
    wh.add_fault({"path": "/result/chunks/", "action": "delay", "seconds": HELD_SECONDS,
                  "times": -1})
    wh.add_fault({"path": "^/__storage/", "action": "delay", "seconds": HELD_SECONDS,
                  "times": -1, "skip": 1})
    return held


def _until(predicate, timeout: float) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


def result_requests(wh, statement_id: str) -> list[dict]:
    """Every logged request for the statement or for a storage link (only one
    linked result is read per test)."""
    return [e for e in wh.requests()
            if f"/statements/{statement_id}" in e["path"] or e["path"].startswith("/__storage/")]


def held_in_flight(wh, statement_id: str, expected: int) -> list[dict]:
    """Waits (bounded) until `expected` held requests have reached the
    warehouse; the held requests."""
    def held():
        return [e for e in result_requests(wh, statement_id) if e["fault"] is not None]

    _until(lambda: len(held()) >= expected, timeout=20.0)
    return held()


def requests_after(wh, statement_id: str, closed_at: float,
                   settle: float = SETTLE_SECONDS) -> list[tuple[str, str]]:
    """Once the requests in flight have ended and the settling window has
    passed: the requests for the result that reached the warehouse after
    `closed_at` (a `time.monotonic()` reading), other than the statement's DELETE (the close itself, which a
    drop sends in the background). As (method, path) pairs."""
    _until(lambda: all(e["done"] for e in result_requests(wh, statement_id)),
           timeout=HELD_SECONDS + 20.0)
    time.sleep(settle)
    return [(e["method"], e["path"]) for e in result_requests(wh, statement_id)
            if e["time"] > closed_at and e["method"] != "DELETE"]


def rows_served(wh, statement_id: str, inline: bool = False) -> int:
    """The rows of the result that the warehouse served: CHUNK_ROWS for each
    chunk it answered with data (a storage download of a links result, a
    chunk request of an inline result, whose first chunk comes with the
    statement). Call once the result's requests have ended."""
    if inline:
        answered = [e for e in result_requests(wh, statement_id)
                    if "/result/chunks/" in e["path"] and e["status"] == 200]
        return CHUNK_ROWS * (1 + len(answered))
    downloads = {e["path"] for e in result_requests(wh, statement_id)
                 if e["path"].startswith("/__storage/") and e["status"] == 200}
    return CHUNK_ROWS * len(downloads)


def all_fetched(wh, statement_id: str, count: int, inline: bool = False) -> bool:
    """Waits (bounded) until `count` chunks of the result have been answered
    with data and every request for it has ended (see rows_served)."""
    return _until(lambda: rows_served(wh, statement_id, inline) == count * CHUNK_ROWS
                  and all(e["done"] for e in result_requests(wh, statement_id)), timeout=20.0)
