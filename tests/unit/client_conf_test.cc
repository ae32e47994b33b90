#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config.h"
#include "logging/capture.h"
#include "util/text.h"

namespace quarn {
namespace {

constexpr std::string_view kClampMessage =
    "clamping skyhaul_max_chunks_in_memory to the ceiling (peak RSS scales with this knob)";

TEST(ClientConf, Defaults) {
  ClientConf c;
  EXPECT_EQ(c.skyhaul_link_prefetch_window, 10u);
  EXPECT_EQ(c.skyhaul_max_chunks_in_memory, 16u);
  EXPECT_EQ(c.inline_max_chunks_in_memory, 4u);
  EXPECT_TRUE(c.skyhaul_enabled);
  EXPECT_FALSE(c.complex_types_as_json);
  EXPECT_FALSE(c.intervals_as_string);
}

TEST(ClientConf, KeyIndex) {
  struct Row {
    std::string key;
    std::optional<std::uint8_t> index;
  };
  const Row rows[] = {
      {"skyhaul_enabled", 0},
      {"SKYHAUL_ENABLED", 0},
      {"Skyhaul_Enabled", 0},
      {"skyhaul_link_prefetch_window", 1},
      {"SkyHaul_Max_Chunks_In_Memory", 2},
      {"inline_max_chunks_in_memory", 3},
      {"complex_types_as_json", 4},
      {"INTERVALS_AS_STRING", 5},
      {" skyhaul_enabled", std::nullopt},
      {"skyhaul_enabled ", std::nullopt},
      {"skyhaul-enabled", std::nullopt},
      {"skyhaul_enable", std::nullopt},
      {"", std::nullopt},
      // Only ASCII letters fold: a Kelvin sign is not a 'k'.
      {"s\u212Ayhaul_enabled", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(ClientConf::key_index(row.key), row.index);
  }
}

TEST(ClientConf, BooleanValues) {
  struct Row {
    std::string value;
    std::optional<bool> parsed;  // none: rejected
    std::string shown;           // how the message shows the value
  };
  const Row rows[] = {
      {" TRUE ", true, ""},
      {"False", false, ""},
      {"true\n", true, ""},
      {"\u3000true\u00a0", true, ""},  // Unicode white space trims too
      {"yes", std::nullopt, "\"yes\""},
      {"1", std::nullopt, "\"1\""},
      {"", std::nullopt, "\"\""},
      {"t rue", std::nullopt, "\"t rue\""},
      {"\"true\"\t", std::nullopt, R"("\"true\"\t")"},
      {"it's", std::nullopt, "\"it's\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    ClientConf c;
    c.skyhaul_enabled = !row.parsed.value_or(false);
    Status s = c.set("Intervals_As_String", row.value);
    Status s2 = c.set("skyhaul_enabled", row.value);
    if (row.parsed) {
      ASSERT_TRUE(s.has_value() && s2.has_value());
      EXPECT_EQ(c.intervals_as_string, *row.parsed);
      EXPECT_EQ(c.skyhaul_enabled, *row.parsed);
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().kind, ErrorKind::InvalidArgument);
      EXPECT_FALSE(s.error().retryable);
      // The canonical key, whatever case the caller used.
      EXPECT_EQ(s.error().message,
                R"(client conf 'intervals_as_string' expects "true" or "false", got )" +
                    row.shown);
      EXPECT_EQ(c, ClientConf{.skyhaul_enabled = true});
    }
  }
}

TEST(ClientConf, PositiveIntegerValues) {
  struct Row {
    std::string value;
    std::optional<std::uint64_t> parsed;
  };
  const Row rows[] = {
      {"5", 5},
      {" 5 ", 5},
      {"+5", 5},
      {"005", 5},
      {"\t7\r\n", 7},
      {"18446744073709551615", UINT64_MAX},
      {"00000000000000000000000018446744073709551615", UINT64_MAX},
      {"0", std::nullopt},
      {"000", std::nullopt},
      {"-5", std::nullopt},
      {"5.0", std::nullopt},
      {"+", std::nullopt},
      {"++5", std::nullopt},
      {"1 000", std::nullopt},
      {"", std::nullopt},
      {"0x10", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"+99999999999999999999", std::nullopt},
      {"184467440737095516150", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    Result<std::uint64_t> r = parse_conf_positive_int(3, row.value);
    if (row.parsed) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(*r, *row.parsed);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidArgument);
      EXPECT_EQ(r.error().message,
                "client conf 'inline_max_chunks_in_memory' expects a positive integer, got " +
                    util::quoted(row.value));
    }
  }
}


TEST(ClientConf, IntegerKnobsAndTheCeiling) {
  logging::EventCapture capture;
  ClientConf c;
  ASSERT_TRUE(c.set("skyhaul_link_prefetch_window", "1000000").has_value());
  ASSERT_TRUE(c.set("INLINE_MAX_CHUNKS_IN_MEMORY", "18446744073709551615").has_value());
  EXPECT_EQ(c.skyhaul_link_prefetch_window, 1000000u);
  EXPECT_EQ(c.inline_max_chunks_in_memory, UINT64_MAX);

  ASSERT_TRUE(c.set("skyhaul_max_chunks_in_memory", " 256 ").has_value());
  EXPECT_EQ(c.skyhaul_max_chunks_in_memory, 256u);
  ASSERT_TRUE(c.set("skyhaul_max_chunks_in_memory", "1").has_value());
  EXPECT_EQ(c.skyhaul_max_chunks_in_memory, 1u);
  EXPECT_TRUE(capture.with_message(kClampMessage).empty());

  for (std::string requested : {"257", "100000", "18446744073709551615"}) {
    SCOPED_TRACE(requested);
    capture.clear();
    c.skyhaul_max_chunks_in_memory = 3;
    ASSERT_TRUE(c.set("skyhaul_max_chunks_in_memory", requested).has_value());
    EXPECT_EQ(c.skyhaul_max_chunks_in_memory, 256u);
    auto events = capture.with_message(kClampMessage);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, logging::Level::Warn);
    EXPECT_EQ(events[0].target, logging::kTarget);
    EXPECT_EQ(logging::field_value(events[0], "requested"), requested);
    EXPECT_EQ(logging::field_value(events[0], "ceiling"), "256");
  }

  // A rejected value logs nothing and changes nothing.
  capture.clear();
  Status bad = c.set("Skyhaul_Max_Chunks_In_Memory", "0");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            R"(client conf 'skyhaul_max_chunks_in_memory' expects a positive integer, got "0")");
  EXPECT_EQ(c.skyhaul_max_chunks_in_memory, 256u);
  EXPECT_TRUE(capture.events().empty());
}

TEST(ClientConf, UnknownKeyMessage) {
  struct Row {
    std::string key;
    std::string shown;
  };
  const Row rows[] = {
      {"foo", R"("foo")"},
      {" skyhaul_enabled", R"(" skyhaul_enabled")"},
      {"a\"b\n", R"("a\"b\n")"},
      {"", R"("")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    ClientConf c;
    Status s = c.set(row.key, "true");
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, ErrorKind::InvalidArgument);
    EXPECT_FALSE(s.error().retryable);
    EXPECT_FALSE(s.error().http_status || s.error().sql_state || s.error().error_code);
    EXPECT_EQ(s.error().message,
              "unknown client conf key " + row.shown +
                  R"(; recognised client-side result knobs are ["skyhaul_enabled", )"
                  R"("skyhaul_link_prefetch_window", "skyhaul_max_chunks_in_memory", )"
                  R"("inline_max_chunks_in_memory", "complex_types_as_json", )"
                  R"("intervals_as_string"]. (Server session confs like ANSI_MODE / )"
                  "TIMEZONE go through session_conf, not here.)");
    EXPECT_EQ(c, ClientConf{});
  }
}

TEST(ClientConf, FailedSetLeavesEveryKnobUnchanged) {
  ClientConf c;
  ASSERT_TRUE(c.set("skyhaul_enabled", "false").has_value());
  ASSERT_TRUE(c.set("skyhaul_link_prefetch_window", "7").has_value());
  ASSERT_TRUE(c.set("skyhaul_max_chunks_in_memory", "8").has_value());
  ASSERT_TRUE(c.set("inline_max_chunks_in_memory", "9").has_value());
  ASSERT_TRUE(c.set("complex_types_as_json", "true").has_value());
  ASSERT_TRUE(c.set("intervals_as_string", "true").has_value());
  const ClientConf before = c;
  for (std::string_view key : ClientConf::kKeys) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(c.set(key, "-1").has_value());
    EXPECT_EQ(c, before);
  }
}

}  // namespace
}  // namespace quarn
