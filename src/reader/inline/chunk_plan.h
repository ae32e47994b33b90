// Reading a chunked inline result, as decisions without I/O.
//
// The inline reader's fetch stage feeds every outcome of a chunk request (the
// answer, or the request's error) into `next_inline_action` and does what it
// says: ask for the next chunk, end the result, or fail it. All the rules
// that hold an answer against the request and the manifest live here, so
// they are tested as sequences of answers without sockets or Arrow data.
//
// Invariants the rules keep, whatever the server answers:
// - an answer becomes rows only when its chunk_index and row_offset are the
//   ones asked for, so no row position is handed out twice and none is
//   skipped;
// - requests go to strictly increasing indices, so no index is asked for
//   twice and no sequence of answers can make the reader loop;
// - a result starts at chunk 0, row_offset 0: the chunk the statement
//   response carries has no other label;
// - the rows handed out never exceed the manifest's total_row_count; once
//   they reach it the result ends and no further chunk is asked for, and a
//   result that ends before it (or, without it, before total_chunk_count
//   chunks) ends with DataLoss;
// - a negative total_row_count (a server that does not know the total) is
//   no total: every rule below reads it as absent (known_row_total), so the
//   rows are all handed out, bounded by total_chunk_count.
//
// Pure functions of their arguments: no state, no clock, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "client/vesk/transport.h"
#include "quarn_error.h"

namespace quarn::reader {

// What the manifest announced; either may be absent. A negative row_count
// counts as absent.
struct InlineTotals {
  std::optional<std::int64_t> row_count;    // total_row_count
  std::optional<std::int64_t> chunk_count;  // total_chunk_count
};

// Where the reading stands: the request that is out and what the answers
// before it handed out.
struct InlineCursor {
  std::int64_t chunk_index = 0;
  std::int64_t row_offset = 0;
  // No answer named this index: it is asked for because the manifest still
  // owes rows or chunks.
  bool assumed = false;
  // Rows handed out and answers read before this request.
  std::int64_t rows = 0;
  std::int64_t chunks = 0;
};

// The request was answered. Only the answer's metadata is read (never its
// attachment), so the decision can be made before the chunk is decoded.
struct InlineAnswered {
  const client::InlineChunk& answer;
};
// The request failed with `error`.
struct InlineRequestFailed {
  QuarnError error;
};
using InlineEvent = std::variant<InlineAnswered, InlineRequestFailed>;

struct InlineAction {
  enum class Kind : std::uint8_t {
    // Hand out `rows` rows of the answer, then send the request `next`.
    Request,
    // Hand out `rows` rows of the answer; the result ends after them.
    End,
    // Hand out `rows` rows of the answer (none after a failed request), then
    // end the result with `error`.
    Fail,
    // The answer is not the one asked for or contradicts itself or the
    // manifest: nothing of it is handed out; the result ends with `error`.
    Refuse,
  };
  Kind kind = Kind::End;
  // The answer's rows to hand out: its chunk record's row_count, cut so that
  // the result never passes total_row_count. Request, End and Fail only.
  std::int64_t rows = 0;
  // Request only.
  std::optional<InlineCursor> next;
  // Fail and Refuse only; always DataLoss, except that a failed request
  // whose index an answer named fails with the request's own error.
  std::optional<QuarnError> error;
};

// The action after `event`, the outcome of the request `cursor` describes.
//
// An answer is refused (DataLoss) when its chunk_index or row_offset is not
// the one asked for, when its row_count is negative, when the next index it
// names is not past its own, or when that index lies beyond the manifest's
// total_chunk_count. Otherwise its rows are handed out, and:
// - a named next index is asked for next;
// - with none named, the index after the answer's is asked for (an assumed
//   request) while total_row_count is owed and the answer handed out rows,
//   or, without total_row_count, while total_chunk_count says chunks follow;
//   never past total_chunk_count;
// - else the result ends, with DataLoss when total_row_count is still owed
//   (result_shortfall), or, without it, when total_chunk_count chunks were
//   not reached (chunk_count_shortfall).
// A failed assumed request means the rows or chunks it was asked for are not
// there: the same shortfall, with the request's error as its cause. Any other
// failed request fails the result with its own error.
InlineAction next_inline_action(const InlineCursor& cursor, const InlineEvent& event, const InlineTotals& totals);

// The action for the chunk the statement response carries, which no request
// asked for: a result starts at its first row, so a chunk labelled other
// than chunk 0 at row_offset 0 is refused (DataLoss); otherwise as
// next_inline_action for a request of chunk 0 at row_offset 0.
InlineAction first_inline_action(const client::InlineChunk& first, const InlineTotals& totals);

// Why the chunk a statement response carries cannot start a result (DataLoss
// unless it is chunk 0 at row_offset 0), or none. Also for a response that
// carries the whole result in that one chunk.
std::optional<QuarnError> first_chunk_label_refusal(std::int64_t chunk_index, std::int64_t row_offset);

}  // namespace quarn::reader
