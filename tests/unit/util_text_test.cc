#include "util/text.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quarn::util {
namespace {

// Server bodies reach error messages through truncate_for_message, and front
// ends hand messages out as strings: whatever the body, the result must be
// valid UTF-8.
TEST(TruncateForMessage, AlwaysGivesValidUtf8) {
  struct Row {
    std::string name;
    std::string body;
    std::size_t limit;
    std::string expected;
  };
  const std::string kReplacement = "\xEF\xBF\xBD";
  const Row rows[] = {
      {"valid_text_unchanged", "caf\xC3\xA9", 4096, "caf\xC3\xA9"},
      {"stray_byte_replaced", "{\"session_id\": \xFF}", 4096,
       "{\"session_id\": " + kReplacement + "}"},
      {"cut_sequence_at_end_replaced", "ab\xE2\x82", 4096, "ab" + kReplacement + kReplacement},
      {"cut_on_character_boundary", "ab\xE2\x82\xAC" "cd", 4, "ab…[truncated 5 bytes]"},
      {"bad_bytes_before_the_cut_replaced", "\xC0\xC1xyz", 3,
       kReplacement + kReplacement + "x…[truncated 2 bytes]"},
      // A run of continuation bytes has no character start to step back to:
      // the cut stays within three bytes of the limit.
      {"continuation_run_keeps_its_prefix", std::string(10, '\x80'), 8,
       [&] {
         std::string s;
         for (int i = 0; i < 5; ++i) s += kReplacement;
         return s + "…[truncated 5 bytes]";
       }()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string out = truncate_for_message(row.body, row.limit);
    EXPECT_EQ(out, row.expected);
    EXPECT_EQ(utf8_lossy(out), out);
  }
}

// JSON renderings of complex values quote field names and texts, which can
// come from damaged or hostile data: the literal is always valid JSON.
TEST(AppendJsonString, EscapesControlsAndReplacesBytesThatAreNotUtf8) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> rows[] = {
      {"plain / \x7f", "\"plain / \x7f\""},
      {"q\"b\\\b\t\n\f\r\x01\x1f", "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\""},
      {std::string("nul\0", 4), "\"nul\\u0000\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\x83", "\"" + kReplacement + "\""},
      {"a\xE2\x82", "\"a" + kReplacement + kReplacement + "\""},
      {"\xED\xA0\x80", "\"" + kReplacement + kReplacement + kReplacement + "\""},  // a surrogate
      {"\xC0\xAF", "\"" + kReplacement + kReplacement + "\""},                   // overlong '/'
  };
  for (const auto& [in, expected] : rows) {
    std::string out = "x";
    append_json_string(out, in);
    EXPECT_EQ(out, "x" + expected);
    EXPECT_EQ(utf8_lossy(out), out);
  }
}

TEST(MaskSecrets, ReplacesEveryOccurrence) {
  struct Row {
    std::string name;
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
  };
  const Row rows[] = {
      {"no_secrets", "token abc", {}, "token abc"},
      {"every_occurrence", "abc-abc x abc", {"abc"}, "<redacted>-<redacted> x <redacted>"},
      {"empty_secret_ignored", "abc", {"", "zzz"}, "abc"},
      {"longest_at_one_place_wins", "key=secret-long", {"secret", "secret-long"}, "key=<redacted>"},
      {"earliest_match_first", "bcd abcd", {"abcd", "bcd"}, "<redacted> <redacted>"},
      {"overlapping_occurrences_left_to_right", "aaaa", {"aaa"}, "<redacted>a"},
      {"whole_text", "s3cr3t", {"s3cr3t"}, "<redacted>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mask_secrets(row.text, row.secrets), row.expected);
  }
}

}  // namespace
}  // namespace quarn::util
