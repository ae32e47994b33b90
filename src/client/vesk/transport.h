// VeskTransport: the one interface through which sessions, statements,
// result readers and catalog metadata reach the statement execution REST
// interface, and the records that pass through it.
//
// The transport answers with statement responses (the REST records as read)
// and chunk answers only; what a result means (its reader, its row count,
// its telemetry form) is built by the layers above from those answers.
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
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/request_gate.h"
#include "client/rest_records.h"
#include "client/retry.h"
#include "client/vesk/link.h"
#include "client/vesk/statement_poll.h"
#include "logging/span.h"
#include "quarn_error.h"

namespace quarn::client {

// Polling and disposition settings of a transport. Session open always uses
// 600 s and 500 ms.
struct TransportConfig {
  // How long execute_statement waits for a terminal state (strictly greater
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
  using Hook = std::function<void(const std::string&)>;

  void set(std::string statement_id) {
    std::vector<Hook> hooks;
    {
      std::lock_guard lock(mu_);
      id_ = std::move(statement_id);
      hooks.swap(hooks_);
    }
    for (Hook& hook : hooks) hook(*get());
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mu_);
    return id_;
  }
  // Runs `hook` once with the id: at once on this thread when one is stored
  // already, otherwise on the thread that stores it, outside the lock.
  void when_set(Hook hook) {
    std::optional<std::string> id;
    {
      std::lock_guard lock(mu_);
      if (!id_) {
        hooks_.push_back(std::move(hook));
        return;
      }
      id = id_;
    }
    hook(*id);
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> id_;
  std::vector<Hook> hooks_;
};

// One execute or status answer, as read: the transport hands the REST record
// on unchanged, with every link's expiration checked.
using StatementResponse = StatementExecutionResponse;

// The outcome of a single-shot execute: the first answer, finished
// (SUCCEEDED or CLOSED) or still running (the caller then owns the statement
// and polls it).
struct DirectOutcome {
  StatementProgress progress = StatementProgress::Running;
  StatementResponse response;

  bool finished() const { return progress == StatementProgress::Finished; }
};

// The links of one chunk-links request and where the next request continues.
struct ChunkLinkBatch {
  std::vector<SkyHaulLink> links;
  // Absent at the end of the result.
  std::optional<std::int64_t> next_chunk_index;
  // The last link's row_offset + row_count (saturating); only with has_more
  // and at least one link.
  std::optional<std::int64_t> next_row_offset;
  // Exactly when next_chunk_index is present.
  bool has_more = false;
};

// One inline chunk, as the chunk request answers it; the inline streaming
// reader consumes it as it is.
struct InlineChunk {
  std::int64_t chunk_index = 0;
  std::int64_t row_offset = 0;
  std::int64_t row_count = 0;
  // Absent: this is the last chunk.
  std::optional<std::int64_t> next_chunk_index{};
  // Gives the attachment: Arrow IPC bytes, possibly LZ4 frames (the caller
  // knows from the manifest), never empty; or the error the chunk request
  // would have failed with had it decoded the attachment itself. Decoding a
  // chunk's megabytes is left to the consumer so that it runs off the path
  // that sends the next request. Call at most once, from any thread.
  std::function<Result<std::string>()> decode_attachment{};
  // For logs: the size of the attachment as received (its base64 text; the
  // decoded size for the rare escaped form, which is decoded at once).
  std::size_t attachment_text_bytes = 0;
};

class VeskTransport {
 public:
  template <class T>
  using Async = boost::asio::awaitable<Result<T>>;
  using OptText = std::optional<std::string>;

  VeskTransport() = default;
  VeskTransport(const VeskTransport&) = delete;
  VeskTransport& operator=(const VeskTransport&) = delete;
  virtual ~VeskTransport() = default;

  virtual std::string debug_string() const = 0;

  // The span of the session the transport serves, learnt once the server
  // has given the session id (the first call wins; see logging::SpanSlot).
  // The transport's events carry it, and so do those of the readers and
  // link fetchers that hold the transport.
  void set_log_span(logging::Span span) noexcept { log_span_.set(std::move(span)); }
  const logging::SpanSlot& log_span() const noexcept { return log_span_; }

  // Server sessions. delete_session fails only when its request cannot be
  // built: an HTTP failure is logged and reported as success.
  virtual Async<std::string> create_session(OptText catalog, OptText schema,
                                            TextMap session_confs) = 0;
  virtual Async<void> delete_session(std::string session_id) = 0;

  // Statement requests: the caller fills `statement`, `session_id` and the
  // optional members of `request`; the transport sets `warehouse_id`,
  // `disposition`, `format` and `result_compression` itself.
  //
  // An answer that names a statement is refused when one of its links has
  // an expiration that is not RFC 3339 (check_link_expirations). The id is
  // published before that check; a refused POST answer is closed in the
  // background like any statement given up on. Every
  // error of a statement the server has given an id, from the POST's answer
  // on, has `retryable` clear and carries the id as `query_id`
  // (QuarnError::of_statement).

  // Runs a statement to a terminal state, polling every poll_interval for at
  // most poll_timeout (see statement_poll.h), and returns the finished
  // answer (SUCCEEDED or CLOSED). The statement id is published to `id_slot`
  // (when given) as soon as the POST is answered. A statement accepted and
  // then abandoned on an error (FAILED, CANCELED, the time-out, a failed
  // status read, a refused answer) is closed on the server in the
  // background; a CLOSED answer without a manifest or a result fails with
  // statement_closed_error and closes nothing.
  virtual Async<StatementResponse> execute_statement(ExecuteStatementRequest request,
                                                     std::shared_ptr<StatementIdSlot> id_slot) = 0;
  // One POST, no polling. A FAILED, CANCELED or refused answer closes the
  // statement and is returned as statement_state_to_result's error or the
  // refusal (as is a CLOSED answer without a result, which closes nothing).
  virtual Async<DirectOutcome> execute_statement_direct(ExecuteStatementRequest request,
                                                        std::shared_ptr<StatementIdSlot> id_slot) = 0;
  // One POST with wait_timeout "0s" and on_wait_timeout "CONTINUE"; the
  // answer is returned unclassified (a FAILED answer is not an error). A
  // refused answer closes the statement.
  virtual Async<StatementResponse> submit_statement(ExecuteStatementRequest request) = 0;
  // One status read, classified by statement_state_to_result: none while
  // the statement is pending or running, the answer once it finished, an
  // error when it failed, was canceled or was closed before its result was
  // read. Closes nothing.
  virtual Async<std::optional<StatementResponse>> get_statement_result(std::string statement_id) = 0;
  // The status, unclassified (FAILED and CANCELED are responses). A refused
  // answer is an error and closes nothing: what becomes of the statement is
  // the reader's decision (a wait gives it up and closes it, a handle closes
  // its statement when it is closed or dropped).
  virtual Async<StatementResponse> get_statement_status(std::string statement_id) = 0;

  // The requests of a result's chunks and links carry the result's gate
  // (null: none): once it is closed, they fail as cancelled without going
  // on the wire (client/request_gate.h).
  virtual Async<ChunkLinkBatch> get_result_chunks(std::string statement_id,
                                                  std::int64_t chunk_index,
                                                  std::int64_t row_offset,
                                                  std::shared_ptr<RequestGate> gate) = 0;
  virtual Async<InlineChunk> get_inline_chunk(std::string statement_id, std::int64_t chunk_index,
                                              std::int64_t row_offset,
                                              std::shared_ptr<RequestGate> gate) = 0;

  virtual TransportConfig config() const = 0;

  virtual Async<void> cancel_statement(std::string statement_id) = 0;
  virtual Async<void> close_statement(std::string statement_id) = 0;

  // Catalog queries: each runs one SQL text as a metadata query, as
  // execute_statement does, and returns its finished answer (errors
  // included).
  virtual Async<StatementResponse> list_catalogs(std::string session_id) = 0;
  virtual Async<StatementResponse> list_schemas(std::string session_id, OptText catalog,
                                              OptText schema_pattern) = 0;
  // table_types is not sent to the server; the caller filters.
  virtual Async<StatementResponse> list_tables(std::string session_id, OptText catalog,
                                             OptText schema_pattern, OptText table_pattern,
                                             std::optional<std::vector<std::string>> table_types) = 0;
  virtual Async<StatementResponse> list_columns(std::string session_id, OptText catalog,
                                              OptText schema_pattern, OptText table_pattern,
                                              OptText column_pattern) = 0;
  virtual Async<StatementResponse> list_procedures(std::string session_id, OptText catalog,
                                                 OptText schema_pattern,
                                                 OptText procedure_pattern) = 0;
  virtual Async<StatementResponse> list_functions(std::string session_id, OptText catalog,
                                                OptText schema_pattern,
                                                OptText function_pattern) = 0;
  virtual Async<StatementResponse> list_procedure_columns(std::string session_id, OptText catalog,
                                                        OptText schema_pattern,
                                                        OptText procedure_pattern,
                                                        OptText column_pattern) = 0;
  virtual Async<StatementResponse> list_primary_keys(std::string session_id, std::string catalog,
                                                   std::string schema, std::string table) = 0;
  // The parent arguments are not used.
  virtual Async<StatementResponse> list_foreign_keys(std::string session_id, OptText parent_catalog,
                                                   OptText parent_schema, OptText parent_table,
                                                   std::string foreign_catalog,
                                                   std::string foreign_schema,
                                                   std::string foreign_table) = 0;
  // "SYSTEM TABLE", "TABLE", "VIEW", "METRIC_VIEW"; sends nothing.
  virtual std::vector<std::string> list_table_types() const = 0;

 private:
  logging::SpanSlot log_span_;
};

// The best-effort close of a statement that an operation gives up on after
// the server accepted it. Starts the close as a detached task on `executor`
// and returns at once, so the operation's own error reaches its caller
// without waiting for the DELETE and its retries. The task DELETEs the
// statement and logs a warn event (statement_id, phase, error) when that
// fails; it holds the transport until it ends. Never fails, never throws;
// when the task cannot even be started the statement is left to the
// server's own clean-up.
void close_orphaned_statement(const boost::asio::any_io_executor& executor,
                              std::shared_ptr<VeskTransport> transport, std::string statement_id,
                              std::string_view phase) noexcept;

}  // namespace quarn::client
