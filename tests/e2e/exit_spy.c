/* An exit-order spy that the exit-order check (test_c_exit_order.py) loads
 * into a C program with LD_PRELOAD, after a sanitizer runtime when there is
 * one (which intercepts __cxa_atexit itself and forwards here).
 *
 * It interposes __cxa_atexit, through which every exit handler of the
 * process is registered: C++ static destructors, and atexit() too, which in
 * a shared object or an executable is a stub calling __cxa_atexit with its
 * caller's __dso_handle. Each handler is wrapped; when it runs, the wrapper
 * counts the live threads named "quarn-c-abi" (the C interface's workers).
 * A handler that starts while workers are alive gets a line on stderr
 * before it runs (it may well crash the process),
 *
 *   quarn exit handler #K starts with workers alive: N, registered by LIB
 *     (handler LIB SYMBOL+OFFSET, object LIB+OFFSET)
 *
 * (on one line) naming the library that registered it (from its
 * __dso_handle), the handler and the object it destroys: a function-local
 * static's destructor runs with the static's address, which `nm` on the
 * named library turns into the static's name. A handler registered while
 * workers are alive (after the library's exit hook, so run before it) gets
 * a like line ("registered while workers are alive") when registered: the
 * list survives a crash at exit. When no worker is left after
 * it, the handler was the one that stopped them, and a second line says so:
 *
 *   quarn exit handler #K stopped the workers
 *
 * Every other handler that starts with workers alive ran while they could
 * still use what it tears down. A joined thread can linger in
 * /proc/self/task for a moment after pthread_join returns, so the count
 * after a handler waits a little for that.
 *
 * As the dynamic loader tears the libraries down (this library's
 * destructor) it writes one summary line,
 *
 *   quarn exit spy: W handlers wrapped, R ran
 *
 * so that a check can tell that the spy was in the chain. R counts the
 * handlers run by then: every one registered after the program started,
 * and some of those the libraries registered as they were loaded, which
 * run as each library is finalized, partly after this line.
 *
 * The spy takes itself out of LD_PRELOAD when loaded, so the processes the
 * program starts (a browser) run without it. A sanitizer runtime's own
 * handlers (it registers one after each handler it forwards) are passed
 * through unwrapped: they are the test's, not the library's. The dso
 * argument is passed on unchanged, so __cxa_finalize still finds the
 * handlers of a library being unloaded. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "live_threads.h"

typedef int (*CxaAtexit)(void (*)(void*), void*, void*);

struct Wrapped {
  int id;
  void (*handler)(void*);
  void* arg;
  void* dso;
};

static int g_wrapped, g_ran;

static int live_workers(void) {
  static const char* const kWorkers[] = {"quarn-c-abi", NULL};
  return live_threads_named(kWorkers);
}

/* The count once joined threads have left the task list: up to 0.2 s. */
static int lingering_workers(void) {
  int alive = live_workers();
  for (int i = 0; alive > 0 && i < 20; ++i) {
    const struct timespec ten_ms = {0, 10000000L};
    nanosleep(&ten_ms, NULL);
    alive = live_workers();
  }
  return alive;
}

static const char* base_name(const char* path) {
  if (path == NULL || path[0] == '\0') return "the program";
  const char* slash = strrchr(path, '/');
  return slash != NULL ? slash + 1 : path;
}

static void say(const char* line, int n, size_t size) {
  if (n > 0) (void)!write(2, line, (size_t)n < size ? (size_t)n : size - 1);
}

/* Writes "quarn exit handler #K WHAT, registered by LIB (handler ..., object ...)". */
static void report(const struct Wrapped* w, const char* what) {
  Dl_info lib, fn, object;
  memset(&lib, 0, sizeof lib);
  memset(&fn, 0, sizeof fn);
  memset(&object, 0, sizeof object);
  /* A handler registered without a __dso_handle is named by its own
   * address. */
  if (w->dso == NULL || !dladdr(w->dso, &lib)) (void)dladdr((void*)w->handler, &lib);
  (void)dladdr((void*)w->handler, &fn);
  const int has_object = w->arg != NULL && dladdr(w->arg, &object) && object.dli_fbase != NULL;
  char line[1024];
  int n = snprintf(line, sizeof line,
                   "quarn exit handler #%d %s, registered by %s (handler %s%s%s+0x%lx, object %s+0x%lx)\n",
                   w->id, what, base_name(lib.dli_fname), base_name(fn.dli_fname),
                   fn.dli_sname != NULL ? " " : "", fn.dli_sname != NULL ? fn.dli_sname : "",
                   (unsigned long)((uintptr_t)w->handler -
                                   (uintptr_t)(fn.dli_sname != NULL ? fn.dli_saddr : fn.dli_fbase)),
                   has_object ? base_name(object.dli_fname) : "-",
                   has_object ? (unsigned long)((uintptr_t)w->arg - (uintptr_t)object.dli_fbase) : 0UL);
  say(line, n, sizeof line);
}

static void run_wrapped(void* p) {
  struct Wrapped* w = p;
  const int before = live_workers();
  if (before > 0) {
    char what[64];
    snprintf(what, sizeof what, "starts with workers alive: %d", before);
    report(w, what);
  }
  w->handler(w->arg);
  __atomic_add_fetch(&g_ran, 1, __ATOMIC_RELAXED);
  if (before > 0 && lingering_workers() == 0) {
    char line[96];
    say(line, snprintf(line, sizeof line, "quarn exit handler #%d stopped the workers\n", w->id),
        sizeof line);
  }
  /* Not freed: a handler may be run by __cxa_finalize and by exit() racing
   * on another thread, and the block is small. */
}

static int in_sanitizer_runtime(void (*handler)(void*)) {
  Dl_info info;
  if (!dladdr((void*)handler, &info) || info.dli_fname == NULL) return 0;
  const char* slash = strrchr(info.dli_fname, '/');
  const char* base = slash != NULL ? slash + 1 : info.dli_fname;
  return strncmp(base, "libasan", 7) == 0 || strncmp(base, "libubsan", 8) == 0 ||
         strncmp(base, "libtsan", 7) == 0;
}

int __cxa_atexit(void (*handler)(void*), void* arg, void* dso) {
  static CxaAtexit next;
  CxaAtexit forward = __atomic_load_n(&next, __ATOMIC_ACQUIRE);
  if (forward == NULL) {
    forward = (CxaAtexit)dlsym(RTLD_NEXT, "__cxa_atexit");
    if (forward == NULL) return -1;
    __atomic_store_n(&next, forward, __ATOMIC_RELEASE);
  }
  if (in_sanitizer_runtime(handler)) return forward(handler, arg, dso);
  struct Wrapped* w = malloc(sizeof *w);
  if (w == NULL) return forward(handler, arg, dso);
  w->handler = handler;
  w->arg = arg;
  w->dso = dso;
  w->id = __atomic_add_fetch(&g_wrapped, 1, __ATOMIC_RELAXED);
  /* Registered after the workers started, so after the library's exit hook,
   * and so run before it. */
  if (live_workers() > 0) report(w, "registered while workers are alive");
  return forward(&run_wrapped, w, dso);
}

/* Drops this library's own entry from LD_PRELOAD. */
__attribute__((constructor)) static void leave_preload(void) {
  Dl_info self;
  const char* preload = getenv("LD_PRELOAD");
  if (preload == NULL || !dladdr((void*)&leave_preload, &self) || self.dli_fname == NULL) return;
  char kept[4096];
  size_t used = 0;
  const char* entry = preload;
  while (*entry != '\0') {
    size_t len = strcspn(entry, ": ");
    if (len > 0 && !(len == strlen(self.dli_fname) && strncmp(entry, self.dli_fname, len) == 0)) {
      if (used + len + 2 > sizeof kept) return;
      if (used > 0) kept[used++] = ':';
      memcpy(kept + used, entry, len);
      used += len;
    }
    entry += len;
    if (*entry != '\0') ++entry;
  }
  kept[used] = '\0';
  if (used == 0) {
    unsetenv("LD_PRELOAD");
  } else {
    setenv("LD_PRELOAD", kept, 1);
  }
}

__attribute__((destructor)) static void summarize(void) {
  char line[96];
  say(line,
      snprintf(line, sizeof line, "quarn exit spy: %d handlers wrapped, %d ran\n",
               __atomic_load_n(&g_wrapped, __ATOMIC_RELAXED), __atomic_load_n(&g_ran, __ATOMIC_RELAXED)),
      sizeof line);
}
