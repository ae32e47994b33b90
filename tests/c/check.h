/* A minimal check harness for the C tests: every failed check prints its
 * place and the calling thread's last error, and the program exits 1 at the
 * end if any check failed. */
#ifndef QUARN_TESTS_C_CHECK_H
#define QUARN_TESTS_C_CHECK_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quarn/quarn.h"

static int g_failures = 0;

static void report_failure(const char* file, int line, const char* what) {
  QuarnErrorInfo info;
  memset(&info, 0, sizeof info);
  ++g_failures;
  fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  if (quarn_get_last_error(&info)) {
    fprintf(stderr, "  last error: code %d: %s\n", (int)info.code, info.message);
  }
}

#define CHECK(cond)                                                 \
  do {                                                              \
    if (!(cond)) report_failure(__FILE__, __LINE__, #cond);         \
  } while (0)

/* A call that must succeed; the case name is printed on failure. */
#define CHECK_OK(call) CHECK((call) == QUARN_STATUS_OK)

/* The thread's last error must carry this status and exactly this message. */
static void check_last_error_at(const char* file, int line, int code, const char* message) {
  QuarnErrorInfo info;
  memset(&info, 0, sizeof info);
  if (!quarn_get_last_error(&info)) {
    report_failure(file, line, "a last error is recorded");
    return;
  }
  if (info.code != code || (message != NULL && strcmp(info.message, message) != 0)) {
    ++g_failures;
    fprintf(stderr, "%s:%d: last error is code %d \"%s\"; expected code %d \"%s\"\n", file, line,
            (int)info.code, info.message, code, message ? message : "(any)");
  }
}
#define CHECK_LAST_ERROR(code, message) check_last_error_at(__FILE__, __LINE__, code, message)

static int finish(const char* name) {
  if (g_failures) {
    fprintf(stderr, "%s: %d check(s) failed\n", name, g_failures);
    return 1;
  }
  printf("%s: all checks passed\n", name);
  return 0;
}

#endif /* QUARN_TESTS_C_CHECK_H */
