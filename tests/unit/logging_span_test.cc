// Spans, the set-once span slot, source locations and the debug form of
// field values.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "logging/span.h"

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logging/capture.h"
#include "logging/log_sink.h"

namespace quarn::logging {
namespace {

TEST(LoggingSpan, DebugFormOfFieldValues) {
  struct Case {
    const char* name;
    Field field;
    const char* expected;
  };
  const Case cases[] = {
      {"plain text", field("k", "abc"), R"("abc")"},
      {"std::string", field("k", std::string("a b")), R"("a b")"},
      {"empty text", field("k", ""), R"("")"},
      {"quote and backslash", field("k", R"(say "hi" \ bye)"), R"("say \"hi\" \\ bye")"},
      {"tab, CR, LF, NUL", field("k", std::string("a\tb\rc\nd\0e", 9)), R"("a\tb\rc\nd\0e")"},
      {"other control characters", field("k", "\x01\x1f\x7f"), R"("\u{1}\u{1f}\u{7f}")"},
      {"non-ASCII text stays", field("k", "caf\xc3\xa9"), "\"caf\xc3\xa9\""},
      {"integer", field("k", 42), "42"},
      {"negative integer", field("k", -7), "-7"},
      {"flag", field("k", true), "true"},
      {"floating point", field("k", 1.5), "1.5"},
      // Values rendered before they become fields are never quoted.
      {"rendered duration", field("k", Rendered(std::string("2s"))), "2s"},
      {"rendered fraction of a second", field("k", Rendered("500ms")), "500ms"},
      {"rendered enumerator", field("k", Rendered(std::string_view("SqlError"))), "SqlError"},
      {"absent text", field("k", std::optional<std::string>()), "None"},
      {"present text", field("k", std::optional<std::string>("42")), R"(Some("42"))"},
      {"present text with a quote", field("k", std::optional<std::string>("a\"b")),
       R"(Some("a\"b"))"},
      {"absent number", field("k", std::optional<std::int64_t>()), "None"},
      {"present number", field("k", std::optional<std::int64_t>(5)), "Some(5)"},
  };
  // The cases include std::string values built with an explicit length. That length is what keeps
  // the embedded NUL, which a plain literal would end at.
  for (const auto& c : cases) EXPECT_EQ(debug_value(c.field), c.expected) << c.name;
}

// The sinks that show values as they are (file, standard error, C callback)
// write a rendered or optional value exactly as the debug form does, and a
// text without its quotes.
TEST(LoggingSpan, RenderedValuesReadTheSameInEverySink) {
  const Event e{.level = Level::Warn,
                .message = "m",
                .fields = {field("org_id", std::optional<std::string>()),
                           field("wait", Rendered("2s")), field("id", std::string("x"))}};
  // In the callback text an absent optional still reads None and a Rendered value reads as
  // written, but a plain text field appears without the quotes it has in the debug form.
  EXPECT_EQ(callback_message_text(e), "m org_id=None wait=2s id=x");
  // The file and stderr line ends with the same field text as the callback message, so the two
  // sinks agree.
  EXPECT_TRUE(format_log_line(e, false).ends_with(" m org_id=None wait=2s id=x\n"));
}

TEST(LoggingSpan, SpanPathPlainAndDebugForm) {
  Span session = session_span("s \"1\"");
  Span child = make_span("inner", {field("n", 3), field("t", "x")}, session);
  // The parent span comes first, and ':' separates it from the child. Each span's fields go in
  // braces, separated by spaces. The plain form shows text unquoted, even when it contains quotes.
  EXPECT_EQ(span_path(child.get()), "quarn.session{session_id=s \"1\"}:inner{n=3 t=x}");
  // With debug values, text fields are quoted and escaped as debug_value does, while the number 3
  // stays bare.
  EXPECT_EQ(span_path(child.get(), /*debug_values=*/true),
            R"(quarn.session{session_id="s \"1\""}:inner{n=3 t="x"})");
  EXPECT_EQ(span_path(nullptr), "");
}

TEST(LoggingSpan, SourcePathIsCutToTheSourceTree) {
  struct Case {
    const char* name;
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"absolute", "/home/u/quarn/src/client/http.cc", "src/client/http.cc"},
      {"relative to the build folder", "../src/reader/skyhaul/reader.cc", "src/reader/skyhaul/reader.cc"},
      {"already relative", "src/session.cc", "src/session.cc"},
      {"python module", "/x/quarn/python/src/lib.cc", "python/src/lib.cc"},
      {"python module, relative", "../python/src/common.cc", "python/src/common.cc"},
      {"a src folder above the tree", "/home/src/quarn/src/session.cc", "src/session.cc"},
      {"outside any source tree", "/tmp/other.cc", "/tmp/other.cc"},
  };
  for (const auto& c : cases) {
    // The cases pin the rule: a python/src/ tree is kept whole, otherwise the path is cut at the
    // src/ nearest the file, and a path with neither is returned unchanged.
    EXPECT_STREQ(detail::trim_source_path(c.path), c.expected) << c.name;
  }
  // The static_assert requires source_path to be usable in a constant expression, so the cut can
  // happen at compile time.
  static_assert(std::string_view(detail::source_path("../src/a.cc")) == "src/a.cc");
}

TEST(LoggingSpan, MacrosRecordTheEmittingLineAndSpan) {
  EventCapture capture;
  Span span = session_span("s-9");
  SpanSlot slot;
  // Recording the line after this one gives each event a fixed offset from the first macro; the
  // slot.set line is why the last offset is 5 and not 4.
  const std::uint32_t first_line = __LINE__ + 1;
  QUARN_LOG(Level::Debug, "test", "plain {}", 1);
  QUARN_LOG_FIELDS(Level::Debug, "test", "fields", {field("k", "v")});
  QUARN_LOG_IN(span, Level::Debug, "test", "in span");
  // The slot has not been set yet, so this event has no span, as the check on events[3] requires.
  QUARN_LOG_FIELDS_IN(slot, Level::Debug, "test", "in empty slot", {});
  slot.set(span);
  QUARN_LOG_FIELDS_IN(slot, Level::Debug, "test", "in slot", {});

  const std::vector<Event> events = capture.events();
  ASSERT_EQ(events.size(), 5u);
  // The slot is set on the line between the last two events.
  const std::uint32_t offsets[] = {0, 1, 2, 3, 5};
  for (std::size_t i = 0; i < events.size(); ++i) {
    ASSERT_NE(events[i].file, nullptr) << i;
    EXPECT_TRUE(std::string_view(events[i].file).ends_with("tests/unit/logging_span_test.cc"))
        << events[i].file;
    EXPECT_EQ(events[i].line, first_line + offsets[i]) << events[i].message;
  }
  EXPECT_EQ(events[0].span, nullptr);
  EXPECT_EQ(events[1].span, nullptr);
  EXPECT_EQ(events[2].span, span.get());
  EXPECT_EQ(events[3].span, nullptr) << "an empty slot gives no span";
  EXPECT_EQ(events[4].span, span.get());
  // A field made from a string literal is marked as text.
  EXPECT_TRUE(events[1].fields.at(0).text);
}

TEST(LoggingSpan, SlotKeepsTheFirstSpanAndOwnsIt) {
  SpanSlot slot;
  EXPECT_EQ(slot.get(), nullptr);
  // Setting null leaves the slot empty, so a later non-null span can still claim it.
  slot.set(nullptr);
  EXPECT_EQ(slot.get(), nullptr) << "a null span does not claim the slot";
  const SpanContext* first = nullptr;
  {
    Span a = session_span("a");
    first = a.get();
    // The span is moved into the slot and the local goes out of scope. The pointer saved in first
    // stays valid only because the slot now owns the span.
    slot.set(std::move(a));
  }
  // A second set is ignored: the slot keeps the first span, whose path still reads session_id=a.
  slot.set(session_span("b"));
  ASSERT_EQ(slot.get(), first);
  EXPECT_EQ(span_path(slot.get()), "quarn.session{session_id=a}");
}

// Readers on other threads while the slot is set (run under TSan).
TEST(LoggingSpan, SlotIsReadWhileItIsSet) {
  SpanSlot slot;
  Span span = session_span("x");
  std::atomic<bool> go{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    // Each reader spins until go is set, then reads the slot while the main thread sets it. Any
    // non-null pointer a reader sees must already point to a fully built span with its field in
    // place.
    readers.emplace_back([&] {
      while (!go.load()) {
      }
      for (int i = 0; i < 10000; ++i) {
        const SpanContext* seen = slot.get();
        // The stored field value is the raw text "x", not its quoted debug form.
        if (seen != nullptr) ASSERT_EQ(seen->fields.at(0).value, "x");
      }
    });
  }
  go.store(true);
  slot.set(span);
  for (auto& r : readers) r.join();
  EXPECT_EQ(slot.get(), span.get());
}

TEST(LoggingSpan, CallbackTextStartsWithTheSpanPath) {
  Span span = session_span("s-1");
  Event in_span{.message = "hello", .fields = {field("a", "text")}, .span = span.get()};
  // A span turns the callback text into "path: message fields", with the span path first.
  EXPECT_EQ(callback_message_text(in_span), "quarn.session{session_id=s-1}: hello a=text");
  Event fields_only{.fields = {field("a", 1)}, .span = span.get()};
  // With no message, the fields follow the span prefix directly, with no extra space.
  EXPECT_EQ(callback_message_text(fields_only), "quarn.session{session_id=s-1}: a=1");
}

}  // namespace
}  // namespace quarn::logging
