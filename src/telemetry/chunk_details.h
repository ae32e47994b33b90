// The download statistics a result reader reports for a statement's usage
// record. Readers fill them; the statement recorder copies them into the
// record when the result ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quarn::telemetry {

struct ChunkDetails {
  std::optional<std::int32_t> total_chunks_present;
  std::optional<std::int32_t> total_chunks_iterated;
  std::optional<std::chrono::nanoseconds> initial_chunk_latency;
  std::optional<std::chrono::nanoseconds> slowest_chunk_latency;
  std::optional<std::chrono::nanoseconds> sum_chunks_download_time;
};

}  // namespace quarn::telemetry
