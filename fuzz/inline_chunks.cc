// Inline chunk answers: a script of answers (and failed requests) drives the
// inline reader's decision of what to ask next, as a server that replays,
// skips, repeats or contradicts itself would.
//
// Input: one flag byte (bit 0: the manifest gives total_row_count, bit 1:
// total_chunk_count, bit 2: that total_row_count is negative, as from a server
// that does not know it), the two totals, then the first chunk and each answer
// as five small signed numbers (chunk_index, row_offset, row_count, next index,
// and whether the next index is named or the request fails).
//
// Properties: the first chunk becomes rows only as chunk 0 at row_offset 0;
// requests go to strictly increasing indices and each asks for the row right
// after the rows handed out so far (no row position twice, none skipped); the
// rows handed out never pass total_row_count, and once they reach it nothing
// more is asked for; a result that ends cleanly holds every announced row;
// every error is DataLoss or the failed request's own; the run ends within
// the script. A negative total_row_count announces nothing: every decision is
// the one made without the total.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz_support.h"
#include "reader/inline/chunk_plan.h"

namespace {

using quarn::ErrorKind;
using quarn::QuarnError;
using quarn::client::InlineChunk;
using quarn::fuzz::shown;
using quarn::reader::InlineAction;
using quarn::reader::InlineAnswered;
using quarn::reader::InlineCursor;
using quarn::reader::InlineRequestFailed;
using quarn::reader::InlineTotals;
using quarn::reader::first_inline_action;
using quarn::reader::next_inline_action;

struct Bytes {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool left(std::size_t n) const { return size - at >= n; }
  std::int64_t next() { return static_cast<std::int8_t>(data[at++]); }
};

bool same_decision(const InlineAction& a, const InlineAction& b) {
  if (a.kind != b.kind || a.rows != b.rows || a.next.has_value() != b.next.has_value() ||
      a.error.has_value() != b.error.has_value()) {
    return false;
  }
  if (a.next && (a.next->chunk_index != b.next->chunk_index || a.next->row_offset != b.next->row_offset ||
                 a.next->assumed != b.next->assumed || a.next->rows != b.next->rows ||
                 a.next->chunks != b.next->chunks)) {
    return false;
  }
  return !a.error || (a.error->kind == b.error->kind && a.error->message == b.error->message);
}

// A scripted answer, or none when the request fails.
std::optional<InlineChunk> answer(Bytes& in) {
  InlineChunk c;
  c.chunk_index = in.next();
  c.row_offset = in.next() * 4;
  c.row_count = in.next();
  const std::int64_t next = in.next();
  const std::int64_t form = in.next() & 3;
  if (form == 3) return std::nullopt;
  if (form != 0) c.next_chunk_index = next;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3 + 5) return 0;
  const std::string_view input = quarn::fuzz::as_text(data, size);
  Bytes in{data, size};
  const std::uint8_t flags = data[0];
  InlineTotals totals;
  if (flags & 1) {
    const std::int64_t n = data[1];
    totals.row_count = (flags & 4) ? -1 - n : n * 2;
  }
  if (flags & 2) totals.chunk_count = static_cast<std::int64_t>(data[2] % 64);
  // The total the rows are held to, and the totals a negative one stands for.
  InlineTotals without_total = totals;
  if (totals.row_count && *totals.row_count < 0) without_total.row_count.reset();
  const std::optional<std::int64_t> announced = without_total.row_count;
  auto checked = [&](InlineAction action, auto&& decide_without_total) {
    if (without_total.row_count != totals.row_count) {
      QUARN_FUZZ_CHECK(same_decision(action, decide_without_total()),
                       "a negative total_row_count decided otherwise than none for {}", shown(input));
    }
    return action;
  };
  in.at = 3;
  std::optional<InlineChunk> first = answer(in);
  if (!first) return 0;
  first->next_chunk_index = first->next_chunk_index.value_or(first->chunk_index + 1);

  InlineAction action =
      checked(first_inline_action(*first, totals), [&] { return first_inline_action(*first, without_total); });
  if (first->chunk_index != 0 || first->row_offset != 0) {
    QUARN_FUZZ_CHECK(action.kind == InlineAction::Kind::Refuse && action.error->kind == ErrorKind::DataLoss,
                     "took chunk {} at {} as the first chunk for {}", first->chunk_index, first->row_offset,
                     shown(input));
    return 0;
  }
  std::int64_t handed = 0;
  std::int64_t asked_index = 0;
  while (true) {
    QUARN_FUZZ_CHECK(action.rows >= 0, "negative rows handed out for {}", shown(input));
    handed += action.rows;
    QUARN_FUZZ_CHECK(!announced || handed <= *announced, "{} rows handed out of {} for {}", handed, *announced,
                     shown(input));
    if (action.kind != InlineAction::Kind::Request) {
      const bool clean = action.kind == InlineAction::Kind::End;
      QUARN_FUZZ_CHECK(clean == !action.error, "an end with an error, or a failure without one, for {}",
                       shown(input));
      if (clean && announced) {
        QUARN_FUZZ_CHECK(handed == *announced, "ended cleanly after {} of {} rows for {}", handed, *announced,
                         shown(input));
      }
      if (action.error && action.error->kind != ErrorKind::DataLoss) {
        QUARN_FUZZ_CHECK(action.error->message == "request failed", "unexpected error {} for {}",
                         action.error->to_string(), shown(input));
      }
      return 0;
    }
    const InlineCursor next = *action.next;
    QUARN_FUZZ_CHECK(!announced || handed < *announced, "asked for chunk {} after every one of {} rows for {}",
                     next.chunk_index, *announced, shown(input));
    QUARN_FUZZ_CHECK(next.chunk_index > asked_index, "asked for {} after {} for {}", next.chunk_index, asked_index,
                     shown(input));
    QUARN_FUZZ_CHECK(next.rows == handed, "the cursor counts {} rows, {} were handed out, for {}", next.rows, handed,
                     shown(input));
    QUARN_FUZZ_CHECK(next.row_offset == handed, "asked for row {} after {} rows for {}", next.row_offset, handed,
                     shown(input));
    asked_index = next.chunk_index;
    if (!in.left(5)) return 0;
    std::optional<InlineChunk> reply = answer(in);
    if (reply) {
      action = checked(next_inline_action(next, InlineAnswered{*reply}, totals),
                       [&] { return next_inline_action(next, InlineAnswered{*reply}, without_total); });
      if (action.kind != InlineAction::Kind::Refuse) {
        QUARN_FUZZ_CHECK(reply->chunk_index == next.chunk_index && reply->row_offset == next.row_offset,
                         "took chunk {} at {} when {} at {} was asked for, for {}", reply->chunk_index,
                         reply->row_offset, next.chunk_index, next.row_offset, shown(input));
      }
    } else {
      auto failed = QuarnError::unavailable();
      failed.message = "request failed";
      action = checked(next_inline_action(next, InlineRequestFailed{failed}, totals),
                       [&] { return next_inline_action(next, InlineRequestFailed{failed}, without_total); });
      QUARN_FUZZ_CHECK(action.kind == InlineAction::Kind::Fail && action.rows == 0,
                       "a failed request did not fail the result for {}", shown(input));
    }
  }
}
