/* The catalog functions from C against the test warehouse: every function
 * once or more, its result read through the Arrow C data interface, the
 * schema checked before any batch, and the rows compared value by value.
 *
 * The warehouse is given by QUARN_TEST_URL, QUARN_TEST_HTTP_PATH and
 * QUARN_TEST_TOKEN (tests/c/run_with_warehouse.py sets them). */
#include <stddef.h>
#include <stdint.h>

#include "check.h"

/* Runs each catalog function against objects it first creates in the warehouse, and checks the
   shape and the content of every answer. main opens one session from the environment and creates
   memory.cat_s with two tables linked by a foreign key, a view and a macro. It then passes every
   entry of kCases to run_case, which dispatches through call, checks the schema before any batch,
   and flattens the chosen columns of all batches into one text. That text is compared exactly or
   by containment. failures then checks argument errors and that a failed call leaves its out
   handle as it was. The expected rows depend on the objects main creates, so those statements must
   run first. */
enum Op {
  CATALOGS,
  SCHEMAS,
  TABLES,
  TABLE_TYPES,
  COLUMNS,
  PRIMARY_KEYS,
  FOREIGN_KEYS,
  FUNCTIONS,
  PROCEDURES,
  PROCEDURE_COLUMNS
};

/* One call: the function and its filters in argument order (unused ones
 * NULL); the result's first column name and column count; the columns to
 * compare, comma-separated; the expected rows of those columns, each as
 * "a|b|c" and separated by ";" ("" for no rows). With `contains` the rows
 * must include the expected ones instead of being exactly them. */
typedef struct {
  const char* name;
  enum Op op;
  /* Six slots because quarn_metadata_foreign_keys takes the most filters; call reads only as many
     as the Op's function takes, and the unused trailing slots stay zero from the initializer. */
  const char* args[6];
  const char* first_column;
  /* Compared with n_children of the schema and again with n_children of every batch and its
     schema. */
  int64_t column_count;
  const char* columns;
  const char* rows;
  /* Set only for the catalogs case and the blank-filter schemas case, where the warehouse may list
     entries besides the created ones. */
  int contains;
} Case;

/* Exact cases compare with strcmp, so their rows must be written in the order the warehouse
   returns them, across all batches. In C source "cat\\_s" is the pattern cat\_s. The table-types
   case lists four types, so only TABLE and VIEW there come from the created objects. */
static const Case kCases[] = {
    {"catalogs", CATALOGS, {0}, "TABLE_CAT", 1, "TABLE_CAT", "memory", 1},
    {"schemas of one catalog", SCHEMAS, {"memory", "cat%"}, "TABLE_SCHEM", 2,
     "TABLE_SCHEM,TABLE_CATALOG", "cat_s|memory", 0},
    {"schemas, empty catalog is no filter", SCHEMAS, {"", "cat\\_s"}, "TABLE_SCHEM", 2,
     "TABLE_SCHEM,TABLE_CATALOG", "cat_s|memory", 0},
    {"schemas, blank catalog and pattern are no filter", SCHEMAS, {" \t", "  "}, "TABLE_SCHEM", 2,
     "TABLE_SCHEM,TABLE_CATALOG", "cat_s|memory", 1},
    {"schemas of an unknown catalog", SCHEMAS, {"no_such_catalog", NULL}, "TABLE_SCHEM", 2,
     "TABLE_SCHEM", "", 0},
    {"tables of one schema", TABLES, {"memory", "cat_s", NULL, NULL}, "TABLE_CAT", 10,
     "TABLE_CAT,TABLE_SCHEM,TABLE_NAME,TABLE_TYPE",
     "memory|cat_s|items|TABLE;memory|cat_s|orders|TABLE;memory|cat_s|v_orders|VIEW", 0},
    {"tables, empty catalog lists every catalog", TABLES, {"", "cat\\_s", "%s", NULL}, "TABLE_CAT",
     10, "TABLE_CAT,TABLE_NAME", "memory|items;memory|orders;memory|v_orders", 0},
    {"tables, catalog pattern fans out", TABLES, {"mem%", "cat_s", "o%", NULL}, "TABLE_CAT", 10,
     "TABLE_CAT,TABLE_NAME", "memory|orders", 0},
    {"tables, one type with blanks and empty entries", TABLES, {"memory", "cat_s", NULL, " , view ,,"},
     "TABLE_CAT", 10, "TABLE_NAME,TABLE_TYPE", "v_orders|VIEW", 0},
    {"tables, two types", TABLES, {"memory", "cat_s", NULL, "TABLE, VIEW"}, "TABLE_CAT", 10,
     "TABLE_NAME", "items;orders;v_orders", 0},
    {"tables, only commas is every type", TABLES, {"memory", "cat_s", NULL, " , ,"}, "TABLE_CAT", 10,
     "TABLE_NAME", "items;orders;v_orders", 0},
    {"table types", TABLE_TYPES, {0}, "TABLE_TYPE", 1, "TABLE_TYPE",
     "SYSTEM TABLE;TABLE;VIEW;METRIC_VIEW", 0},
    {"columns", COLUMNS, {"memory", "cat_s", "orders", NULL}, "TABLE_CAT", 23,
     "TABLE_NAME,COLUMN_NAME,DATA_TYPE,TYPE_NAME,DECIMAL_DIGITS,NULLABLE,ORDINAL_POSITION",
     "orders|id|4|INT|0|0|1;orders|amount|3|DECIMAL(10,2)|2|0|2", 0},
    {"columns by column pattern", COLUMNS, {NULL, "cat_s", NULL, "order\\_id"}, "TABLE_CAT", 23,
     "TABLE_CAT,TABLE_NAME,COLUMN_NAME,IS_NULLABLE", "memory|items|order_id|YES", 0},
    {"primary keys", PRIMARY_KEYS, {"memory", "cat_s", "items"}, "TABLE_CAT", 6,
     "TABLE_CAT,TABLE_SCHEM,TABLE_NAME,COLUMN_NAME,KEY_SEQ", "memory|cat_s|items|id|1", 0},
    {"foreign keys", FOREIGN_KEYS, {NULL, NULL, NULL, "memory", "cat_s", "items"}, "PKTABLE_CAT", 14,
     "PKTABLE_NAME,PKCOLUMN_NAME,FKTABLE_CAT,FKTABLE_NAME,FKCOLUMN_NAME,KEY_SEQ",
     "orders|id|memory|items|order_id|1", 0},
    {"foreign keys without a foreign table", FOREIGN_KEYS, {"memory", "cat_s", "orders", "", "", ""},
     "PKTABLE_CAT", 14, "PKTABLE_NAME", "", 0},
    {"functions", FUNCTIONS, {"memory", "cat_s", "add%"}, "FUNCTION_CAT", 6,
     "FUNCTION_CAT,FUNCTION_SCHEM,FUNCTION_NAME,FUNCTION_TYPE", "memory|cat_s|add_one|1", 0},
    {"procedures", PROCEDURES, {"memory", NULL, NULL}, "PROCEDURE_CAT", 9, "PROCEDURE_NAME", "", 0},
    {"procedure columns", PROCEDURE_COLUMNS, {NULL, NULL, "p%", NULL}, "PROCEDURE_CAT", 20,
     "PROCEDURE_NAME", "", 0},
};

/* Set once in main from the environment and used only to configure the session. */
static const char* g_url;
static const char* g_http_path;
static const char* g_token;

/* Maps a case onto its catalog function, passing args in order. The switch covers every Op, so -1
   is returned only for a value outside the enum; run_case treats any status other than
   QUARN_STATUS_OK as a failure. */
static QuarnStatus call(QuarnSessionHandle* s, const Case* c, QuarnResultStreamHandle** out) {
  const char* const* a = c->args;
  switch (c->op) {
    case CATALOGS: return quarn_metadata_list_catalogs(s, out);
    case SCHEMAS: return quarn_metadata_list_schemas(s, a[0], a[1], out);
    case TABLES: return quarn_metadata_list_tables(s, a[0], a[1], a[2], a[3], out);
    case TABLE_TYPES: return quarn_metadata_list_table_types(s, out);
    case COLUMNS: return quarn_metadata_list_columns(s, a[0], a[1], a[2], a[3], out);
    case PRIMARY_KEYS: return quarn_metadata_primary_keys(s, a[0], a[1], a[2], out);
    case FOREIGN_KEYS:
      return quarn_metadata_foreign_keys(s, a[0], a[1], a[2], a[3], a[4], a[5], out);
    case FUNCTIONS: return quarn_metadata_functions(s, a[0], a[1], a[2], out);
    case PROCEDURES: return quarn_metadata_procedures(s, a[0], a[1], a[2], out);
    case PROCEDURE_COLUMNS:
      return quarn_metadata_procedure_columns(s, a[0], a[1], a[2], a[3], out);
  }
  return -1;
}

/* Reads the Arrow validity bitmap, least significant bit first: with offset 3 and row 10, i is 13,
   so bit 5 of byte 1. A zero null_count or a missing bitmap means every value is valid. */
static int is_valid(const struct ArrowArray* column, int64_t row) {
  const uint8_t* bits = (const uint8_t*)column->buffers[0];
  int64_t i = column->offset + row;
  if (column->null_count == 0 || bits == NULL) return 1;
  return (bits[i / 8] >> (i % 8)) & 1;
}

/* Appends the value at `row` as text: decimal for the integer formats, the
 * bytes for utf8, "NULL" for a null. */
static void append_value(char* out, size_t cap, const char* format,
                         const struct ArrowArray* column, int64_t row) {
  /* Appends after the text already in out, so out must hold a terminated string. Passing cap -
     used to snprintf truncates instead of writing past the buffer. */
  size_t used = strlen(out);
  /* The array's offset is added because a child array may be a slice of its buffers. */
  int64_t i = column->offset + row;
  long long number = 0;
  if (!is_valid(column, row)) {
    snprintf(out + used, cap - used, "NULL");
    return;
  }
  /* Value i of a utf8 column spans offsets[i] to offsets[i + 1] in the data buffer. The bytes are
     not terminated, so they are printed with an explicit length. */
  if (strcmp(format, "u") == 0) {
    const int32_t* offsets = (const int32_t*)column->buffers[1];
    const char* data = (const char*)column->buffers[2];
    snprintf(out + used, cap - used, "%.*s", (int)(offsets[i + 1] - offsets[i]), data + offsets[i]);
    return;
  }
  /* Arrow's int8, int16, int32 and int64 formats, each widened to long long. DATA_TYPE,
     DECIMAL_DIGITS, NULLABLE, ORDINAL_POSITION and KEY_SEQ are compared through this path. */
  if (strcmp(format, "c") == 0) number = ((const int8_t*)column->buffers[1])[i];
  else if (strcmp(format, "s") == 0) number = ((const int16_t*)column->buffers[1])[i];
  else if (strcmp(format, "i") == 0) number = ((const int32_t*)column->buffers[1])[i];
  else if (strcmp(format, "l") == 0) number = ((const int64_t*)column->buffers[1])[i];
  else {
    /* Any other format is written as a marker naming it. No expected row contains such a marker,
       so the comparison fails and prints the marker. */
    snprintf(out + used, cap - used, "<format %s>", format);
    return;
  }
  snprintf(out + used, cap - used, "%lld", number);
}

/* Finds a schema child by a name given as pointer and length, because names are unterminated
   slices of the comma list. The strlen check stops TABLE_CAT from matching the longer
   TABLE_CATALOG. Returns -1 when no child has the name. */
static int64_t column_index(const struct ArrowSchema* schema, const char* name, size_t len) {
  int64_t i;
  for (i = 0; i < schema->n_children; ++i) {
    if (strlen(schema->children[i]->name) == len && memcmp(schema->children[i]->name, name, len) == 0) {
      return i;
    }
  }
  return -1;
}

/* Appends each row of the batch, its chosen columns joined by '|', rows
 * separated by ';'. */
static void append_rows(char* out, size_t cap, const struct ArrowArray* batch,
                        const struct ArrowSchema* schema, const char* columns) {
  int64_t row;
  for (row = 0; row < batch->length; ++row) {
    const char* name = columns;
    /* A ';' goes before every row unless out is still empty, so rows of later batches continue the
       list of earlier ones. Each strncat bound leaves room for the terminator. */
    if (out[0] != '\0') strncat(out, ";", cap - strlen(out) - 1);
    while (*name) {
      const char* end = strchr(name, ',');
      size_t len = end ? (size_t)(end - name) : strlen(name);
      int64_t index = column_index(schema, name, len);
      /* name has moved past the start of columns only for the second and later names, which get a
         '|' in front. */
      if (name != columns) strncat(out, "|", cap - strlen(out) - 1);
      /* A name missing from the schema is written as a marker, which makes the comparison fail and
         shows up in the printed rows. */
      if (index < 0) {
        strncat(out, "<no column>", cap - strlen(out) - 1);
      } else {
        append_value(out, cap, schema->children[index]->format, batch->children[index], row);
      }
      /* Steps over the name and its comma; a trailing comma leaves *name at the terminator and
         ends the loop. */
      name += len;
      if (*name == ',') ++name;
    }
  }
}

/* True when every ';'-separated entry of `wanted` is one of `got`'s. */
static int contains_rows(const char* got, const char* wanted) {
  char entry[256];
  while (*wanted) {
    const char* end = strchr(wanted, ';');
    size_t len = end ? (size_t)(end - wanted) : strlen(wanted);
    const char* at = got;
    int found = 0;
    snprintf(entry, sizeof entry, "%.*s", (int)len, wanted);
    /* A bare strstr hit may lie inside another row, so it counts only where it starts at the
       beginning of got or after a ';' and ends at the end or before a ';'. For wanted "memory" in
       "memory2;memory", the hit at 0 is followed by '2' and skipped; the one after ';' counts. */
    while ((at = strstr(at, entry)) != NULL) {
      char after = at[len];
      if ((at == got || at[-1] == ';') && (after == '\0' || after == ';')) {
        found = 1;
        break;
      }
      ++at;
    }
    /* One missing entry fails the whole check; an empty wanted has no entries and gives 1. */
    if (!found) return 0;
    wanted += len;
    if (*wanted == ';') ++wanted;
  }
  return 1;
}

/* Needs an open session on which main has already created memory.cat_s and its objects. */
static void run_case(QuarnSessionHandle* session, const Case* c) {
  QuarnResultStreamHandle* stream = NULL;
  struct ArrowSchema schema;
  struct ArrowArray batch;
  /* Holds the flattened rows of all batches; the strncat and snprintf bounds truncate anything
     longer. */
  char rows[4096] = "";
  int ok;

  /* A failed call or a null stream is reported and the case ends, because there is no stream to
     read or close. */
  if (call(session, c, &stream) != QUARN_STATUS_OK || stream == NULL) {
    report_failure(__FILE__, __LINE__, c->name);
    return;
  }
  /* The result's schema is there before any batch is read. */
  CHECK_OK(quarn_result_stream_get_schema(stream, &schema));
  /* "+s" is Arrow's struct format, which holds the result's columns as children. On a mismatch the
     case reports and carries on, so the rows are still compared. */
  ok = strcmp(schema.format, "+s") == 0 && schema.n_children == c->column_count &&
       strcmp(schema.children[0]->name, c->first_column) == 0;
  if (!ok) {
    fprintf(stderr, "%s: schema has %lld columns, first %s\n", c->name, (long long)schema.n_children,
            schema.n_children > 0 ? schema.children[0]->name : "-");
    report_failure(__FILE__, __LINE__, c->name);
  }
  /* The schema copy handed out belongs to the caller, who must release it before reusing the
     struct for next_batch. */
  schema.release(&schema);

  for (;;) {
    CHECK_OK(quarn_result_stream_next_batch(stream, &batch, &schema));
    /* A null release marks the end of the stream. Each batch comes with its own schema, and both
       are released every round. */
    if (batch.release == NULL) break;
    CHECK(schema.n_children == c->column_count && batch.n_children == c->column_count);
    append_rows(rows, sizeof rows, &batch, &schema, c->columns);
    batch.release(&batch);
    schema.release(&schema);
  }
  /* For example, the catalogs case passes as long as "memory" is one of the ';'-separated entries. */
  ok = c->contains ? contains_rows(rows, c->rows) : strcmp(rows, c->rows) == 0;
  if (!ok) {
    fprintf(stderr, "%s: rows \"%s\", expected %s\"%s\"\n", c->name, rows,
            c->contains ? "at least " : "", c->rows);
    report_failure(__FILE__, __LINE__, c->name);
  }
  CHECK_OK(quarn_result_stream_close(stream));
}

/* Runs one SQL statement and discards its result, closing the executed handle before its
   statement. exec stays NULL when execution fails, and CHECK_OK has already recorded that failure. */
static void execute(QuarnSessionHandle* session, const char* sql) {
  QuarnStatementHandle* stmt = NULL;
  QuarnExecutedStatementHandle* exec = NULL;
  CHECK_OK(quarn_session_new_statement(session, &stmt));
  CHECK_OK(quarn_statement_set_sql(stmt, sql));
  CHECK_OK(quarn_statement_execute(stmt, &exec));
  if (exec != NULL) CHECK_OK(quarn_executed_statement_close(exec));
  CHECK_OK(quarn_statement_close(stmt));
}

/* Failures leave *out as it was; the first bad filter in argument order is
 * the one reported. */
static void failures(QuarnSessionHandle* session) {
  /* out starts out pointing at itself, a value no call hands out, so the final check shows whether
     any failing call wrote to it. */
  QuarnResultStreamHandle* out = (QuarnResultStreamHandle*)&out;
  QuarnResultStreamHandle* const sentinel = out;

  /* Each call fails with status 1 and a last-error message. In the second and third calls more
     than one filter is bad, and the message names the first in argument order: the catalog's
     backtick before the schema's bytes, then the schema before the table pattern. */
  CHECK(quarn_metadata_primary_keys(session, NULL, "cat_s", "items", &out) == 1);
  CHECK_LAST_ERROR(1, "primary_keys requires a catalog identifier");
  CHECK(quarn_metadata_list_columns(session, "a`b", "\xc3\x28", NULL, NULL, &out) == 1);
  CHECK_LAST_ERROR(1, "identifier must not contain a backtick character");
  CHECK(quarn_metadata_list_columns(session, "memory", "\xc3\x28", "\xff", NULL, &out) == 1);
  CHECK_LAST_ERROR(1, "schema_pattern is not valid UTF-8");
  /* The foreign side needs its catalog once a schema and table are given, although the primary
     side may be all NULL, as in the foreign-keys case. */
  CHECK(quarn_metadata_foreign_keys(session, NULL, NULL, NULL, NULL, "s", "t", &out) == 1);
  CHECK_LAST_ERROR(1, "foreign_keys requires foreign_catalog");
  CHECK(out == sentinel);
}

int main(void) {
  QuarnSessionConfigHandle* config = NULL;
  QuarnSessionHandle* session = NULL;
  size_t i;
  g_url = getenv("QUARN_TEST_URL");
  g_http_path = getenv("QUARN_TEST_HTTP_PATH");
  g_token = getenv("QUARN_TEST_TOKEN");
  /* Without the warehouse settings, main returns 2 before opening a session. */
  if (!g_url || !g_http_path || !g_token) {
    fprintf(stderr, "QUARN_TEST_URL, QUARN_TEST_HTTP_PATH and QUARN_TEST_TOKEN must be set\n");
    return 2;
  }
  CHECK_OK(quarn_session_config_new(&config));
  CHECK_OK(quarn_session_config_set_http_path(config, g_url, g_http_path));
  CHECK_OK(quarn_session_config_set_auth_pat(config, g_token));
  CHECK_OK(quarn_session_open(config, &session));
  /* Without a session none of the cases can run, so the test ends there. */
  if (session == NULL) return finish("metadata_test");

  /* items references orders, which gives the foreign-keys case its row; v_orders is the one VIEW;
     add_one is what the functions case finds with add%. */
  execute(session, "CREATE SCHEMA memory.cat_s");
  execute(session,
          "CREATE TABLE memory.cat_s.orders (id INTEGER PRIMARY KEY, amount DECIMAL(10,2) NOT NULL)");
  execute(session,
          "CREATE TABLE memory.cat_s.items (id INTEGER PRIMARY KEY, "
          "order_id INTEGER REFERENCES memory.cat_s.orders(id))");
  execute(session, "CREATE VIEW memory.cat_s.v_orders AS SELECT 1 AS one");
  execute(session, "CREATE MACRO memory.cat_s.add_one(x) AS x + 1");

  /* The cases run in table order on the one session, followed by the failure checks. */
  for (i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) run_case(session, &kCases[i]);
  failures(session);
  CHECK_OK(quarn_session_close(session));
  return finish("metadata_test");
}
