"""Checks the module installed in another interpreter's virtualenv: its
RUNPATH holds only $ORIGIN-relative entries, every library it needs resolves
inside the wheel, inside pyarrow or to the C/C++ runtime, its type stubs
type-check a small usage example and the README's catalog metadata example,
it runs a query against the local test warehouse, and a script that keeps its
objects alive until the interpreter exits ends with nothing on stderr. Then the wheel is installed with `pip install --target` into a
folder of its own and pyarrow into another, both reached through PYTHONPATH
only, and runs the query from there.

Usage: python dev/wheel_check.py TARGET_PYTHON WHEEL   (run by dev/wheel with
the project's virtualenv, which runs the warehouse)."""
import json
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from tests.e2e.scripts import (EXIT_SCRIPTS, GLOBALS_KEPT_BY_A_LOGGING_HANDLER,  # noqa: E402
                               LEAK_REPORT, catalog_metadata_example, exits_of)
from tests.warehouse.fixture import start_warehouse  # noqa: E402

# The C and C++ runtime every Linux Python extension may take from the system
# (glibc's libraries, libstdc++, libgcc_s), and zlib, which the manylinux
# policies count as present everywhere, so auditwheel never bundles it.
RUNTIME = re.compile(r"^(linux-vdso\.so\.1|ld-linux-x86-64\.so\.2"
                     r"|lib(c|m|dl|rt|pthread|resolv|stdc\+\+|gcc_s|z)\.so(\.\d+)*)$")

PROBE = """
import json, sys, vantrel_sql_quarn as quarn, pyarrow
info = {"module": quarn.__file__, "pyarrow": pyarrow.__file__, "version": sys.version.split()[0],
        "pyarrow_version": pyarrow.__version__, "name": quarn.__name__,
        "class_modules": sorted({v.__module__ for k, v in vars(quarn).items()
                                 if isinstance(v, type)})}
if len(sys.argv) > 1:
    url, path, token = sys.argv[1:4]
    s = quarn.Session(url, path, access_token=token)
    st = s.statement()
    st.set_sql("SELECT ? AS answer")
    st.bind_param(1, "42", "INT")
    table = st.execute().fetch_all_arrow()
    s.close()
    info["answer"] = table.column("answer")[0].as_py()
print(json.dumps(info))
"""


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def check_layered(python, wheel, pyarrow_version, wh):
    """The module and pyarrow in two unrelated folders on PYTHONPATH, with no
    site-packages at all (-S): the module must find pyarrow's libraries
    wherever pyarrow is."""
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        module_dir, arrow_dir = Path(tmp, "module"), Path(tmp, "arrow")
        run(python, "-m", "pip", "install", "-q", "--no-deps", "--target", str(module_dir), wheel)
        run(python, "-m", "pip", "install", "-q", "--no-deps", "--only-binary", ":all:",
            "--target", str(arrow_dir), f"pyarrow=={pyarrow_version}")
        env = {**os.environ, "PYTHONPATH": f"{module_dir}{os.pathsep}{arrow_dir}"}
        info = json.loads(run(python, "-S", "-c", PROBE, wh.url, wh.http_path, wh.token, env=env))
        print("  pip --target, pyarrow from another folder: query answer:", info.get("answer"))
        if info.get("answer") != 42:
            failures.append(f"layered install: query answered {info!r}")
        if not Path(info["module"]).is_relative_to(module_dir):
            failures.append(f"layered install: module loaded from {info['module']}")
        if not Path(info["pyarrow"]).is_relative_to(arrow_dir):
            failures.append(f"layered install: pyarrow loaded from {info['pyarrow']}")
    return failures


def check_exit(python, wh):
    """A script whose globals the interpreter leaves alive at exit (a Session
    among them, reached from a logging handler's methods) ends quietly: the
    installed module prints no report of objects alive at its teardown. And
    scripts with work in flight as the interpreter exits (closes that log,
    daemon threads waiting on the server or inside pyarrow) end with status 0
    in every run."""
    done = subprocess.run([python, "-c", GLOBALS_KEPT_BY_A_LOGGING_HANDLER, wh.url,
                           wh.http_path, wh.token], capture_output=True, text=True, timeout=60)
    print("  globals kept by a logging handler: exit", done.returncode,
          "with a leak report" if LEAK_REPORT in done.stderr else "quietly")
    if (done.returncode, done.stdout) != (0, "42\n") or done.stderr:
        return [f"globals kept by a logging handler: exit {done.returncode}, "
                f"stdout {done.stdout!r}, stderr:\n{done.stderr}"]
    # Work in flight as the interpreter exits: every run ends with status 0
    # (and a quiet script with nothing on stderr).
    failures = []
    for name, script in EXIT_SCRIPTS.items():
        wh.reset()
        if script.setup is not None:
            script.setup(wh)
        for rule in script.faults:
            wh.add_fault(rule)
        aborted = exits_of(python, script, [wh.url, wh.http_path, wh.token])
        print(f"  {name}: {len(aborted)} failed runs of {script.runs}")
        failures += [f"{name}: {a}" for a in aborted]
    wh.reset()
    return failures


def check(python, wheel):
    failures = []
    info = json.loads(run(python, "-c", PROBE))
    module = Path(info["module"])
    # The extension sits inside the package directory vantrel_sql_quarn.
    site = module.parent.parent
    pyarrow_dir = Path(info["pyarrow"]).parent
    print(f"CPython {info['version']}: {module.name}")
    if info["name"] != "vantrel_sql_quarn" or info["class_modules"] != ["vantrel_sql_quarn"]:
        failures.append(f"module {info['name']!r} with classes of {info['class_modules']}")

    dynamic = run("readelf", "-d", str(module))
    runpath = re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]", dynamic)
    entries = [e for line in runpath for e in line.split(":")]
    print("  RUNPATH:", ":".join(entries))
    failures += [f"RUNPATH entry not $ORIGIN-relative: {e}" for e in entries
                 if not e.startswith("$ORIGIN")]

    ldd = run("ldd", str(module))
    print("  ldd:")
    for line in ldd.splitlines():
        line = line.strip()
        print("    " + line)
        name, _, rest = line.partition(" => ")
        name = os.path.basename(name.split()[0])
        target = rest.split(" (")[0].strip() if rest else name
        if "not found" in rest:
            failures.append(f"{name} not found")
            continue
        path = Path(target)
        inside = path.is_absolute() and (
            str(path.resolve()).startswith(str(site.resolve()) + os.sep))
        in_pyarrow = path.is_absolute() and str(path.resolve()).startswith(
            str(pyarrow_dir.resolve()) + os.sep)
        if not (inside or in_pyarrow or RUNTIME.match(name)):
            failures.append(f"{name} resolves outside the wheel, pyarrow and the C/C++ runtime: "
                            f"{target}")

    with start_warehouse() as wh:
        answered = json.loads(run(python, "-c", PROBE, wh.url, wh.http_path, wh.token))
        print("  query answer:", answered.get("answer"))
        if answered.get("answer") != 42:
            failures.append(f"query answered {answered!r}")
        failures += check_exit(python, wh)
        failures += check_layered(python, wheel, info["pyarrow_version"], wh)

    with tempfile.TemporaryDirectory() as tmp:
        readme_example = Path(tmp, "readme_metadata.py")
        readme_example.write_text(catalog_metadata_example())
        for example in (ROOT / "tests" / "e2e" / "typed_usage.py", readme_example):
            mypy = subprocess.run([sys.executable, "-m", "mypy", "--python-executable", python,
                                   "--no-incremental", "--strict",
                                   "--disable-error-code=import-untyped",
                                   "--cache-dir", str(Path(tmp, "mypy-cache")), str(example)],
                                  capture_output=True, text=True)
            last = mypy.stdout.strip().splitlines()[-1] if mypy.stdout.strip() else mypy.stderr
            print(f"  mypy {example.name}:", last)
            if mypy.returncode != 0:
                failures.append(f"mypy of {example.name} on the installed stubs:\n"
                                + mypy.stdout + mypy.stderr)

    for f in failures:
        print("  FAIL:", f)
    return not failures


if __name__ == "__main__":
    sys.exit(0 if check(sys.argv[1], sys.argv[2]) else 1)
