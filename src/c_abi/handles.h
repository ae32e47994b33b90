// The opaque handles of the C interface. Each is allocated by one export and
// freed by exactly one other; every handle that reaches the core remembers
// the process generation it was made in (see bridge.h) so that a child
// process after fork refuses it instead of touching the parent's runtime.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <arrow/type_fwd.h>

#include "c_abi/bridge.h"
#include "reader/result_stream.h"
#include "session.h"
#include "statement/canceller.h"
#include "statement/executed.h"
#include "statement/mutable.h"

namespace quarn::c_abi {

// True when the handle was made in this process.
template <class H>
bool made_here(const H& handle) noexcept {
  return handle.generation == process_generation();
}

}  // namespace quarn::c_abi

// Owns one reference to the core session.
struct QuarnSessionHandle {
  quarn::Session session;
  std::uint64_t generation = quarn::c_abi::process_generation();
};

// Owns one core statement (which holds its own session reference).
struct QuarnStatementHandle {
  quarn::statement::Statement statement;
  std::uint64_t generation = quarn::c_abi::process_generation();
};

// The statement's session and cancel state; independent of the statement
// handle, which it may outlive.
struct QuarnCancellerHandle {
  quarn::statement::StatementCanceller canceller;
  std::uint64_t generation = quarn::c_abi::process_generation();
};

struct QuarnExecutedStatementHandle {
  std::unique_ptr<quarn::statement::ExecutedStatement> executed;
  // Cleared by quarn_executed_statement_close before anything is released;
  // the lazy stream holds its own reference and checks it first, so it
  // never touches a freed executed handle.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  // The statement id as C text, made once.
  std::string query_id;
  // Set by the first stream taken; never reset.
  std::atomic<bool> stream_taken{false};
  std::uint64_t generation = quarn::c_abi::process_generation();
};

// Lazy: reads the executed statement's own stream in place. Opened: owns its
// stream (catalog results).
struct QuarnResultStreamHandle {
  struct Lazy {
    std::shared_ptr<std::atomic<bool>> alive;
    QuarnExecutedStatementHandle* executed = nullptr;
  };
  struct Opened {
    std::unique_ptr<quarn::reader::ResultStream> stream;
    std::shared_ptr<arrow::Schema> schema;
  };
  std::variant<Lazy, Opened> form;
  std::uint64_t generation = quarn::c_abi::process_generation();
};
