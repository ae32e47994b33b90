// VeskRestTransport: VeskTransport over HTTPS + JSON, sent through the
// session's shared VantrelHttpClient (which adds authorization, retries and
// reads service error bodies).
//
// One transport exists per open session. Session open creates it, then fills
// its two set-once cells (the reader factory and the runtime's executor)
// before the first statement; until the reader_factory cell is filled,
// operations that need a reader fail with "VeskRestTransport reader_factory
// not initialized".
//
// Ownership: the transport holds the reader factory strongly. A factory that
// needs the transport back (to fetch chunks) must hold it weakly, so that the
// session frees both when its last handle goes.
//
// Thread safety: host, warehouse id, config and HTTP client never change; each
// cell is filled at most once and read without locking. Any number of
// operations may run at once from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "client/http.h"
#include "client/vesk/transport.h"

namespace quarn::client {

// A value that goes from empty to filled at most once and is never emptied.
// Reads never block.
template <class T>
class SetOnceCell {
 public:
  // False (and `value` released) when the cell was already filled.
  bool set(T value) {
    bool stored = false;
    std::call_once(once_, [&] {
      value_ = std::move(value);
      ready_.store(true, std::memory_order_release);
      stored = true;
    });
    return stored;
  }
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &value_ : nullptr; }

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  T value_{};
};

class VeskRestTransport final : public VeskTransport {
 public:
  // Makes no request. `host` is the workspace base URL as configured (scheme
  // and host, trailing "/" allowed).
  static std::shared_ptr<VeskRestTransport> create(std::string host, std::string warehouse_id,
                                                   TransportConfig config,
                                                   std::shared_ptr<VantrelHttpClient> http_client);

  // Set-once cells: a second fill keeps the first value and returns false.
  bool set_reader_factory(std::shared_ptr<reader::ReaderFactory> factory);
  bool set_runtime_handle(boost::asio::any_io_executor executor);
  // The executor of the runtime the session was opened on, once set.
  const boost::asio::any_io_executor* runtime_handle() const { return runtime_handle_.get(); }

  // "{host without trailing /}/api/2.0/sql".
  const std::string& base_url() const { return base_url_; }
  const std::string& host() const { return host_; }
  const std::string& warehouse_id() const { return warehouse_id_; }

  // VeskRestTransport { host: "...", warehouse_id: "...", config: TransportConfig { ... },
  // reader_factory: <set> | <not set> }
  std::string debug_string() const override;

  Async<std::string> create_session(OptText catalog, OptText schema,
                                    TextMap session_confs) override;
  Async<void> delete_session(std::string session_id) override;

  Async<StatementResult> execute_statement(std::string session_id, std::string statement,
                                           StatementRequestOptions options) override;
  Async<DirectOutcome> execute_statement_direct(std::string session_id, std::string statement,
                                                StatementRequestOptions options) override;
  Async<StatementResponse> submit_statement(std::string session_id, std::string statement,
                                            StatementRequestOptions options) override;
  Async<std::optional<StatementResult>> get_statement_result(std::string statement_id) override;
  Async<StatementResponse> get_statement_status(std::string statement_id) override;

  Async<ChunkLinkBatch> get_result_chunks(std::string statement_id, std::int64_t chunk_index,
                                          std::int64_t row_offset) override;
  Async<InlineChunk> get_inline_chunk(std::string statement_id, std::int64_t chunk_index,
                                      std::int64_t row_offset) override;

  TransportConfig config() const override { return config_; }

  Async<void> cancel_statement(std::string statement_id) override;
  Async<void> close_statement(std::string statement_id) override;

  Async<StatementResult> list_catalogs(std::string session_id) override;
  Async<StatementResult> list_schemas(std::string session_id, OptText catalog,
                                      OptText schema_pattern) override;
  Async<StatementResult> list_tables(std::string session_id, OptText catalog,
                                     OptText schema_pattern, OptText table_pattern,
                                     std::optional<std::vector<std::string>> table_types) override;
  Async<StatementResult> list_columns(std::string session_id, OptText catalog,
                                      OptText schema_pattern, OptText table_pattern,
                                      OptText column_pattern) override;
  Async<StatementResult> list_procedures(std::string session_id, OptText catalog,
                                         OptText schema_pattern,
                                         OptText procedure_pattern) override;
  Async<StatementResult> list_functions(std::string session_id, OptText catalog,
                                        OptText schema_pattern, OptText function_pattern) override;
  Async<StatementResult> list_procedure_columns(std::string session_id, OptText catalog,
                                                OptText schema_pattern, OptText procedure_pattern,
                                                OptText column_pattern) override;
  Async<StatementResult> list_primary_keys(std::string session_id, std::string catalog,
                                           std::string schema, std::string table) override;
  Async<StatementResult> list_foreign_keys(std::string session_id, OptText parent_catalog,
                                           OptText parent_schema, OptText parent_table,
                                           std::string foreign_catalog, std::string foreign_schema,
                                           std::string foreign_table) override;
  std::vector<std::string> list_table_types() const override;

  // ---- Building blocks, shared by the operations above -----------------------

  // One POST "/statements"; the answer converted, not classified.
  Async<StatementResponse> post_statement(std::string session_id, std::string statement,
                                          StatementRequestOptions options, HttpRequestKind kind);
  // POST, then poll until a terminal state, then build the reader.
  Async<StatementResult> execute_and_read(std::string session_id, std::string statement,
                                          StatementRequestOptions options, HttpRequestKind kind);
  // One GET "/statements/{id}", with the DML row count filled in when the
  // server left it out.
  Async<StatementResponse> fetch_statement_status(std::string statement_id);
  // Best-effort DELETE of a statement the transport gives up on; never fails.
  boost::asio::awaitable<void> close_orphaned_statement(std::string statement_id,
                                                        std::string_view phase);

  // The factory, or InvalidArgument "VeskRestTransport reader_factory not
  // initialized".
  Result<std::shared_ptr<reader::ReaderFactory>> reader_factory() const;

 private:
  VeskRestTransport(std::string host, std::string warehouse_id, TransportConfig config,
                    std::shared_ptr<VantrelHttpClient> http_client);

  // "{base}/statements/{id}" with the id percent-encoded as one segment.
  std::string statement_url(std::string_view statement_id) const;
  // Builds the reader of a finished answer. A create_reader failure closes
  // the statement with `orphan_phase` when one is given.
  Async<StatementResult> read_finished(StatementResponse response,
                                       std::optional<std::string_view> orphan_phase);
  // Completes num_modified_rows from the result's first batch for a
  // row-count-only result; every failure inside is dropped.
  boost::asio::awaitable<void> fill_modified_row_count(StatementResponse& response);
  Async<StatementResult> run_catalog_query(std::string_view operation, std::string session_id,
                                           std::string sql);

  const std::string host_;
  const std::string warehouse_id_;
  const TransportConfig config_;
  const std::shared_ptr<VantrelHttpClient> http_client_;
  const std::string base_url_;
  SetOnceCell<std::shared_ptr<reader::ReaderFactory>> reader_factory_;
  SetOnceCell<boost::asio::any_io_executor> runtime_handle_;
};

// Classifies an answer by state: finished (SUCCEEDED, CLOSED) or still
// running (PENDING, RUNNING) hand the response back; FAILED becomes SqlError
// with the server's message, SQLSTATE and error code; CANCELED becomes
// Cancelled "Statement was canceled".
enum class StatementProgress : std::uint8_t { Finished, Running };
Result<StatementProgress> statement_state_to_result(const StatementResponse& response);

// The transport's form of a read answer; fails when a link's expiration is
// not an RFC 3339 date-time.
Result<StatementResponse> convert_statement_response(StatementExecutionResponse response);

}  // namespace quarn::client
