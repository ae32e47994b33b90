// The Python classes a statement produces: `Statement` (the mutable
// statement), `ExecutedStatement` (a finished synchronous execution),
// `StatementCanceller` (cancel from another thread) and
// `ExecutedAsyncStatement` (a submitted or re-attached statement).
//
// Every object holds its own reference to the session's runtime, so the
// runtime outlives the Python `Session` for as long as any of them exists.
// In a child made by fork, none of them touches anything of the parent's:
// dropped or closed, they abandon their core parts (release_parts), and a
// call that would reach the core refuses first (refuse_if_foreign).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <arrow/type_fwd.h>
#include <nanobind/nanobind.h>

#include "borrow.h"
#include "runtime.h"
#include "statement/canceller.h"
#include "statement/executed.h"
#include "statement/executed_async.h"
#include "statement/mutable.h"

namespace quarn::python {

struct PyStatement {
  // Member order matters: the core statement goes before the runtime
  // reference, so whatever it posts on release finds a live runtime.
  struct Inner {
    RuntimeRef runtime;
    statement::Statement stmt;
  };
  ~PyStatement() { release_parts(inner); }

  BorrowFlag borrow;
  // Absent once closed.
  std::optional<Inner> inner;
};

struct PyExecutedStatement {
  struct Inner {
    RuntimeRef runtime;
    // Never null.
    std::unique_ptr<statement::ExecutedStatement> executed;
    // Set once a fetch has seen the end of the result.
    bool exhausted = false;
  };
  ~PyExecutedStatement() { release_parts(inner); }

  BorrowFlag borrow;
  // Absent once closed.
  std::optional<Inner> inner;
  // Cached at construction; readable after close.
  std::optional<std::int64_t> num_modified_rows;
  std::string statement_id;
  std::shared_ptr<arrow::Schema> schema;
};

// Holds no reference to the Python `Statement`: only what the core cancel
// needs (the session and the shared cancel state) and the runtime.
struct PyStatementCanceller {
  ~PyStatementCanceller() { abandon_if_foreign(canceller, runtime); }

  BorrowFlag borrow;
  statement::StatementCanceller canceller;
  RuntimeRef runtime;
};

struct PyExecutedAsyncStatement {
  struct Inner {
    RuntimeRef runtime;
    // Never null.
    std::unique_ptr<statement::ExecutedAsyncStatement> handle;
  };
  ~PyExecutedAsyncStatement() { release_parts(inner); }

  BorrowFlag borrow;
  // Absent once closed.
  std::optional<Inner> inner;
  // Cached at construction; readable after close.
  std::string statement_id;
};

// The Python objects around core objects of a session whose runtime is
// given. Interpreter lock held.
nanobind::object new_statement_object(statement::Statement stmt, RuntimeRef runtime);
nanobind::object new_executed_async_object(std::unique_ptr<statement::ExecutedAsyncStatement> handle,
                                           RuntimeRef runtime);

void register_statement(nanobind::module_& m);
void register_executed_statement(nanobind::module_& m);
void register_statement_canceller(nanobind::module_& m);
void register_executed_async_statement(nanobind::module_& m);

}  // namespace quarn::python
