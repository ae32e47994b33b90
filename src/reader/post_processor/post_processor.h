// ResultPostProcessor: the reader that wraps every reader the factory yields
// and puts each batch into the advertised shape: fields take the manifest
// columns' names and type descriptions (Arrow field metadata "vantrel.type_*"),
// complex values become JSON text and intervals text when the session asks
// for it, and Null-typed columns always become all-null Utf8 columns.
//
// Owned by one consumer; one operation at a time. Columns that are not
// rewritten are shared with the inner reader's batch, never copied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>
#include <boost/asio/awaitable.hpp>

#include "client/rest_records.h"
#include "quarn_error.h"
#include "reader/result_reader.h"

namespace quarn::reader {

// Field metadata keys written on result fields.
inline constexpr const char* kMetaTypeName = "vantrel.type_name";
inline constexpr const char* kMetaTypeText = "vantrel.type_text";
inline constexpr const char* kMetaTypePrecision = "vantrel.type_precision";
inline constexpr const char* kMetaTypeScale = "vantrel.type_scale";
inline constexpr const char* kMetaTypeIntervalType = "vantrel.type_interval_type";

// The server's description of one result column, as the manifest gives it.
using ManifestColumn = client::ColumnInfo;


// A new schema whose fields at the columns' positions take the column's name
// and the "vantrel.type_*" metadata; other fields and the schema metadata are
// kept. Negative positions are skipped; of two columns with one position the
// later wins.
std::shared_ptr<arrow::Schema> annotate_field_metadata(const std::shared_ptr<arrow::Schema>& schema,
                                                       const std::vector<ManifestColumn>& columns);

class ResultPostProcessor final : public ResultReader {
 public:
  struct Options {
    std::optional<std::vector<ManifestColumn>> columns{};
    bool complex_types_as_json = false;
    bool intervals_as_string = false;
  };

  // Awaits the inner reader's schema and settles the output schema; on
  // error the inner reader is released and the error returned unchanged.
  static boost::asio::awaitable<Result<std::unique_ptr<ResultReader>>> wrap(
      std::unique_ptr<ResultReader> inner, Options options);

  // The same wrapper, built without waiting: the output schema is settled by
  // the first schema() or next_batch() (which then yield the inner schema's
  // error, if any). For callers that cannot await (the synchronous factory
  // interface); observably the same as `wrap` for a stream built on it.
  static std::unique_ptr<ResultPostProcessor> create_deferred(std::unique_ptr<ResultReader> inner,
                                                              Options options);

  boost::asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> schema() override;
  boost::asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> next_batch() override;
  std::optional<ChunkDetails> chunk_details() const override;
  void abandon() noexcept override {
    if (inner_) inner_->abandon();
  }
  std::shared_ptr<ResultSwitch> result_switch() const override {
    return inner_ ? inner_->result_switch() : nullptr;
  }

  struct Transform;  // the settled batch transform (internal)
  ~ResultPostProcessor() override;

 private:
  ResultPostProcessor(std::unique_ptr<ResultReader> inner, Options options);
  boost::asio::awaitable<Status> settle();

  std::unique_ptr<ResultReader> inner_;
  Options options_;
  // Set once settled: the advertised schema and the transform (null when
  // batches pass unchanged).
  std::shared_ptr<arrow::Schema> schema_;
  std::unique_ptr<Transform> transform_;
  bool settled_ = false;
  // The inner schema's error: every later call yields it again.
  std::optional<QuarnError> settle_error_;
};

}  // namespace quarn::reader
