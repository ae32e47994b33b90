// The session's reader factory: picks the reader for a finished statement
// response (empty, inline Arrow, inline-Arrow streaming, cloud links) and
// wraps it in the post-processor, so every
// result the session hands out has passed post-processing.
//
// Immutable after construction; shared read-only by every statement of the
// session; create_reader never waits. Holds the transport weakly: the
// session owns both, and only the readers that still fetch chunks keep the
// transport alive past it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <arrow/type_fwd.h>
#include <boost/asio/any_io_executor.hpp>

#include "client/rest_records.h"
#include "client/vesk/transport.h"
#include "logging/span.h"
#include "quarn_error.h"
#include "reader/inline/streaming.h"
#include "reader/reader_factory.h"
#include "reader/result_reader.h"
#include "reader/ipc/arrow_parser.h"

namespace quarn::client {
class VantrelHttpClient;
}

namespace quarn::reader {

struct DownloadSettings {
  std::chrono::milliseconds retry_delay{1500};
  std::optional<std::chrono::milliseconds> chunk_wait_timeout{std::chrono::seconds(30)};
  std::uint64_t link_prefetch_window = 10;
  std::uint64_t max_chunks_in_memory = 16;
  double slow_download_threshold_mbps = 0.1;
  std::uint64_t merge_target_rows = 0;
  std::uint64_t inline_max_chunks_in_memory = 4;
  std::uint32_t max_download_attempts = 5;
  bool skyhaul_enabled = true;
};

// The schema of a result without Arrow data: one nullable field per manifest
// column (sql_type_to_arrow of its type text, Utf8 when that gives none), no
// metadata. Without a manifest: no fields, and a warn event in `span`.
std::shared_ptr<arrow::Schema> schema_from_manifest(const std::optional<client::ResultManifest>& manifest,
                                                    const logging::SpanContext* span = nullptr);

// Lz4Frame exactly when the manifest's result_compression is "LZ4_FRAME".
CompressionCodec compression_of(const std::optional<client::ResultManifest>& manifest);

// The inline chunk source over the session's transport; its requests carry
// the result's gate (none when null).
class TransportInlineChunkSource final : public InlineChunkSource {
 public:
  explicit TransportInlineChunkSource(std::shared_ptr<client::VeskTransport> transport,
                                      std::shared_ptr<client::RequestGate> gate = nullptr)
      : transport_(std::move(transport)), gate_(std::move(gate)) {}
  std::string debug_string() const override { return transport_->debug_string(); }
  boost::asio::awaitable<Result<client::InlineChunk>> get_inline_chunk(
      std::string statement_id, std::int64_t chunk_index, std::int64_t row_offset) override {
    return transport_->get_inline_chunk(std::move(statement_id), chunk_index, row_offset, gate_);
  }

 private:
  std::shared_ptr<client::VeskTransport> transport_;
  std::shared_ptr<client::RequestGate> gate_;
};

class SessionReaderFactory final : public ReaderFactory {
 public:
  struct Options {
    // Where the prefetch tasks of the readers run (the session's runtime).
    boost::asio::any_io_executor runtime{};
    DownloadSettings config{};
    std::weak_ptr<client::VeskTransport> transport{};
    std::shared_ptr<client::VantrelHttpClient> http_client{};
    bool complex_types_as_json = false;
    bool intervals_as_string = false;
    // The session's span: the factory's events and those of the readers it
    // builds carry it.
    logging::Span span{};
  };

  explicit SessionReaderFactory(Options options) : options_(std::move(options)) {}

  // The raw reader wrapped in a ResultPostProcessor (settled on first use).
  Result<std::unique_ptr<ResultReader>> create_reader(
      std::string_view statement_id, const client::StatementResponse& response) override;
  Result<std::unique_ptr<ResultReader>> create_reader(std::string_view statement_id,
                                                      client::StatementResponse&& response) override;

  // The decision rules without the post-processor. `attachment` is the
  // response's attachment (may be taken over); null when absent.
  Result<std::unique_ptr<ResultReader>> create_raw_reader(
      std::string_view statement_id, const client::StatementResponse& response,
      std::shared_ptr<arrow::Buffer> attachment) const;

  const Options& options() const { return options_; }

 private:
  // The cloud-link reader over the response's external links; its
  // downloads start at once, and their failures surface through the reader.
  Result<std::unique_ptr<ResultReader>> create_skyhaul_reader(std::string_view statement_id,
                                                              const client::StatementResponse& response,
                                                              CompressionCodec codec) const;
  Result<std::unique_ptr<ResultReader>> wrap(Result<std::unique_ptr<ResultReader>> raw,
                                             const client::StatementResponse& response) const;

  Options options_;
};

}  // namespace quarn::reader
