// A VeskTransport whose chunk-links requests answer from a script: each call
// takes the next scripted answer (a chunks response body, or an error) and
// reads it as the REST transport does; every other operation fails. For the
// link fetcher's continuation rules, which need exact server answers.
// Thread-safe; records each request's chunk index and row offset.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "client/rest_records.h"
#include "client/vesk/transport.h"
#include "util/saturating.h"

namespace quarn::testing {

// Serves scripted answers to chunk-link requests, with an optional per-request delay, and fails
// every other operation.
class ScriptedLinkTransport final : public client::VeskTransport {
 public:
  // A chunks response body, or the error the request fails with.
  using Answer = std::variant<std::string, QuarnError>;

  // Answers form a FIFO queue; each `get_result_chunks` call consumes exactly one.
  void push(Answer answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }
  // Returns a copy of the (chunk_index, row_offset) pairs in the order the requests arrived, taken
  // under the lock.
  std::vector<std::pair<std::int64_t, std::int64_t>> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Every answer arrives this long after its request (so that requests
  // overlap); zero: at once.
  void set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delay_ = delay;
  }

  // The page the REST transport makes of a chunks response body.
  static Result<client::ChunkLinkBatch> page_of(std::string_view body) {
    // A body that cannot be parsed becomes a data_loss error that carries the parser's message; a
    // link that fails to convert returns its own error from the middle of the loop.
    auto parsed = client::GetChunksResponse::from_json(body);
    if (!parsed) {
      auto e = QuarnError::data_loss();
      e.message = fmt::format("Failed to parse chunks response: {}", parsed.error().message);
      return fail(std::move(e));
    }
    client::ChunkLinkBatch batch;
    if (parsed->external_links) {
      for (const auto& link : *parsed->external_links) {
        QUARN_ASSIGN_OR_RETURN(auto converted, client::SkyHaulLink::from_external_link(link));
        batch.links.push_back(std::move(converted));
      }
    }
    batch.next_chunk_index = parsed->next_chunk_index;
    // The body's next_chunk_index is preferred; if it is absent, the last link's is used, and
    // `has_more` is true exactly when an index was found.
    if (!batch.next_chunk_index && !batch.links.empty()) batch.next_chunk_index = batch.links.back().next_chunk_index;
    batch.has_more = batch.next_chunk_index.has_value();
    if (batch.has_more && !batch.links.empty()) {
      // The next row offset follows the last link: row_offset 100 with row_count 50 gives 150, and
      // the saturating add keeps sums near the int64 limit from overflowing.
      batch.next_row_offset = util::saturating_add(batch.links.back().row_offset, batch.links.back().row_count);
    }
    return batch;
  }

  std::string debug_string() const override { return "ScriptedLinkTransport"; }

  Async<client::ChunkLinkBatch> get_result_chunks(std::string, std::int64_t chunk_index,
                                                  std::int64_t row_offset,
                                                  std::shared_ptr<client::RequestGate>) override {
    // With the queue empty the request fails with "no scripted answer left", but it is still
    // recorded in `calls_`.
    Answer answer = QuarnError::create("no scripted answer left");
    std::chrono::milliseconds delay{0};
    {
      // The request is recorded and its answer and delay taken in one locked step; the wait
      // happens after the lock is released, so concurrent requests overlap.
      std::lock_guard lock(mu_);
      calls_.emplace_back(chunk_index, row_offset);
      delay = delay_;
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    if (delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
      (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    // A scripted error is returned as is; a body goes through the same page-building as the REST
    // transport.
    if (auto* error = std::get_if<QuarnError>(&answer)) co_return fail(std::move(*error));
    co_return page_of(std::get<std::string>(answer));
  }

  // Everything else is not part of the script.
  Async<std::string> create_session(OptText, OptText, client::TextMap) override { co_return unscripted(); }
  Async<void> delete_session(std::string) override { co_return unscripted(); }
  Async<client::StatementResponse> execute_statement(client::ExecuteStatementRequest,
                                                     std::shared_ptr<client::StatementIdSlot>) override {
    co_return unscripted();
  }
  Async<client::DirectOutcome> execute_statement_direct(client::ExecuteStatementRequest,
                                                        std::shared_ptr<client::StatementIdSlot>) override {
    co_return unscripted();
  }
  Async<client::StatementResponse> submit_statement(client::ExecuteStatementRequest) override {
    co_return unscripted();
  }
  Async<std::optional<client::StatementResponse>> get_statement_result(std::string) override {
    co_return unscripted();
  }
  Async<client::StatementResponse> get_statement_status(std::string) override { co_return unscripted(); }
  Async<client::InlineChunk> get_inline_chunk(std::string, std::int64_t, std::int64_t,
                                              std::shared_ptr<client::RequestGate>) override {
    co_return unscripted();
  }
  client::TransportConfig config() const override { return {}; }
  Async<void> cancel_statement(std::string) override { co_return unscripted(); }
  Async<void> close_statement(std::string) override { co_return unscripted(); }
  Async<client::StatementResponse> list_catalogs(std::string) override { co_return unscripted(); }
  Async<client::StatementResponse> list_schemas(std::string, OptText, OptText) override { co_return unscripted(); }
  Async<client::StatementResponse> list_tables(std::string, OptText, OptText, OptText,
                                               std::optional<std::vector<std::string>>) override {
    co_return unscripted();
  }
  Async<client::StatementResponse> list_columns(std::string, OptText, OptText, OptText, OptText) override {
    co_return unscripted();
  }
  Async<client::StatementResponse> list_procedures(std::string, OptText, OptText, OptText) override {
    co_return unscripted();
  }
  Async<client::StatementResponse> list_functions(std::string, OptText, OptText, OptText) override {
    co_return unscripted();
  }
  Async<client::StatementResponse> list_procedure_columns(std::string, OptText, OptText, OptText,
                                                          OptText) override {
    co_return unscripted();
  }
  Async<client::StatementResponse> list_primary_keys(std::string, std::string, std::string, std::string) override {
    co_return unscripted();
  }
  Async<client::StatementResponse> list_foreign_keys(std::string, OptText, OptText, OptText, std::string,
                                                     std::string, std::string) override {
    co_return unscripted();
  }
  std::vector<std::string> list_table_types() const override { return {}; }

 private:
  // Every operation outside chunk links fails with the same "not scripted" error.
  static std::unexpected<QuarnError> unscripted() { return fail(QuarnError::create("not scripted")); }

  // Mutable so that the const `calls()` can lock it; it guards the queue, the record and the
  // delay.
  mutable std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<std::pair<std::int64_t, std::int64_t>> calls_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace quarn::testing
