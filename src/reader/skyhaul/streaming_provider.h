// SkyHaulStreamingProvider: the engine behind a cloud-link result. It keeps
// the chunk map, starts chunk downloads in increasing chunk order while fewer
// than max_chunks_in_memory chunks are started and not yet taken by the
// consumer, refreshes expired links in batches (one request at a time per
// result), and lets the consumer wait for a given chunk.
//
// Each started chunk runs as its own task on its own strand of the runtime:
// it makes sure the chunk's link is fresh, downloads and parses the body,
// cuts it to the link's row count, retries failed attempts, stores the
// outcome in the chunk map and signals `chunk_ready`. Chunk tasks hold only
// the shared DownloadContext, never the provider, so releasing the reader
// destroys the provider; that abandons it (as the reader does when the
// caller closes the result while a pass still holds the provider): the
// download context is cancelled, which aborts the transfers, pauses and
// refresh waits still running, and the link prefetch stops. Nothing is left
// running for a result nobody reads, no request starts for it, and what the
// work in flight meets is the caller's doing, logged at debug. Every request
// of the result carries one RequestGate, which both abandon and
// statement_closed close: from their return on no request of the result
// leaves the process.
//
// Memory is bounded in chunks: at most max_chunks_in_memory chunks are
// downloading, retrying, ready or failed and not yet taken. Of those, a
// started task waits for its turn on the wire (transfer_slots_for) and then
// for a decoding slot (default_decode_slots) before it does either.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "client/http.h"
#include "client/request_gate.h"
#include "quarn_error.h"
#include "reader/result_reader.h"
#include "reader/skyhaul/body_pool.h"
#include "reader/skyhaul/chunk_map.h"
#include "reader/skyhaul/async_slots.h"
#include "reader/skyhaul/link_fetcher.h"

namespace quarn::reader::skyhaul {

using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A one-way cancellation flag with callbacks. cancel() runs every registered
// callback once (outside the lock); a callback registered after cancel() is
// not run: callers check cancelled() after registering.
class CancellationToken {
 public:
  using Id = std::uint64_t;
  Id add(std::function<void()> callback);
  void remove(Id id);
  void cancel();
  bool cancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  Id next_id_ = 1;
  std::vector<std::pair<Id, std::function<void()>>> callbacks_;
};

// Wakes one waiter, or keeps one wake-up for the next wait when nobody waits.
class ChunkReady {
 public:
  explicit ChunkReady(const boost::asio::any_io_executor& executor)
      : channel_(std::make_shared<WakeChannel>(executor, 1)) {}
  void notify() { channel_->try_send(boost::system::error_code{}); }
  // Returns false when `timeout` passed first.
  boost::asio::awaitable<bool> wait(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<WakeChannel> channel_;
};

// The one-refresh-at-a-time state of a result's batched link refresh.
struct RefreshState {
  std::atomic<bool> in_progress{false};
  // The waiters of the refresh now running; woken (and dropped) when it ends.
  std::mutex mu;
  std::vector<std::weak_ptr<WakeChannel>> waiters;
  // Counted for observers: link refresh requests sent.
  std::atomic<std::int64_t> requests{0};

  void register_waiter(const std::shared_ptr<WakeChannel>& waiter);
  void signal_done();
};

// What one result's downloads need besides the link; immutable.
class ChunkDownloader {
 public:
  // The downloader's events carry `span` (the session's).
  ChunkDownloader(std::shared_ptr<client::VantrelHttpClient> http_client, double slow_download_threshold_mbps,
                  bool lz4_compressed, logging::Span span = nullptr);

  struct Downloaded {
    RecordBatches batches;
    std::shared_ptr<arrow::Schema> stream_schema;
  };
  // One attempt: GET the link (its own headers, no Authorization), parse the
  // body, cut it to the link's row count. fetch() then decode().
  // The GET carries `gate` (none when null).
  boost::asio::awaitable<Result<Downloaded>> download(const client::SkyHaulLink& link,
                                                      std::shared_ptr<client::RequestGate> gate = nullptr) const;
  // The GET alone: the chunk's body as received. A transfer that receives
  // nothing for stall_timeout() fails.
  boost::asio::awaitable<Result<std::shared_ptr<arrow::Buffer>>> fetch(
      const client::SkyHaulLink& link, std::shared_ptr<client::RequestGate> gate = nullptr) const;
  // Parses a body and cuts it to the link's row count; a body with fewer
  // rows than the link declares is a DataLoss error. CPU-bound (LZ4 and
  // Arrow validation), any thread, concurrent calls share nothing.
  Result<Downloaded> decode(const client::SkyHaulLink& link, std::shared_ptr<arrow::Buffer> body) const;

  // The list cut to at most `row_count` rows (zero-copy slices); a negative
  // row_count leaves it unchanged.
  static RecordBatches trim_to_row_count(RecordBatches batches, std::int64_t row_count,
                                         const logging::SpanContext* span = nullptr);

  // Why no request can be made from `link` at all (a URL that is not an
  // absolute http or https URL, a header that cannot go on the wire): the
  // error, which no retry can change. Nothing when it can be sent.
  static std::optional<QuarnError> unusable(const client::SkyHaulLink& link);

  // How long a transfer may receive no byte before the attempt fails: a
  // quarter of the request timeout, within [1 s, 30 s]. 30 s outlasts the
  // gaps a live transfer has (the storage's first byte, several TCP
  // retransmissions backing off 1 + 2 + 4 + 8 s); a quarter keeps a chunk's
  // five attempts against a storage that never answers near one request
  // timeout in all, where each of them would otherwise wait the whole
  // timeout.
  static std::chrono::seconds stall_window_for(client::Duration request_timeout);
  std::chrono::seconds stall_timeout() const { return stall_timeout_; }

  // Whether a body of `bytes` received in `seconds` warrants the slow-download
  // warning: slower than the threshold, and large enough that the threshold
  // speed would take at least kSlowJudgedSeconds for it. Below that a fixed
  // cost (connection set-up, the storage's time to the first byte, a busy
  // moment of this process) can make any link look slow: only a latency over
  // kSlowJudgedSeconds can make a link at the threshold speed look slower.
  static constexpr double kSlowJudgedSeconds = 10.0;
  static bool is_slow_download(std::uint64_t bytes, double seconds, double threshold_mbps);

  bool lz4_compressed() const { return lz4_compressed_; }

 private:
  // Decoded bodies kept for the next transfers: a few more than are on the
  // wire at once by default.
  static constexpr std::size_t kKeptBodies = 8;

  std::shared_ptr<client::VantrelHttpClient> http_client_;
  double slow_download_threshold_mbps_;
  bool lz4_compressed_;
  std::chrono::seconds stall_timeout_;
  std::shared_ptr<BodyPool> bodies_;
  logging::Span span_;
};

// Consecutive batches concatenated into batches of at least `target_rows`
// rows (the last may hold fewer).
// Its event carries `span`.
Result<RecordBatches> merge_batches(RecordBatches batches, std::uint64_t target_rows,
                                    const logging::SpanContext* span = nullptr);

struct ProviderSettings {
  std::chrono::milliseconds retry_delay{1500};
  std::optional<std::chrono::milliseconds> chunk_wait_timeout{std::chrono::seconds(30)};
  std::uint64_t max_chunks_in_memory = 16;
  std::uint64_t merge_target_rows = 0;
  std::uint32_t max_download_attempts = 5;
};

// Chunk transfers of one result on the wire at once, out of the
// `max_chunks_in_memory` chunks it may hold: about a third, at least one.
// Transfers share the bandwidth, so with every held chunk on the wire they
// all finish late together, the consumer (which takes chunks in order) waits
// for the first, and the slots of finished chunks stay taken meanwhile. With
// fewer on the wire chunks arrive close to chunk order, one after another,
// and the other slots hold decoded chunks ready for the consumer.
std::size_t transfer_slots_for(std::uint64_t max_chunks_in_memory);

// Chunk bodies decoded at once by one result. Decoding a chunk keeps a
// runtime thread busy for tens of milliseconds; the transfers (one curl
// driver for the whole runtime), the link requests and the consumer's calls
// all need a free runtime thread to move on, so decoding never takes them
// all. Two are left to them.
std::size_t default_decode_slots();

// The parts of a result that chunk tasks share with the provider.
struct DownloadContext {
  boost::asio::any_io_executor runtime;
  ProviderSettings settings;
  std::shared_ptr<ChunkLinkFetcher> link_fetcher;
  std::shared_ptr<ChunkDownloader> downloader;
  ChunkMap chunks;
  ChunkReady chunk_ready;
  // Cancelled when the result is abandoned. Every request of the result
  // (links page, refresh, download attempt) is started only after a look
  // at it, and a failure met once it is cancelled is logged at debug.
  CancellationToken cancellation;
  // Carried by every request of the result, links requests included (the
  // link fetcher shares it); closed when the caller lets the result go,
  // abandoned or with its statement closed (let_go). Never null.
  std::shared_ptr<client::RequestGate> gate = std::make_shared<client::RequestGate>();
  RefreshState refresh_state;
  ChunkMetrics metrics;
  std::string statement_id;
  // The session's span, for the events of the result's downloads.
  logging::Span span;
  // Held by a chunk task while it decodes its body.
  AsyncSlots decode_slots;
  // Held by a chunk task while its body is on the wire.
  AsyncSlots transfer_slots;

  explicit DownloadContext(boost::asio::any_io_executor executor, ProviderSettings provider_settings = {})
      : runtime(executor),
        settings(provider_settings),
        chunk_ready(executor),
        decode_slots(executor, default_decode_slots()),
        transfer_slots(executor, transfer_slots_for(provider_settings.max_chunks_in_memory)) {}

  // The caller let the result go: abandoned it, or closed its statement
  // while it may still be read. Nothing starts a request then, and what the
  // work in flight meets is logged at debug.
  bool let_go() const noexcept { return gate->closed(); }
};

// Replaces the links of a window of chunks, starting at `chunk_index`, with
// one links request; at most one such request per result at a time, and a
// caller that finds one running waits for it and uses its links when they
// cover its chunk. On success the chunk map holds an entry with a link for
// `chunk_index`. `refused_url` is a URL of the chunk that the storage refused
// as expired: a link with that URL needs a refresh, whatever its expiration
// says.
boost::asio::awaitable<Status> refresh_links_batch(std::shared_ptr<DownloadContext> context,
                                                   std::int64_t chunk_index,
                                                   std::optional<std::string> refused_url = std::nullopt);

class SkyHaulStreamingProvider : public std::enable_shared_from_this<SkyHaulStreamingProvider>,
                                 public ResultSwitch {
 public:
  struct Options {
    boost::asio::any_io_executor runtime;
    ProviderSettings settings;
    std::shared_ptr<ChunkLinkFetcher> link_fetcher;
    std::shared_ptr<ChunkDownloader> downloader;
    std::string statement_id;
    std::optional<std::int64_t> total_chunk_count;
    std::optional<std::int64_t> total_row_count;
    // Columns of a result whose chunks carry no schema of their own.
    std::shared_ptr<arrow::Schema> fallback_schema;
    // The session's span: the provider's events carry it.
    logging::Span span{};
    // The gate of the result's requests, shared with the link fetcher; one
    // of its own when null.
    std::shared_ptr<client::RequestGate> gate{};
  };

  static std::shared_ptr<SkyHaulStreamingProvider> create(Options options);
  // Abandons first.
  ~SkyHaulStreamingProvider() override;

  // Nobody reads the result any more: closes the gate and the link fetcher
  // and cancels the download context. From the return on no request of
  // this result starts or goes on the wire (no links page, refresh,
  // download or retry); transfers, pauses and refresh waits in progress are
  // aborted, a links request in flight finishes, and what any of them meets
  // is logged at debug only. Later waits for a chunk fail. Idempotent, any
  // thread; blocks only while a request that passed the gate is written.
  void abandon() noexcept override;

  // The caller closed the result's statement and may read on: closes the
  // gate and the link fetcher, as abandon does, but lets the transfers and
  // links requests already on the wire finish. Chunks that are ready, or
  // arrive from those transfers, are still handed out; a wait for any other
  // chunk, or for one whose transfer failed, fails with
  // statement_closed_by_caller. Idempotent, any thread.
  void statement_closed() noexcept override;

  // Spawns `initialize` on the runtime (holding the provider while it runs).
  void start();
  boost::asio::awaitable<void> initialize();
  // One scheduling pass; never fails.
  boost::asio::awaitable<void> schedule_downloads();
  // A scheduling pass spawned on the runtime (holding the provider while it
  // runs), for a caller that must not wait for the links it may fetch.
  void schedule_in_background();
  // Success once the chunk is Ready; the failure of a Failed chunk; an error
  // when the chunk cannot arrive. Every wait is bounded.
  boost::asio::awaitable<Status> wait_for_chunk(std::int64_t chunk_index);

  const std::shared_ptr<DownloadContext>& context() const { return context_; }

  // Consumer state (used by the reader).
  std::mutex current_mu;
  std::vector<std::shared_ptr<arrow::RecordBatch>> current_batches;  // guarded by current_mu
  std::size_t current_position = 0;                                   // guarded by current_mu
  std::atomic<std::int64_t> consumer_chunk_index{0};
  std::atomic<std::int64_t> next_download_index{0};
  std::atomic<std::uint64_t> chunks_in_memory{0};
  std::atomic<std::uint64_t> peak_chunks_in_memory{0};
  std::atomic<bool> end_of_stream{false};
  const std::optional<std::int64_t> total_chunk_count;
  const std::optional<std::int64_t> total_row_count;
  const std::shared_ptr<arrow::Schema> fallback_schema;

  std::uint64_t max_chunks_in_memory() const { return context_->settings.max_chunks_in_memory; }

 private:
  explicit SkyHaulStreamingProvider(Options options);
  void cache_page(const ChunkLinkPage& page);
  void note_link_failure(std::optional<QuarnError> error);
  std::optional<QuarnError> link_failure() const;

  std::shared_ptr<DownloadContext> context_;
  // Passes overlap (the consumer's, the one after each release, the first
  // one): taking the next index to download and adding links happen under
  // this lock, so a pass that waited for links never puts back an entry for
  // a chunk another pass has already downloaded (and the consumer taken).
  std::mutex schedule_mu_;
  mutable std::mutex link_failure_mu_;
  // The last links request of a pass failed (cleared by one that succeeds).
  std::optional<QuarnError> link_failure_;
};

}  // namespace quarn::reader::skyhaul
