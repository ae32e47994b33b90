// The Python `ResultStream` class and the Arrow handover: the core's Arrow
// schema and batches become pyarrow objects through the Arrow C data and C
// stream interfaces, so pyarrow shares the core's column buffers (no copy).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>
#include <nanobind/nanobind.h>

#include "borrow.h"
#include "reader/result_stream.h"
#include "runtime.h"

namespace quarn::python {

// A batch taken out of a core stream: new references to its schema and
// column arrays, the same row count. No buffer is copied.
std::shared_ptr<arrow::RecordBatch> owned_batch(const arrow::RecordBatch& batch);

// Each runs with the interpreter lock held and raises on failure (pyarrow's
// ArrowException for an export error, pyarrow's own exceptions unchanged).
nanobind::object schema_to_pyarrow(const std::shared_ptr<arrow::Schema>& schema);
nanobind::object batch_to_pyarrow(const std::shared_ptr<arrow::RecordBatch>& batch);
nanobind::object batches_to_pyarrow_table(std::vector<std::shared_ptr<arrow::RecordBatch>> batches,
                                          const std::shared_ptr<arrow::Schema>& schema);

// Test probe (module function `_handover_buffer_addresses`): returns the
// buffer addresses recorded since the last call and switches recording to
// `record`.
nanobind::list handover_probe(bool record);

// Pulls every remaining batch of `stream` (owned copies, in order).
boost::asio::awaitable<Result<std::vector<std::shared_ptr<arrow::RecordBatch>>>> drain(
    reader::ResultStream& stream);
// Pulls the next batch as an owned copy; null at the end.
boost::asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> next_owned(
    reader::ResultStream& stream);

struct PyResultStream {
  struct Inner {
    RuntimeRef runtime;
    reader::ResultStream stream;
    bool exhausted = false;
  };
  ~PyResultStream() { release_parts(inner); }

  BorrowFlag borrow;
  std::optional<Inner> inner;
  // Taken at creation; stays readable after close.
  std::shared_ptr<arrow::Schema> schema;
};

// The Python object for a core stream of the session whose runtime is given.
nanobind::object new_result_stream_object(reader::ResultStream stream, RuntimeRef runtime);

void register_result_stream(nanobind::module_& m);

}  // namespace quarn::python
