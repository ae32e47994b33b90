// The download statistics a result reader reports for the statement's usage
// record. Readers fill it; telemetry turns it into the event's chunk details.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quarn::telemetry {

struct ChunkDetails {
  std::optional<std::int32_t> total_chunks_present{};
  std::optional<std::int32_t> total_chunks_iterated{};
  std::optional<std::chrono::nanoseconds> initial_chunk_latency{};
  std::optional<std::chrono::nanoseconds> slowest_chunk_latency{};
  std::optional<std::chrono::nanoseconds> sum_chunks_download_time{};
};

}  // namespace quarn::telemetry
