/* A C program that ends while the library is busy, in one of several ways;
 * the exit checks (test_c_exit.py) build it against quarn.h and libquarn.so
 * and run each way many times. However it ends, the process must exit with
 * the status it asked for, print only what it printed on purpose, and leave
 * no worker running as the libraries are torn down (the preload probe).
 *
 * usage: c_exit MODE URL HTTP_PATH TOKEN
 *
 * Every mode but "reading-threads" reads the first batch of a result of
 * cloud links (many chunks, downloaded ahead of the reader) and then:
 *   open             returns from main with every handle still open;
 *   closed           closes the stream, the executed statement, the
 *                    statement and the session, then returns from main;
 *   exit-in-callback goes on reading while the log callback calls exit(7)
 *                    on one of the library's worker threads;
 *   fork             forks: the child returns from main at once, the parent
 *                    reads the rest of the result, checks every row and the
 *                    child's status.
 * "reading-threads": three threads execute and read results in a loop while
 * main returns after 0.5 s.
 * "listing-threads": three threads list the tables of type TABLE in a loop
 * (one of them with a LIKE pattern for the catalog), which filters and sorts
 * each answer with Arrow's compute functions, while main returns after
 * 0.5 s. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "quarn/quarn.h"
#include "exit_check.h"

#define ROWS 2000000
static const char* const kLinksQuery =
    "SELECT i, 'r' || i::VARCHAR AS s FROM range(2000000) t(i)";
/* Still links (a few chunks), but answered at once, so the reading threads
 * spend their time downloading and decoding. */
static const char* const kShortLinksQuery =
    "SELECT i, 'r' || i::VARCHAR AS s FROM range(300000) t(i)";

static const char* g_url;
static const char* g_http_path;
static const char* g_token;

static QuarnSessionHandle* open_session(void) {
  QuarnSessionConfigHandle* config = NULL;
  QuarnSessionHandle* session = NULL;
  OK(quarn_session_config_new(&config));
  OK(quarn_session_config_set_http_path(config, g_url, g_http_path));
  OK(quarn_session_config_set_auth_pat(config, g_token));
  OK(quarn_session_open(config, &session));
  return session;
}

struct Result {
  QuarnStatementHandle* stmt;
  QuarnExecutedStatementHandle* exec;
  QuarnResultStreamHandle* stream;
};

static struct Result execute(QuarnSessionHandle* session, const char* sql) {
  struct Result r = {NULL, NULL, NULL};
  OK(quarn_session_new_statement(session, &r.stmt));
  OK(quarn_statement_set_sql(r.stmt, sql));
  OK(quarn_statement_execute(r.stmt, &r.exec));
  OK(quarn_executed_statement_get_result_stream(r.exec, &r.stream));
  return r;
}

/* Reads one batch: its row count and the sum of its first (BIGINT) column
 * are added to the totals; 0 at the end of the result. */
static int read_batch(QuarnResultStreamHandle* stream, int64_t* rows, int64_t* sum) {
  struct ArrowArray batch;
  struct ArrowSchema schema;
  OK(quarn_result_stream_next_batch(stream, &batch, &schema));
  if (batch.release == NULL) return 0;
  const struct ArrowArray* column = batch.children[0];
  const int64_t* values = (const int64_t*)column->buffers[1];
  for (int64_t i = 0; i < column->length; ++i) *sum += values[column->offset + i];
  *rows += batch.length;
  batch.release(&batch);
  schema.release(&schema);
  return 1;
}

static atomic_int g_armed;
static atomic_int g_fired;

static void exit_on_a_worker(const char* level, const char* target, const char* message,
                             void* user_data) {
  (void)level, (void)target, (void)message, (void)user_data;
  if (!atomic_load(&g_armed)) return;
  char name[16] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  if (strcmp(name, "quarn-c-abi") != 0 || atomic_exchange(&g_fired, 1)) return;
  exit(7);
}

static void* read_in_a_loop(void* session) {
  for (;;) {
    struct Result r = execute((QuarnSessionHandle*)session, kShortLinksQuery);
    int64_t rows = 0, sum = 0;
    while (read_batch(r.stream, &rows, &sum)) {
    }
    OK(quarn_result_stream_close(r.stream));
    OK(quarn_executed_statement_close(r.exec));
    OK(quarn_statement_close(r.stmt));
  }
  return NULL;
}

static void* list_tables_in_a_loop(void* arg) {
  QuarnSessionHandle* session = ((void**)arg)[0];
  const char* catalog = ((void**)arg)[1];
  for (int64_t listed = -1;; listed = 0) {
    QuarnResultStreamHandle* stream = NULL;
    OK(quarn_metadata_list_tables(session, catalog, NULL, NULL, "TABLE", &stream));
    struct ArrowArray batch;
    struct ArrowSchema schema;
    int64_t rows = 0;
    do {
      OK(quarn_result_stream_next_batch(stream, &batch, &schema));
      if (batch.release != NULL) {
        rows += batch.length;
        batch.release(&batch);
        schema.release(&schema);
      }
    } while (batch.release != NULL);
    OK(quarn_result_stream_close(stream));
    /* Sorting, and so Take, needs two tables at least. */
    if (listed < 0 && rows < 2) {
      fprintf(stderr, "the first listing has %lld tables\n", (long long)rows);
      exit(2);
    }
  }
  return NULL;
}

/* Starts three threads running `loop` on the session (argument set i is
 * args[i]), sleeps 0.5 s, and says main returns. */
static void return_while(void* (*loop)(void*), void* args[3]) {
  for (int i = 0; i < 3; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, loop, args[i]) != 0) exit(2);
    pthread_detach(thread);
  }
  const struct timespec half_a_second = {0, 500000000L};
  nanosleep(&half_a_second, NULL);
  printf("main returns\n");
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s MODE URL HTTP_PATH TOKEN\n", argv[0]);
    return 2;
  }
  const char* mode = argv[1];
  g_url = argv[2];
  g_http_path = argv[3];
  g_token = argv[4];

  if (strcmp(mode, "exit-in-callback") == 0) {
    OK(quarn_init_logging_callback("debug", &exit_on_a_worker, NULL));
  }
  QuarnSessionHandle* session = open_session();

  if (strcmp(mode, "reading-threads") == 0) {
    void* args[3] = {session, session, session};
    return_while(&read_in_a_loop, args);
    return 0;
  }
  if (strcmp(mode, "listing-threads") == 0) {
    static void* any_catalog[2] = {NULL, NULL};
    static void* like_catalog[2] = {NULL, "%"};
    any_catalog[0] = like_catalog[0] = session;
    void* args[3] = {any_catalog, any_catalog, like_catalog};
    return_while(&list_tables_in_a_loop, args);
    return 0;
  }

  struct Result r = execute(session, kLinksQuery);
  int64_t rows = 0, sum = 0;
  if (!read_batch(r.stream, &rows, &sum) || rows <= 0) fail("the first batch");
  printf("first batch\n");
  fflush(stdout);

  if (strcmp(mode, "open") == 0) return 0;
  if (strcmp(mode, "closed") == 0) {
    OK(quarn_result_stream_close(r.stream));
    OK(quarn_executed_statement_close(r.exec));
    OK(quarn_statement_close(r.stmt));
    OK(quarn_session_close(session));
    return 0;
  }
  if (strcmp(mode, "exit-in-callback") == 0) {
    atomic_store(&g_armed, 1);
    while (read_batch(r.stream, &rows, &sum)) {
    }
    fprintf(stderr, "read the whole result: the log callback never ended the process\n");
    return 3;
  }
  if (strcmp(mode, "fork") == 0) {
    pid_t child = fork();
    if (child < 0) return 2;
    if (child == 0) return 0;
    while (read_batch(r.stream, &rows, &sum)) {
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return 2;
    const int64_t expected_sum = (int64_t)ROWS * (ROWS - 1) / 2;
    printf("rows %lld, sum %s, child %s\n", (long long)rows, sum == expected_sum ? "ok" : "wrong",
           WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "exited 0" : "failed");
    return 0;
  }
  fprintf(stderr, "unknown mode %s\n", mode);
  return 2;
}
