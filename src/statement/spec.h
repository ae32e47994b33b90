// `StatementSpec`: what a statement runs next.
//
// `StatementSpec` holds the SQL text, the bound parameters (typed positional,
// typed named, or raw wire parameters), the statement configuration (which
// carries the query tags under "query_tags") and an optional server-side row
// limit. The front ends edit it; execute and submit turn it into a
// `StatementRequest` with `build_request`, which neither consumes nor clears
// anything, so a statement can run again with the same bindings.
//
// Binding rules are checked when a request is built, not while editing:
// positional and named parameters may both be bound, and raw parameters next
// to typed ones, but `build_request` refuses such a spec.
//
// Thread safety: none of its own. The owning statement gives exclusive access
// while its StatementSpec is changed or read. Every failure is a
// `QuarnError` of kind InvalidArgument, not retryable, and leaves the
// spec as it was.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/rest_records.h"
#include "client/vesk/transport.h"
#include "quarn_error.h"
#include "statement/params_codec.h"

namespace quarn::statement {

// One query tag as the execute request body carries it: the REST client's
// wire record ("key" always, "value" only when present).
using QueryTag = client::QueryTag;

// The server statement id observed for the statement a `Statement` runs or ran
// last. Shared by reference count between the statement, its cancellers, the
// cancel guard of an execute or submit in flight, and the REST transport
// during an execute, which publishes the id as soon as the server issues one.
//
// The id lives in a `client::StatementIdSlot`, the cell the transport writes.
// Emptying the state replaces that slot with a fresh one, so a slot handed to
// an earlier execute can never write into a later one. The lock is held only
// to copy or replace the slot or the text, never across a wait. Thread-safe.
class CancelState {
 public:
  CancelState() : slot_(std::make_shared<client::StatementIdSlot>()) {}

  std::optional<std::string> statement_id() const {
    std::lock_guard lock(mutex_);
    return slot_->get();
  }
  // Stores the id, or empties the state when `id` is absent.
  void set_statement_id(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    awaiting_id_ = false;
    if (id) {
      slot_->set(std::move(*id));
    } else {
      slot_ = std::make_shared<client::StatementIdSlot>();
    }
  }
  // The cell the transport publishes the id into during one execute: the
  // state reads it until it is next emptied.
  std::shared_ptr<client::StatementIdSlot> publication_slot() const {
    std::lock_guard lock(mutex_);
    return slot_;
  }
  // publication_slot() for an execute whose first request is about to be
  // sent: until an id is stored or the state is emptied, a cancel asked for
  // is remembered (see cancel_when_issued).
  std::shared_ptr<client::StatementIdSlot> begin_publication() {
    std::lock_guard lock(mutex_);
    awaiting_id_ = true;
    return slot_;
  }

  struct CancelAsk {
    // The id to cancel now, when one is known.
    std::optional<std::string> id;
    // No id yet, but an execute waits for its first answer: the cancel is
    // sent when that answer brings the id.
    bool remembered = false;
  };
  // A cancel asked for while an execute waits for its first answer: `send`
  // runs once with the id as soon as the server issues one, however often
  // this is called before. With an id known it remembers nothing; with no
  // execute waiting there is nothing to cancel.
  CancelAsk cancel_when_issued(client::StatementIdSlot::Hook send) {
    std::shared_ptr<client::StatementIdSlot> slot;
    {
      std::lock_guard lock(mutex_);
      if (std::optional<std::string> id = slot_->get()) return {std::move(id), false};
      if (!awaiting_id_) return {};
      if (cancel_asked_for_ == slot_) return {std::nullopt, true};
      cancel_asked_for_ = slot_;
      slot = slot_;
    }
    slot->when_set(std::move(send));
    return {std::nullopt, true};
  }

 private:
  mutable std::mutex mutex_;
  // Never null.
  std::shared_ptr<client::StatementIdSlot> slot_;
  // The slot a remembered cancel waits on, if any.
  std::shared_ptr<client::StatementIdSlot> cancel_asked_for_;
  // An execute has begun on slot_ and no id was stored yet.
  bool awaiting_id_ = false;
};

// What a statement hands to the REST transport for one execute or submit:
// the execute request body as the StatementSpec fills it (`statement`,
// `row_limit`, `wait_timeout` with `on_wait_timeout` "CONTINUE" exactly when
// it is present, `parameters`, `query_tags`; `catalog` and `schema` stay
// absent), to which the executing statement adds the session id, and the
// statement's CancelState. The transport sets the members it owns.
struct StatementRequest : client::ExecuteStatementRequest {
  // Empty when built; the executing statement fills it before calling the
  // transport.
  std::shared_ptr<CancelState> cancel_state;

  bool operator==(const StatementRequest&) const = default;
};

// The statement configuration key under which query tags travel.
inline constexpr std::string_view kQueryTagsKey = "query_tags";

// The largest positional ordinal accepted. The wire ordinal is a signed
// 32-bit number and the list grows to the ordinal, so an unbounded ordinal
// could only end in a failed allocation; the front ends use the same bound.
inline constexpr std::uint64_t kMaxPositionalOrdinal = 65536;

class StatementSpec {
 public:
  using TagMap = std::map<std::string, std::optional<std::string>, std::less<>>;

  StatementSpec() = default;
  static StatementSpec create() { return StatementSpec(); }

  // Replaces the SQL text and drops every bound parameter (positional, named
  // and raw). The statement configuration and the row limit are kept.
  void set_sql(std::string sql);

  // Binds the value of the 1-based `ordinal`. Past the end, the list first
  // grows with Null values up to the ordinal. Refuses 0 and ordinals above
  // kMaxPositionalOrdinal.
  Status bind_positional(std::uint64_t ordinal, TypedValue value);

  // Binds the value of :name (case-sensitive). Refuses an empty name.
  Status bind_named(std::string name, TypedValue value);

  // Appends a ready-made wire parameter. Unnamed raw parameters are numbered
  // 1, 2, ... in list order when a request is built, whatever ordinal they
  // carry; named ones keep their ordinal as given.
  void add_raw_parameter(StatementParameter parameter);

  void set_row_limit(std::optional<std::int64_t> row_limit) { row_limit_ = row_limit; }

  // Writes the tags as query-tag text under "query_tags". An empty map changes
  // nothing; a non-empty one is refused when "query_tags" is already set (so
  // also on a second call).
  Status set_query_tags(const TagMap& tags);

  // The request for one execute (`wait_timeout` absent) or submit ("0s").
  // Refuses, in this order: no SQL text; positional and named parameters
  // together; raw parameters next to typed ones; the first value that cannot
  // be encoded; raw parameters that mix named and unnamed ones.
  [[nodiscard]] Result<StatementRequest> build_request(std::optional<std::string_view> wait_timeout) const;

  const std::optional<std::string>& sql() const noexcept { return sql_; }
  const std::vector<TypedValue>& positional_params() const noexcept { return positional_params_; }
  const std::map<std::string, TypedValue, std::less<>>& named_params() const noexcept {
    return named_params_;
  }
  const std::vector<StatementParameter>& raw_params() const noexcept { return raw_params_; }
  const std::map<std::string, std::string, std::less<>>& statement_conf() const noexcept {
    return statement_conf_;
  }
  // The front ends may set configuration entries directly. Only "query_tags"
  // is ever sent, as the request's tag list.
  std::map<std::string, std::string, std::less<>>& statement_conf() noexcept { return statement_conf_; }
  std::optional<std::int64_t> row_limit() const noexcept { return row_limit_; }

 private:
  std::optional<std::string> sql_;
  // Element i holds the value of ordinal i + 1; gaps hold Null.
  std::vector<TypedValue> positional_params_;
  std::map<std::string, TypedValue, std::less<>> named_params_;
  std::vector<StatementParameter> raw_params_;
  std::map<std::string, std::string, std::less<>> statement_conf_;
  std::optional<std::int64_t> row_limit_;
};

// Query-tag text: tags joined by "," in map order, each its escaped key,
// then ":" and the escaped value when it has one. Escaping puts a backslash
// before every backslash, comma and colon.
std::string format_query_tags(const StatementSpec::TagMap& tags);

// Reads query-tag text back into (key, value) pairs in text order. Empty
// pieces are dropped; a value is absent when its piece has no unescaped colon.
std::vector<std::pair<std::string, std::optional<std::string>>> parse_query_tags(std::string_view text);

}  // namespace quarn::statement
