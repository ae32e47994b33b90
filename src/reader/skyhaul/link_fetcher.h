// The chunk links of one cloud-link result: a cache of every presigned link
// seen so far, keyed by chunk index, and the continuation state that says
// where the next links request to the server starts.
//
// VeskChunkLinkFetcher keeps fetching pages of links in the background, at
// most one run at a time, until the cache reaches link_prefetch_window chunk
// indices past the furthest chunk the consumer asked for. When the consumer
// outruns it, get_links fetches synchronously. Breaches of the server's
// continuation contract are repaired (never reported as errors) and warned
// about once per fetcher. A page that names no next chunk while the result
// still owes rows (the manifest's total_row_count) does not end the links:
// the next index is asked for.
//
// Each page of the continuation is requested from the server once: the
// requests that extend it (the prefetch run's and get_links' own) go one at
// a time, and each looks at the cache again before it asks.
//
// Thread safety: every operation may run concurrently from any thread. The
// counters only move forward (atomic maxima); a cache insert replaces a whole
// link; no lock is held across an await.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/vesk/link.h"
#include "client/vesk/transport.h"
#include "quarn_error.h"
#include "reader/skyhaul/async_slots.h"

namespace quarn::reader::skyhaul {

using client::SkyHaulLink;
// One page of links; also what get_links answers.
using ChunkLinkPage = client::ChunkLinkBatch;

// A link counts as expired from 30 s before its expiration on, so that a
// download started now does not run into the expiry.
inline constexpr std::chrono::seconds kLinkExpiryMargin{30};
bool is_expired(const SkyHaulLink& link,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

class ChunkLinkFetcher {
 public:
  virtual ~ChunkLinkFetcher() = default;
  virtual std::string debug_string() const = 0;
  // Links starting at `chunk_index`, from the cache when it has them.
  // `row_offset` is sent only when the server must be asked at once.
  virtual boost::asio::awaitable<Result<ChunkLinkPage>> get_links(std::int64_t chunk_index,
                                                                  std::int64_t row_offset) = 0;
  // The server's link for exactly `chunk_index`.
  virtual boost::asio::awaitable<Result<SkyHaulLink>> fetch_link(std::int64_t chunk_index) = 0;
  // A fresh page from the server starting at `chunk_index`, stored in the
  // cache (replacing older links) and returned.
  virtual boost::asio::awaitable<Result<std::vector<SkyHaulLink>>> refresh_links(
      std::int64_t chunk_index, std::int64_t row_offset) = 0;
  virtual const std::string& statement_id() const = 0;
  // Nobody will ask for links any more: from the return on no links request
  // starts or goes on the wire (background fetching stops at its next step,
  // later calls fail with kind Cancelled); a request in flight finishes, and
  // the prefetch logs its failure at debug. Blocks only while a request that
  // passed the result's gate is being written (client::RequestGate).
  virtual void close() {}
};

class VeskChunkLinkFetcher final : public ChunkLinkFetcher,
                                   public std::enable_shared_from_this<VeskChunkLinkFetcher> {
 public:
  struct Options {
    std::string statement_id;
    // Not empty: the links of the first statement response.
    std::vector<SkyHaulLink> initial_links;
    std::optional<std::int64_t> total_chunk_count;
    std::optional<std::int64_t> total_row_count;
    std::uint64_t link_prefetch_window = 10;
    // Where background runs are spawned.
    boost::asio::any_io_executor runtime;
    std::shared_ptr<client::VeskTransport> transport;
    // The gate every links request carries, shared with the rest of the
    // result's requests; a gate of its own when null.
    std::shared_ptr<client::RequestGate> gate;
  };

  // Caches the initial links, settles the continuation and gives the
  // background prefetch its first chance to start.
  static std::shared_ptr<VeskChunkLinkFetcher> create(Options options);

  std::string debug_string() const override;
  boost::asio::awaitable<Result<ChunkLinkPage>> get_links(std::int64_t chunk_index,
                                                          std::int64_t row_offset) override;
  boost::asio::awaitable<Result<SkyHaulLink>> fetch_link(std::int64_t chunk_index) override;
  boost::asio::awaitable<Result<std::vector<SkyHaulLink>>> refresh_links(
      std::int64_t chunk_index, std::int64_t row_offset) override;
  const std::string& statement_id() const override { return statement_id_; }
  void close() override { gate_->close(); }
  // Closed by close(), or by whoever else closes the result's gate (the
  // provider, the statement): the fetcher's one closed state.
  bool closed() const noexcept { return gate_->closed(); }

  // Observers of the continuation state.
  std::int64_t next_server_fetch_index() const { return next_server_fetch_index_.load(); }
  std::int64_t next_row_offset() const { return next_row_offset_.load(); }
  std::int64_t current_consumer_index() const { return current_consumer_index_.load(); }
  bool all_links_fetched() const { return all_links_fetched_.load(); }
  bool prefetch_in_progress() const { return prefetch_in_progress_.load(); }
  std::size_t cached_links() const;
  std::optional<SkyHaulLink> cached_link(std::int64_t chunk_index) const;

  // The ceiling past which a growing continuation is warned about.
  static std::int64_t runaway_ceiling(std::optional<std::int64_t> total_chunk_count);

 private:
  explicit VeskChunkLinkFetcher(Options options);

  void cache(const std::vector<SkyHaulLink>& links);
  // The page get_links answers without the server, if it can.
  std::optional<ChunkLinkPage> from_cache(std::int64_t chunk_index) const;
  // A page whose last link is `last` names no continuation: true when the
  // result still owes rows past it, so the links go on at its successor.
  bool rows_owed_after(const SkyHaulLink& last) const;
  // Appends the cached links of `from`, `from` + 1, ... up to the first gap.
  void extend_from_cache(ChunkLinkPage& page, std::int64_t from) const;
  // Moves the continuation past the last link of a fetched page; returns the
  // index the next request starts at.
  std::int64_t advance_after_fetch(const SkyHaulLink& last, std::string_view label);
  void maybe_trigger_prefetch();
  static boost::asio::awaitable<void> prefetch_loop(std::shared_ptr<VeskChunkLinkFetcher> self);

  void warn_total_count_fallback(std::string_view label);
  void warn_no_continuation(std::string_view label);
  void warn_no_continuation_rows_owed(std::string_view label, const SkyHaulLink& last);
  void warn_non_monotonic(std::string_view label, std::int64_t server_next, std::int64_t last_index,
                          std::int64_t clamped_to);
  void warn_runaway(std::string_view label, std::int64_t next, std::int64_t ceiling);
  void warn_empty_batch(std::string_view label, std::int64_t from, std::int64_t to);

  const std::optional<std::int64_t> total_chunk_count_;
  const std::optional<std::int64_t> total_row_count_;
  const boost::asio::any_io_executor runtime_;
  const std::string statement_id_;
  const std::shared_ptr<client::VeskTransport> transport_;
  // Never null. Closed once the fetcher is: no state of its own says so, so
  // that every decision (asking the server, the level of a failure) follows
  // the result's gate however its close came.
  const std::shared_ptr<client::RequestGate> gate_;
  const std::int64_t link_prefetch_window_;

  mutable std::mutex cache_mu_;
  std::unordered_map<std::int64_t, SkyHaulLink> link_cache_;  // guarded by cache_mu_

  std::atomic<std::int64_t> next_server_fetch_index_{0};
  std::atomic<std::int64_t> current_consumer_index_{0};
  std::atomic<std::int64_t> next_row_offset_{0};
  std::atomic<bool> all_links_fetched_{false};
  std::atomic<bool> prefetch_in_progress_{false};
  std::atomic<bool> warned_total_count_fallback_{false};
  std::atomic<bool> warned_no_continuation_{false};
  std::atomic<bool> warned_non_monotonic_{false};
  std::atomic<bool> warned_runaway_{false};
  std::atomic<bool> warned_empty_batch_{false};
  // Held by a prefetch run for its whole length.
  AsyncSlots fetch_lock_;
  // Held by a request that extends the continuation (a prefetch page or a
  // cache miss of get_links) from before it looks at the cache until its
  // answer is cached: a second request for the same page finds it there.
  AsyncSlots page_lock_;
};

}  // namespace quarn::reader::skyhaul
