/* Counting the library's live worker threads by name, for the preloaded
 * exit checks (preload_probe.c, exit_spy.c). Only system calls and libc:
 * it runs inside exit handlers and library destructors. */
#ifndef QUARN_TESTS_LIVE_THREADS_H
#define QUARN_TESTS_LIVE_THREADS_H

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

/* The threads of this process, other than the calling one, whose name is
 * one of `names` (a NULL-terminated list). */
static int live_threads_named(const char* const* names) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == NULL) return 0;
  int alive = 0;
  const long self = (long)syscall(SYS_gettid);
  struct dirent* task;
  while ((task = readdir(tasks)) != NULL) {
    if (task->d_name[0] == '.' || strtol(task->d_name, NULL, 10) == self) continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%s/comm", task->d_name);
    int comm = open(path, O_RDONLY | O_CLOEXEC);
    if (comm < 0) continue;
    char name[32] = {0};
    ssize_t got = read(comm, name, sizeof name - 1);
    close(comm);
    if (got > 0 && name[got - 1] == '\n') name[got - 1] = '\0';
    for (const char* const* n = names; *n != NULL; ++n) {
      if (strcmp(name, *n) == 0) {
        ++alive;
        break;
      }
    }
  }
  closedir(tasks);
  return alive;
}

#endif
