"""A session runtime's reaper that outlives the exit hook's bounded wait.

The exit hook waits for the reapers of released runtimes only so long; a
reaper still joining its workers then finishes while the process destroys
its static objects, and must touch none of them. A preloaded library holds
every reaper in its join until the process has destroyed the module's
static objects, then lets it go and waits for it to end."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from .conftest import script_env

pytestmark = pytest.mark.timeout(120)

# Preloaded after any sanitizer runtime. A reaper is the one thread that joins
# session workers other than the main thread (which joins them in the exit
# hook) and the workers themselves (named "vnx-sql-quarn"); it blocks in its
# join until `after_teardown` lets it go, which is registered before the
# module is loaded and so runs after the exit handlers that destroy the
# module's static objects.
HOLD_REAPERS_PAST_TEARDOWN = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int gate[2] = {-1, -1};
static atomic_int held_tid;

static void say(const char* line) { (void)!write(1, line, strlen(line)); }

static int is_reaper(void) {
  if (gettid() == getpid()) return 0;
  char name[16] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return strcmp(name, "vnx-sql-quarn") != 0;
}

int pthread_join(pthread_t thread, void** out) {
  static int (*real)(pthread_t, void**);
  if (real == NULL) real = (int (*)(pthread_t, void**))dlsym(RTLD_NEXT, "pthread_join");
  if (is_reaper()) {
    int expected = 0;
    atomic_compare_exchange_strong(&held_tid, &expected, gettid());
    char byte;
    /* Returns once the gate's write end is closed. */
    while (read(gate[0], &byte, 1) < 0) {
    }
  }
  return real(thread, out);
}

/* Bounded waits: a reaper that never comes or never ends is reported. */
static int wait_for(int (*done)(int), int tid) {
  for (int i = 0; i < 6000; ++i) {
    if (done(tid)) return 1;
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  return 0;
}

static int held(int unused) {
  (void)unused;
  return atomic_load(&held_tid) != 0;
}

static int ended(int tid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d", tid);
  return access(path, F_OK) != 0;
}

static void after_teardown(void) {
  close(gate[1]);
  if (!wait_for(held, 0)) {
    say("no reaper came\n");
    return;
  }
  say(wait_for(ended, atomic_load(&held_tid)) ? "late reaper ended\n" : "late reaper still running\n");
}

__attribute__((constructor)) static void arm(void) {
  if (pipe2(gate, O_CLOEXEC) != 0) abort();
  atexit(after_teardown);
}
"""

# Opens a session, runs a query, closes and releases it (its runtime goes to
# a reaper), and ends. Arguments: url, http_path, token.
RELEASE_A_SESSION_AND_EXIT = """\
import sys

import vantrel_sql_quarn as quarn

s = quarn.Session(sys.argv[1], sys.argv[2], access_token=sys.argv[3])
st = s.statement()
st.set_sql("SELECT 1 AS x")
print("rows:", st.execute().fetch_all_arrow().num_rows, flush=True)
st.close()
s.close()
del st, s
"""


@pytest.fixture(scope="module")
def hold_reapers(tmp_path_factory) -> Path:
    src = tmp_path_factory.mktemp("late-reaper") / "hold_reapers.c"
    src.write_text(HOLD_REAPERS_PAST_TEARDOWN)
    out = src.with_suffix(".so")
    compiler = os.environ.get("CC") or shutil.which("cc") or "gcc"
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", str(out), str(src), "-ldl"], check=True)
    return out


def test_a_reaper_that_outlives_the_exit_hook_touches_nothing_teardown_destroyed(wh, hold_reapers):
    env = script_env()
    env["LD_PRELOAD"] = ":".join(p for p in (env.get("LD_PRELOAD"), str(hold_reapers)) if p)
    done = subprocess.run([sys.executable, "-c", RELEASE_A_SESSION_AND_EXIT, wh.url, wh.http_path, wh.token],
                          capture_output=True, text=True, timeout=90, env=env)
    assert (done.returncode, done.stdout) == (0, "rows: 1\nlate reaper ended\n"), done.stderr[-3000:]
