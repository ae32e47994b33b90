/*
 * Table-driven tests fix the exact messages and the order of checks for validate_identifier and
 * validate_like_pattern, then cover the optional forms and validate_catalog_and_pattern. Each row
 * gives an input and either the expected message or nullopt for "passes unchanged", and a loop
 * runs every row under SCOPED_TRACE so a failure names its row. A passing identifier must come
 * back as a view into the caller's own buffer. A failure must be a non-retryable InvalidArgument
 * with no SQL state. The combined check shows that an empty catalog skips the pattern validation.
 */
#include "metadata/validate.h"

#include <string>

#include <gtest/gtest.h>

namespace quarn::metadata {
namespace {

// One table row: name labels the SCOPED_TRACE, and error holds the exact expected message,
// compared in full.
struct Case {
  const char* name;
  std::string input;
  std::optional<std::string> error;  // absent: passes unchanged
};

TEST(MetadataValidateTest, Identifiers) {
  const std::string two_byte(128 * 2, '\0');
  std::string accents;
  // Each repetition appends a two-byte sequence, so 128 of them make 256 bytes but only 128
  // characters; the row that uses it shows that the limit counts bytes.
  for (int i = 0; i < 128; ++i) accents += "\xC3\xA9";  // 256 bytes
  // Some rows pin the order of checks. 300 spaces give the whitespace message, so whitespace is
  // checked before length. 299 letters plus a backtick give the length message, so length comes
  // before the backtick check. A NUL after a backtick gives the NUL message, so NUL comes before
  // the backtick check.
  const Case cases[] = {
      {"empty", "", "identifier must not be empty"},
      {"one space", " ", "identifier must not be all whitespace"},
      {"tab and no-break space", "\t\xC2\xA0", "identifier must not be all whitespace"},
      {"spaces around kept", " a ", std::nullopt},
      {"255 bytes", std::string(255, 'a'), std::nullopt},
      {"256 bytes", std::string(256, 'a'), "identifier exceeds 255-byte limit (256 bytes)"},
      {"128 two-byte characters", accents, "identifier exceeds 255-byte limit (256 bytes)"},
      {"300 spaces: white space first", std::string(300, ' '), "identifier must not be all whitespace"},
      {"300 bytes with backtick: length first", std::string(299, 'a') + "`",
       "identifier exceeds 255-byte limit (300 bytes)"},
      {"backtick", "a`b", "identifier must not contain a backtick character"},
      {"NUL after backtick", std::string("a`b\0c", 5), "identifier must not contain a NUL byte"},
      {"quotes, backslash, wildcards pass", "it's \\ %_ \"x\"", std::nullopt},
      {"non-ASCII letters pass", "K\xC3\xA4se", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string_view> r = validate_identifier(c.input);
    if (!c.error) {
      // ASSERT returns from the whole test, so an unexpected failure stops the remaining rows; the
      // streamed text shows which error came back.
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      // Comparing data() pointers, not only contents, shows the result views c.input itself; a
      // copied or re-allocated string with equal text would fail here.
      EXPECT_EQ(r->data(), c.input.data()) << "must hand back the caller's own text";
      EXPECT_EQ(*r, c.input);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidArgument);
      EXPECT_FALSE(r.error().retryable);
      EXPECT_EQ(r.error().message, *c.error);
      // Validation errors carry no SQL state.
      EXPECT_FALSE(r.error().sql_state.has_value());
    }
  }
}

TEST(MetadataValidateTest, LikePatterns) {
  // Patterns follow other rules than identifiers. The empty pattern and a backtick pass, while an
  // all-whitespace pattern fails with a hint to pass None instead.
  const Case cases[] = {
      {"empty passes", "", std::nullopt},
      {"percent", "%", std::nullopt},
      {"escaped underscore", "a\\_b", std::nullopt},
      {"backtick allowed", "a`b", std::nullopt},
      {"three spaces", "   ", "LIKE pattern must not be all whitespace (pass None for \"match all\")"},
      {"256 bytes", std::string(256, '%'), "LIKE pattern exceeds 255-byte limit (256 bytes)"},
      {"NUL", std::string("a\0", 2), "LIKE pattern must not contain a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string_view> r = validate_like_pattern(c.input);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, c.input);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidArgument);
      EXPECT_EQ(r.error().message, *c.error);
    }
  }
}

// Absence comes back as a successful nullopt. An empty string still goes through the full check,
// so it fails as an identifier but passes as a pattern.
TEST(MetadataValidateTest, OptionalFormsKeepAbsence) {
  EXPECT_EQ(validate_optional_identifier(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(validate_optional_like_pattern(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(validate_optional_identifier(std::string_view("")).error().message,
            "identifier must not be empty");
  EXPECT_EQ(validate_optional_like_pattern(std::string_view("")).value(), std::string_view(""));
}

TEST(MetadataValidateTest, CatalogAndPattern) {
  // The empty catalog is the match-nothing form and skips the pattern check.
  auto nothing = validate_catalog_and_pattern(std::string_view(""), std::string_view("   "));
  ASSERT_TRUE(nothing.has_value());
  // The empty catalog comes back as absent, and the all-whitespace pattern comes back as an empty
  // view instead of failing.
  EXPECT_EQ(nothing->first, std::nullopt);
  EXPECT_EQ(nothing->second, std::string_view(""));

  auto both = validate_catalog_and_pattern(std::string_view("main"), std::string_view("s%"));
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->first, std::string_view("main"));
  EXPECT_EQ(both->second, std::string_view("s%"));

  auto none = validate_catalog_and_pattern(std::nullopt, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->first, std::nullopt);
  EXPECT_EQ(none->second, std::nullopt);

  // The catalog is checked first: with both arguments bad, the catalog's backtick error wins over
  // the pattern's whitespace error.
  EXPECT_EQ(validate_catalog_and_pattern(std::string_view("a`b"), std::string_view("  ")).error().message,
            "identifier must not contain a backtick character");
  // With a valid catalog the pattern check runs and its whitespace error is returned.
  EXPECT_EQ(validate_catalog_and_pattern(std::string_view("main"), std::string_view("  ")).error().message,
            "LIKE pattern must not be all whitespace (pass None for \"match all\")");
}

}  // namespace
}  // namespace quarn::metadata
