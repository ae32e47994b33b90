#include "reader/result_reader.h"

#include <arrow/record_batch.h>

namespace quarn::reader {

boost::asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> EmptyReader::schema() {
  co_return schema_;
}

boost::asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> EmptyReader::next_batch() {
  co_return std::shared_ptr<arrow::RecordBatch>{};
}

MemoryBatchReader::MemoryBatchReader(std::shared_ptr<arrow::Schema> schema,
                                     std::vector<std::shared_ptr<arrow::RecordBatch>> batches)
    : schema_(std::move(schema)),
      batches_(std::make_move_iterator(batches.begin()), std::make_move_iterator(batches.end())) {}

boost::asio::awaitable<Result<std::shared_ptr<arrow::Schema>>> MemoryBatchReader::schema() {
  co_return schema_;
}

boost::asio::awaitable<Result<std::shared_ptr<arrow::RecordBatch>>> MemoryBatchReader::next_batch() {
  if (batches_.empty()) co_return std::shared_ptr<arrow::RecordBatch>{};
  auto batch = std::move(batches_.front());
  batches_.pop_front();
  co_return batch;
}

}  // namespace quarn::reader
