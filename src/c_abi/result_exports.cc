// Executed-statement and result-stream exports. Results leave through the
// Arrow C data interface: the exported structures share the batch's buffers
// and keep them alive until the caller releases them.
#include <cstring>

#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include "c_abi/bridge.h"
#include "c_abi/error.h"
#include "c_abi/handles.h"

namespace quarn::c_abi {
namespace {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

constexpr const char* kInvalidatedPrefix =
    "executed statement was invalidated by a re-execute or close on its parent statement; ";

QuarnStatus invalid_handle_status(std::string message) {
  QuarnError error = QuarnError::invalid_statement_handle();
  error.message = std::move(message);
  return store_last_error_status(std::move(error));
}

// The executed handle behind a lazy stream, or the status of why it may not
// be used. The liveness flag is read first: once it is false the executed
// handle may already be freed.
Blocking<QuarnExecutedStatementHandle*> validate_lazy_stream(
    const QuarnResultStreamHandle::Lazy& lazy) {
  if (!lazy.alive->load()) {
    return std::unexpected(
        invalid_handle_status("result stream used after its executed statement was closed"));
  }
  if (lazy.executed == nullptr) {
    return std::unexpected(invalid_argument_status("result stream: backing executed handle is null"));
  }
  if (!lazy.executed->executed->valid()) {
    return std::unexpected(invalid_handle_status(
        "result stream's executed statement was invalidated by a re-execute or close on its "
        "parent statement; drain/close the stream before closing the statement"));
  }
  return lazy.executed;
}

// Moves an exported structure into the caller's memory and marks the source
// released, as the Arrow C data interface moves structures.
template <class CStruct>
void move_into(CStruct* source, CStruct* target) {
  std::memcpy(target, source, sizeof(CStruct));
  source->release = nullptr;
}

// The end of a stream: every member zero, release NULL.
void zero_fill(ArrowArray* array, ArrowSchema* schema) {
  std::memset(array, 0, sizeof(*array));
  std::memset(schema, 0, sizeof(*schema));
}

// `statement_id`: the server statement whose result the batch is (empty for
// a result made on the client), which a failure names.
QuarnStatus export_batch(const BatchPtr& batch, std::string_view statement_id,
                         ArrowArray* out_array, ArrowSchema* out_schema) {
  // Only the result-set schema carries the schema-level metadata; batches
  // carry their fields (with field metadata) only.
  BatchPtr owned = arrow::RecordBatch::Make(batch->schema()->RemoveMetadata(), batch->num_rows(),
                                            batch->columns());
  ArrowArray array{};
  ArrowSchema schema{};
  arrow::Status exported = arrow::ExportRecordBatch(*owned, &array, &schema);
  if (!exported.ok()) {
    return store_last_error_status(QuarnError::from_arrow(exported).of_statement(statement_id));
  }
  move_into(&array, out_array);
  move_into(&schema, out_schema);
  return QUARN_STATUS_OK;
}

}  // namespace
}  // namespace quarn::c_abi

using namespace quarn;
using namespace quarn::c_abi;

extern "C" {

QUARN_EXPORT QuarnStatus quarn_executed_statement_get_result_stream(
    QuarnExecutedStatementHandle* exec, QuarnResultStreamHandle** out) {
  return guarded([&]() -> QuarnStatus {
    clear_last_error();
    if (exec == nullptr) return invalid_argument_status("get_result_stream: exec must not be null");
    if (out == nullptr) return invalid_argument_status("get_result_stream: out must not be null");
    if (!made_here(*exec)) return inherited_handle_status("this executed-statement handle");
    if (!exec->executed->valid()) {
      return invalid_handle_status(std::string(kInvalidatedPrefix) +
                                   "drain/close result streams and executed handles before "
                                   "closing the statement");
    }
    if (exec->stream_taken.exchange(true)) {
      return invalid_argument_status(
          "a result stream has already been taken from this executed statement; only one is "
          "allowed");
    }
    *out = new QuarnResultStreamHandle{QuarnResultStreamHandle::Lazy{exec->alive, exec}};
    return QUARN_STATUS_OK;
  });
}

QUARN_EXPORT int64_t quarn_executed_statement_num_modified_rows(QuarnExecutedStatementHandle* exec) {
  return guarded_or<int64_t>(-1, [&]() -> int64_t {
    clear_last_error();
    if (exec == nullptr) {
      invalid_argument_status("quarn_executed_statement_num_modified_rows: exec must not be null");
      return -1;
    }
    if (!made_here(*exec)) {
      inherited_handle_status("this executed-statement handle");
      return -1;
    }
    if (!exec->executed->valid()) {
      invalid_handle_status(std::string(kInvalidatedPrefix) +
                            "query num_modified_rows before closing the statement");
      return -1;
    }
    return exec->executed->num_modified_rows().value_or(-1);
  });
}

QUARN_EXPORT const char* quarn_executed_statement_query_id(QuarnExecutedStatementHandle* exec) {
  return guarded_or<const char*>(nullptr, [&]() -> const char* {
    clear_last_error();
    if (exec == nullptr) {
      invalid_argument_status("quarn_executed_statement_query_id: exec must not be null");
      return nullptr;
    }
    if (!made_here(*exec)) {
      inherited_handle_status("this executed-statement handle");
      return nullptr;
    }
    if (!exec->executed->valid()) {
      invalid_handle_status(std::string(kInvalidatedPrefix) +
                            "read query_id before closing the statement");
      return nullptr;
    }
    return exec->query_id.c_str();
  });
}

QUARN_EXPORT QuarnStatus quarn_executed_statement_close(QuarnExecutedStatementHandle* exec) {
  return guarded_taking(exec, [&]() -> QuarnStatus {
    clear_last_error();
    if (exec == nullptr) {
      return invalid_argument_status("quarn_executed_statement_close: exec must not be null");
    }
    exec->alive->store(false);
    if (!made_here(*exec)) {
      // Its server statement belongs to the parent process: free only the
      // C handle.
      (void)exec->executed.release();
    }
    // Releasing the executed statement closes its server statement in the
    // background, at most once per execution.
    delete exec;
    return QUARN_STATUS_OK;
  });
}

QUARN_EXPORT QuarnStatus quarn_result_stream_get_schema(QuarnResultStreamHandle* stream,
                                                        struct ArrowSchema* out) {
  return guarded([&]() -> QuarnStatus {
    clear_last_error();
    if (stream == nullptr) {
      return invalid_argument_status("quarn_result_stream_get_schema: stream must not be null");
    }
    if (out == nullptr) {
      return invalid_argument_status("quarn_result_stream_get_schema: out must not be null");
    }
    if (!made_here(*stream)) return inherited_handle_status("this result-stream handle");
    std::shared_ptr<arrow::Schema> schema;
    std::string_view statement_id;
    if (auto* lazy = std::get_if<QuarnResultStreamHandle::Lazy>(&stream->form)) {
      Blocking<QuarnExecutedStatementHandle*> exec = validate_lazy_stream(*lazy);
      if (!exec) return exec.error();
      schema = (*exec)->executed->schema();
      statement_id = (*exec)->executed->statement_id();
    } else {
      const auto& opened = std::get<QuarnResultStreamHandle::Opened>(stream->form);
      schema = opened.schema;
      statement_id = opened.stream->statement_id();
    }
    ArrowSchema exported{};
    arrow::Status st = arrow::ExportSchema(*schema, &exported);
    if (!st.ok()) {
      return store_last_error_status(QuarnError::from_arrow(st).of_statement(statement_id));
    }
    move_into(&exported, out);
    return QUARN_STATUS_OK;
  });
}

QUARN_EXPORT QuarnStatus quarn_result_stream_next_batch(QuarnResultStreamHandle* stream,
                                                        struct ArrowArray* out_array,
                                                        struct ArrowSchema* out_schema) {
  return guarded([&]() -> QuarnStatus {
    clear_last_error();
    if (stream == nullptr) {
      return invalid_argument_status("quarn_result_stream_next_batch: stream must not be null");
    }
    if (out_array == nullptr || out_schema == nullptr) {
      return invalid_argument_status("quarn_result_stream_next_batch: out pointers must not be null");
    }
    if (!made_here(*stream)) return inherited_handle_status("this result-stream handle");
    Blocking<BatchPtr> next = std::unexpected(QUARN_STATUS_INTERNAL);
    std::string_view statement_id;
    if (auto* lazy = std::get_if<QuarnResultStreamHandle::Lazy>(&stream->form)) {
      Blocking<QuarnExecutedStatementHandle*> exec = validate_lazy_stream(*lazy);
      if (!exec) return exec.error();
      statement_id = (*exec)->executed->statement_id();
      // The executed statement starts closing its server statement itself
      // when it reports the end.
      next = run_blocking((*exec)->executed->next_batch());
    } else {
      const auto& opened = std::get<QuarnResultStreamHandle::Opened>(stream->form);
      statement_id = opened.stream->statement_id();
      next = run_blocking(opened.stream->next_batch());
    }
    if (!next) return next.error();
    if (*next == nullptr) {
      zero_fill(out_array, out_schema);
      return QUARN_STATUS_OK;
    }
    return export_batch(*next, statement_id, out_array, out_schema);
  });
}

QUARN_EXPORT QuarnStatus quarn_result_stream_close(QuarnResultStreamHandle* stream) {
  return guarded_taking(stream, [&]() -> QuarnStatus {
    clear_last_error();
    if (stream == nullptr) {
      return invalid_argument_status("quarn_result_stream_close: stream must not be null");
    }
    if (!made_here(*stream)) {
      if (auto* opened = std::get_if<QuarnResultStreamHandle::Opened>(&stream->form)) {
        (void)opened->stream.release();
      }
    } else if (auto* lazy = std::get_if<QuarnResultStreamHandle::Lazy>(&stream->form)) {
      // The executed statement keeps the result, but no stream can be taken
      // from it again: nobody reads it any more, so its background work
      // stops now rather than when the executed statement is closed. The
      // liveness flag comes first: once false the executed handle may be
      // freed.
      if (lazy->alive->load() && lazy->executed != nullptr) {
        lazy->executed->executed->result_stream().abandon();
      }
    }
    delete stream;
    return QUARN_STATUS_OK;
  });
}

}  // extern "C"
