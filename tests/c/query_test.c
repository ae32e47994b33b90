/* A C program driving a query end to end against the test warehouse:
 * configuration, session, binds, execute, the result read through the Arrow
 * C data interface, the handle rules between statement, executed statement
 * and stream, and the failures a caller meets on the way.
 *
 * The warehouse is given by QUARN_TEST_URL, QUARN_TEST_HTTP_PATH and
 * QUARN_TEST_TOKEN (tests/c/run_with_warehouse.py sets them). */
#include <stddef.h>
#include <stdint.h>

#include "check.h"

/* Drives a query's whole lifecycle from C against the warehouse, on one shared session and then on
   a fresh one. main reads the environment, opens a session, and runs session_calls,
   query_with_binds, handle_rules and failures on it in that order before closing it.
   empty_result_and_batch_lifetime then opens its own session, so it can close every handle,
   session included, before reading a kept batch. Values are read with small Arrow helpers that add
   the array's offset to each row. Handles are normally closed stream first, then executed
   statement, then statement; handle_rules breaks that order to check the errors that follow. */
static const char* g_url;
static const char* g_http_path;
static const char* g_token;

/* quarn_session_open consumes the configuration, so nothing is freed here. session stays NULL
   after a failed open, which CHECK records and main tests. */
static QuarnSessionHandle* open_session(void) {
  QuarnSessionConfigHandle* config = NULL;
  QuarnSessionHandle* session = NULL;
  CHECK_OK(quarn_session_config_new(&config));
  CHECK_OK(quarn_session_config_set_http_path(config, g_url, g_http_path));
  CHECK_OK(quarn_session_config_set_auth_pat(config, g_token));
  CHECK_OK(quarn_session_open(config, &session));
  CHECK(session != NULL);
  return session;
}

/* Reuses an existing statement. The returned executed handle is NULL if execution failed.
   Executing the same statement again invalidates the earlier executed handle, which handle_rules
   relies on. */
static QuarnExecutedStatementHandle* execute(QuarnStatementHandle* stmt, const char* sql) {
  QuarnExecutedStatementHandle* exec = NULL;
  CHECK_OK(quarn_statement_set_sql(stmt, sql));
  CHECK_OK(quarn_statement_execute(stmt, &exec));
  return exec;
}

/* Checks bytes rather than fields, to prove that the end of the stream overwrites the whole
   ArrowArray and ArrowSchema with zeros, not just release. */
static int is_zeroed(const void* p, size_t n) {
  const unsigned char* bytes = (const unsigned char*)p;
  size_t i;
  for (i = 0; i < n; ++i) {
    if (bytes[i] != 0) return 0;
  }
  return 1;
}

/* Bitmap read as in Arrow: with offset 3 and row 10, i is 13, so bit 5 of byte 1. A zero
   null_count or a missing bitmap means every row is valid. */
static int valid_at(const struct ArrowArray* column, int64_t row) {
  const uint8_t* bits = (const uint8_t*)column->buffers[0];
  int64_t i = column->offset + row;
  if (column->null_count == 0 || bits == NULL) return 1;
  return (bits[i / 8] >> (i % 8)) & 1;
}

/* Assumes an int64 column and checks no format; callers use it only on i, scaled and the 64-bit
   case of the answer. */
static int64_t int64_at(const struct ArrowArray* column, int64_t row) {
  return ((const int64_t*)column->buffers[1])[column->offset + row];
}

/* The text of row `row` of a utf8 ("u") column. */
static int text_equals(const struct ArrowArray* column, int64_t row, const char* expected) {
  const int32_t* offsets = (const int32_t*)column->buffers[1];
  const char* data = (const char*)column->buffers[2];
  int64_t i = column->offset + row;
  size_t len = (size_t)(offsets[i + 1] - offsets[i]);
  return len == strlen(expected) && memcmp(data + offsets[i], expected, len) == 0;
}

/* The bound query: four rows of (i, i * 10, "x", NULL), read in as many
 * batches as the result has, and checked value by value. Ends with the
 * stream's zero-filled end, twice. */
static void query_with_binds(QuarnSessionHandle* session) {
  QuarnStatementHandle* stmt = NULL;
  QuarnExecutedStatementHandle* exec = NULL;
  QuarnResultStreamHandle* stream = NULL;
  QuarnResultStreamHandle* second = NULL;
  struct ArrowSchema schema;
  struct ArrowArray batch;
  QuarnErrorInfo info;
  const char* query_id;
  int64_t seen = 0;
  int ended = 0;

  CHECK_OK(quarn_session_new_statement(session, &stmt));
  CHECK_OK(quarn_statement_set_sql(
      stmt, "SELECT i, i * ? AS scaled, ? AS label, CAST(NULL AS BIGINT) AS nothing "
            "FROM range(4) t(i) ORDER BY i"));
  /* Bind positions are 1-based in placeholder order: the first ? gets 10, the second gets "x". */
  CHECK_OK(quarn_statement_bind_int64(stmt, 1, 10));
  CHECK_OK(quarn_statement_bind_string(stmt, 2, "x"));
  CHECK_OK(quarn_statement_execute(stmt, &exec));
  if (exec == NULL) return;

  /* A query modifies no rows, so num_modified_rows gives -1. Here that -1 is not an error, and the
     last error stays empty (quarn_get_last_error returns 0). Compare handle_rules, where the same
     -1 comes with code 11. */
  CHECK(quarn_executed_statement_num_modified_rows(exec) == -1);
  CHECK(quarn_get_last_error(&info) == 0);
  query_id = quarn_executed_statement_query_id(exec);
  CHECK(query_id != NULL && query_id[0] != '\0');
  /* Both calls return the same pointer, so the handle keeps the id string instead of building it
     anew on each call. */
  CHECK(quarn_executed_statement_query_id(exec) == query_id);

  CHECK_OK(quarn_executed_statement_get_result_stream(exec, &stream));
  /* An executed statement gives out only one stream; the second request fails with
     INVALID_ARGUMENT. */
  CHECK(quarn_executed_statement_get_result_stream(exec, &second) == QUARN_STATUS_INVALID_ARGUMENT);
  CHECK_LAST_ERROR(1, "a result stream has already been taken from this executed statement; "
                      "only one is allowed");

  CHECK_OK(quarn_result_stream_get_schema(stream, &schema));
  CHECK(strcmp(schema.format, "+s") == 0);
  CHECK(schema.n_children == 4);
  /* The names are read only when there are four children, so a short schema is not indexed past
     its end. */
  if (schema.n_children == 4) {
    CHECK(strcmp(schema.children[0]->name, "i") == 0);
    CHECK(strcmp(schema.children[1]->name, "scaled") == 0);
    CHECK(strcmp(schema.children[2]->name, "label") == 0);
    CHECK(strcmp(schema.children[2]->format, "u") == 0);
    CHECK(strcmp(schema.children[3]->name, "nothing") == 0);
  }
  schema.release(&schema);

  while (!ended) {
    int64_t row;
    /* Filling both structs with 0x5A first means any zero bytes found at the end must have been
       written by next_batch. */
    memset(&batch, 0x5A, sizeof batch);
    memset(&schema, 0x5A, sizeof schema);
    CHECK_OK(quarn_result_stream_next_batch(stream, &batch, &schema));
    if (batch.release == NULL) {
      CHECK(is_zeroed(&batch, sizeof batch));
      CHECK(is_zeroed(&schema, sizeof schema));
      ended = 1;
      break;
    }
    CHECK(batch.n_children == 4 && schema.n_children == 4);
    CHECK(batch.null_count == 0);
    /* The loop also stops if the batch lacks four children, so children[] is never overrun. */
    for (row = 0; row < batch.length && batch.n_children == 4; ++row) {
      /* Counting from seen checks rows across batch boundaries: if the first batch held 3 rows,
         row 0 of the next must have i 3 and scaled 30. */
      int64_t expected = seen + row;
      CHECK(int64_at(batch.children[0], row) == expected);
      CHECK(int64_at(batch.children[1], row) == expected * 10);
      CHECK(text_equals(batch.children[2], row, "x"));
      /* The nothing column is a null cast, so every row must be invalid there. */
      CHECK(!valid_at(batch.children[3], row));
    }
    seen += batch.length;
    batch.release(&batch);
    schema.release(&schema);
  }
  /* Together the batches must cover all four rows of range(4). */
  CHECK(seen == 4);
  /* The end stays the end. */
  memset(&batch, 0x5A, sizeof batch);
  memset(&schema, 0x5A, sizeof schema);
  /* A second read after the end gives the same zero-filled end, not an error. */
  CHECK_OK(quarn_result_stream_next_batch(stream, &batch, &schema));
  CHECK(is_zeroed(&batch, sizeof batch) && is_zeroed(&schema, sizeof schema));
  /* The schema is still there after the end. */
  CHECK_OK(quarn_result_stream_get_schema(stream, &schema));
  CHECK(schema.n_children == 4);
  schema.release(&schema);

  CHECK_OK(quarn_result_stream_close(stream));
  CHECK_OK(quarn_executed_statement_close(exec));
  CHECK_OK(quarn_statement_close(stmt));
}

/* Executing again retires the earlier executed handle and its stream, even
 * in the middle of its batches; closing the executed handle first leaves
 * its stream refusing but closable. */
static void handle_rules(QuarnSessionHandle* session) {
  QuarnStatementHandle* stmt = NULL;
  QuarnExecutedStatementHandle* first;
  QuarnExecutedStatementHandle* second;
  QuarnResultStreamHandle* old_stream = NULL;
  QuarnResultStreamHandle* stream = NULL;
  struct ArrowSchema schema;
  struct ArrowArray batch;
  /* The message a stream reports once its executed statement has been invalidated by a re-execute
     or by closing the statement. */
  const char* stale =
      "result stream's executed statement was invalidated by a re-execute or close on its "
      "parent statement; drain/close the stream before closing the statement";

  CHECK_OK(quarn_session_new_statement(session, &stmt));
  first = execute(stmt, "SELECT 1 AS one");
  CHECK_OK(quarn_executed_statement_get_result_stream(first, &old_stream));
  /* Re-executing invalidates first and its stream, although old_stream has not read a single
     batch. */
  second = execute(stmt, "SELECT 2 AS two");

  /* On an invalidated handle the getters give -1 and NULL with last-error code 11, so only the
     last error tells this -1 apart from a query's. */
  CHECK(quarn_executed_statement_num_modified_rows(first) == -1);
  CHECK_LAST_ERROR(11, NULL);
  CHECK(quarn_executed_statement_query_id(first) == NULL);
  CHECK_LAST_ERROR(11, NULL);
  CHECK(quarn_result_stream_next_batch(old_stream, &batch, &schema) == 11);
  CHECK_LAST_ERROR(11, stale);
  CHECK(quarn_result_stream_get_schema(old_stream, &schema) == 11);
  CHECK_LAST_ERROR(11, stale);
  /* An invalidated stream and executed handle still close with OK. */
  CHECK_OK(quarn_result_stream_close(old_stream));
  CHECK_OK(quarn_executed_statement_close(first));

  /* The executed handle goes first: its stream refuses, then closes. */
  CHECK_OK(quarn_executed_statement_get_result_stream(second, &stream));
  /* Closing the executed handle before its stream makes the stream refuse with a different message
     from the re-execute case. */
  CHECK_OK(quarn_executed_statement_close(second));
  CHECK(quarn_result_stream_next_batch(stream, &batch, &schema) == 11);
  CHECK_LAST_ERROR(11, "result stream used after its executed statement was closed");
  CHECK(quarn_result_stream_get_schema(stream, &schema) == 11);
  CHECK_LAST_ERROR(11, "result stream used after its executed statement was closed");
  CHECK_OK(quarn_result_stream_close(stream));

  /* Closing the statement invalidates its latest executed handle too. */
  second = execute(stmt, "SELECT 3 AS three");
  /* Closing the statement invalidates its latest executed handle, which still closes with OK
     afterwards. */
  CHECK_OK(quarn_statement_close(stmt));
  CHECK(quarn_executed_statement_num_modified_rows(second) == -1);
  CHECK_LAST_ERROR(11, NULL);
  CHECK_OK(quarn_executed_statement_close(second));
}

/* An empty result has its schema and ends on the first batch; a batch
 * handed out stays readable after every handle behind it is closed. */
static void empty_result_and_batch_lifetime(void) {
  /* Uses its own session because the kept batch is read only after the session is closed. */
  QuarnSessionHandle* session = open_session();
  QuarnStatementHandle* stmt = NULL;
  QuarnExecutedStatementHandle* exec;
  QuarnResultStreamHandle* stream = NULL;
  struct ArrowSchema schema;
  struct ArrowArray batch;
  struct ArrowSchema kept_schema;
  struct ArrowArray kept;

  CHECK_OK(quarn_session_new_statement(session, &stmt));
  /* WHERE false gives no rows but still a schema with one column. */
  exec = execute(stmt, "SELECT 1 AS x WHERE false");
  CHECK_OK(quarn_executed_statement_get_result_stream(exec, &stream));
  CHECK_OK(quarn_result_stream_get_schema(stream, &schema));
  CHECK(schema.n_children == 1);
  schema.release(&schema);
  /* The first call to next_batch already returns the end, with both release pointers null. */
  CHECK_OK(quarn_result_stream_next_batch(stream, &batch, &schema));
  CHECK(batch.release == NULL && schema.release == NULL);
  CHECK_OK(quarn_result_stream_close(stream));
  CHECK_OK(quarn_executed_statement_close(exec));

  exec = execute(stmt, "SELECT 42 AS answer");
  CHECK_OK(quarn_executed_statement_get_result_stream(exec, &stream));
  /* The first batch is kept, and then every handle behind it is closed, session included. */
  CHECK_OK(quarn_result_stream_next_batch(stream, &kept, &kept_schema));
  CHECK_OK(quarn_result_stream_close(stream));
  CHECK_OK(quarn_executed_statement_close(exec));
  CHECK_OK(quarn_statement_close(stmt));
  CHECK_OK(quarn_session_close(session));
  /* The batch and its schema stay valid until their own release callbacks are called. */
  CHECK(kept.release != NULL && kept.length == 1 && kept.n_children == 1);
  if (kept.release != NULL && kept.n_children == 1) {
    const struct ArrowArray* column = kept.children[0];
    /* The literal 42 is accepted as either int32 or int64, chosen by the column's format in the
       kept schema. */
    if (strcmp(kept_schema.children[0]->format, "i") == 0) {
      CHECK(((const int32_t*)column->buffers[1])[column->offset] == 42);
    } else {
      CHECK(int64_at(column, 0) == 42);
    }
    kept.release(&kept);
    kept_schema.release(&kept_schema);
  }
}

/* Failures that reach the caller as a status and a full last error. */
static void failures(QuarnSessionHandle* session) {
  QuarnStatementHandle* stmt = NULL;
  /* exec starts pointing at itself, a value no call hands out, so the check below shows that the
     failed execute left it as it was. */
  QuarnExecutedStatementHandle* exec = (QuarnExecutedStatementHandle*)&exec;
  QuarnExecutedStatementHandle* untouched = exec;
  QuarnSessionConfigHandle* config = NULL;
  QuarnSessionHandle* refused = NULL;
  QuarnErrorInfo info;

  CHECK_OK(quarn_session_new_statement(session, &stmt));
  CHECK_OK(quarn_statement_set_sql(stmt, "SELECT * FROM no_such_table"));
  /* The failure comes back as QUARN_STATUS_SQL_ERROR. info is zeroed first, so the code, SQLSTATE
     and retryable fields checked next must have been written by quarn_get_last_error, which
     returns 1 when an error is present. */
  CHECK(quarn_statement_execute(stmt, &exec) == QUARN_STATUS_SQL_ERROR);
  CHECK(exec == untouched);
  memset(&info, 0, sizeof info);
  CHECK(quarn_get_last_error(&info) == 1);
  CHECK(info.code == QUARN_STATUS_SQL_ERROR);
  CHECK(info.sql_state != NULL && strcmp(info.sql_state, "42P01") == 0);
  CHECK(info.retryable == 0);
  CHECK_OK(quarn_statement_close(stmt));

  /* Each open consumes its configuration, also when it fails. A malformed
   * HTTP path is reported before incomplete credentials. */
  CHECK_OK(quarn_session_config_new(&config));
  /* An empty configuration has no connection; the open consumes it, so each attempt below starts
     from a new config. */
  CHECK(quarn_session_open(config, &refused) == 1);
  CHECK_LAST_ERROR(1, "session config requires a connection (set_warehouse or set_http_path)");

  CHECK_OK(quarn_session_config_new(&config));
  CHECK_OK(quarn_session_config_set_http_path(config, g_url, "/sql/2.0/warehouses/w"));
  CHECK_OK(quarn_session_config_set_auth_pat(config, ""));
  /* Both the version in the path and the empty token are wrong, and the path error is the one
     reported. */
  CHECK(quarn_session_open(config, &refused) == 1);
  CHECK_LAST_ERROR(1, "http_path '/sql/2.0/warehouses/w' does not match "
                      "/sql/1.0/warehouses/{id} or /sql/1.0/endpoints/{id}");

  CHECK_OK(quarn_session_config_new(&config));
  CHECK_OK(quarn_session_config_set_http_path(config, g_url, g_http_path));
  CHECK_OK(quarn_session_config_set_auth_pat(config, "not-the-token"));
  /* A well-formed configuration with the wrong token fails only at the server, with
     UNAUTHENTICATED, and leaves refused NULL. */
  CHECK(quarn_session_open(config, &refused) == QUARN_STATUS_UNAUTHENTICATED);
  CHECK(refused == NULL);

  CHECK_OK(quarn_session_config_new(&config));
  /* A null out fails with status 1 and a message naming both required arguments. */
  CHECK(quarn_session_open(config, NULL) == 1);
  CHECK_LAST_ERROR(1, "quarn_session_open: config and out must be non-null");
}

/* Session calls on a default session: transactions are ignored. */
static void session_calls(QuarnSessionHandle* session) {
  /* flag starts false, so the first CHECK shows that is_open wrote true. Setting autocommit to
     false is accepted, but it still reads back true; commit and rollback succeed with nothing to
     do. */
  bool flag = false;
  CHECK_OK(quarn_session_test(session));
  CHECK_OK(quarn_session_is_open(session, &flag));
  CHECK(flag);
  CHECK_OK(quarn_session_set_autocommit(session, false));
  CHECK_OK(quarn_session_get_autocommit(session, &flag));
  CHECK(flag);
  CHECK_OK(quarn_session_commit(session));
  CHECK_OK(quarn_session_rollback(session));
}

int main(void) {
  QuarnSessionHandle* session;
  g_url = getenv("QUARN_TEST_URL");
  g_http_path = getenv("QUARN_TEST_HTTP_PATH");
  g_token = getenv("QUARN_TEST_TOKEN");
  /* Without the warehouse settings, main returns 2 before opening a session. */
  if (!g_url || !g_http_path || !g_token) {
    fprintf(stderr, "QUARN_TEST_URL, QUARN_TEST_HTTP_PATH and QUARN_TEST_TOKEN must be set\n");
    return 2;
  }
  session = open_session();
  /* The other checks need a session, so the test ends here when opening fails. */
  if (session == NULL) return finish("query_test");
  session_calls(session);
  query_with_binds(session);
  handle_rules(session);
  failures(session);
  CHECK_OK(quarn_session_close(session));
  /* Runs after the shared session is closed, because it opens and closes a session of its own. */
  empty_result_and_batch_lifetime();
  return finish("query_test");
}
