// Client-side LIKE matching of catalog names, and the pattern tests that
// decide how a table listing treats its catalog argument.
//
// Matching is case-insensitive (both sides lower-cased with the Unicode
// default lower-case mapping) and works on code points: "%" matches any run,
// "_" exactly one code point, and a backslash makes the next code point
// literal (a backslash that ends the pattern stands for itself). A match
// costs O(pattern length x name length) at worst and never recurses, so a
// hostile pattern cannot make it explode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarn::metadata {

class LikePattern {
 public:
  enum class Kind : unsigned char { Literal, AnyOne, AnyRun };
  struct Token {
    Kind kind;
    char32_t code_point;  // Literal only
  };

  const std::vector<Token>& tokens() const { return tokens_; }

 private:
  friend LikePattern like_compile(std::string_view pattern);
  std::vector<Token> tokens_;
};

LikePattern like_compile(std::string_view pattern);
bool like_match(const LikePattern& pattern, std::string_view candidate);

// The text lower-cased as the matcher sees it, split into code points.
// Bytes that are not UTF-8 count as U+FFFD each.
std::u32string lower_code_points(std::string_view text);

// True when an unescaped "%" or "_" occurs (a backslash skips the character
// after it).
bool has_unescaped_wildcard(std::string_view pattern);
// Each backslash and the character after it become that character; a final
// lone backslash stays.
std::string unescape_like_pattern(std::string_view pattern);
// Not empty and made only of "%".
bool is_match_all_pattern(std::string_view pattern);

}  // namespace quarn::metadata
