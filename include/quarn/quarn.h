/* quarn: the C interface of the Vantrel SQL warehouse driver core.
 *
 * Every entry point is named quarn_* and is the only kind of symbol the
 * shared library exports. The header is plain C (C99 or later) and also
 * compiles as C++.
 *
 * Conventions
 * - Most functions return a QuarnStatus: 0 on success, otherwise the kind of
 *   the failure (QUARN_STATUS_*). The full description of a failure is the
 *   calling thread's last error, read with quarn_get_last_error. Every
 *   function except quarn_get_last_error and quarn_session_config_free
 *   empties that record first, so it describes the thread's latest call.
 * - Texts are NUL-terminated UTF-8. Texts passed in are copied; texts handed
 *   out belong to the library and must not be freed.
 * - Every handle is released by exactly one function of its own and must not
 *   be used afterwards.
 * - Blocking functions (those that talk to the service) wait on a
 *   process-wide worker pool; calling them from a thread that itself runs an
 *   asynchronous runtime (including from a log callback) is refused with
 *   QUARN_STATUS_INTERNAL.
 * - Results cross as Arrow C data interface structures written into memory
 *   the caller provides; each carries its own release callback.
 * - After fork(), the child builds its own worker pool on first use; handles
 *   inherited from the parent refuse every use with QUARN_STATUS_INTERNAL and
 *   may still be closed.
 */
#ifndef QUARN_QUARN_H
#define QUARN_QUARN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QUARN_EXPORT __attribute__((visibility("default")))
#else
#define QUARN_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Arrow C data interface, as published by the Apache Arrow project. */
#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
  /* Array type description */
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  struct ArrowSchema** children;
  struct ArrowSchema* dictionary;

  /* Release callback */
  void (*release)(struct ArrowSchema*);
  /* Opaque producer-specific data */
  void* private_data;
};

struct ArrowArray {
  /* Array data description */
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  struct ArrowArray** children;
  struct ArrowArray* dictionary;

  /* Release callback */
  void (*release)(struct ArrowArray*);
  /* Opaque producer-specific data */
  void* private_data;
};

#endif /* ARROW_C_DATA_INTERFACE */

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE

struct ArrowArrayStream {
  /* Callbacks providing stream functionality */
  int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
  int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
  const char* (*get_last_error)(struct ArrowArrayStream*);

  /* Release callback */
  void (*release)(struct ArrowArrayStream*);

  /* Opaque producer-specific data */
  void* private_data;
};

#endif /* ARROW_C_STREAM_INTERFACE */

/* ---- Status codes and the per-thread last error ------------------------ */

typedef int32_t QuarnStatus;

#define QUARN_STATUS_OK 0
#define QUARN_STATUS_INVALID_ARGUMENT 1
#define QUARN_STATUS_UNAUTHENTICATED 2
#define QUARN_STATUS_PERMISSION_DENIED 3
#define QUARN_STATUS_NOT_FOUND 4
#define QUARN_STATUS_RESOURCE_EXHAUSTED 5
#define QUARN_STATUS_UNAVAILABLE 6
#define QUARN_STATUS_TIMEOUT 7
#define QUARN_STATUS_CANCELLED 8
#define QUARN_STATUS_DATA_LOSS 9
#define QUARN_STATUS_INTERNAL 10
#define QUARN_STATUS_INVALID_STATEMENT_HANDLE 11
#define QUARN_STATUS_NETWORK_ERROR 12
#define QUARN_STATUS_SQL_ERROR 13

/* Filled by quarn_get_last_error. The three texts point into the calling
 * thread's last error: never free them, and do not use them after the
 * thread's next call of any other quarn_* function (except
 * quarn_session_config_free) or on another thread. */
typedef struct QuarnErrorInfo {
  int32_t code;           /* the QuarnStatus of the failure */
  const char* message;    /* never NULL when filled */
  const char* sql_state;  /* or NULL */
  int32_t vendor_code;    /* 0 when none */
  uint16_t http_status;   /* 0 when none */
  uint8_t retryable;      /* 1 when repeating the request is safe and may succeed */
  const char* query_id;   /* or NULL */
} QuarnErrorInfo;

/* 1 and *out filled when the calling thread's last call failed; 0 (and *out
 * untouched) otherwise or when out is NULL. Never changes the record. */
QUARN_EXPORT int32_t quarn_get_last_error(QuarnErrorInfo* out);

/* ---- Handles ------------------------------------------------------------ */

typedef struct QuarnSessionConfigHandle QuarnSessionConfigHandle;
typedef struct QuarnSessionHandle QuarnSessionHandle;
typedef struct QuarnStatementHandle QuarnStatementHandle;
typedef struct QuarnCancellerHandle QuarnCancellerHandle;
typedef struct QuarnExecutedStatementHandle QuarnExecutedStatementHandle;
typedef struct QuarnResultStreamHandle QuarnResultStreamHandle;

/* ---- Session configuration ---------------------------------------------
 * Collects settings in memory; nothing is checked against the service until
 * quarn_session_open, which consumes the handle whatever its outcome. A
 * failing setter leaves the configuration as it was. */

QUARN_EXPORT QuarnStatus quarn_session_config_new(QuarnSessionConfigHandle** out);
/* NULL is ignored. Does not touch the last error. */
QUARN_EXPORT void quarn_session_config_free(QuarnSessionConfigHandle* config);

QUARN_EXPORT QuarnStatus quarn_session_config_set_warehouse(QuarnSessionConfigHandle* config,
                                                            const char* host,
                                                            const char* warehouse_id);
QUARN_EXPORT QuarnStatus quarn_session_config_set_http_path(QuarnSessionConfigHandle* config,
                                                            const char* host,
                                                            const char* http_path);
QUARN_EXPORT QuarnStatus quarn_session_config_set_auth_pat(QuarnSessionConfigHandle* config,
                                                           const char* token);
QUARN_EXPORT QuarnStatus quarn_session_config_set_auth_m2m(QuarnSessionConfigHandle* config,
                                                           const char* client_id,
                                                           const char* client_secret);
QUARN_EXPORT QuarnStatus quarn_session_config_set_auth_m2m_jwt(
    QuarnSessionConfigHandle* config, const char* client_id, const char* jwt_key_file,
    const char* jwt_kid, const char* jwt_passphrase, const char* jwt_algorithm,
    const char* scopes, const char* token_url);
/* redirect_port 0: the default ports. */
QUARN_EXPORT QuarnStatus quarn_session_config_set_auth_u2m(QuarnSessionConfigHandle* config,
                                                           const char* client_id,
                                                           uint16_t redirect_port,
                                                           const char* scopes);
QUARN_EXPORT QuarnStatus quarn_session_config_set_auth_azure_sp(
    QuarnSessionConfigHandle* config, const char* azure_client_id,
    const char* azure_client_secret, const char* azure_tenant_id,
    const char* azure_workspace_resource_id);
/* A comma-separated list. */
QUARN_EXPORT QuarnStatus quarn_session_config_set_oauth_scopes(QuarnSessionConfigHandle* config,
                                                               const char* scopes);
QUARN_EXPORT QuarnStatus quarn_session_config_set_oauth_token_endpoint(
    QuarnSessionConfigHandle* config, const char* token_endpoint);
QUARN_EXPORT QuarnStatus quarn_session_config_set_identity_federation_client_id(
    QuarnSessionConfigHandle* config, const char* client_id);
QUARN_EXPORT QuarnStatus quarn_session_config_set_u2m_token_cache_config(
    QuarnSessionConfigHandle* config, bool enabled, const char* passphrase);
/* Appends; repeated names are all sent. */
QUARN_EXPORT QuarnStatus quarn_session_config_set_custom_header(QuarnSessionConfigHandle* config,
                                                                const char* name,
                                                                const char* value);
QUARN_EXPORT QuarnStatus quarn_session_config_set_proxy(QuarnSessionConfigHandle* config,
                                                        const char* url, const char* username,
                                                        const char* password,
                                                        const char* bypass_hosts);
QUARN_EXPORT QuarnStatus quarn_session_config_set_tls_trusted_certs(
    QuarnSessionConfigHandle* config, const uint8_t* pem, size_t pem_len);
QUARN_EXPORT QuarnStatus quarn_session_config_set_tls_client_certificate(
    QuarnSessionConfigHandle* config, const uint8_t* cert_pem, size_t cert_len,
    const uint8_t* key_pem, size_t key_len);
QUARN_EXPORT QuarnStatus quarn_session_config_set_tls_allow_self_signed(
    QuarnSessionConfigHandle* config, bool allow);
QUARN_EXPORT QuarnStatus quarn_session_config_set_tls_skip_hostname_verification(
    QuarnSessionConfigHandle* config, bool skip);
/* 0 removes the timeout. */
QUARN_EXPORT QuarnStatus quarn_session_config_set_request_timeout(
    QuarnSessionConfigHandle* config, uint64_t timeout_ms);
/* overall_timeout_ms 0: no overall limit of its own. */
QUARN_EXPORT QuarnStatus quarn_session_config_set_retry_config(QuarnSessionConfigHandle* config,
                                                               uint64_t min_wait_ms,
                                                               uint64_t max_wait_ms,
                                                               uint32_t max_retries,
                                                               uint64_t overall_timeout_ms);
QUARN_EXPORT QuarnStatus quarn_session_config_set_telemetry_config(
    QuarnSessionConfigHandle* config, bool enabled, uint64_t batch_size,
    uint64_t flush_interval_ms, uint32_t max_retries, uint64_t retry_delay_ms,
    uint64_t close_flush_timeout_ms);
QUARN_EXPORT QuarnStatus quarn_session_config_set_telemetry_circuit_breaker_config(
    QuarnSessionConfigHandle* config, bool enabled, uint32_t threshold, uint64_t timeout_ms);
/* One client-side result setting, e.g. "skyhaul_enabled" = "false". */
QUARN_EXPORT QuarnStatus quarn_session_config_set_client_conf(QuarnSessionConfigHandle* config,
                                                              const char* key,
                                                              const char* value);
/* One server session setting; a repeated key replaces the earlier value. */
QUARN_EXPORT QuarnStatus quarn_session_config_set_session_conf(QuarnSessionConfigHandle* config,
                                                               const char* key,
                                                               const char* value);
/* Each text may be NULL (keeps the built-in value). */
QUARN_EXPORT QuarnStatus quarn_session_config_set_driver_system_configuration(
    QuarnSessionConfigHandle* config, const char* driver_name, const char* driver_version,
    const char* runtime_name, const char* runtime_version, const char* runtime_vendor,
    const char* os_name, const char* os_version, const char* os_arch,
    const char* client_app_name, const char* locale_name, const char* char_set_encoding,
    const char* process_name);
/* On by default: commit, rollback and set_autocommit then succeed locally. */
QUARN_EXPORT QuarnStatus quarn_session_config_set_ignore_transactions(
    QuarnSessionConfigHandle* config, bool ignore);

/* ---- Sessions ------------------------------------------------------------ */

/* Consumes config in every outcome (also when out is NULL). Blocks. */
QUARN_EXPORT QuarnStatus quarn_session_open(QuarnSessionConfigHandle* config,
                                            QuarnSessionHandle** out);
/* Frees the handle in every outcome, then deletes the server session. Blocks. */
QUARN_EXPORT QuarnStatus quarn_session_close(QuarnSessionHandle* session);
/* Runs "SELECT 1". Blocks. */
QUARN_EXPORT QuarnStatus quarn_session_test(QuarnSessionHandle* session);
QUARN_EXPORT QuarnStatus quarn_session_commit(QuarnSessionHandle* session);
QUARN_EXPORT QuarnStatus quarn_session_rollback(QuarnSessionHandle* session);
QUARN_EXPORT QuarnStatus quarn_session_set_autocommit(QuarnSessionHandle* session,
                                                      bool autocommit);
QUARN_EXPORT QuarnStatus quarn_session_get_autocommit(QuarnSessionHandle* session, bool* out);
QUARN_EXPORT QuarnStatus quarn_session_is_open(QuarnSessionHandle* session, bool* out);
QUARN_EXPORT QuarnStatus quarn_session_new_statement(QuarnSessionHandle* session,
                                                     QuarnStatementHandle** out);

/* ---- Logging --------------------------------------------------------------
 * One sink per process, installed by the first of these calls or by the
 * first session open; later calls report through their status whether
 * their request took effect. level: NULL for the default filter, "off", or
 * a level word ("error" .. "trace"). */

/* level, target and message are valid only during the call. May be called
 * from any thread, concurrently. */
typedef void (*QuarnLogCallback)(const char* level, const char* target, const char* message,
                                 void* user_data);

/* log_file_path NULL: standard error. */
QUARN_EXPORT QuarnStatus quarn_init_logging(const char* level, const char* log_file_path);
/* user_data must stay valid until the process ends. */
QUARN_EXPORT QuarnStatus quarn_init_logging_callback(const char* level, QuarnLogCallback callback,
                                                     void* user_data);

/* ---- Statements ------------------------------------------------------------
 * A statement handle is used by one thread at a time. Ordinals are 1-based,
 * at most 65536. */

/* Replaces the SQL text and drops every bound parameter. */
QUARN_EXPORT QuarnStatus quarn_statement_set_sql(QuarnStatementHandle* stmt, const char* sql);
QUARN_EXPORT QuarnStatus quarn_statement_bind_null(QuarnStatementHandle* stmt, size_t ordinal);
QUARN_EXPORT QuarnStatus quarn_statement_bind_bool(QuarnStatementHandle* stmt, size_t ordinal,
                                                   bool value);
QUARN_EXPORT QuarnStatus quarn_statement_bind_int64(QuarnStatementHandle* stmt, size_t ordinal,
                                                    int64_t value);
QUARN_EXPORT QuarnStatus quarn_statement_bind_double(QuarnStatementHandle* stmt, size_t ordinal,
                                                     double value);
QUARN_EXPORT QuarnStatus quarn_statement_bind_string(QuarnStatementHandle* stmt, size_t ordinal,
                                                     const char* value);
/* Appends a parameter as the service takes it: name NULL or "" for a
 * positional one, value NULL for SQL NULL. */
QUARN_EXPORT QuarnStatus quarn_statement_bind_parameter(QuarnStatementHandle* stmt,
                                                        const char* name, const char* sql_type,
                                                        const char* value);
/* Runs the statement to its end; *out belongs to the caller
 * (quarn_executed_statement_close). Makes the executed handles of the
 * statement's previous execution invalid: their result streams are refused,
 * and no request for their result leaves the process once this call has
 * begun. Blocks. */
QUARN_EXPORT QuarnStatus quarn_statement_execute(QuarnStatementHandle* stmt,
                                                 QuarnExecutedStatementHandle** out);
/* Not available over the C interface: always QUARN_STATUS_INVALID_ARGUMENT. */
QUARN_EXPORT QuarnStatus quarn_statement_submit(QuarnStatementHandle* stmt, void** out);
/* Executed handles of the statement stay to be closed by the caller; their
 * result streams are refused, and no request for their result leaves the
 * process once this call has returned. */
QUARN_EXPORT QuarnStatus quarn_statement_close(QuarnStatementHandle* stmt);

/* A canceller may be used from another thread while quarn_statement_execute
 * waits, and outlives its statement. */
QUARN_EXPORT QuarnStatus quarn_statement_canceller_new(QuarnStatementHandle* stmt,
                                                       QuarnCancellerHandle** out);
/* *cancelled (may be NULL): true when a cancel request was sent. Blocks. */
QUARN_EXPORT QuarnStatus quarn_statement_canceller_cancel(QuarnCancellerHandle* handle,
                                                          bool* cancelled);
QUARN_EXPORT QuarnStatus quarn_statement_canceller_free(QuarnCancellerHandle* handle);

/* ---- Executed statements and result streams -------------------------------
 * An executed handle and its stream are used by one thread at a time. */

/* At most one stream per executed handle. The stream reads the executed
 * statement's result in place: it refuses once the executed handle is
 * closed or the statement executes again or is closed. */
QUARN_EXPORT QuarnStatus quarn_executed_statement_get_result_stream(
    QuarnExecutedStatementHandle* exec, QuarnResultStreamHandle** out);
/* -1 when none (or on failure, see the last error). */
QUARN_EXPORT int64_t quarn_executed_statement_num_modified_rows(
    QuarnExecutedStatementHandle* exec);
/* Owned by the handle, valid until quarn_executed_statement_close; NULL on
 * failure. */
QUARN_EXPORT const char* quarn_executed_statement_query_id(QuarnExecutedStatementHandle* exec);
QUARN_EXPORT QuarnStatus quarn_executed_statement_close(QuarnExecutedStatementHandle* exec);

/* Writes a fresh schema (a struct type, one child per column) into *out;
 * the caller releases it. Never blocks. */
QUARN_EXPORT QuarnStatus quarn_result_stream_get_schema(QuarnResultStreamHandle* stream,
                                                        struct ArrowSchema* out);
/* Writes the next batch as a struct array and its type; the caller releases
 * both. At the end of the result both come back zero-filled (release NULL)
 * with status 0. On failure nothing is written. Blocks. */
QUARN_EXPORT QuarnStatus quarn_result_stream_next_batch(QuarnResultStreamHandle* stream,
                                                        struct ArrowArray* out_array,
                                                        struct ArrowSchema* out_schema);
/* Once it has returned, no request for the stream's result leaves the
 * process; requests already sent finish and are dropped. */
QUARN_EXPORT QuarnStatus quarn_result_stream_close(QuarnResultStreamHandle* stream);

/* ---- Catalog metadata -------------------------------------------------------
 * Each call answers one catalog question of an open session with a result
 * stream of a fixed schema; *out belongs to the caller, is read with
 * quarn_result_stream_get_schema and quarn_result_stream_next_batch and is
 * released with quarn_result_stream_close, independently of any statement.
 * On failure *out is left unchanged. Every call blocks while it runs on the
 * worker pool; quarn_metadata_list_table_types sends nothing to the service.
 *
 * Filters are read only during the call. A filter that is NULL, empty or
 * only white space means "no filter" (match everything); any other text is
 * used exactly as given, surrounding blanks included. Names (catalog,
 * schema, table) are exact identifiers: at most 255 bytes, no backtick.
 * Arguments named *_pattern are SQL LIKE patterns ('%', '_', '\' escapes),
 * at most 255 bytes. An object the service does not know gives an empty
 * result, not an error. The session must stay open during the call. */

QUARN_EXPORT QuarnStatus quarn_metadata_list_catalogs(QuarnSessionHandle* session,
                                                      QuarnResultStreamHandle** out);
QUARN_EXPORT QuarnStatus quarn_metadata_list_schemas(QuarnSessionHandle* session,
                                                     const char* catalog,
                                                     const char* schema_pattern,
                                                     QuarnResultStreamHandle** out);
/* catalog is a LIKE pattern here. table_types: a comma-separated list of
 * types (e.g. "TABLE, VIEW"), matched without regard to case. */
QUARN_EXPORT QuarnStatus quarn_metadata_list_tables(QuarnSessionHandle* session,
                                                    const char* catalog,
                                                    const char* schema_pattern,
                                                    const char* table_pattern,
                                                    const char* table_types,
                                                    QuarnResultStreamHandle** out);
QUARN_EXPORT QuarnStatus quarn_metadata_list_table_types(QuarnSessionHandle* session,
                                                         QuarnResultStreamHandle** out);
QUARN_EXPORT QuarnStatus quarn_metadata_list_columns(QuarnSessionHandle* session,
                                                     const char* catalog,
                                                     const char* schema_pattern,
                                                     const char* table_pattern,
                                                     const char* column_pattern,
                                                     QuarnResultStreamHandle** out);
/* table is required (not NULL, not empty); catalog and schema are required
 * by the operation itself and refused when absent. */
QUARN_EXPORT QuarnStatus quarn_metadata_primary_keys(QuarnSessionHandle* session,
                                                     const char* catalog, const char* schema,
                                                     const char* table,
                                                     QuarnResultStreamHandle** out);
/* The foreign keys of foreign_table (empty result when it is absent), which
 * then needs foreign_catalog and foreign_schema. The parent names are
 * checked but do not narrow the result. */
QUARN_EXPORT QuarnStatus quarn_metadata_foreign_keys(
    QuarnSessionHandle* session, const char* parent_catalog, const char* parent_schema,
    const char* parent_table, const char* foreign_catalog, const char* foreign_schema,
    const char* foreign_table, QuarnResultStreamHandle** out);
QUARN_EXPORT QuarnStatus quarn_metadata_functions(QuarnSessionHandle* session,
                                                  const char* catalog, const char* schema_pattern,
                                                  const char* function_pattern,
                                                  QuarnResultStreamHandle** out);
QUARN_EXPORT QuarnStatus quarn_metadata_procedures(QuarnSessionHandle* session,
                                                   const char* catalog,
                                                   const char* schema_pattern,
                                                   const char* procedure_pattern,
                                                   QuarnResultStreamHandle** out);
QUARN_EXPORT QuarnStatus quarn_metadata_procedure_columns(QuarnSessionHandle* session,
                                                          const char* catalog,
                                                          const char* schema_pattern,
                                                          const char* procedure_pattern,
                                                          const char* column_pattern,
                                                          QuarnResultStreamHandle** out);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* QUARN_QUARN_H */
