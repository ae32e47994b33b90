"""Fixtures of the end-to-end suite: the Python module from the build tree and
the local test warehouse."""
from __future__ import annotations

import logging
import os
import sys
import time
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
if str(REPO_ROOT) not in sys.path:
    sys.path.insert(0, str(REPO_ROOT))

# dev/test builds the module inside the CMake tree (the core compiles once) and
# names that tree in QUARN_BUILD_DIR; without it, ./build is used when present
# and otherwise an installed module (`pip install .`).
_build = Path(os.environ.get("QUARN_BUILD_DIR", REPO_ROOT / "build")) / "python"
if _build.is_dir():
    sys.path.insert(0, str(_build))

import vantrel_sql_quarn as quarn  # noqa: E402

from tests.warehouse.fixture import start_warehouse  # noqa: E402


def module_child_env() -> dict[str, str]:
    """The environment for a Python child process that loads the module.
    A module built with the sanitizers needs their runtime loaded first:
    dev/sanitize names it in QUARN_MODULE_PRELOAD (the suite's own process
    drops LD_PRELOAD so the warehouse and proxies run unsanitized)."""
    env = dict(os.environ)
    preload = env.get("QUARN_MODULE_PRELOAD")
    if preload:
        env["LD_PRELOAD"] = preload
    return env


def script_env() -> dict[str, str]:
    """The environment of a Python child process that imports the module as
    the suite does."""
    env = module_child_env()
    package_root = str(Path(quarn.__file__).resolve().parent.parent)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (package_root, env.get("PYTHONPATH")) if p)
    return env


@pytest.fixture(scope="session")
def warehouse_process():
    with start_warehouse() as wh:
        yield wh


@pytest.fixture
def wh(warehouse_process):
    """The shared warehouse, reset to its start state for each test."""
    warehouse_process.reset()
    yield warehouse_process
    warehouse_process.reset()


@pytest.fixture
def connect(wh):
    """Opens sessions against the warehouse and closes them after the test."""
    opened = []

    def _connect(**kwargs):
        kwargs.setdefault("access_token", wh.token)
        s = quarn.Session(wh.url, wh.http_path, **kwargs)
        opened.append(s)
        return s

    yield _connect
    for s in opened:
        try:
            s.close()
        except quarn.QuarnError:
            pass


@pytest.fixture
def debug_logs(caplog):
    """Python logging at DEBUG for the library, with the bridge's cached
    levels cleared so the change takes effect at once."""
    caplog.set_level(logging.DEBUG, logger="vantrel.sql")
    quarn.reset_logging()
    yield caplog
    quarn.reset_logging()


@pytest.fixture(scope="module")
def oauth_wh(oauth):
    """A warehouse that accepts only tokens of the module's `oauth` server."""
    with start_warehouse() as wh:
        wh.trust_issuer(oauth.issuer)
        yield wh


def wait_until(predicate, timeout=10.0):
    """Polls `predicate` until it holds or `timeout` seconds pass; its last answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()
