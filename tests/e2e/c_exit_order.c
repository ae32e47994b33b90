/* A C program that takes every road through the library that makes
 * process-wide objects, then returns from main while reads are in flight.
 * The exit-order check (test_c_exit_order.py) runs it with the exit-order
 * spy (exit_spy.c) preloaded: no exit handler may run while the library's
 * workers are alive, whatever the program did first.
 *
 * usage: c_exit_order KEY=VALUE...
 *
 *   url path token        a warehouse with catalog objects, token sign-in:
 *                         telemetry on, inline results in LZ4 frames, bound
 *                         parameters, an SQL error, a whole links result,
 *                         every catalog call, the reads in flight at return
 *   oauth_url oauth_path  a warehouse that accepts only the OAuth server's
 *                         tokens and answers uncompressed:
 *     m2m_id m2m_secret token_url            client secret
 *     jwt_id jwt_key jwt_kid jwt_alg         signed JWT assertion
 *     fed_token fed_client                   token federation
 *     u2m_id u2m_port [cache_passphrase]     browser sign-in ($BROWSER), with
 *                                            the token cache when given
 *   tls_url tls_path tls_token ca_file       https with a test CA
 *     azure_id azure_secret azure_tenant azure_resource
 *                                            Azure service principal
 *                                            (optional; through $HTTPS_PROXY)
 *
 * Every road's outcome is checked; a failure prints what failed and exits 2.
 * On success it prints one line per road, then "main returns". */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "quarn/quarn.h"
#include "exit_check.h"

static int g_argc;
static char** g_argv;

/* The value of KEY=VALUE among the arguments, or NULL. */
static const char* arg(const char* key) {
  /* Matching the n key bytes and then an '=' keeps a key from matching a longer one: with key
     "url", "url=h" yields "h", but "urlx=h" fails at the '=' test. The search starts at 1 to skip
     the program name, and the first match wins when a key is given twice. */
  const size_t n = strlen(key);
  for (int i = 1; i < g_argc; ++i) {
    if (strncmp(g_argv[i], key, n) == 0 && g_argv[i][n] == '=') return g_argv[i] + n + 1;
  }
  return NULL;
}

/* Like arg, but a missing key ends the process with status 2, the same status a failed road gives. */
static const char* need(const char* key) {
  const char* value = arg(key);
  if (value == NULL) {
    fprintf(stderr, "missing argument %s=\n", key);
    exit(2);
  }
  return value;
}

/* Flushed at once so that each road already passed is written out even if a later step exits or
   the process ends while workers run. */
static void road(const char* name) {
  printf("%s\n", name);
  fflush(stdout);
}

/* ---- Sessions -------------------------------------------------------------- */

static QuarnSessionConfigHandle* config_for(const char* url, const char* path) {
  /* A fresh configuration with only the address set; each caller adds its sign-in before
     open_with. */
  QuarnSessionConfigHandle* config = NULL;
  OK(quarn_session_config_new(&config));
  OK(quarn_session_config_set_http_path(config, url, path));
  return config;
}

static QuarnSessionHandle* open_with(QuarnSessionConfigHandle* config) {
  QuarnSessionHandle* session = NULL;
  OK(quarn_session_open(config, &session));
  return session;
}

/* ---- Results --------------------------------------------------------------- */

struct Read {
  int64_t rows;
  int64_t sum; /* of the first column, when it is int64 ("l") */
};

/* Reads a stream to its end (its schema too) and closes it. */
static struct Read drain(QuarnResultStreamHandle* stream) {
  /* Fetches and releases the schema first, then pulls batches until one comes back with a null
     release, which marks the end. On that last call the type is not released. The stream is closed
     before returning. */
  struct Read r = {0, 0};
  struct ArrowSchema schema;
  OK(quarn_result_stream_get_schema(stream, &schema));
  schema.release(&schema);
  for (;;) {
    struct ArrowArray batch;
    struct ArrowSchema type;
    OK(quarn_result_stream_next_batch(stream, &batch, &type));
    if (batch.release == NULL) break;
    /* The type is the batch's own schema, so children[0] describes the first column; only an int64
       column adds to the sum. */
    if (batch.n_children > 0 && strcmp(type.children[0]->format, "l") == 0) {
      const struct ArrowArray* column = batch.children[0];
      /* Buffer 1 holds the values. The column's offset is added because a batch may be a slice
         that starts partway into that buffer. */
      const int64_t* values = (const int64_t*)column->buffers[1];
      for (int64_t i = 0; i < column->length; ++i) r.sum += values[column->offset + i];
    }
    r.rows += batch.length;
    batch.release(&batch);
    type.release(&type);
  }
  OK(quarn_result_stream_close(stream));
  return r;
}

/* Builds a statement, executes it and takes its stream. The stream is drained and closed before
   the executed statement and then the statement are closed, the reverse of the order they were
   made. */
static struct Read query(QuarnSessionHandle* session, const char* sql) {
  QuarnStatementHandle* stmt = NULL;
  QuarnExecutedStatementHandle* exec = NULL;
  QuarnResultStreamHandle* stream = NULL;
  OK(quarn_session_new_statement(session, &stmt));
  OK(quarn_statement_set_sql(stmt, sql));
  OK(quarn_statement_execute(stmt, &exec));
  OK(quarn_executed_statement_get_result_stream(exec, &stream));
  struct Read r = drain(stream);
  OK(quarn_executed_statement_close(exec));
  OK(quarn_statement_close(stmt));
  return r;
}

/* Both counts must match. A mismatch prints the figures and exits 2. */
static void expect_rows(const char* what, struct Read r, int64_t rows, int64_t sum) {
  if (r.rows != rows || r.sum != sum) {
    fprintf(stderr, "%s: %lld rows, sum %lld; expected %lld rows, sum %lld\n", what,
            (long long)r.rows, (long long)r.sum, (long long)rows, (long long)sum);
    exit(2);
  }
}

/* A small result: inline on every warehouse here. */
static void one_query(QuarnSessionHandle* session, const char* what) {
  /* The one row holds 1, so the check is 1 row with a sum of 1. */
  expect_rows(what, query(session, "SELECT 1::BIGINT AS one"), 1, 1);
}

/* ---- Roads ----------------------------------------------------------------- */

static atomic_int g_logged;

/* Only the number of events matters: main checks that it is nonzero before starting the workers. */
static void count_events(const char* level, const char* target, const char* message,
                         void* user_data) {
  (void)level, (void)target, (void)message, (void)user_data;
  atomic_fetch_add(&g_logged, 1);
}

static void parameters(QuarnSessionHandle* session) {
  QuarnStatementHandle* stmt = NULL;
  QuarnExecutedStatementHandle* exec = NULL;
  QuarnResultStreamHandle* stream = NULL;
  OK(quarn_session_new_statement(session, &stmt));
  /* Five placeholders bound by index from 1 to 5. Only the first is cast to BIGINT, so the
     result's first column is int64 and drain sums 41 over one row. */
  OK(quarn_statement_set_sql(stmt, "SELECT ?::BIGINT AS a, ? AS b, ? AS c, ? AS d, ? AS e"));
  OK(quarn_statement_bind_int64(stmt, 1, 41));
  /* A non-ASCII UTF-8 string, given as raw bytes. */
  OK(quarn_statement_bind_string(stmt, 2, "\xc3\xa9t\xc3\xa9"));
  OK(quarn_statement_bind_double(stmt, 3, 2.5));
  OK(quarn_statement_bind_bool(stmt, 4, true));
  OK(quarn_statement_bind_null(stmt, 5));
  OK(quarn_statement_execute(stmt, &exec));
  OK(quarn_executed_statement_get_result_stream(exec, &stream));
  expect_rows("typed parameters", drain(stream), 1, 41);
  OK(quarn_executed_statement_close(exec));
  /* The same statement is reused with new SQL once its executed statement is closed. */
  OK(quarn_statement_set_sql(stmt, "SELECT ? AS x, ? AS y"));
  /* Raw parameters are bound with no name, as a type name and a text value. The first column is
     then not int64, so the expected sum is 0. */
  OK(quarn_statement_bind_parameter(stmt, NULL, "DATE", "2024-02-29"));
  OK(quarn_statement_bind_parameter(stmt, NULL, "DECIMAL(10,2)", "12.34"));
  OK(quarn_statement_execute(stmt, &exec));
  OK(quarn_executed_statement_get_result_stream(exec, &stream));
  expect_rows("raw parameters", drain(stream), 1, 0);
  OK(quarn_executed_statement_close(exec));
  OK(quarn_statement_close(stmt));
}

static void sql_error(QuarnSessionHandle* session) {
  QuarnStatementHandle* stmt = NULL;
  QuarnExecutedStatementHandle* exec = NULL;
  OK(quarn_session_new_statement(session, &stmt));
  OK(quarn_statement_set_sql(stmt, "SELECT * FROM no_such_table_anywhere"));
  /* The status must be exactly the SQL-error one; any other failure or a success ends the run. No
     executed statement was made, so only the statement is closed. */
  if (quarn_statement_execute(stmt, &exec) != QUARN_STATUS_SQL_ERROR) {
    fprintf(stderr, "a query of a missing table did not fail with an SQL error\n");
    exit(2);
  }
  QuarnErrorInfo info;
  /* Zeroed first so that a field the call leaves unset reads as NULL in the SQLSTATE check. */
  memset(&info, 0, sizeof info);
  if (!quarn_get_last_error(&info) || info.sql_state == NULL) {
    fprintf(stderr, "the SQL error carries no SQLSTATE\n");
    exit(2);
  }
  OK(quarn_statement_close(stmt));
}

/* DML with its count, the query id, a canceller, the session's own calls. */
static void statement_life(QuarnSessionHandle* session) {
  QuarnStatementHandle* stmt = NULL;
  QuarnExecutedStatementHandle* exec = NULL;
  QuarnCancellerHandle* canceller = NULL;
  bool flag = false;
  /* These session calls are checked only for their status; the autocommit and open flags they
     write are not inspected. */
  OK(quarn_session_test(session));
  OK(quarn_session_set_autocommit(session, true));
  OK(quarn_session_get_autocommit(session, &flag));
  OK(quarn_session_commit(session));
  OK(quarn_session_is_open(session, &flag));
  OK(quarn_session_new_statement(session, &stmt));
  /* The canceller is made before any execution and is used only after the last executed statement
     is closed, so the cancel call has nothing running to stop. */
  OK(quarn_statement_canceller_new(stmt, &canceller));
  OK(quarn_statement_set_sql(stmt, "CREATE OR REPLACE TEMP TABLE exit_counted AS SELECT * FROM range(3) t(i)"));
  OK(quarn_statement_execute(stmt, &exec));
  OK(quarn_executed_statement_close(exec));
  OK(quarn_statement_set_sql(stmt, "INSERT INTO exit_counted SELECT * FROM range(4) t(i)"));
  OK(quarn_statement_execute(stmt, &exec));
  if (quarn_executed_statement_query_id(exec) == NULL) fail("quarn_executed_statement_query_id");
  (void)quarn_executed_statement_num_modified_rows(exec);
  OK(quarn_executed_statement_close(exec));
  OK(quarn_statement_canceller_cancel(canceller, NULL));
  OK(quarn_statement_canceller_free(canceller));
  OK(quarn_statement_close(stmt));
}

/* Every catalog call, the table listing with type filters and LIKE patterns. */
static void catalog(QuarnSessionHandle* s) {
  QuarnResultStreamHandle* out = NULL;
  struct Read r;
  OK(quarn_metadata_list_catalogs(s, &out));
  drain(out);
  OK(quarn_metadata_list_schemas(s, "sales", "%", &out));
  drain(out);
  OK(quarn_metadata_list_tables(s, NULL, NULL, NULL, NULL, &out));
  drain(out);
  OK(quarn_metadata_list_tables(s, NULL, NULL, NULL, "TABLE", &out));
  r = drain(out);
  /* Only this listing is checked for a count: the type filter must still return at least two
     tables. */
  if (r.rows < 2) {
    fprintf(stderr, "the type-filtered table listing has %lld rows\n", (long long)r.rows);
    exit(2);
  }
  /* LIKE patterns for catalog, schema and table names, and a comma-separated type list in mixed
     case. */
  OK(quarn_metadata_list_tables(s, "s%", "ma_n", "%e%", "table, VIEW", &out));
  drain(out);
  OK(quarn_metadata_list_table_types(s, &out));
  drain(out);
  OK(quarn_metadata_list_columns(s, "sales", "%", "%", "%", &out));
  drain(out);
  OK(quarn_metadata_primary_keys(s, "sales", "main", "orders", &out));
  drain(out);
  OK(quarn_metadata_foreign_keys(s, "sales", "main", "orders", "sales", "main", "items", &out));
  drain(out);
  OK(quarn_metadata_functions(s, "sales", "%", "add%", &out));
  drain(out);
  OK(quarn_metadata_procedures(s, "sales", "%", "%", &out));
  drain(out);
  OK(quarn_metadata_procedure_columns(s, "sales", "%", "%", "%", &out));
  drain(out);
}

/* 300000 rows, large enough to come as links rather than inline. Column i runs from 0 to 299999,
   so its sum is 300000 × 299999 / 2 = 44999850000. */
static const char* const kLinksQuery = "SELECT i, 'r' || i::VARCHAR AS s FROM range(300000) t(i)";
static const int64_t kLinksRows = 300000;

static void* read_links_in_a_loop(void* session) {
  /* Loops forever and never returns. The thread is detached, so it runs until the process ends,
     and the return below only satisfies the thread function's type. */
  for (;;) query((QuarnSessionHandle*)session, kLinksQuery);
  return NULL;
}

static void* list_tables_in_a_loop(void* session) {
  for (;;) {
    QuarnResultStreamHandle* out = NULL;
    /* Lists tables in every catalog, filtered to TABLE, over and over on the shared token session. */
    OK(quarn_metadata_list_tables((QuarnSessionHandle*)session, "%", NULL, NULL, "TABLE", &out));
    drain(out);
  }
  return NULL;
}

static void* read_inline_in_a_loop(void* session) {
  /* 5000 rows small enough to come inline, read over the https session. */
  for (;;) query((QuarnSessionHandle*)session, "SELECT i FROM range(5000) t(i)");
  return NULL;
}

int main(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;

  /* The process's one sink: installed before any session opens one. */
  OK(quarn_init_logging_callback("debug", &count_events, NULL));

  QuarnSessionConfigHandle* config = config_for(need("url"), need("path"));
  OK(quarn_session_config_set_auth_pat(config, need("token")));
  /* Turns telemetry on for this session. */
  OK(quarn_session_config_set_telemetry_config(config, true, 2, 50, 0, 10, 2000));
  QuarnSessionHandle* session = open_with(config);
  one_query(session, "inline LZ4");
  road("token sign-in, telemetry, inline LZ4");
  parameters(session);
  road("bound parameters");
  sql_error(session);
  road("an SQL error");
  statement_life(session);
  road("DML, a canceller, the session's own calls");
  /* The links result is read in full on main's thread first, and its row count and sum are checked
     against the figures above kLinksQuery. */
  expect_rows("the links result", query(session, kLinksQuery), kLinksRows,
              kLinksRows * (kLinksRows - 1) / 2);
  road("a whole links result");
  catalog(session);
  road("every catalog call");

  /* One address serves the four OAuth roads, each opening its own session. None of these sessions
     is closed before main returns. */
  const char* oauth_url = need("oauth_url");
  const char* oauth_path = need("oauth_path");
  config = config_for(oauth_url, oauth_path);
  OK(quarn_session_config_set_auth_m2m(config, need("m2m_id"), need("m2m_secret")));
  OK(quarn_session_config_set_oauth_token_endpoint(config, need("token_url")));
  QuarnSessionHandle* m2m = open_with(config);
  one_query(m2m, "inline, plain");
  road("OAuth client secret, inline plain");

  config = config_for(oauth_url, oauth_path);
  OK(quarn_session_config_set_auth_m2m_jwt(config, need("jwt_id"), need("jwt_key"), need("jwt_kid"),
                                           NULL, need("jwt_alg"), NULL, NULL));
  QuarnSessionHandle* jwt = open_with(config);
  one_query(jwt, "JWT assertion");
  road("OAuth JWT assertion");

  config = config_for(oauth_url, oauth_path);
  /* Token federation sends the external token as a personal access token, together with the
     federation client id. */
  OK(quarn_session_config_set_auth_pat(config, need("fed_token")));
  OK(quarn_session_config_set_identity_federation_client_id(config, need("fed_client")));
  QuarnSessionHandle* federated = open_with(config);
  one_query(federated, "token federation");
  road("token federation");

  config = config_for(oauth_url, oauth_path);
  /* The port is parsed in base 10 and cast to 16 bits. */
  OK(quarn_session_config_set_auth_u2m(config, need("u2m_id"),
                                       (uint16_t)strtoul(need("u2m_port"), NULL, 10), NULL));
  const char* cache_passphrase = arg("cache_passphrase");
  /* The token cache is turned on exactly when a passphrase was given. */
  OK(quarn_session_config_set_u2m_token_cache_config(config, cache_passphrase != NULL,
                                                     cache_passphrase));
  QuarnSessionHandle* browser = open_with(config);
  one_query(browser, "browser sign-in");
  road(cache_passphrase != NULL ? "browser sign-in, token cache" : "browser sign-in");

  const char* ca_file = need("ca_file");
  FILE* f = fopen(ca_file, "rb");
  if (f == NULL) fail("opening the CA file");
  /* Static, so the 64 KiB buffer sits outside the stack. A CA file longer than that is read only
     up to 65536 bytes. The same bytes serve the Azure road too. */
  static uint8_t ca[1 << 16];
  const size_t ca_len = fread(ca, 1, sizeof ca, f);
  fclose(f);
  config = config_for(need("tls_url"), need("tls_path"));
  OK(quarn_session_config_set_auth_pat(config, need("tls_token")));
  OK(quarn_session_config_set_tls_trusted_certs(config, ca, ca_len));
  QuarnSessionHandle* tls = open_with(config);
  one_query(tls, "https");
  road("https with a test CA");

  /* The Azure road is optional and runs only when azure_id is given. It reuses the https address
     and the test CA. */
  if (arg("azure_id") != NULL) {
    config = config_for(need("tls_url"), need("tls_path"));
    OK(quarn_session_config_set_auth_azure_sp(config, need("azure_id"), need("azure_secret"),
                                              need("azure_tenant"), need("azure_resource")));
    OK(quarn_session_config_set_tls_trusted_certs(config, ca, ca_len));
    QuarnSessionHandle* azure = open_with(config);
    one_query(azure, "Azure service principal");
    road("Azure service principal");
  }

  /* Checked before the workers start, so the count reflects only the roads above. */
  if (atomic_load(&g_logged) == 0) {
    fprintf(stderr, "the log callback saw no event\n");
    return 2;
  }

  void* (*const loops[])(void*) = {&read_links_in_a_loop, &list_tables_in_a_loop,
                                   &read_inline_in_a_loop};
  /* Two loops share the token session; the third reads over the https session. */
  QuarnSessionHandle* const sessions[] = {session, session, tls};
  for (int i = 0; i < 3; ++i) {
    pthread_t thread;
    /* Each thread is detached and never joined, so the workers are still alive when main returns. */
    if (pthread_create(&thread, NULL, loops[i], sessions[i]) != 0) return 2;
    pthread_detach(thread);
  }
  /* A pause of 300 ms, so that each loop has reads in flight when main returns and the exit
     handlers run. */
  const struct timespec a_moment = {0, 300000000L};
  nanosleep(&a_moment, NULL);
  printf("main returns\n");
  return 0;
}
