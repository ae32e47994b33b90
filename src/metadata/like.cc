#include "metadata/like.h"

#include <arrow/compute/api_scalar.h>
#include <arrow/compute/exec.h>
#include <arrow/scalar.h>

#include "metadata/thrift_shape.h"
#include "util/text.h"

namespace quarn::metadata {

namespace {

// Decodes well-formed UTF-8 (the input has passed utf8_lossy or Arrow's
// checks); anything malformed still yields U+FFFD rather than reading past
// the end.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    bool ok = true;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
      out.push_back(U'\uFFFD');
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

}  // namespace

std::u32string lower_code_points(std::string_view text) {
  std::string valid = util::utf8_lossy(text);
  (void)ensure_arrow_compute();  // a failure shows as the call's error below
  auto lowered = arrow::compute::CallFunction(
      "utf8_lower", {arrow::Datum(std::make_shared<arrow::StringScalar>(valid))});
  if (lowered.ok()) {
    const auto& scalar = static_cast<const arrow::StringScalar&>(*lowered->scalar());
    if (scalar.is_valid && scalar.value) return decode_utf8(scalar.value->ToString());
  }
  // The kernel only refuses invalid UTF-8, which utf8_lossy rules out;
  // ASCII folding keeps matching usable should it ever fail.
  return decode_utf8(util::ascii_lower(valid));
}

LikePattern like_compile(std::string_view pattern) {
  LikePattern compiled;
  const std::u32string cps = lower_code_points(pattern);
  auto& tokens = compiled.tokens_;
  tokens.reserve(cps.size());
  for (std::size_t j = 0; j < cps.size(); ++j) {
    const char32_t c = cps[j];
    if (c == U'\\') {
      if (j + 1 < cps.size()) {
        tokens.push_back({LikePattern::Kind::Literal, cps[++j]});
      } else {
        tokens.push_back({LikePattern::Kind::Literal, U'\\'});
      }
    } else if (c == U'%') {
      // A run of "%" means the same as one.
      if (tokens.empty() || tokens.back().kind != LikePattern::Kind::AnyRun) {
        tokens.push_back({LikePattern::Kind::AnyRun, 0});
      }
    } else if (c == U'_') {
      tokens.push_back({LikePattern::Kind::AnyOne, 0});
    } else {
      tokens.push_back({LikePattern::Kind::Literal, c});
    }
  }
  return compiled;
}

bool like_match(const LikePattern& pattern, std::string_view candidate) {
  using Kind = LikePattern::Kind;
  const auto& p = pattern.tokens();
  const std::u32string t = lower_code_points(candidate);
  const std::size_t n = p.size();
  const std::size_t m = t.size();
  // Greedy matching with one resume point: on a mismatch, the last "%"
  // swallows one more code point and matching resumes after it. Earlier
  // "%" never need revisiting, because the last one can absorb anything
  // they could have.
  std::size_t i = 0;
  std::size_t j = 0;
  std::size_t star_j = n;  // none yet
  std::size_t star_i = 0;
  while (i < m) {
    if (j < n && (p[j].kind == Kind::AnyOne ||
                  (p[j].kind == Kind::Literal && p[j].code_point == t[i]))) {
      ++i;
      ++j;
    } else if (j < n && p[j].kind == Kind::AnyRun) {
      star_j = j++;
      star_i = i;
    } else if (star_j != n) {
      j = star_j + 1;
      i = ++star_i;
    } else {
      return false;
    }
  }
  while (j < n && p[j].kind == Kind::AnyRun) ++j;
  return j == n;
}

bool has_unescaped_wildcard(std::string_view pattern) {
  bool skip = false;
  for (char c : pattern) {
    if (skip) {
      skip = false;
      continue;
    }
    if (c == '\\') {
      skip = true;
    } else if (c == '%' || c == '_') {
      return true;
    }
  }
  return false;
}

std::string unescape_like_pattern(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      out.push_back(pattern[++i]);
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

bool is_match_all_pattern(std::string_view pattern) {
  return !pattern.empty() && pattern.find_first_not_of('%') == std::string_view::npos;
}

}  // namespace quarn::metadata
