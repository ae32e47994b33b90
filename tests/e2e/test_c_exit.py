"""A C program ends cleanly whatever the library is doing: c_exit.c, built
against the build tree's header and library, ends in each of its ways many
times with the preload probe loaded. Every run must exit with the status the
program asked for, print exactly what it printed on purpose, hang in none,
and leave no worker of the library running as the process tears its
libraries down."""
from __future__ import annotations

import os
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import NamedTuple

import pytest

from .conftest import module_child_env, quarn
from .scripts import REPO_ROOT, WORKERS_AT_TEARDOWN, build_c_program, with_probe

BUILD_DIR = Path(os.environ.get("QUARN_BUILD_DIR", REPO_ROOT / "build"))

# A crash at exit shows in many runs of a way to end, not in every one; the
# probe's line shows in every run whose workers outlive the exit handlers.
RUNS = 12


class Ending(NamedTuple):
    mode: str
    status: int
    stdout: str
    # Tables the warehouse must hold first.
    tables: tuple[str, ...] = ()


ENDINGS = {
    "returns with its handles open": Ending("open", 0, "first batch\n"),
    "closes every handle, then returns": Ending("closed", 0, "first batch\n"),
    "returns while three threads read results": Ending("reading-threads", 0, "main returns\n"),
    # Two tables or more: each listing is filtered and then sorted.
    "returns while three threads list tables by type":
        Ending("listing-threads", 0, "main returns\n", ("exit_listed_a", "exit_listed_b")),
    "the log callback calls exit() on a worker": Ending("exit-in-callback", 7, "first batch\n"),
    "a forked child returns while its parent reads on":
        Ending("fork", 0, "first batch\nrows 2000000, sum ok, child exited 0\n"),
}


@pytest.fixture(scope="module")
def program(tmp_path_factory) -> Path:
    return build_c_program("c_exit.c", tmp_path_factory.mktemp("c-exit"), BUILD_DIR)


def failed_runs(program: Path, ending: Ending, args: list[str]) -> list[str]:
    # A library built with the sanitizers needs their runtime loaded first;
    # the probe comes after it.
    env = with_probe(module_child_env())

    def one(_):
        try:
            done = subprocess.run([str(program), ending.mode, *args], capture_output=True, text=True,
                                  timeout=60, env=env)
        except subprocess.TimeoutExpired:
            return "hung (60 s)"
        teardown = [line for line in done.stderr.splitlines() if WORKERS_AT_TEARDOWN in line]
        if (done.returncode, done.stdout) == (ending.status, ending.stdout) and not teardown:
            return None
        return (f"exit {done.returncode}, stdout {done.stdout!r}, {teardown[-1:]}, "
                f"stderr: {done.stderr[-600:]!r}")

    with ThreadPoolExecutor(2) as pool:
        return [f for f in pool.map(one, range(RUNS)) if f is not None]


def create_tables(wh, names: tuple[str, ...]) -> None:
    if not names:
        return
    s = quarn.Session(wh.url, wh.http_path, access_token=wh.token)
    try:
        for name in names:
            st = s.statement()
            st.set_sql(f"CREATE OR REPLACE TABLE {name} (x INT)")
            st.execute()
    finally:
        s.close()


@pytest.mark.parametrize("name", ENDINGS)
def test_a_c_program_ends_cleanly(program, wh, name):
    create_tables(wh, ENDINGS[name].tables)
    failures = failed_runs(program, ENDINGS[name], [wh.url, wh.http_path, wh.token])
    assert not failures, f"{len(failures)} of {RUNS} runs failed:\n" + "\n".join(failures)
