#include "reader/inline/chunk_plan.h"

#include <algorithm>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "reader/shortfall.h"
#include "util/saturating.h"

namespace quarn::reader {

namespace {

QuarnError data_loss(std::string message) {
  auto e = QuarnError::data_loss();
  e.message = std::move(message);
  return e;
}

InlineAction refuse(QuarnError error) {
  InlineAction out;
  out.kind = InlineAction::Kind::Refuse;
  out.error = std::move(error);
  return out;
}

// Why the answer cannot become rows, or none.
std::optional<QuarnError> refusal(const InlineCursor& cursor, const client::InlineChunk& answer,
                                  const InlineTotals& totals) {
  if (answer.chunk_index != cursor.chunk_index || answer.row_offset != cursor.row_offset) {
    return data_loss(fmt::format(
        "Inline chunk answer does not match its request: asked for chunk {} at row_offset {}, got chunk {} at "
        "row_offset {}; refusing to return rows that were not asked for",
        cursor.chunk_index, cursor.row_offset, answer.chunk_index, answer.row_offset));
  }
  if (answer.row_count < 0) {
    return data_loss(fmt::format("Inline chunk {} declares row_count {}; refusing to read a chunk of negative size",
                                 answer.chunk_index, answer.row_count));
  }
  if (!answer.next_chunk_index) return std::nullopt;
  const std::int64_t next = *answer.next_chunk_index;
  if (next <= answer.chunk_index) {
    return data_loss(
        fmt::format("Server returned non-monotonic next_chunk_index: chunk={} next_chunk_index={}; refusing to spin",
                    answer.chunk_index, next));
  }
  if (totals.chunk_count && next >= *totals.chunk_count) {
    return data_loss(fmt::format(
        "Inline chunk {} names next chunk {} but the manifest announced {} chunks; refusing to read past the result",
        answer.chunk_index, next, *totals.chunk_count));
  }
  return std::nullopt;
}

// The shortfall of a result whose last answer left `rows` rows handed out in
// `chunks` answers, the last at index `last_index`; none when nothing is
// owed.
std::optional<QuarnError> shortfall(std::int64_t rows, std::int64_t chunks, std::int64_t last_index,
                                    const InlineTotals& totals) {
  if (totals.row_count) {
    if (rows < *totals.row_count) return result_shortfall(rows, chunks, *totals.row_count);
    return std::nullopt;
  }
  const std::int64_t reached = util::saturating_add(last_index, std::int64_t{1});
  if (totals.chunk_count && reached < *totals.chunk_count) {
    return chunk_count_shortfall("Inline result", reached, *totals.chunk_count);
  }
  return std::nullopt;
}

InlineAction after_answer(const InlineCursor& cursor, const client::InlineChunk& answer,
                          const InlineTotals& totals) {
  if (auto why = refusal(cursor, answer, totals)) return refuse(std::move(*why));

  InlineAction out;
  out.rows = answer.row_count;
  if (totals.row_count) {
    const std::int64_t left = std::max<std::int64_t>(util::saturating_sub(*totals.row_count, cursor.rows), 0);
    out.rows = std::min(out.rows, left);
  }
  const std::int64_t rows = util::saturating_add(cursor.rows, out.rows);
  const std::int64_t chunks = util::saturating_add(cursor.chunks, std::int64_t{1});
  if (totals.row_count && rows >= *totals.row_count) {
    // Every announced row is handed out: a further chunk could only hold
    // rows past the total, so none is asked for, whatever the answer names.
    out.kind = InlineAction::Kind::End;
    return out;
  }

  std::optional<std::int64_t> next_index = answer.next_chunk_index;
  bool assumed = false;
  if (!next_index && answer.chunk_index < std::numeric_limits<std::int64_t>::max()) {
    const std::int64_t successor = answer.chunk_index + 1;
    const bool within_chunks = !totals.chunk_count || successor < *totals.chunk_count;
    // Rows still owed (the total is not reached here): only after an answer
    // that handed some out, so that every assumed request makes progress and
    // the asking ends.
    const bool rows_owed = totals.row_count && out.rows > 0;
    const bool chunks_owed = !totals.row_count && totals.chunk_count && successor < *totals.chunk_count;
    if (within_chunks && (rows_owed || chunks_owed)) {
      next_index = successor;
      assumed = true;
    }
  }
  if (next_index) {
    out.kind = InlineAction::Kind::Request;
    out.next = InlineCursor{*next_index, util::saturating_add(answer.row_offset, answer.row_count), assumed, rows,
                            chunks};
    return out;
  }
  out.error = shortfall(rows, chunks, answer.chunk_index, totals);
  out.kind = out.error ? InlineAction::Kind::Fail : InlineAction::Kind::End;
  return out;
}

InlineAction after_failure(const InlineCursor& cursor, QuarnError error, const InlineTotals& totals) {
  InlineAction out;
  out.kind = InlineAction::Kind::Fail;
  if (!cursor.assumed) {
    out.error = std::move(error);
    return out;
  }
  // No answer named the index: the rows or chunks it was asked for are not
  // there. An assumed request is only made while one of them is owed.
  std::optional<QuarnError> owed =
      shortfall(cursor.rows, cursor.chunks, util::saturating_sub(cursor.chunk_index, std::int64_t{1}), totals);
  out.error = owed ? std::move(*owed).with_cause(std::move(error)) : std::move(error);
  return out;
}

// The totals the rules hold a result to: a negative row_count is no total.
InlineTotals known_totals(const InlineTotals& totals) {
  return InlineTotals{known_row_total(totals.row_count), totals.chunk_count};
}

}  // namespace

std::optional<QuarnError> first_chunk_label_refusal(std::int64_t chunk_index, std::int64_t row_offset) {
  if (chunk_index == 0 && row_offset == 0) return std::nullopt;
  return data_loss(fmt::format(
      "The statement response carries chunk {} at row_offset {}, not chunk 0 at row_offset 0; refusing to "
      "return a partial result",
      chunk_index, row_offset));
}

InlineAction first_inline_action(const client::InlineChunk& first, const InlineTotals& totals) {
  if (auto refused = first_chunk_label_refusal(first.chunk_index, first.row_offset)) {
    return refuse(std::move(*refused));
  }
  return after_answer(InlineCursor{}, first, known_totals(totals));
}

InlineAction next_inline_action(const InlineCursor& cursor, const InlineEvent& event, const InlineTotals& announced) {
  const InlineTotals totals = known_totals(announced);
  return std::visit(
      [&](const auto& e) -> InlineAction {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, InlineAnswered>) {
          return after_answer(cursor, e.answer, totals);
        } else {
          return after_failure(cursor, e.error, totals);
        }
      },
      event);
}

}  // namespace quarn::reader
