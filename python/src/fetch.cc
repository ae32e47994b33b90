#include "fetch.h"

#include <atomic>
#include <mutex>

#include <arrow/array/data.h>
#include <arrow/buffer.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>

#include "errors.h"
#include "interpreter_gate.h"
#include <nanobind/stl/string.h>

namespace quarn::python {

namespace {

nb::module_ pyarrow() { return nb::module_::import_("pyarrow"); }

// Whether pyarrow is in sys.modules (imported, or being imported); looks
// without importing.
bool pyarrow_loaded() {
  PyObject* module = PyImport_GetModule(nb::str("pyarrow").ptr());
  PyErr_Clear();
  Py_XDECREF(module);
  return module != nullptr;
}

[[noreturn]] void raise_arrow(const arrow::Status& st) {
  nb::object cls = pyarrow().attr("ArrowException");
  PyErr_SetObject(cls.ptr(), nb::str(st.ToString().c_str()).ptr());
  throw nb::python_error();
}

auto address(const void* p) { return nb::int_(reinterpret_cast<std::uintptr_t>(p)); }

// Test probe of the handover: while on, batch_to_pyarrow records the address
// of every non-empty buffer of each batch it hands to pyarrow, as the core
// produced it. Off unless a test turns it on; then one atomic load per batch.
std::atomic<bool> g_probe_on{false};
std::mutex g_probe_mu;
std::vector<std::uintptr_t> g_probe_addresses;

void probe_buffers(const arrow::ArrayData& data, std::vector<std::uintptr_t>& out) {
  for (const auto& buffer : data.buffers) {
    if (buffer != nullptr && buffer->size() > 0) out.push_back(buffer->address());
  }
  for (const auto& child : data.child_data) probe_buffers(*child, out);
  if (data.dictionary != nullptr) probe_buffers(*data.dictionary, out);
}

void probe(const arrow::RecordBatch& batch) {
  std::vector<std::uintptr_t> found;
  for (const auto& column : batch.column_data()) probe_buffers(*column, found);
  std::lock_guard lock(g_probe_mu);
  g_probe_addresses.insert(g_probe_addresses.end(), found.begin(), found.end());
}

}  // namespace

nb::list handover_probe(bool record) {
  std::vector<std::uintptr_t> taken;
  {
    std::lock_guard lock(g_probe_mu);
    taken.swap(g_probe_addresses);
    g_probe_on.store(record);
  }
  nb::list out;
  for (std::uintptr_t a : taken) out.append(nb::int_(a));
  return out;
}

std::shared_ptr<arrow::RecordBatch> owned_batch(const arrow::RecordBatch& batch) {
  return arrow::RecordBatch::Make(batch.schema(), batch.num_rows(), batch.columns());
}

// pyarrow's calls below let the interpreter lock go and take it back, and so
// does the release of the RecordBatchReader that batch_to_pyarrow imports
// (pyarrow frees its reader without the lock). Each handover is one counted
// stretch (a PythonCall made before the Python objects it releases), which
// the exit hook waits for and which a thread that comes after the hook never
// starts. The stretches are single handovers, not whole tables, so the hook
// waits for one batch at most. Each pyarrow call runs through
// call_into_python, with its callee and arguments made first.

nb::object schema_to_pyarrow(const std::shared_ptr<arrow::Schema>& schema) {
  PythonCall counted;
  ArrowSchema c_schema{};
  arrow::Status st = arrow::ExportSchema(*schema, &c_schema);
  if (!st.ok()) raise_arrow(st);
  try {
    nb::object import_schema = pyarrow().attr("Schema").attr("_import_from_c");
    nb::object at = address(&c_schema);
    return call_into_python([&] { return import_schema(at); });
  } catch (...) {
    if (c_schema.release != nullptr) c_schema.release(&c_schema);
    throw;
  }
}

nb::object batch_to_pyarrow(const std::shared_ptr<arrow::RecordBatch>& batch) {
  PythonCall counted;
  if (g_probe_on.load(std::memory_order_relaxed)) probe(*batch);
  auto reader = arrow::RecordBatchReader::Make({batch}, batch->schema());
  if (!reader.ok()) raise_arrow(reader.status());
  ArrowArrayStream c_stream{};
  arrow::Status st = arrow::ExportRecordBatchReader(*reader, &c_stream);
  if (!st.ok()) raise_arrow(st);
  nb::object py_reader;
  try {
    nb::object import_reader = pyarrow().attr("RecordBatchReader").attr("_import_from_c");
    nb::object at = address(&c_stream);
    py_reader = call_into_python([&] { return import_reader(at); });
  } catch (...) {
    if (c_stream.release != nullptr) c_stream.release(&c_stream);
    throw;
  }
  nb::object read_next_batch = py_reader.attr("read_next_batch");
  return call_into_python([&] { return read_next_batch(); });
}

nb::object batches_to_pyarrow_table(std::vector<std::shared_ptr<arrow::RecordBatch>> batches,
                                    const std::shared_ptr<arrow::Schema>& schema) {
  // Released after the stretch below has ended, which is safe: pyarrow
  // releases batches and schemas with the lock held.
  nb::list converted;
  for (auto& batch : batches) {
    converted.append(batch_to_pyarrow(batch));
    batch.reset();
  }
  nb::object py_schema = schema_to_pyarrow(schema);
  PythonCall counted;
  nb::object from_batches = pyarrow().attr("Table").attr("from_batches");
  return call_into_python([&] { return from_batches(converted, py_schema); });
}

boost::asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> next_owned(
    reader::ResultStream& stream) {
  Result<std::shared_ptr<arrow::RecordBatch>> next = co_await stream.next_batch();
  if (!next) co_return std::unexpected(std::move(next).error());
  if (*next == nullptr) co_return nullptr;
  co_return owned_batch(**next);
}

boost::asio::awaitable<Result<std::vector<std::shared_ptr<arrow::RecordBatch>>>> drain(
    reader::ResultStream& stream) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  for (;;) {
    Result<std::shared_ptr<arrow::RecordBatch>> next = co_await next_owned(stream);
    if (!next) co_return std::unexpected(std::move(next).error());
    if (*next == nullptr) co_return out;
    out.push_back(std::move(*next));
  }
}

nb::object new_result_stream_object(reader::ResultStream stream, RuntimeRef runtime) {
  // pyarrow takes a hundred milliseconds or more to import. Importing it now,
  // while the result's first chunks are already downloading, keeps that off
  // the first batch's handover. A failed import is left for the handover to
  // report, as it would without this. Only a first import lets the lock go
  // and is counted: with pyarrow loaded there is nothing to do, and a thread
  // that comes back from its wait at exit finishes its call.
  if (!pyarrow_loaded()) {
    try {
      PythonCall counted;
      (void)call_into_python([] { return pyarrow(); });
    } catch (const nb::python_error&) {
    }
  }
  auto payload = std::make_unique<PyResultStream>();
  payload->schema = stream.schema();
  payload->inner.emplace(PyResultStream::Inner{std::move(runtime), std::move(stream), false});
  return nb::cast(payload.release(), nb::rv_policy::take_ownership);
}

namespace {

PyResultStream::Inner& open_inner(PyResultStream& self) {
  if (!self.inner) raise_closed("ResultStream");
  return *self.inner;
}

nb::object fetch_next_batch(PyResultStream& self) {
  ExclusiveBorrow borrow(self.borrow);
  PyResultStream::Inner& inner = open_inner(self);
  if (inner.exhausted) return nb::none();
  refuse_if_foreign(*inner.runtime);
  auto next = value_or_raise(run_blocking(inner.runtime, next_owned(inner.stream)),
                             inner.runtime->log_span().get());
  if (next == nullptr) {
    inner.exhausted = true;
    return nb::none();
  }
  return batch_to_pyarrow(next);
}

nb::object fetch_all_arrow(PyResultStream& self) {
  ExclusiveBorrow borrow(self.borrow);
  PyResultStream::Inner& inner = open_inner(self);
  refuse_if_foreign(*inner.runtime);
  auto batches = value_or_raise(run_blocking(inner.runtime, drain(inner.stream)),
                                inner.runtime->log_span().get());
  inner.exhausted = true;
  return batches_to_pyarrow_table(std::move(batches), self.schema);
}

void close(PyResultStream& self) {
  ExclusiveBorrow borrow(self.borrow);
  release_parts(self.inner);
}

nb::object arrow_schema(PyResultStream& self) {
  SharedBorrow borrow(self.borrow);
  return schema_to_pyarrow(self.schema);
}

std::string repr(PyResultStream& self) {
  SharedBorrow borrow(self.borrow);
  return self.inner ? "ResultStream(state=open)" : "ResultStream(state=closed)";
}

}  // namespace

void register_result_stream(nb::module_& m) {
  nb::class_<PyResultStream>(m, "ResultStream", "Python-facing borrowed result stream.")
      .def("__init__", [](PyResultStream*, nb::args, nb::kwargs) { raise_no_constructor("ResultStream"); })
      .def("arrow_schema", &arrow_schema, nb::sig("def arrow_schema(self) -> pyarrow.Schema"),
           "arrow_schema($self)\n--\n\nResult schema as a `pyarrow.Schema`. Available even after "
           "`close()`.")
      .def("fetch_next_batch", &fetch_next_batch, nb::sig("def fetch_next_batch(self) -> pyarrow.RecordBatch | None"),
           "fetch_next_batch($self)\n--\n\nPull the next batch as a `pyarrow.RecordBatch`, or "
           "`None` when\nexhausted.")
      .def("fetch_all_arrow", &fetch_all_arrow, nb::sig("def fetch_all_arrow(self) -> pyarrow.Table"),
           "fetch_all_arrow($self)\n--\n\nDrain the full result and return a single "
           "`pyarrow.Table`.")
      .def("close", &close, nb::sig("def close(self) -> None"),
           "close($self)\n--\n\nRelease client-side resources. Idempotent. Subsequent calls\n"
           "on this handle raise `QuarnError`.")
      .def("__repr__", &repr);
}

}  // namespace quarn::python
