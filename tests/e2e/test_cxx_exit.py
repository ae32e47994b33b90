"""A C++ program whose ordinary shutdown waits on a call of the C interface
ends all the same: cxx_exit.cc, built against the build tree's header and
library, ends while a thread is in, or about to make, a call that a global
object's destructor or an exit handler waits for. The call must come back at
once with the "process is ending" error, so the program exits 0 without a
hang and with no worker of the library running as the process tears its
libraries down. A call from an exit handler registered after the library's
first call, whatever that call was, is served as in main: its close deletes
the server session, which a refused close never does. Either way the calling
thread's last error is written and read whole, also on the thread that is
exiting. Where the library is built with the address sanitizer, the rows whose
program lets go of everything it owns run with leak detection on: a handle
whose close was refused is kept to the process's end, not reported lost."""
from __future__ import annotations

import os
import subprocess
from pathlib import Path
from typing import NamedTuple

import pytest

from .conftest import module_child_env
from .scripts import REPO_ROOT, WORKERS_AT_TEARDOWN, build_c_program, with_probe

BUILD_DIR = Path(os.environ.get("QUARN_BUILD_DIR", REPO_ROOT / "build"))

# Each way to end fails the same way in every run (a hang, or a wrong
# answer); a few runs show it.
RUNS = 3
ENDING = "10 the process is ending: the"
# How long the test warehouse holds the slow answers: far longer than the
# library's own bound on stopping its workers at exit.
HELD_SECONDS = 20


class Ending(NamedTuple):
    mode: str
    stdout: str
    # Whether the warehouse sees the session's DELETE.
    deletes_session: bool = False
    # Whether the program lets go of every handle it made (closed, or
    # dropped after a close that takes it over), so that a leak reported at
    # its end is the library's.
    owns_nothing_at_end: bool = False


ENDINGS = {
    "a global's destructor joins a thread that then closes the session":
        Ending("close-in-dtor", f"main returns\nclose: {ENDING}\n", owns_nothing_at_end=True),
    "a global's destructor joins a thread waiting in execute":
        Ending("execute-in-dtor", f"main returns\nexecute: {ENDING}\n"),
    "a global's destructor joins a thread waiting in next_batch":
        Ending("next-batch-in-dtor", f"main returns\nnext_batch: {ENDING}\n"),
    "an exit handler registered before the first call closes the session":
        Ending("close-in-atexit", f"main returns\nclose: {ENDING}\n", owns_nothing_at_end=True),
    "a global owner closes the session and drops its pointer":
        Ending("owner-closes-in-dtor", f"main returns\nclose: {ENDING}\n",
               owns_nothing_at_end=True),
    "a global owner hands a handle of every kind to its release and drops its pointers":
        Ending("owner-releases-every-handle-in-dtor",
               "main returns\n" + "".join(f"{call}: {ENDING}\n" for call in (
                   "open", "stream_close", "executed_close", "canceller_free",
                   "statement_close", "session_close")),
               owns_nothing_at_end=True),
    "an exit handler registered after a first call that made the configuration closes":
        Ending("config-then-close-in-atexit", "main returns\nclose: 0 \n", deletes_session=True,
               owns_nothing_at_end=True),
    "an exit handler registered after a first call that read the last error closes":
        Ending("last-error-then-close-in-atexit", "main returns\nclose: 0 \n",
               deletes_session=True, owns_nothing_at_end=True),
    "an exit handler registered after a first call that freed no configuration closes":
        Ending("config-free-then-close-in-atexit", "main returns\nclose: 0 \n",
               deletes_session=True, owns_nothing_at_end=True),
    "an exit handler registered after a first call that asked for a row count closes":
        Ending("modified-rows-then-close-in-atexit", "main returns\nclose: 0 \n",
               deletes_session=True, owns_nothing_at_end=True),
    "an exit handler registered after a first call that ran out of memory, and a second, closes":
        Ending("failed-first-call-then-close-in-atexit",
               "config: 10 failed to prepare the quar\nmain returns\nclose: 0 \n",
               deletes_session=True, owns_nothing_at_end=True),
    "an exit handler registered after the open closes":
        Ending("open-then-close-in-atexit", "main returns\nclose: 0 \n", deletes_session=True,
               owns_nothing_at_end=True),
    # The exiting thread's own thread-local objects are gone before any exit
    # handler runs; its last error, set by a failure in main with a message
    # that lives on the heap, must still be there to be replaced and read.
    "a global owner closes the session after main's SQL failed":
        Ending("error-then-close-in-dtor", f"main returns\nclose: {ENDING}\n"),
    "a global owner closes its null handle after main's open failed":
        Ending("failed-open-then-close-in-dtor", f"main returns\nclose: {ENDING}\n",
               owns_nothing_at_end=True),
    "an early exit handler closes a null handle and submits after main's open failed":
        Ending("failed-open-then-close-in-atexit",
               f"main returns\nclose: {ENDING}\nsubmit: {ENDING}\n", owns_nothing_at_end=True),
    "an early exit handler closes a null handle after another thread's open failed":
        Ending("failed-open-on-thread-then-close-in-atexit", f"main returns\nclose: {ENDING}\n",
               owns_nothing_at_end=True),
    "a late exit handler runs failing SQL and closes, after main's SQL failed":
        Ending("error-then-close-in-late-atexit",
               "main returns\nexecute: 13 [TABLE_OR_VIEW_NOT_FOUND] \nclose: 0 \n",
               deletes_session=True),
}


@pytest.fixture(scope="module")
def program(tmp_path_factory) -> Path:
    return build_c_program("cxx_exit.cc", tmp_path_factory.mktemp("cxx-exit"), BUILD_DIR)


def hold_slow_answers(wh) -> None:
    """The slow statement's answer, and every download after a links
    result's first, come HELD_SECONDS late (for one run: the first download
    is told apart by its place in the request order)."""
    wh.clear_faults()
    wh.add_fault({"path": "/statements/?$", "method": "POST", "statement": "quarn_exit_slow",
                  "action": "delay", "seconds": HELD_SECONDS, "times": -1})
    wh.set_config(links_threshold_bytes=0, link_chunk_rows=1_000, links_per_response=2)
    wh.add_fault({"path": "^/__storage/", "action": "delay", "seconds": HELD_SECONDS,
                  "times": -1, "skip": 1})


def session_deletes(wh) -> int:
    """The DELETEs of a server session that the warehouse answered 200."""
    return sum(1 for r in wh.requests(path="/sessions/[^/]+$")
               if r["method"] == "DELETE" and r["status"] == 200)


def run_env(ending: Ending) -> dict[str, str]:
    """The program's environment: the sanitizer runtime (if the library is
    built with it) and the preload probe after it; leak detection on where the
    program owns nothing at its end (the suite's own process runs without
    it)."""
    env = module_child_env()
    if ending.owns_nothing_at_end and "libasan" in env.get("LD_PRELOAD", ""):
        env["ASAN_OPTIONS"] = ":".join(o for o in (env.get("ASAN_OPTIONS"), "detect_leaks=1") if o)
    return with_probe(env)


@pytest.mark.parametrize("name", ENDINGS)
def test_a_cxx_program_whose_shutdown_waits_on_a_call_ends(program, wh, name):
    ending = ENDINGS[name]
    env = run_env(ending)

    def one():
        hold_slow_answers(wh)
        wh.clear_requests()
        try:
            done = subprocess.run([str(program), ending.mode, wh.url, wh.http_path, wh.token],
                                  capture_output=True, text=True, timeout=HELD_SECONDS - 5,
                                  env=env)
        except subprocess.TimeoutExpired:
            return "hung"
        teardown = [line for line in done.stderr.splitlines() if WORKERS_AT_TEARDOWN in line]
        # The program has ended: a close it made has had its answer.
        deletes = session_deletes(wh)
        if ((done.returncode, done.stdout) == (0, ending.stdout) and not teardown
                and deletes == int(ending.deletes_session)):
            return None
        return (f"exit {done.returncode}, stdout {done.stdout!r}, {teardown[-1:]}, "
                f"session DELETEs {deletes}, stderr: {done.stderr[-600:]!r}")

    failures = [f for f in (one() for _ in range(RUNS)) if f is not None]
    assert not failures, f"{len(failures)} of {RUNS} runs failed:\n" + "\n".join(failures)
