/*
 * Checks the LIKE matcher used for metadata name patterns against a table of cases and against a
 * plain recursive reading of the same rules. Both sides lower-case pattern and text into code
 * points first, so matching ignores case and counts characters, not bytes. A seeded random test
 * compares the two on short strings full of wildcards and escapes. Further tests time a pattern
 * that would blow up a backtracking matcher and pin the helpers that inspect or unescape patterns.
 */
#include "metadata/like.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace quarn::metadata {
namespace {

// The plain recursive reading of LIKE: the reference the compiled matcher
// must agree with on every input.
bool reference_match(const std::u32string& p, std::size_t j, const std::u32string& t, std::size_t i) {
  // j indexes the pattern and i the text. Each branch consumes one pattern item and returns false
  // as soon as the text cannot supply the character that item needs.
  while (j < p.size()) {
    const char32_t c = p[j];
    if (c == U'\\') {
      // A backslash at the very end of the pattern stands for a literal backslash and consumes one
      // position. Otherwise it consumes itself and the next code point, which is then matched
      // literally, wildcard or not.
      const char32_t want = j + 1 < p.size() ? p[j + 1] : U'\\';
      if (i == t.size() || t[i] != want) return false;
      ++i;
      j += j + 1 < p.size() ? 2 : 1;
    } else if (c == U'_') {
      if (i == t.size()) return false;
      ++i;
      ++j;
    } else if (c == U'%') {
      // A % at the end of the pattern matches whatever text is left, even none.
      if (j + 1 == p.size()) return true;
      // Tries every split point, the end of the text included. This is the exponential search that
      // the linear-time test guards the real matcher against.
      for (std::size_t k = i; k <= t.size(); ++k) {
        if (reference_match(p, j + 1, t, k)) return true;
      }
      return false;
    } else {
      if (i == t.size() || t[i] != c) return false;
      ++i;
      ++j;
    }
  }
  // A match needs the pattern and the text to run out together.
  return i == t.size();
}

bool reference(std::string_view pattern, std::string_view text) {
  // Both inputs are lowered before matching, so an escape applies to the lowered character and
  // "\\A" matches "a".
  return reference_match(lower_code_points(pattern), 0, lower_code_points(text), 0);
}

TEST(MetadataLikeTest, Table) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"prefix", "ma%", "main", true},
      {"prefix upper-case name", "ma%", "MAIN", true},
      {"prefix mixed case", "ma%", "Market", true},
      {"prefix not infix", "ma%", "amain", false},
      {"trailing percent matches empty rest", "ma%", "ma", true},
      {"underscore one", "m_in", "main", true},
      {"underscore not zero", "m_in", "min", false},
      {"underscore not two", "m_in", "maain", false},
      {"empty pattern empty name", "", "", true},
      {"empty pattern other name", "", "a", false},
      {"lone percent anything", "%", "whatever", true},
      {"lone percent empty", "%", "", true},
      {"escaped underscore literal", "a\\_b", "a_b", true},
      {"escaped underscore not wildcard", "a\\_b", "axb", false},
      {"escaped percent only percent", "\\%", "%", true},
      {"escaped percent not other", "\\%", "x", false},
      {"escaped backslash", "a\\\\b", "a\\b", true},
      {"trailing backslash literal", "ab\\", "ab\\", true},
      {"trailing backslash required", "ab\\", "ab", false},
      {"escape before letter means letter", "\\a", "a", true},
      {"escape read after lower-casing", "\\A", "a", true},
      {"inner percents no c", "%a%b%c%", "xxaxxbxx", false},
      {"inner percents", "%a%b%c%", "xaxbxcx", true},
      {"accented capital", "\xC3\x89%", "\xC3\xA9t\xC3\xA9", true},  // É% vs été
      {"precomposed is one code point", "_t_", "\xC3\xA9t\xC3\xA9", true},
      {"combining accent is two", "_", "e\xCC\x81", false},
      {"astral is one", "_", "\xF0\x9F\x98\x80", true},
      {"sharp s is not ss", "ss", "\xC3\x9F", false},
      {"percent then literal backtrack", "%ab", "aab", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(like_match(like_compile(c.pattern), c.text), c.match);
    EXPECT_EQ(reference(c.pattern, c.text), c.match) << "reference disagrees with the table";
  }
}

TEST(MetadataLikeTest, AgreesWithReferenceOnRandomInputs) {
  // The fixed seed keeps the inputs the same on every run, so a failure reproduces.
  std::mt19937 rng(20261214);
  // Upper-case letters exercise case folding, and the wildcards and backslash exercise escapes,
  // including a backslash left dangling at the end.
  const std::string pattern_alphabet = "ab%_\\A";
  const std::string text_alphabet = "abB_%\\";
  for (int round = 0; round < 20000; ++round) {
    std::string p;
    std::string t;
    // Patterns have 0 to 7 characters and texts 0 to 8, small enough for the recursive reference
    // to stay fast.
    for (int k = std::uniform_int_distribution<int>(0, 7)(rng); k > 0; --k) {
      p += pattern_alphabet[std::uniform_int_distribution<std::size_t>(0, pattern_alphabet.size() - 1)(rng)];
    }
    for (int k = std::uniform_int_distribution<int>(0, 8)(rng); k > 0; --k) {
      t += text_alphabet[std::uniform_int_distribution<std::size_t>(0, text_alphabet.size() - 1)(rng)];
    }
    ASSERT_EQ(like_match(like_compile(p), t), reference(p, t)) << "pattern " << p << " text " << t;
  }
}

TEST(MetadataLikeTest, PathologicalPatternStaysLinear) {
  // Exponential in the number of "%" for a backtracking matcher; one pass
  // per resume point here. The test would run for ages if that regressed.
  std::string pattern;
  // Fifty "%_" pairs need at least 50 characters before the final x. The long run of 'a' has no x
  // and must fail, while the same run with "x" appended must match.
  for (int i = 0; i < 50; ++i) pattern += "%_";
  pattern += "x";
  const std::string name(10 * 1024, 'a');
  EXPECT_FALSE(like_match(like_compile(pattern), name));
  EXPECT_TRUE(like_match(like_compile(pattern), name + "x"));
}

TEST(MetadataLikeTest, PatternTests) {
  // has_unescaped_wildcard skips escaped characters. A wildcard after an escaped backslash still
  // counts, and a lone backslash at the end is not a wildcard.
  EXPECT_FALSE(has_unescaped_wildcard("\\%"));
  EXPECT_TRUE(has_unescaped_wildcard("_"));
  EXPECT_FALSE(has_unescaped_wildcard("\\\\"));
  EXPECT_TRUE(has_unescaped_wildcard("\\\\%"));
  EXPECT_FALSE(has_unescaped_wildcard(""));
  EXPECT_FALSE(has_unescaped_wildcard("main\\"));
  EXPECT_TRUE(has_unescaped_wildcard("m%\\"));

  // Escape backslashes are dropped, and a trailing lone backslash is kept as a literal.
  EXPECT_EQ(unescape_like_pattern("a\\_b"), "a_b");
  EXPECT_EQ(unescape_like_pattern("a\\\\b"), "a\\b");
  EXPECT_EQ(unescape_like_pattern("ab\\"), "ab\\");
  EXPECT_EQ(unescape_like_pattern("plain"), "plain");

  // A match-all pattern has at least one character and consists only of percent signs.
  EXPECT_TRUE(is_match_all_pattern("%"));
  EXPECT_TRUE(is_match_all_pattern("%%%"));
  EXPECT_FALSE(is_match_all_pattern(""));
  EXPECT_FALSE(is_match_all_pattern("%a"));
}

}  // namespace
}  // namespace quarn::metadata
