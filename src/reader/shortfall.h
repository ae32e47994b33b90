// The DataLoss errors of a result that would otherwise end short, and the
// manifest total that every reader holds a result to. Every reader words the
// errors alike, whatever declared the rows that are missing (a cloud link, an
// inline chunk record, the manifest), so that callers and logs see one shape.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quarn_error.h"

namespace quarn::reader {

// The manifest's total_row_count as the total a result is held to: none when
// it is absent or negative. A server that does not know the total says so
// with a negative one, so every road reads it as absent: all rows are handed
// out, bounded by total_chunk_count. Held to a negative total, a result would
// end at once, empty and without an error.
constexpr std::optional<std::int64_t> known_row_total(std::optional<std::int64_t> total_row_count) noexcept {
  if (total_row_count && *total_row_count < 0) return std::nullopt;
  return total_row_count;
}

// A chunk that holds fewer rows than `declared_by` (e.g. "its link") says:
// "Chunk {chunk_index} holds {rows} rows but {declared_by} declares
// {declared}; refusing to return a partial result".
QuarnError chunk_shortfall(std::int64_t chunk_index, std::int64_t rows, std::string_view declared_by,
                           std::int64_t declared);

// A result that ended before the manifest's total_row_count: "Result ended
// after {rows} rows in {chunks} chunks but the manifest announced
// {announced} rows; refusing to return a partial result".
QuarnError result_shortfall(std::int64_t rows, std::int64_t chunks, std::int64_t announced);

// A result without total_row_count that ended before the manifest's
// total_chunk_count: "{what} ended at chunk {chunks} but the manifest
// announced {announced} chunks; refusing to return a partial result", where
// `what` names the road ("Result links", "Inline result").
QuarnError chunk_count_shortfall(std::string_view what, std::int64_t chunks, std::int64_t announced);

// A finished answer whose manifest announces rows that it carries no data
// for: "The manifest announces {announced} rows but {what}; refusing to
// return an empty result", where `what` says what the answer lacks.
QuarnError announced_rows_missing(std::int64_t announced, std::string_view what);

}  // namespace quarn::reader
