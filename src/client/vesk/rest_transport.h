// VeskRestTransport: VeskTransport over HTTPS + JSON, sent through the
// session's shared VantrelHttpClient (which adds authorization, retries and
// reads service error bodies).
//
// One transport exists per open session. Session open creates it, then fills
// its set-once cell (the runtime's executor) before the first statement.
// The transport holds nothing of the layers above it: the readers that fetch
// chunks through it hold it, never the other way round.
//
// Thread safety: host, warehouse id, config and HTTP client never change; the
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

class VeskRestTransport final : public VeskTransport,
                                public std::enable_shared_from_this<VeskRestTransport> {
 public:
  // Makes no request. `host` is the workspace base URL as configured (scheme
  // and host, trailing "/" allowed).
  static std::shared_ptr<VeskRestTransport> create(std::string host, std::string warehouse_id,
                                                   TransportConfig config,
                                                   std::shared_ptr<VantrelHttpClient> http_client);

  // Set-once cell: a second fill keeps the first value and returns false.
  bool set_runtime_handle(boost::asio::any_io_executor executor);
  // The executor of the runtime the session was opened on, once set.
  const boost::asio::any_io_executor* runtime_handle() const { return runtime_handle_.get(); }

  // "{host without trailing /}/api/2.0/sql".
  const std::string& base_url() const { return base_url_; }
  const std::string& host() const { return host_; }
  const std::string& warehouse_id() const { return warehouse_id_; }

  // VeskRestTransport { host: "...", warehouse_id: "...", config: TransportConfig { ... } }
  std::string debug_string() const override;

  Async<std::string> create_session(OptText catalog, OptText schema,
                                    TextMap session_confs) override;
  Async<void> delete_session(std::string session_id) override;

  Async<StatementResponse> execute_statement(ExecuteStatementRequest request,
                                             std::shared_ptr<StatementIdSlot> id_slot) override;
  Async<DirectOutcome> execute_statement_direct(ExecuteStatementRequest request,
                                                std::shared_ptr<StatementIdSlot> id_slot) override;
  Async<StatementResponse> submit_statement(ExecuteStatementRequest request) override;
  Async<std::optional<StatementResponse>> get_statement_result(std::string statement_id) override;
  Async<StatementResponse> get_statement_status(std::string statement_id) override;

  Async<ChunkLinkBatch> get_result_chunks(std::string statement_id, std::int64_t chunk_index,
                                          std::int64_t row_offset,
                                          std::shared_ptr<RequestGate> gate) override;
  Async<InlineChunk> get_inline_chunk(std::string statement_id, std::int64_t chunk_index,
                                      std::int64_t row_offset,
                                      std::shared_ptr<RequestGate> gate) override;

  TransportConfig config() const override { return config_; }

  Async<void> cancel_statement(std::string statement_id) override;
  Async<void> close_statement(std::string statement_id) override;

  Async<StatementResponse> list_catalogs(std::string session_id) override;
  Async<StatementResponse> list_schemas(std::string session_id, OptText catalog,
                                        OptText schema_pattern) override;
  Async<StatementResponse> list_tables(std::string session_id, OptText catalog,
                                       OptText schema_pattern, OptText table_pattern,
                                       std::optional<std::vector<std::string>> table_types) override;
  Async<StatementResponse> list_columns(std::string session_id, OptText catalog,
                                        OptText schema_pattern, OptText table_pattern,
                                        OptText column_pattern) override;
  Async<StatementResponse> list_procedures(std::string session_id, OptText catalog,
                                           OptText schema_pattern,
                                           OptText procedure_pattern) override;
  Async<StatementResponse> list_functions(std::string session_id, OptText catalog,
                                          OptText schema_pattern,
                                          OptText function_pattern) override;
  Async<StatementResponse> list_procedure_columns(std::string session_id, OptText catalog,
                                                  OptText schema_pattern,
                                                  OptText procedure_pattern,
                                                  OptText column_pattern) override;
  Async<StatementResponse> list_primary_keys(std::string session_id, std::string catalog,
                                             std::string schema, std::string table) override;
  Async<StatementResponse> list_foreign_keys(std::string session_id, OptText parent_catalog,
                                             OptText parent_schema, OptText parent_table,
                                             std::string foreign_catalog,
                                             std::string foreign_schema,
                                             std::string foreign_table) override;
  std::vector<std::string> list_table_types() const override;

  // ---- Building blocks, shared by the operations above -----------------------

  // One POST "/statements" with the transport's own members set; the answer
  // as read (server texts masked), neither checked nor classified: its
  // caller publishes the id first, then calls accept_answer.
  Async<StatementResponse> post_statement(ExecuteStatementRequest request, HttpRequestKind kind);
  // POST, then wait for a terminal state: the I/O runner of
  // next_poll_action. Publishes the id to `id_slot` (when given) once the
  // POST is answered, before the answer is checked.
  Async<StatementResponse> execute_and_wait(ExecuteStatementRequest request,
                                            std::shared_ptr<StatementIdSlot> id_slot,
                                            HttpRequestKind kind);

 private:
  VeskRestTransport(std::string host, std::string warehouse_id, TransportConfig config,
                    std::shared_ptr<VantrelHttpClient> http_client);

  // "{base}/statements/{id}" with the id percent-encoded as one segment.
  std::string statement_url(std::string_view statement_id) const;
  // The check of a POST answer, made after its id was published so that a
  // refused answer can be closed. A refused answer (check_link_expirations)
  // names a statement the server holds that nobody will read or close: it is closed
  // in the background (close_orphaned_statement, phase "refused_answer";
  // not when the answer is CLOSED or has no id) and the check's error comes
  // back at once, as the statement's error (QuarnError::of_statement).
  boost::asio::awaitable<Status> accept_answer(const StatementResponse& response);
  // One GET "/statements/{id}": the answer as read (server texts masked),
  // unchecked.
  Async<StatementResponse> read_status(std::string statement_id);
  Async<StatementResponse> run_catalog_query(std::string_view operation, std::string session_id,
                                             std::string sql);

  const std::string host_;
  const std::string warehouse_id_;
  const TransportConfig config_;
  const std::shared_ptr<VantrelHttpClient> http_client_;
  const std::string base_url_;
  SetOnceCell<boost::asio::any_io_executor> runtime_handle_;
};

// Every link's expiration in `response` must be an RFC 3339 date-time: fails
// with SkyHaulLink::from_external_link's error for the first that is not.
Status check_link_expirations(const StatementResponse& response);

}  // namespace quarn::client
