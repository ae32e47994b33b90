/* A probe that the exit and fork checks load into a script's or a C
 * program's process with LD_PRELOAD (after a sanitizer runtime, when there
 * is one).
 *
 * - At the end of the process (this library's destructor runs as the dynamic
 *   loader tears the libraries down), it writes "quarn workers alive at
 *   teardown: N" on stderr when N threads named "vnx-sql-quarn" (the Python
 *   session runtimes' workers) or "quarn-c-abi" (the C interface's workers)
 *   still exist, other than the thread ending the process. None may: a
 *   worker left running executes Arrow and libcurl code while those
 *   libraries are destroyed.
 * - Built with QUARN_PROBE_LOCKS: quarn_probe_count_locks(1) starts counting
 *   the mutex locks the calling thread takes (pthread_mutex_lock and
 *   pthread_mutex_trylock); quarn_probe_count_locks(0) stops and returns the
 *   count. A forked child counts around dropping what it inherited: any such
 *   lock may be one that a thread of the parent held at the fork, and so
 *   held for good there. A sanitizer runtime intercepts the same functions,
 *   so this part is not for a process that preloads one. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "live_threads.h"

#ifdef QUARN_PROBE_LOCKS
/* glibc's own entry points, which the interposed names forward to. */
extern int __pthread_mutex_lock(pthread_mutex_t* mutex);
extern int __pthread_mutex_trylock(pthread_mutex_t* mutex);

static __thread int counting;
static __thread long counted;

long quarn_probe_count_locks(int on) {
  long n = counted;
  counting = on;
  counted = 0;
  return n;
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  if (counting) ++counted;
  return __pthread_mutex_lock(mutex);
}

int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  if (counting) ++counted;
  return __pthread_mutex_trylock(mutex);
}
#endif

__attribute__((destructor)) static void report_workers(void) {
  static const char* const kWorkers[] = {"vnx-sql-quarn", "quarn-c-abi", NULL};
  const int alive = live_threads_named(kWorkers);
  if (alive > 0) {
    char line[96];
    int n = snprintf(line, sizeof line, "\nquarn workers alive at teardown: %d\n", alive);
    (void)!write(2, line, (size_t)n);
  }
}
