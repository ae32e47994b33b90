"""Runs one C test program against a fresh test warehouse.

usage: run_with_warehouse.py PROGRAM [ARGS...]

The warehouse's address, HTTP path and token reach the program as
QUARN_TEST_URL, QUARN_TEST_HTTP_PATH and QUARN_TEST_TOKEN; the program's exit
code is this script's."""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO_ROOT))

from tests.warehouse.fixture import start_warehouse  # noqa: E402


def main() -> int:
    with start_warehouse() as wh:
        env = {**os.environ, "QUARN_TEST_URL": wh.url, "QUARN_TEST_HTTP_PATH": wh.http_path,
               "QUARN_TEST_TOKEN": wh.token}
        return subprocess.run(sys.argv[1:], env=env, timeout=240).returncode


if __name__ == "__main__":
    sys.exit(main())
