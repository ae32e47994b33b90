/*
 * Tests the logging filter built from comma-separated directives, each either "target=level" or a
 * bare level. enabled(level, target) admits a record when its level meets the threshold of the
 * most specific matching target; a bare level covers targets that nothing else matches.
 * parse_lenient skips malformed items and falls back to the default when none parse. parse_strict
 * instead rejects the whole string on any bad item, and to_string writes levels in lower case.
 * default_log_filter reads kLogFilterEnvVar and uses "vantrel::sql::quarn=warn" when the variable
 * is unset or does not parse.
 */
#include "logging/filter.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace quarn::logging {
namespace {

// One table row: a label for failure output, the directive string, the record's level and target,
// and whether the record should be admitted.
struct FilterCase {
  const char* name;
  const char* directive;
  Level level;
  const char* target;
  bool expected;
};

TEST(LoggingFilter, DirectiveTable) {
  // Targets match only at whole "::" segments, so "quarn::http" inherits the rule while "quarnx"
  // and "vantrel_sql_quarn::…" do not.
  const FilterCase cases[] = {
      {"default admits warn", "vantrel::sql::quarn=warn", Level::Warn, "vantrel::sql::quarn", true},
      {"default admits error", "vantrel::sql::quarn=warn", Level::Error, "vantrel::sql::quarn", true},
      {"default rejects info", "vantrel::sql::quarn=warn", Level::Info, "vantrel::sql::quarn", false},
      {"child target covered", "vantrel::sql::quarn=warn", Level::Warn, "vantrel::sql::quarn::http", true},
      {"prefix is not a parent", "vantrel::sql::quarn=warn", Level::Error, "vantrel::sql::quarnx", false},
      {"other target rejected", "vantrel::sql::quarn=warn", Level::Error, "other", false},
      {"telemetry module not under target", "vantrel::sql::quarn=trace", Level::Debug,
       "vantrel_sql_quarn::telemetry::exporter", false},
      {"telemetry module by its own path", "vantrel_sql_quarn=debug", Level::Debug,
       "vantrel_sql_quarn::telemetry::exporter", true},
      {"bare level covers all", "info", Level::Info, "anything", true},
      {"specific beats bare", "info,vantrel::sql::quarn=error", Level::Warn, "vantrel::sql::quarn", false},
      {"bare still covers others", "info,vantrel::sql::quarn=error", Level::Info, "x", true},
      {"off silences", "vantrel::sql::quarn=off", Level::Error, "vantrel::sql::quarn", false},
      {"target alone is trace", "vantrel::sql::quarn", Level::Trace, "vantrel::sql::quarn", true},
      {"case-insensitive level", "vantrel::sql::quarn=DEBUG", Level::Debug, "vantrel::sql::quarn", true},
      {"later item replaces", "a=error,a=trace", Level::Trace, "a", true},
      {"bad items skipped", "a=loud,,vantrel::sql::quarn=info", Level::Info, "vantrel::sql::quarn", true},
      {"nothing parses: default", "a=loud", Level::Warn, "vantrel::sql::quarn", true},
      {"nothing parses: default rejects info", "a=loud", Level::Info, "vantrel::sql::quarn", false},
  };
  for (const auto& c : cases) {
    // The lenient parser never fails, so every row yields a filter even for directives like
    // "a=loud".
    const Filter f = Filter::parse_lenient(c.directive);
    EXPECT_EQ(f.enabled(c.level, c.target), c.expected) << c.name;
  }
}

TEST(LoggingFilter, StrictParseRejectsAnyBadItem) {
  EXPECT_TRUE(Filter::parse_strict("vantrel::sql::quarn=debug,info").has_value());
  EXPECT_FALSE(Filter::parse_strict("vantrel::sql::quarn=loud").has_value());
  // An item with an empty target rejects the whole string, even though "a=info" alone would parse.
  EXPECT_FALSE(Filter::parse_strict("a=info,=warn").has_value());
  EXPECT_FALSE(Filter::parse_strict("").has_value());
  // A target containing a space is malformed.
  EXPECT_FALSE(Filter::parse_strict("a b=info").has_value());
  // The level is lower-cased, and items keep their given order.
  EXPECT_EQ(Filter::parse_strict("info,vantrel::sql::quarn=DEBUG")->to_string(),
            "info,vantrel::sql::quarn=debug");
}

TEST(LoggingFilter, DefaultFilterReadsEnvironmentWhenItParses) {
  ::unsetenv(kLogFilterEnvVar);
  // With the variable unset, the built-in default applies.
  EXPECT_EQ(default_log_filter().to_string(), "vantrel::sql::quarn=warn");

  ::setenv(kLogFilterEnvVar, "vantrel::sql::quarn=trace", 1);
  EXPECT_TRUE(default_log_filter().enabled(Level::Trace, "vantrel::sql::quarn"));

  ::setenv(kLogFilterEnvVar, "vantrel::sql::quarn=chatty", 1);
  // An unparsable value gives the full default, not an empty or partial filter.
  EXPECT_EQ(default_log_filter().to_string(), "vantrel::sql::quarn=warn");
  ::unsetenv(kLogFilterEnvVar);
}

}  // namespace
}  // namespace quarn::logging
