"""`pip install .` compiles with the compiler of dev/test's tree.

ccache keeps apart what two compiler names compiled ("c++" and "g++" are
the same gcc), and CMake sets a tree up from scratch when its compiler
changes: with another compiler, a `pip install .` after dev/test (or after
dev/wheel) compiles the whole core again. The check runs the wheel build's
own configure (scikit-build-core with pyproject.toml's settings, in a
temporary build folder, in this process's environment as dev/test gives it)
and stops it right after CMake has chosen the compilers, so it costs seconds.

Run by dev/test after the build (QUARN_BUILD_DIR names the tree; ./build
otherwise)."""
from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("QUARN_BUILD_DIR", REPO_ROOT / "build"))
STOP = "quarn-wheel-compiler-check: stopped after the compiler choice"

pytestmark = [
    pytest.mark.skipif(not (BUILD_DIR / "CMakeCache.txt").exists(),
                       reason="the build tree is not configured"),
    pytest.mark.timeout(300),
]

# Included at the end of the project's first project() call, when the
# compilers are known: records them and ends the configure there.
PROJECT_INCLUDE = """\
file(WRITE "${{QUARN_COMPILER_RECORD}}" "CMAKE_C_COMPILER=${{CMAKE_C_COMPILER}}\\n"
     "CMAKE_CXX_COMPILER=${{CMAKE_CXX_COMPILER}}\\n")
message(FATAL_ERROR "{stop}")
"""


def compilers(text: str) -> dict[str, str]:
    return dict(re.findall(r"^(CMAKE_(?:C|CXX)_COMPILER)(?::FILEPATH)?=(.*)$", text, re.M))


def test_pip_install_configures_the_compiler_of_the_build_tree(tmp_path):
    tree = compilers((BUILD_DIR / "CMakeCache.txt").read_text())
    assert set(tree) == {"CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER"}, tree

    include = tmp_path / "stop.cmake"
    include.write_text(PROJECT_INCLUDE.format(stop=STOP))
    record = tmp_path / "compilers.txt"
    # As dev/wheel builds (the checkout's .venv holds the pinned build
    # requirements), with no compiler named beyond what this environment names.
    done = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", str(REPO_ROOT), "--no-build-isolation",
         "--no-deps", "-q", "-w", str(tmp_path / "dist"),
         f"-Cbuild-dir={tmp_path / 'build-wheel'}",
         f"-Ccmake.define.CMAKE_PROJECT_INCLUDE={include}",
         f"-Ccmake.define.QUARN_COMPILER_RECORD={record}"],
        capture_output=True, text=True, cwd=tmp_path)
    assert record.exists(), f"the configure did not get as far:\n{done.stdout}\n{done.stderr}"
    assert STOP in done.stdout + done.stderr
    assert compilers(record.read_text()) == tree
