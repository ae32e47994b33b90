/*
 * Turns a StatementSpec into an execute request: it holds the SQL text, the positional, named or
 * raw parameters, the row limit and the statement conf. Query tags are stored in the conf as one
 * escaped "key:value,key" text and parsed back into tag records when the request is built.
 * `set_sql` drops every binding, so parameters must be bound after the text is set.
 * `build_request` refuses mixed parameter kinds and encodes each TypedValue through
 * `to_vesk_parameter`.
 */
#include "statement/spec.h"

#include <fmt/format.h>

namespace quarn::statement {

namespace {

// Each backslash, comma and colon gets a backslash in front, so it survives as a literal: the key
// "a:b" becomes "a\:b".
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\' || c == ',' || c == ':') out.push_back('\\');
    out.push_back(c);
  }
}

// Removes each escaping backslash and keeps the character after it; a
// backslash at the very end is dropped.
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (++i == text.size()) break;
    }
    out.push_back(text[i]);
  }
  return out;
}

// Position of the first `target` not preceded by an escaping backslash.
std::size_t find_unescaped(std::string_view text, char target) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Skips the character after a backslash, so an escaped target is never matched: in "a\,b,c"
      // the comma is found at index 4.
      ++i;
    } else if (text[i] == target) {
      return i;
    }
  }
  return std::string_view::npos;
}

std::unexpected<QuarnError> refuse(std::string message) {
  return fail(QuarnError::create(std::move(message)));
}

}  // namespace

// Tags are written in the map's iteration order and joined by commas, with ":value" only when a
// value is present: {"t": "x,y", "f": none} gives "t:x\,y,f".
std::string format_query_tags(const StatementSpec::TagMap& tags) {
  std::string out;
  bool first = true;
  for (const auto& [key, value] : tags) {
    if (!first) out.push_back(',');
    first = false;
    append_escaped(out, key);
    if (value) {
      out.push_back(':');
      append_escaped(out, *value);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::optional<std::string>>> parse_query_tags(std::string_view text) {
  std::vector<std::pair<std::string, std::optional<std::string>>> tags;
  while (!text.empty()) {
    const std::size_t comma = find_unescaped(text, ',');
    const std::string_view piece = text.substr(0, comma);
    // With no comma left, the rest of the text is this piece and the loop ends after it.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Empty pieces from doubled, leading or trailing commas yield no tag, so "a,,b" gives two
    // tags.
    if (piece.empty()) continue;
    // Only the first unescaped colon splits the key from the value; later colons stay in the
    // value.
    const std::size_t colon = find_unescaped(piece, ':');
    if (colon == std::string_view::npos) {
      tags.emplace_back(unescape(piece), std::nullopt);
    } else {
      tags.emplace_back(unescape(piece.substr(0, colon)), unescape(piece.substr(colon + 1)));
    }
  }
  return tags;
}

void StatementSpec::set_sql(std::string sql) {
  sql_ = std::move(sql);
  // Bindings made for earlier text never go out with new text.
  positional_params_.clear();
  named_params_.clear();
  raw_params_.clear();
}

Status StatementSpec::bind_positional(std::uint64_t ordinal, TypedValue value) {
  if (ordinal == 0) return refuse("positional parameter ordinal must be >= 1 (1-based)");
  if (ordinal > kMaxPositionalOrdinal) {
    return refuse(fmt::format("positional parameter ordinal {} exceeds the maximum of {}", ordinal,
                              kMaxPositionalOrdinal));
  }
  // Filling the gaps default-constructs TypedValue, which holds Null. Binding only ordinal 3
  // therefore sends ordinals 1 and 2 as SQL NULL.
  if (positional_params_.size() < ordinal) positional_params_.resize(ordinal);
  positional_params_[ordinal - 1] = std::move(value);
  return ok();
}

Status StatementSpec::bind_named(std::string name, TypedValue value) {
  if (name.empty()) return refuse("named parameter name must not be empty");
  // Binding the same name again replaces its value.
  named_params_.insert_or_assign(std::move(name), std::move(value));
  return ok();
}

void StatementSpec::add_raw_parameter(StatementParameter parameter) {
  raw_params_.push_back(std::move(parameter));
}

Status StatementSpec::set_query_tags(const TagMap& tags) {
  if (tags.empty()) return ok();
  // An empty tag map returns before this check, so it never conflicts with a conf entry set
  // directly.
  if (statement_conf_.contains(kQueryTagsKey)) {
    return refuse(
        "cannot supply both `queryTags` and `statementConf[\"query_tags\"]` \u2014 pick one");
  }
  statement_conf_.emplace(kQueryTagsKey, format_query_tags(tags));
  return ok();
}

Result<StatementRequest> StatementSpec::build_request(std::optional<std::string_view> wait_timeout) const {
  if (!sql_) return refuse("StatementSpec.sql must be set before execute()");
  if (!positional_params_.empty() && !named_params_.empty()) {
    return refuse("positional and named parameters are mutually exclusive; pass only one");
  }
  if (!raw_params_.empty() && (!positional_params_.empty() || !named_params_.empty())) {
    return refuse("raw parameters cannot be mixed with positional/named TypedValue params");
  }

  StatementRequest request;
  // A wait timeout always comes with "CONTINUE", so the statement keeps running on the server when
  // the wait ends.
  if (wait_timeout) {
    request.wait_timeout = std::string(*wait_timeout);
    request.on_wait_timeout = "CONTINUE";
  }

  // At most one of the three parameter kinds is non-empty past the checks.
  for (std::size_t i = 0; i < positional_params_.size(); ++i) {
    // The first value that cannot be encoded (Binary) fails the whole request.
    QUARN_ASSIGN_OR_RETURN(EncodedParameter encoded, positional_params_[i].to_vesk_parameter());
    // i < kMaxPositionalOrdinal, so the ordinal fits.
    request.parameters.push_back(StatementParameter{.name = std::nullopt,
                                                    .ordinal = static_cast<std::int32_t>(i + 1),
                                                    .type = std::move(encoded.type),
                                                    .value = std::move(encoded.value)});
  }
  for (const auto& [name, value] : named_params_) {
    QUARN_ASSIGN_OR_RETURN(EncodedParameter encoded, value.to_vesk_parameter());
    request.parameters.push_back(
        StatementParameter{.name = name,
                           .ordinal = std::nullopt,
                           .type = std::move(encoded.type),
                           .value = std::move(encoded.value)});
  }
  if (!raw_params_.empty()) {
    bool named = false;
    bool unnamed = false;
    // Each raw parameter marks whether any named or any unnamed one is present.
    for (const StatementParameter& p : raw_params_) (p.name ? named : unnamed) = true;
    if (named && unnamed) {
      return refuse("positional and named raw parameters are mutually exclusive; pass only one");
    }
    std::int32_t next_ordinal = 1;
    for (const StatementParameter& p : raw_params_) {
      StatementParameter copy = p;
      // Unnamed raw parameters are numbered 1, 2, … in the order they were added, replacing any
      // ordinal they carried. Named ones keep theirs.
      if (!copy.name) copy.ordinal = next_ordinal++;
      request.parameters.push_back(std::move(copy));
    }
  }

  // Tags reach the request from the conf text, whether that text was set by `set_query_tags` or
  // written into the conf directly.
  if (const auto it = statement_conf_.find(kQueryTagsKey); it != statement_conf_.end()) {
    for (auto& [key, value] : parse_query_tags(it->second)) {
      request.query_tags.push_back(QueryTag{std::move(key), std::move(value)});
    }
  }
  request.statement = *sql_;
  request.row_limit = row_limit_;
  return request;
}

}  // namespace quarn::statement
