"""`pip install .` compiles with the compiler of dev/test's tree.

ccache keeps apart what two compiler names compiled ("c++" and "g++" are
the same gcc), and CMake sets a tree up from scratch when its compiler
changes: with another compiler, a `pip install .` after dev/test (or after
dev/wheel) compiles the whole core again. The check runs the wheel build's
own configure (scikit-build-core with pyproject.toml's settings, in a
temporary build folder) and stops it right after CMake has chosen the
compilers, so it costs seconds: in this process's environment as dev/test
gives it, and on a PATH with gcc and g++ but no cc and c++, where CMake finds
gcc and g++ by itself.

Run by dev/test after the build (QUARN_BUILD_DIR names the tree; ./build
otherwise)."""
from __future__ import annotations

import os
import re
import shutil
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


def as_dev_test_runs(tmp_path):
    """This process's environment: the compilers of the build tree."""
    tree = compilers((BUILD_DIR / "CMakeCache.txt").read_text())
    assert set(tree) == {"CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER"}, tree
    return dict(os.environ), tree


def path_without_cc(tmp_path):
    """A PATH holding gcc and g++ but no cc or c++, and no CC or CXX set."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    # gcc runs the assembler and the linker from PATH.
    for tool in ("gcc", "g++", "as", "ld", "cmake", "ninja"):
        found = shutil.which(tool)
        if found is None:
            pytest.skip(f"{tool} is not installed")
        (bin_dir / tool).symlink_to(found)
    env = {k: v for k, v in os.environ.items() if k not in ("CC", "CXX")}
    env["PATH"] = str(bin_dir)
    return env, {"CMAKE_C_COMPILER": str(bin_dir / "gcc"),
                 "CMAKE_CXX_COMPILER": str(bin_dir / "g++")}


@pytest.mark.parametrize("environment", [as_dev_test_runs, path_without_cc],
                         ids=["as-dev-test-runs", "path-without-cc"])
def test_pip_install_configures_cmakes_compiler_choice(tmp_path, environment):
    env, expected = environment(tmp_path)
    include = tmp_path / "stop.cmake"
    include.write_text(PROJECT_INCLUDE.format(stop=STOP))
    record = tmp_path / "compilers.txt"
    # As dev/wheel builds (the checkout's .venv holds the pinned build
    # requirements), with no compiler named beyond what the environment names.
    done = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", str(REPO_ROOT), "--no-build-isolation",
         "--no-deps", "-q", "-w", str(tmp_path / "dist"),
         f"-Cbuild-dir={tmp_path / 'build-wheel'}",
         f"-Ccmake.define.CMAKE_PROJECT_INCLUDE={include}",
         f"-Ccmake.define.QUARN_COMPILER_RECORD={record}"],
        capture_output=True, text=True, cwd=tmp_path, env=env)
    assert record.exists(), f"the configure did not get as far:\n{done.stdout}\n{done.stderr}"
    assert STOP in done.stdout + done.stderr
    assert compilers(record.read_text()) == expected
