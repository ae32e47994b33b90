// The records the parts of one cloud-link download share: the chunk map
// (chunk index to ChunkEntry) and the download statistics.
//
// Entry life: absent -> Pending (a links page cached, or a refresh created
// it) -> Downloading (a scheduling pass claimed it; the only transition that
// starts a download) -> Retrying* -> Ready | Failed | MergeFailed. Ready ->
// absent when the consumer takes it. Failed and MergeFailed are final. A
// refresh may replace the link of an entry in any state and changes nothing
// else.
//
// Thread safety: every access takes the map's lock for one short, non-waiting
// step; nothing is held across an await. Callers copy out what they need.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <arrow/record_batch.h>
#include <arrow/type_fwd.h>

#include "client/vesk/link.h"
#include "quarn_error.h"

namespace quarn::reader::skyhaul {

using RecordBatches = std::vector<std::shared_ptr<arrow::RecordBatch>>;

enum class ChunkStateKind : std::uint8_t { Pending, Downloading, Ready, Failed, Retrying, MergeFailed };

struct ChunkState {
  ChunkStateKind kind = ChunkStateKind::Pending;
  // The error's text form, for Failed and MergeFailed.
  std::string message{};
  // The download's failure itself, for Failed: a waiter reports rows found
  // missing as the DataLoss they are.
  std::optional<QuarnError> error{};

  bool in_progress() const {
    return kind == ChunkStateKind::Pending || kind == ChunkStateKind::Downloading ||
           kind == ChunkStateKind::Retrying;
  }
  bool failed() const { return kind == ChunkStateKind::Failed || kind == ChunkStateKind::MergeFailed; }
};

struct ChunkEntry {
  std::optional<client::SkyHaulLink> link{};
  ChunkState state{};
  // Present once Ready.
  std::optional<RecordBatches> batches{};
  // The schema the chunk's stream carried, so that a chunk without batches
  // still names its columns.
  std::shared_ptr<arrow::Schema> stream_schema{};
  std::optional<std::string> last_error{};
};

class ChunkMap {
 public:
  // Runs `f` on the entry (nullptr when absent) under the map's lock.
  template <class F>
  auto with_entry(std::int64_t index, F&& f) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(index);
    return f(it == entries_.end() ? nullptr : &it->second);
  }
  template <class F>
  auto with_entry(std::int64_t index, F&& f) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(index);
    return f(it == entries_.end() ? nullptr : &it->second);
  }
  // Inserts a Pending entry for `link` unless one exists; true when inserted.
  bool insert_pending(const client::SkyHaulLink& link) {
    std::lock_guard lock(mu_);
    return entries_.try_emplace(link.chunk_index, ChunkEntry{.link = link}).second;
  }
  // Replaces the entry's link, or inserts a Pending entry for it.
  void replace_link(const client::SkyHaulLink& link) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = entries_.try_emplace(link.chunk_index, ChunkEntry{.link = link});
    if (!inserted) it->second.link = link;
  }
  std::optional<ChunkEntry> remove(std::int64_t index) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(index);
    if (it == entries_.end()) return std::nullopt;
    ChunkEntry out = std::move(it->second);
    entries_.erase(it);
    return out;
  }
  std::optional<ChunkState> state(std::int64_t index) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(index);
    if (it == entries_.end()) return std::nullopt;
    return it->second.state;
  }
  std::optional<client::SkyHaulLink> link(std::int64_t index) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(index);
    if (it == entries_.end()) return std::nullopt;
    return it->second.link;
  }
  bool contains(std::int64_t index) const {
    std::lock_guard lock(mu_);
    return entries_.contains(index);
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::int64_t, ChunkEntry> entries_;
};

// Download statistics of one result; lock-free counters, so a reader of
// several of them may see values of slightly different moments.
struct ChunkMetrics {
  std::optional<std::int32_t> total_chunks_present{};
  std::atomic<std::int64_t> initial_chunk_latency_ms{-1};
  std::atomic<std::int64_t> slowest_chunk_latency_ms{0};
  std::atomic<std::int64_t> sum_chunk_download_ms{0};
  std::atomic<std::int32_t> chunks_iterated{0};
  std::atomic<std::int32_t> chunks_downloaded{0};
};

}  // namespace quarn::reader::skyhaul
