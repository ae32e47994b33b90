#include "c_abi/exit_order.h"

#include <array>
#include <memory>
#include <vector>

#include <arrow/api.h>
#include <arrow/c/bridge.h>
#include <arrow/compute/api.h>
#include <arrow/io/interfaces.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>
#include <arrow/util/compression.h>
#include <arrow/util/thread_pool.h>
#include <arrow/util/utf8.h>
#include <boost/json.hpp>
#include <boost/url.hpp>

#include "client/curl_driver.h"
#include "metadata/thrift_shape.h"
#include "reader/ipc/arrow_parser.h"

namespace quarn::c_abi {

namespace {

// Each step below runs what the workers or the C calls run, on tiny inputs,
// for the statics it makes on the way; what it computes is thrown away. A
// step that fails has still made what it reached, and the call that needs
// the rest later reports that failure itself, so failures are ignored here.

std::shared_ptr<arrow::RecordBatch> tiny_batch() {
  arrow::Int64Builder ints;
  arrow::StringBuilder texts;
  (void)ints.AppendValues({2, 1, 3});
  (void)texts.AppendValues({"b", "a", "c"});
  std::shared_ptr<arrow::Array> i;
  std::shared_ptr<arrow::Array> t;
  (void)ints.Finish(&i);
  (void)texts.Finish(&t);
  if (i == nullptr || t == nullptr) return nullptr;
  auto schema = arrow::schema({arrow::field("i", arrow::int64()), arrow::field("t", arrow::utf8())});
  return arrow::RecordBatch::Make(std::move(schema), 3, {std::move(i), std::move(t)});
}

// The compute functions the catalog calls run (filter, take, sort, cast,
// concatenation) and their executor; Arrow's tracing objects come with the
// first kernel execution. utf8_lower, which LIKE patterns run, is left out:
// its case-mapping tables are plain arrays that register no exit handler,
// and filling them costs more than all of the rest here together.
void exercise_compute(const std::shared_ptr<arrow::RecordBatch>& batch) {
  namespace cp = arrow::compute;
  (void)metadata::ensure_arrow_compute();
  arrow::BooleanBuilder keep;
  (void)keep.AppendValues(std::vector<bool>{true, false, true});
  std::shared_ptr<arrow::Array> mask;
  (void)keep.Finish(&mask);
  if (mask != nullptr) {
    (void)cp::Filter(arrow::Datum(batch), arrow::Datum(mask));
    (void)cp::Filter(arrow::Datum(batch->column(0)), arrow::Datum(mask));
  }
  cp::SortOptions order({cp::SortKey("t", cp::SortOrder::Ascending, cp::NullPlacement::AtStart),
                         cp::SortKey("i", cp::SortOrder::Descending, cp::NullPlacement::AtEnd)});
  arrow::Result<std::shared_ptr<arrow::Array>> indices = cp::SortIndices(arrow::Datum(batch), order);
  if (indices.ok()) {
    for (const std::shared_ptr<arrow::Array>& column : batch->columns()) {
      (void)cp::Take(arrow::Datum(column), arrow::Datum(*indices));
    }
    (void)cp::Take(arrow::Datum(batch), arrow::Datum(*indices));
  }
  (void)cp::Cast(arrow::Datum(batch->column(0)), cp::CastOptions::Safe(arrow::utf8()));
  (void)cp::Cast(arrow::Datum(batch->column(1)), cp::CastOptions::Safe(arrow::large_utf8()));
  (void)arrow::Concatenate(batch->columns());
  (void)arrow::ConcatenateRecordBatches({batch, batch});
  (void)batch->ValidateFull();
}

// An IPC stream in LZ4 frames, written and read back: the codec registry,
// the IPC reader's and writer's statics, the default memory pool.
void exercise_ipc(const std::shared_ptr<arrow::RecordBatch>& batch) {
  arrow::Result<std::unique_ptr<arrow::util::Codec>> codec =
      arrow::util::Codec::Create(arrow::Compression::LZ4_FRAME);
  if (!codec.ok()) return;
  arrow::ipc::IpcWriteOptions write_options = arrow::ipc::IpcWriteOptions::Defaults();
  write_options.codec = std::shared_ptr<arrow::util::Codec>(std::move(*codec));
  arrow::Result<std::shared_ptr<arrow::io::BufferOutputStream>> sink = arrow::io::BufferOutputStream::Create();
  if (!sink.ok()) return;
  {
    arrow::Result<std::shared_ptr<arrow::ipc::RecordBatchWriter>> writer =
        arrow::ipc::MakeStreamWriter(*sink, batch->schema(), write_options);
    if (!writer.ok()) return;
    (void)(*writer)->WriteRecordBatch(*batch);
    (void)(*writer)->Close();
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> bytes = (*sink)->Finish();
  if (!bytes.ok()) return;
  auto source = std::make_shared<arrow::io::BufferReader>(*bytes);
  arrow::Result<std::shared_ptr<arrow::ipc::RecordBatchStreamReader>> reader =
      arrow::ipc::RecordBatchStreamReader::Open(source, arrow::ipc::IpcReadOptions::Defaults());
  if (!reader.ok()) return;
  (void)(*reader)->ToRecordBatches();
}

// The C data interface both ways (batch, schema, stream), as results leave
// through quarn_result_stream_* and a caller's release reaches back in.
void exercise_c_bridge(const std::shared_ptr<arrow::RecordBatch>& batch) {
  struct ArrowArray array;
  struct ArrowSchema schema;
  if (arrow::ExportRecordBatch(*batch, &array, &schema).ok()) {
    (void)arrow::ImportRecordBatch(&array, &schema);
  }
  struct ArrowSchema alone;
  if (arrow::ExportSchema(*batch->schema(), &alone).ok()) (void)arrow::ImportSchema(&alone);
  struct ArrowSchema type;
  if (arrow::ExportType(*arrow::struct_(batch->schema()->fields()), &type).ok()) {
    (void)arrow::ImportType(&type);
  }
  arrow::Result<std::shared_ptr<arrow::RecordBatchReader>> batches =
      arrow::RecordBatchReader::Make({batch}, batch->schema());
  struct ArrowArrayStream stream;
  if (batches.ok() && arrow::ExportRecordBatchReader(*batches, &stream).ok()) {
    arrow::Result<std::shared_ptr<arrow::RecordBatchReader>> imported = arrow::ImportRecordBatchReader(&stream);
    if (imported.ok()) (void)(*imported)->ToRecordBatches();
  }
}

void make_arrow_objects() {
  reader::ipc::make_shared_arrow_objects();
  arrow::util::InitializeUTF8();
  (void)arrow::GetCpuThreadPoolCapacity();
  (void)arrow::io::GetIOThreadPoolCapacity();
  (void)arrow::io::default_io_context();
  std::shared_ptr<arrow::RecordBatch> batch = tiny_batch();
  if (batch == nullptr) return;
  exercise_compute(batch);
  exercise_ipc(batch);
  exercise_c_bridge(batch);
}

void make_boost_objects() {
  boost::json::error_code ec;
  boost::json::value doc = boost::json::parse(R"({"a":[1,2.5,"x",true,null],"b":{"c":"d"}})", ec);
  (void)boost::json::serialize(doc);
  // A serializer read before it is given a value serializes a static null.
  boost::json::serializer unset;
  std::array<char, 8> out{};
  (void)unset.read(out.data(), out.size());
  (void)boost::json::parse("{", ec);
  (void)ec.message();

  boost::system::result<boost::urls::url_view> parsed =
      boost::urls::parse_uri("https://user@host.example:8443/p%20q?x=1&y=%2F#f");
  if (parsed) {
    boost::urls::url copy(*parsed);
    copy.params().append({"k", "v w"});
    (void)copy.encoded_query();
    for (auto param : parsed->params()) (void)param.value;
  }
  (void)boost::urls::encode("a b/c", boost::urls::unreserved_chars);
  // The error categories, as a URL that does not parse reports them.
  (void)boost::urls::parse_uri("%zz").error().message();
  (void)boost::system::error_code(boost::urls::error::bad_pct_hexdig).message();
  (void)boost::system::error_code(boost::urls::grammar::error::mismatch).message();
  (void)boost::system::error_condition(boost::urls::grammar::condition::fatal).message();
}

}  // namespace

void make_process_wide_objects() {
  client::detail::global_init();  // libcurl and OpenSSL, whose cleanup is an exit handler
  make_arrow_objects();
  make_boost_objects();
}

}  // namespace quarn::c_abi
