// VeskTransport: the one interface through which sessions, statements,
// result readers and catalog metadata reach the statement execution REST
// interface, and the records that pass through it.
//
// Every asynchronous operation is a lazy coroutine: nothing is sent until it
// is first awaited, and destroying it (or cancelling the awaiting coroutine)
// abandons the work at its current await point, dropping a request in flight
// and emitting nothing. Arguments are taken by value, so the caller's values
// need not outlive the operation.
//
// Thread safety: implementations are shared by every task of a session and
// keep no state between calls; any number of operations may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/catalog_sql.h"
#include "client/rest_records.h"
#include "client/retry.h"
#include "quarn_error.h"
#include "reader/reader_factory.h"
#include "reader/result_reader.h"
#include "reader/skyhaul/link.h"
#include "telemetry/statement_telemetry.h"

namespace quarn::client {

// Polling and disposition settings of a transport. Session open always uses
// 600 s and 500 ms.
struct TransportConfig {
  // How long execute_and_read waits for a terminal state (strictly greater
  // elapsed time ends the wait).
  Duration poll_timeout{std::chrono::seconds(600)};
  // Pause between two status requests.
  Duration poll_interval{std::chrono::milliseconds(500)};
  // Ask for "INLINE_OR_EXTERNAL_LINKS" instead of "INLINE".
  bool skyhaul_enabled = true;

  // TransportConfig { poll_timeout: 600s, poll_interval: 500ms, skyhaul_enabled: true }
  std::string debug_string() const;

  bool operator==(const TransportConfig&) const = default;
};

// Where a caller learns a statement's id as soon as the server accepted it,
// so that a canceller on another thread can reach a statement that is still
// running. The lock is held only while the id is stored or copied.
class StatementIdSlot {
 public:
  void set(std::string statement_id) {
    std::lock_guard lock(mu_);
    id_ = std::move(statement_id);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mu_);
    return id_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> id_;
};

// The options of one statement request.
struct StatementRequestOptions {
  std::optional<std::int64_t> row_limit;
  std::vector<StatementParameter> parameters;
  std::vector<QueryTag> query_tags;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::optional<std::string> wait_timeout;
  std::optional<std::string> on_wait_timeout;
  std::shared_ptr<StatementIdSlot> statement_id_slot;
};

// The result part of a statement answer: ResultData without its data_array,
// the links converted into the form the link cache keeps.
struct StatementResultData {
  std::optional<std::int64_t> chunk_index;
  std::optional<std::int64_t> row_offset;
  std::optional<std::int64_t> row_count;
  std::optional<std::int64_t> byte_count;
  std::optional<std::int64_t> next_chunk_index;
  std::optional<std::string> next_chunk_internal_link;
  std::optional<std::vector<reader::skyhaul::SkyHaulLink>> external_links;
  // Decoded Arrow IPC bytes (LZ4 frames when the manifest says "LZ4_FRAME");
  // never empty when present.
  std::optional<std::string> attachment;
};

// The transport's form of one execute or status answer.
struct StatementResponse {
  std::string statement_id;
  StatementStatus status;
  std::optional<ResultManifest> manifest;
  std::optional<StatementResultData> result;
};

// A finished statement with its reader.
struct StatementResult {
  std::string statement_id;
  StatementStatus status;
  std::optional<ResultManifest> manifest;
  std::unique_ptr<reader::ResultReader> reader;
  telemetry::TelemetryExecutionResultFormat result_format =
      telemetry::TelemetryExecutionResultFormat::FORMAT_UNSPECIFIED;
  // The manifest's result_compression is exactly "LZ4_FRAME".
  bool compressed = false;
};

// The outcome of a single-shot execute: Finished with its result, or Running
// with the first answer (the caller then owns the statement and polls it).
struct DirectOutcome {
  std::variant<StatementResult, StatementResponse> value;

  bool finished() const { return value.index() == 0; }
  StatementResult& result() { return std::get<StatementResult>(value); }
  StatementResponse& response() { return std::get<StatementResponse>(value); }
};

// The links of one chunk-links request and where the next request continues.
struct ChunkLinkBatch {
  std::vector<reader::skyhaul::SkyHaulLink> links;
  // Absent at the end of the result.
  std::optional<std::int64_t> next_chunk_index;
  // The last link's row_offset + row_count (saturating); only with has_more
  // and at least one link.
  std::optional<std::int64_t> next_row_offset;
  // Exactly when next_chunk_index is present.
  bool has_more = false;
};

// One inline chunk.
struct InlineChunk {
  std::int64_t chunk_index = 0;
  std::int64_t row_offset = 0;
  std::int64_t row_count = 0;
  // Absent: this is the last chunk.
  std::optional<std::int64_t> next_chunk_index;
  // Gives the attachment: Arrow IPC bytes, possibly LZ4 frames (the caller
  // knows from the manifest), never empty; or the error the chunk request
  // would have failed with had it decoded the attachment itself. Decoding a
  // chunk's megabytes is left to the consumer so that it runs off the path
  // that sends the next request. Call at most once, from any thread.
  std::function<Result<std::string>()> decode_attachment;
  // For logs: the size of the attachment as received (its base64 text; the
  // decoded size for the rare escaped form, which is decoded at once).
  std::size_t attachment_text_bytes = 0;
};

class VeskTransport {
 public:
  template <class T>
  using Async = boost::asio::awaitable<Result<T>>;
  using OptText = std::optional<std::string>;

  virtual ~VeskTransport() = default;

  virtual std::string debug_string() const = 0;

  // Server sessions. delete_session fails only when its request cannot be
  // built: an HTTP failure is logged and reported as success.
  virtual Async<std::string> create_session(OptText catalog, OptText schema,
                                            TextMap session_confs) = 0;
  virtual Async<void> delete_session(std::string session_id) = 0;

  // Runs a statement to a terminal state, polling every poll_interval for at
  // most poll_timeout. A statement accepted and then abandoned on an error is
  // closed on the server before the error is returned.
  virtual Async<StatementResult> execute_statement(std::string session_id, std::string statement,
                                                   StatementRequestOptions options) = 0;
  // One POST, no polling.
  virtual Async<DirectOutcome> execute_statement_direct(std::string session_id,
                                                        std::string statement,
                                                        StatementRequestOptions options) = 0;
  // One POST with wait_timeout "0s" and on_wait_timeout "CONTINUE"; the
  // answer is returned unclassified (a FAILED answer is not an error).
  virtual Async<StatementResponse> submit_statement(std::string session_id, std::string statement,
                                                    StatementRequestOptions options) = 0;
  // None while the statement is pending or running.
  virtual Async<std::optional<StatementResult>> get_statement_result(std::string statement_id) = 0;
  // The status, unclassified (FAILED and CANCELED are responses).
  virtual Async<StatementResponse> get_statement_status(std::string statement_id) = 0;

  virtual Async<ChunkLinkBatch> get_result_chunks(std::string statement_id,
                                                  std::int64_t chunk_index,
                                                  std::int64_t row_offset) = 0;
  virtual Async<InlineChunk> get_inline_chunk(std::string statement_id, std::int64_t chunk_index,
                                              std::int64_t row_offset) = 0;

  virtual TransportConfig config() const = 0;

  virtual Async<void> cancel_statement(std::string statement_id) = 0;
  virtual Async<void> close_statement(std::string statement_id) = 0;

  // Catalog queries: each runs one SQL text as a metadata query and returns
  // the result unchanged (errors included).
  virtual Async<StatementResult> list_catalogs(std::string session_id) = 0;
  virtual Async<StatementResult> list_schemas(std::string session_id, OptText catalog,
                                              OptText schema_pattern) = 0;
  // table_types is not sent to the server; the caller filters.
  virtual Async<StatementResult> list_tables(std::string session_id, OptText catalog,
                                             OptText schema_pattern, OptText table_pattern,
                                             std::optional<std::vector<std::string>> table_types) = 0;
  virtual Async<StatementResult> list_columns(std::string session_id, OptText catalog,
                                              OptText schema_pattern, OptText table_pattern,
                                              OptText column_pattern) = 0;
  virtual Async<StatementResult> list_procedures(std::string session_id, OptText catalog,
                                                 OptText schema_pattern,
                                                 OptText procedure_pattern) = 0;
  virtual Async<StatementResult> list_functions(std::string session_id, OptText catalog,
                                                OptText schema_pattern,
                                                OptText function_pattern) = 0;
  virtual Async<StatementResult> list_procedure_columns(std::string session_id, OptText catalog,
                                                        OptText schema_pattern,
                                                        OptText procedure_pattern,
                                                        OptText column_pattern) = 0;
  virtual Async<StatementResult> list_primary_keys(std::string session_id, std::string catalog,
                                                   std::string schema, std::string table) = 0;
  // The parent arguments are not used.
  virtual Async<StatementResult> list_foreign_keys(std::string session_id, OptText parent_catalog,
                                                   OptText parent_schema, OptText parent_table,
                                                   std::string foreign_catalog,
                                                   std::string foreign_schema,
                                                   std::string foreign_table) = 0;
  // "SYSTEM TABLE", "TABLE", "VIEW", "METRIC_VIEW"; sends nothing.
  virtual std::vector<std::string> list_table_types() const = 0;
};

}  // namespace quarn::client
