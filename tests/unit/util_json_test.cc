#include "util/json.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quarn::util {
namespace {

using Kind = JsonTokenKind;

// The failure of reading `text` token by token to its end, or "<ok>".
std::string read_all(std::string_view text) {
  JsonReader r(text);
  std::size_t depth = 0;
  do {
    const JsonToken* t = r.next();
    if (t == nullptr) return r.error().to_string();
    if (t->kind == Kind::ObjectBegin || t->kind == Kind::ArrayBegin) ++depth;
    if (t->kind == Kind::ObjectEnd || t->kind == Kind::ArrayEnd) --depth;
  } while (depth > 0);
  return r.finish() ? "<ok>" : r.error().to_string();
}

// The value the tokens describe, built back as a Boost.JSON value.
boost::json::value rebuild(JsonReader& r) {
  const JsonToken* t = r.next();
  if (t == nullptr) throw std::runtime_error(r.error().to_string());
  switch (t->kind) {
    case Kind::ObjectBegin: {
      boost::json::object o;
      while (true) {
        const JsonToken* k = r.next();
        if (k == nullptr) throw std::runtime_error(r.error().to_string());
        if (k->kind == Kind::ObjectEnd) return o;
        std::string key(k->text);
        o[key] = rebuild(r);
      }
    }
    case Kind::ArrayBegin: {
      boost::json::array a;
      while (true) {
        const JsonToken* p = r.peek();
        if (p == nullptr) throw std::runtime_error(r.error().to_string());
        if (p->kind == Kind::ArrayEnd) {
          r.next();
          return a;
        }
        a.push_back(rebuild(r));
      }
    }
    case Kind::String: return boost::json::string(t->text);
    case Kind::Number: return boost::json::parse(t->text);
    case Kind::True: return true;
    case Kind::False: return false;
    case Kind::Null: return nullptr;
    default: throw std::runtime_error("unexpected token");
  }
}

TEST(JsonReaderTest, TokensWithTheirPlaceInTheText) {
  const std::string text = " {\"a\" : [1, -0.5e3, \"x\\u00e9\", true,false ,null], \"\":{}}\n";
  struct Want {
    Kind kind;
    std::size_t begin, end;
    std::string text;
    bool verbatim;
    bool integral;
  };
  const Want want[] = {
      {Kind::ObjectBegin, 1, 2, "", false, false},  {Kind::Key, 2, 5, "a", true, false},
      {Kind::ArrayBegin, 8, 9, "", false, false},   {Kind::Number, 9, 10, "1", false, true},
      {Kind::Number, 12, 18, "-0.5e3", false, false}, {Kind::String, 20, 29, "x\xc3\xa9", false, false},
      {Kind::True, 31, 35, "", false, false},       {Kind::False, 36, 41, "", false, false},
      {Kind::Null, 43, 47, "", false, false},       {Kind::ArrayEnd, 47, 48, "", false, false},
      {Kind::Key, 50, 52, "", true, false},         {Kind::ObjectBegin, 53, 54, "", false, false},
      {Kind::ObjectEnd, 54, 55, "", false, false},  {Kind::ObjectEnd, 55, 56, "", false, false},
  };
  JsonReader r(text);
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(fmt::format("token {}", i));
    const Want& w = want[i];
    const JsonToken* peeked = r.peek();
    ASSERT_NE(peeked, nullptr) << r.error().to_string();
    EXPECT_EQ(peeked->begin, w.begin);
    const JsonToken* t = r.next();
    ASSERT_NE(t, nullptr) << r.error().to_string();
    EXPECT_EQ(t->kind, w.kind);
    EXPECT_EQ(t->begin, w.begin);
    EXPECT_EQ(t->end, w.end);
    EXPECT_EQ(r.offset(), w.end);
    if (w.kind == Kind::Key || w.kind == Kind::String || w.kind == Kind::Number) {
      EXPECT_EQ(t->text, w.text);
    }
    EXPECT_EQ(t->verbatim, w.verbatim);
    EXPECT_EQ(t->integral, w.integral);
    if (t->verbatim) {
      EXPECT_EQ(t->text.data(), text.data() + t->begin + 1);
    }
  }
  EXPECT_TRUE(r.finish());
  // Past the value there is nothing more to read.
  EXPECT_EQ(r.peek(), nullptr);
  EXPECT_EQ(r.error().to_string(), "EOF while parsing a value at line 2 column 0");
}

// Each way a text can be refused, with the reader's wording and position.
TEST(JsonReaderTest, RefusedTexts) {
  struct Row {
    const char* name;
    std::string text;
    const char* error;
  };
  const Row rows[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"white space only", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"no value", "?", "expected value at line 1 column 1"},
      {"bad literal", "nul!", "expected ident at line 1 column 4"},
      {"cut literal", "[tru", "EOF while parsing a value at line 1 column 4"},
      {"leading zero", "[01]", "invalid number at line 1 column 3"},
      {"leading zero, negative, alone", "-012", "invalid number at line 1 column 3"},
      {"minus alone", "[-]", "invalid number at line 1 column 3"},
      {"fraction without digits", "1.x", "invalid number at line 1 column 3"},
      {"cut fraction", "1.", "EOF while parsing a value at line 1 column 2"},
      {"exponent without digits", "[1e+]", "invalid number at line 1 column 5"},
      {"exponent beyond the parser's count", "[1e99999999999]", "number out of range at line 1 column 14"},
      {"cut object", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"cut object after a comma", "{\"a\":1,", "EOF while parsing an object at line 1 column 7"},
      {"cut object after a colon", "{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"cut list", "[1", "EOF while parsing a list at line 1 column 2"},
      {"cut list after a comma", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
      {"key after a comma not a string", "{\"a\":1,2}", "key must be a string at line 1 column 8"},
      {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"missing comma in object", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"missing comma in list", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"trailing comma in object", "{\"a\":1 , }", "trailing comma at line 1 column 10"},
      {"trailing comma in list", "[1,]", "trailing comma at line 1 column 4"},
      {"cut string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"cut escape", "\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"control character", "[\"a\tb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"raw line break", "[\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"invalid UTF-8", "\"a\xff\"", "invalid unicode code point at line 1 column 3"},
      {"overlong UTF-8", "\"\xc0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"UTF-8 cut by the end", "\"a\xe2\x82", "invalid unicode code point at line 1 column 3"},
      {"bad escape", "\"a\\q\"", "invalid escape at line 1 column 4"},
      {"bad hex digit", "\"\\u12x4\"", "invalid escape at line 1 column 6"},
      {"trailing surrogate alone", "\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"leading surrogate alone", "\"\\ud800x\"", "unexpected end of hex escape at line 1 column 7"},
      {"leading surrogate at the end", "\"\\ud800", "unexpected end of hex escape at line 1 column 7"},
      {"leading surrogate, then no trailing one", "\"\\ud800\\u0041\"",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"too deep", std::string(129, '[') + std::string(129, ']'), "recursion limit exceeded at line 1 column 128"},
      {"two values", "{} {}", "trailing characters at line 1 column 4"},
      {"stray byte after a number", "12x", "trailing characters at line 1 column 3"},
      {"position counts lines", "{\n  \"a\": [1,\n   x]}", "expected value at line 3 column 4"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(read_all(row.text), row.error) << "row: " << row.name;
  }
  EXPECT_EQ(read_all(std::string(128, '[') + std::string(128, ']')), "<ok>");
}

// The reader reports the parser's refusal only once the tokens before it
// are read, so a caller that fails on one of those reports its own failure.
TEST(JsonReaderTest, TokensBeforeARefusalAreReadFirst) {
  JsonReader r(R"([1, "two", x])");
  ASSERT_NE(r.next(), nullptr);
  ASSERT_NE(r.next(), nullptr);
  const JsonToken* two = r.next();
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->text, "two");
  EXPECT_EQ(r.peek(), nullptr);
  EXPECT_EQ(r.error().to_string(), "expected value at line 1 column 12");

  JsonReader caller(R"([1, "two", x])");
  ASSERT_NE(caller.next(), nullptr);
  ASSERT_NE(caller.next(), nullptr);
  EXPECT_FALSE(caller.fail("not wanted"));
  EXPECT_EQ(caller.error().to_string(), "not wanted at line 1 column 2");
  // The first failure stands.
  EXPECT_EQ(caller.next(), nullptr);
  EXPECT_FALSE(caller.fail_at(0, "later"));
  EXPECT_EQ(caller.error().message, "not wanted");
}

TEST(JsonReaderTest, CallerPositions) {
  JsonReader r("{\"a\" :\n 1 }");
  ASSERT_NE(r.next(), nullptr);
  ASSERT_NE(r.next(), nullptr);  // "a"
  EXPECT_EQ(r.peek_byte(), ':');
  EXPECT_FALSE(r.fail_peek("at the colon"));
  EXPECT_EQ(r.error().to_string(), "at the colon at line 1 column 6");

  JsonReader end("[1]  ");
  ASSERT_TRUE(end.skip_value());
  EXPECT_EQ(end.peek_byte(), -1);
  EXPECT_FALSE(end.fail_peek("nothing left"));
  EXPECT_EQ(end.error().to_string(), "nothing left at line 1 column 5");

  const util::JsonError e = json_error_at("ab\ncd\n", 4, "m");
  EXPECT_EQ(e.line, 2u);
  EXPECT_EQ(e.column, 1u);
  EXPECT_EQ(e.offset, 4u);
  EXPECT_EQ(json_error_at("ab", 99, "m").to_string(), "m at line 1 column 2");
}

TEST(JsonReaderTest, SkipValueReadsOneWholeValue) {
  JsonReader r(R"([{"a":[1,{"b":[]}],"c":"d"}, 2])");
  ASSERT_NE(r.next(), nullptr);
  ASSERT_TRUE(r.skip_value());
  const JsonToken* two = r.next();
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->text, "2");
  // An end is not a value.
  ASSERT_NE(r.peek(), nullptr);
  EXPECT_FALSE(r.skip_value());
  EXPECT_EQ(r.error().to_string(), "expected value at line 1 column 31");
}

// Members of a record: unknown ones are skipped and may repeat; a member of
// the record met twice is refused right after its second key.
TEST(JsonReaderTest, RecordFields) {
  const std::array<std::string_view, 2> names = {"a", "b"};
  auto index = [&](std::string_view key) {
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), key) - names.begin());
  };
  auto read = [&](std::string_view text, std::array<bool, 2>& seen, std::string& values) {
    JsonReader r(text);
    const bool ok = read_fields(r, seen, index, [&](std::size_t i) {
      const JsonToken* t = r.next();
      if (t == nullptr) return false;
      values += fmt::format("{}={};", names[i], t->text);
      return true;
    });
    return ok && r.finish() ? std::string("<ok>") : r.error().to_string();
  };
  std::array<bool, 2> seen{};
  std::string values;
  EXPECT_EQ(read(R"({"x":[1,{"a":1}],"b":2,"x":null})", seen, values), "<ok>");
  EXPECT_EQ(values, "b=2;");
  EXPECT_FALSE(seen[0]);
  EXPECT_TRUE(seen[1]);

  seen = {};
  values.clear();
  EXPECT_EQ(read(R"({"a":1,"b":2,"a":3})", seen, values), "duplicate field `a` at line 1 column 16");
  EXPECT_EQ(read(R"({"a":1,"a" x)", seen = {}, values), "duplicate field `a` at line 1 column 10");
}

// Texts longer than the parser's block: tokens spanning a block boundary
// keep their text and place whatever falls on the boundary, and the tokens
// describe the value Boost.JSON reads from the same text.
TEST(JsonReaderTest, TokensAcrossBlocks) {
  constexpr std::size_t kBlock = 64 * 1024;
  std::mt19937_64 rng(20240611);
  const std::string pieces[] = {"\\u00e9", "\xc3\xa9", "\xf0\x9f\x98\x80", "\\n", "\\\"", "x"};
  for (std::size_t lead = kBlock - 12; lead <= kBlock + 2; ++lead) {
    SCOPED_TRACE(fmt::format("lead {}", lead));
    std::string text = "{\"pad\":\"" + std::string(lead - 8, 'p') + "\",\"s\":\"";
    for (int k = 0; k < 8; ++k) text += pieces[rng() % std::size(pieces)];
    text += "\",\"n\":[" + std::string(lead % 7, ' ') + "-1234.5e-6,12345678901234567890],\"t\":\"" +
            std::string(3 * kBlock, 'q') + "\"}";
    JsonReader r(text);
    boost::json::value got;
    ASSERT_NO_THROW(got = rebuild(r));
    EXPECT_TRUE(r.finish());
    EXPECT_EQ(got, boost::json::parse(text));
  }
  // A verbatim text spanning blocks is still a view of the input.
  const std::string big = "[\"" + std::string(5 * kBlock, 'A') + "\",1]";
  JsonReader r(big);
  ASSERT_NE(r.next(), nullptr);
  const JsonToken* s = r.next();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->verbatim);
  EXPECT_EQ(s->text.data(), big.data() + 2);
  EXPECT_EQ(s->text.size(), 5 * kBlock);
  EXPECT_EQ(s->end, 5 * kBlock + 3);
  // A refusal far into the text: counted across blocks.
  std::string late = "[\n" + std::string(3 * kBlock, ' ') + "\n  1,\n  ?]";
  EXPECT_EQ(read_all(late), "expected value at line 4 column 3");
}


// Reads `text` to its end, logging each string: "@offset+size" for a
// verbatim one, "=size" for one whose escapes were resolved; then "<ok>" or
// the failure. With `unchecked`, every token is first offered to
// next_string_unchecked (keys and non-strings must be refused there).
std::string string_log(std::string_view text, bool unchecked) {
  JsonReader r(text);
  std::string log;
  std::size_t depth = 0;
  do {
    if (unchecked) {
      if (const std::optional<JsonSpan> s = r.next_string_unchecked()) {
        log += fmt::format("@{}+{} ", s->offset, s->size);
        continue;
      }
    }
    const JsonToken* t = r.next();
    if (t == nullptr) return log + r.error().to_string();
    if (t->kind == Kind::ObjectBegin || t->kind == Kind::ArrayBegin) ++depth;
    if (t->kind == Kind::ObjectEnd || t->kind == Kind::ArrayEnd) --depth;
    if (t->kind == Kind::String) {
      log += t->verbatim ? fmt::format("@{}+{} ", t->begin + 1, t->text.size())
                         : fmt::format("={} ", t->text.size());
    }
  } while (depth > 0);
  return log + (r.finish() ? "<ok>" : r.error().to_string());
}

// Strings taken unchecked, wherever the blocks the parser reads fall, read
// as strict reading reads them: same spans, same fallbacks, and failures
// after them at the same positions. Only the bytes of a skipped body go
// unchecked.
TEST(JsonReaderTest, UncheckedStrings) {
  constexpr std::size_t kBlock = 64 * 1024;
  struct Row {
    std::string name;
    std::string text;
  };
  std::vector<Row> rows;
  const std::pair<const char*, const char*> tails[] = {
      {"ok", R"(, "z": [true, "e\u00e9", "plain"]})"},
      {"colon missing", "\n\n ,  \"z\" 1}"},
      {"trailing", "} x"},
      {"cut", ", \"z\": "},
  };
  // The opening quote (after the key's separator) and the closing quote on
  // either side of a block boundary.
  for (int open = -3; open <= 2; ++open) {
    for (int close = -2; close <= 2; ++close) {
      for (const auto& [tail_name, tail] : tails) {
        const std::size_t q = kBlock + open;
        std::string text = "{\"k\"" + std::string(q - 6, ' ') + ":\"";
        text += std::string(3 * kBlock + close - text.size(), 'A') + "\"" + tail;
        rows.push_back({fmt::format("object, open {:+} close {:+}, {}", open, close, tail_name), text});
      }
    }
  }
  const std::string big(2 * kBlock, 'B');
  rows.push_back({"array elements", "[\"" + big + "\", \"\", \n\"" + big + "\"\n,1]"});
  rows.push_back({"top level", "  \"" + big + "\"  "});
  rows.push_back({"top level, trailing", "\"" + big + "\" x"});
  rows.push_back({"escape past the first block", "[\"" + big + "\\n\x01" + big + "\"]"});
  rows.push_back({"no closing quote", "{\"a\": \"" + big});
  rows.push_back({"no closing quote, escape", "[\"" + big + "\\\""});
  // A two-byte character cut by the block boundary.
  rows.push_back({"UTF-8 across a block", "[\"" + std::string(kBlock - 3, 'C') + "\xc3\xa9" + big + "\"]"});
  // Characters cut by the block boundary in a string already unescaping:
  // the parser carries their first bytes over into its string buffer.
  for (const char* ch : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
    for (std::size_t cut = 1; cut < std::strlen(ch); ++cut) {
      rows.push_back({fmt::format("escape, then a {}-byte character cut after {}", std::strlen(ch), cut),
                      "[\"\\n" + std::string(kBlock - 4 - cut, 'D') + ch + big + "\"]"});
    }
  }
  rows.push_back({"wrong separator at a block", "{\"k\"" + std::string(kBlock - 4, ' ') + ",\"" + big + "\"}"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(string_log(row.text, true), string_log(row.text, false));
  }

  // Positions after a skipped string count its lines and bytes.
  EXPECT_EQ(string_log("{\"k\": \"" + big + "\"\n\n ,  \"z\" 1}", true),
            fmt::format("@7+{} expected `:` at line 3 column 9", big.size()));
  EXPECT_EQ(string_log("{\"a\": \"" + big, true), fmt::format("EOF while parsing a string at line 1 column {}", big.size() + 7));
  // A body past the block the parser has read is skipped unchecked; one
  // within it has been checked already.
  const std::string control = "[\"" + big + "\x01\"]";
  EXPECT_EQ(string_log(control, true), fmt::format("@2+{} <ok>", big.size() + 1));
  EXPECT_EQ(string_log(control, false),
            fmt::format("control character (\\u0000-\\u001F) found while parsing a string at line 1 column {}", big.size() + 3));
  EXPECT_EQ(string_log("[\"a\x01\"]", true), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4");
}

}  // namespace
}  // namespace quarn::util
