/* The failure checks of the exit programs (c_exit.c, c_exit_order.c).
 *
 * A call refused because the process is ending (another thread returned
 * from main or called exit()) ends only the calling thread: a second exit()
 * while the first runs the exit handlers would run them twice at once. Any
 * other failure prints what failed and exits 2. */
#ifndef QUARN_TESTS_EXIT_CHECK_H
#define QUARN_TESTS_EXIT_CHECK_H

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quarn/quarn.h"

static void fail(const char* what) {
  QuarnErrorInfo info;
  memset(&info, 0, sizeof info);
  if (quarn_get_last_error(&info) && info.message != NULL) {
    if (strncmp(info.message, "the process is ending", 21) == 0) pthread_exit(NULL);
    fprintf(stderr, "%s failed: %s\n", what, info.message);
  } else {
    fprintf(stderr, "%s failed\n", what);
  }
  exit(2);
}

#define OK(call)                                \
  do {                                          \
    if ((call) != QUARN_STATUS_OK) fail(#call); \
  } while (0)

#endif
