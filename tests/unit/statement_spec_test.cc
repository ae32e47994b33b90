/*
 * Tests how a StatementSpec becomes a StatementRequest through build_request, and how that
 * request's parameter and tag lists look as JSON once the client's ExecuteStatementRequest
 * serializes them. The wire helpers cut one member out of the serialized body, so expectations
 * compare exact text. Tests cover padding and replacement of positional values, name ordering,
 * renumbering of raw parameters, and the order in which conflicting bindings are reported. They
 * also check that refused bindings change nothing and that set_sql clears parameters but not tags
 * or row limit. Tag coverage spans the escaped text form kept in statement_conf, the parser for
 * that form, and the rule that tags come from one source only.
 */
#include "statement/spec.h"

#include <functional>

#include <gtest/gtest.h>

namespace quarn::statement {
namespace {

using V = TypedValue;

// The wire text of a request's parameter list or tag list, cut out of the
// execute request body exactly as the REST client writes it.
std::string wire_member(const StatementRequest& r, bool tags) {
  // A fresh body holds the statement and only the list under test, so the compared text is exactly
  // what the client writes for that list.
  client::ExecuteStatementRequest body;
  body.statement = r.statement;
  if (tags) {
    body.query_tags = r.query_tags;
  } else {
    body.parameters = r.parameters;
  }
  const std::string json = body.to_json();
  // The key includes the colon, so the cut starts right at the value; for tags it starts after
  // `"query_tags":`.
  const std::string key = tags ? R"("query_tags":)" : R"("parameters":)";
  const std::size_t at = json.find(key);
  // A body with no such member is reported as an empty list, so a missing member and an empty one
  // compare alike.
  if (at == std::string::npos) return "[]";
  // The member is the body's last; drop the closing brace.
  return json.substr(at + key.size(), json.size() - at - key.size() - 1);
}

std::string parameters_json(const StatementRequest& r) { return wire_member(r, false); }

std::string tags_json(const StatementRequest& r) { return wire_member(r, true); }

// On a refused spec the expectation fails, logging the error, and an empty request is returned so
// the test goes on to fail its comparisons instead of stopping. The streamed message is evaluated
// only when the expectation fails, so error() is never read on success.
StatementRequest build(const StatementSpec& spec, std::optional<std::string_view> wait = std::nullopt) {
  auto request = spec.build_request(wait);
  EXPECT_TRUE(request.has_value()) << request.error().message;
  return request.value_or(StatementRequest{});
}

TEST(StatementSpec, PositionalGapsArePaddedWithNulls) {
  StatementSpec spec;
  spec.set_sql("SELECT ?, ?, ?");
  // Ordinals are 1-based; binding only ordinal 3 grows the list to 3, and slots 1 and 2 are sent
  // as STRING with a null value.
  ASSERT_TRUE(spec.bind_positional(3, V::Int{7}));
  ASSERT_EQ(spec.positional_params().size(), 3u);
  EXPECT_EQ(parameters_json(build(spec)),
            R"([{"ordinal":1,"type":"STRING","value":null},)"
            R"({"ordinal":2,"type":"STRING","value":null},)"
            R"({"ordinal":3,"type":"INT","value":"7"}])");

  // A second value for ordinal 2 replaces the first; filling a gap does not
  // grow the list.
  ASSERT_TRUE(spec.bind_positional(2, V::String{"a"}));
  // Ordinal 2 already exists, so the Boolean overwrites the String and the size stays 3; values go
  // on the wire as strings, such as "0.5" and "true".
  ASSERT_TRUE(spec.bind_positional(2, V::Boolean{true}));
  ASSERT_TRUE(spec.bind_positional(1, V::Double{0.5}));
  EXPECT_EQ(parameters_json(build(spec)),
            R"([{"ordinal":1,"type":"DOUBLE","value":"0.5"},)"
            R"({"ordinal":2,"type":"BOOLEAN","value":"true"},)"
            R"({"ordinal":3,"type":"INT","value":"7"}])");
}

TEST(StatementSpec, NamedParametersCarryNameAndNoOrdinal) {
  StatementSpec spec;
  // Named parameters are sent in byte order of their names, so "A" (65) comes before "a" (97),
  // which comes before "b".
  spec.set_sql("SELECT :b, :A");
  ASSERT_TRUE(spec.bind_named("b", V::BigInt{-1}));
  ASSERT_TRUE(spec.bind_named("A", V::String{"x\"y"}));
  // A default TypedValue is sent as STRING with a null value.
  ASSERT_TRUE(spec.bind_named("a", V()));  // names are case-sensitive
  ASSERT_TRUE(spec.bind_named("b", V::BigInt{2}));  // replaces
  EXPECT_EQ(parameters_json(build(spec)),
            R"([{"name":"A","type":"STRING","value":"x\"y"},)"
            R"({"name":"a","type":"STRING","value":null},)"
            R"({"name":"b","type":"BIGINT","value":"2"}])");
}

// Unnamed raw parameters get ordinals 1..n in the order they were added (7 becomes 1, 9 becomes
// 2), while named ones keep an ordinal they were given (x keeps 5) and omit one they lack (y).
TEST(StatementSpec, RawParametersAreRenumberedOnlyWhenUnnamed) {
  StatementSpec unnamed;
  unnamed.set_sql("SELECT ?, ?");
  unnamed.add_raw_parameter({.name = std::nullopt, .ordinal = 7, .type = "INT", .value = "1"});
  unnamed.add_raw_parameter({.name = std::nullopt, .ordinal = 9, .type = "DATE", .value = std::nullopt});
  EXPECT_EQ(parameters_json(build(unnamed)),
            R"([{"ordinal":1,"type":"INT","value":"1"},{"ordinal":2,"type":"DATE","value":null}])");
  // The StatementSpec keeps what the caller gave.
  EXPECT_EQ(unnamed.raw_params()[0].ordinal, 7);

  StatementSpec named;
  named.set_sql("SELECT :x, :y");
  named.add_raw_parameter({.name = "x", .ordinal = 5, .type = "INT", .value = "1"});
  named.add_raw_parameter({.name = "y", .ordinal = std::nullopt, .type = "INT", .value = "2"});
  EXPECT_EQ(parameters_json(build(named)),
            R"([{"name":"x","ordinal":5,"type":"INT","value":"1"},{"name":"y","type":"INT","value":"2"}])");
}

// Each row breaks several rules at once; the first rule in checking order
// names the error.
TEST(StatementSpec, BuildRefusesMixedBindingsInOrder) {
  struct Row {
    std::string_view name;
    std::function<void(StatementSpec&)> setup;
    std::string message;
  };
  const auto with_sql = [](StatementSpec& s) { s.set_sql("SELECT 1"); };
  // Sets every kind of binding at once, so it breaks every parameter rule and only checking order
  // decides the message.
  const auto all_kinds = [](StatementSpec& s) {
    ASSERT_TRUE(s.bind_positional(1, V::Binary{}));
    ASSERT_TRUE(s.bind_named("n", V::Binary{}));
    s.add_raw_parameter({.name = "x", .ordinal = std::nullopt, .type = "INT", .value = "1"});
    s.add_raw_parameter({.name = std::nullopt, .ordinal = std::nullopt, .type = "INT", .value = "1"});
  };
  // Rows go from the earliest rule to the latest: missing SQL, positional with named, raw with
  // TypedValue bindings, TypedValue encoding, then raw named with raw unnamed.
  const Row rows[] = {
      {"no SQL beats every parameter rule", all_kinds, "StatementSpec.sql must be set before execute()"},
      {"positional with named beats raw mixing",
       [&](StatementSpec& s) { with_sql(s); all_kinds(s); },
       "positional and named parameters are mutually exclusive; pass only one"},
      {"raw with positional beats encoding",
       [&](StatementSpec& s) {
         with_sql(s);
         // A Binary value here would fail encoding, but the raw-mixing rule is checked first.
         ASSERT_TRUE(s.bind_positional(1, V::Binary{}));
         s.add_raw_parameter({.name = "x", .ordinal = std::nullopt, .type = "INT", .value = "1"});
         s.add_raw_parameter({.name = std::nullopt, .ordinal = std::nullopt, .type = "INT", .value = "1"});
       },
       "raw parameters cannot be mixed with positional/named TypedValue params"},
      {"raw with named",
       [&](StatementSpec& s) {
         with_sql(s);
         ASSERT_TRUE(s.bind_named("n", V::Int{1}));
         s.add_raw_parameter({.name = std::nullopt, .ordinal = std::nullopt, .type = "INT", .value = "1"});
       },
       "raw parameters cannot be mixed with positional/named TypedValue params"},
      {"first positional encoding failure",
       [&](StatementSpec& s) {
         // Ordinal 2 is padded with a null and ordinal 1 encodes, so the Binary at ordinal 3 is
         // the first failure.
         with_sql(s);
         ASSERT_TRUE(s.bind_positional(1, V::Int{1}));
         ASSERT_TRUE(s.bind_positional(3, V::Binary{}));
       },
       V(V::Binary{}).to_vesk_parameter().error().message},
      {"named encoding failure",
       [&](StatementSpec& s) {
         with_sql(s);
         ASSERT_TRUE(s.bind_named("n", V::Binary{}));
       },
       V(V::Binary{}).to_vesk_parameter().error().message},
      {"raw named with unnamed",
       [&](StatementSpec& s) {
         with_sql(s);
         s.add_raw_parameter({.name = std::nullopt, .ordinal = 1, .type = "INT", .value = "1"});
         s.add_raw_parameter({.name = "x", .ordinal = std::nullopt, .type = "INT", .value = "1"});
       },
       "positional and named raw parameters are mutually exclusive; pass only one"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StatementSpec spec;
    row.setup(spec);
    // Each spec is built both without a wait and with "0s", so the refusal does not depend on the
    // wait.
    for (auto wait : {std::optional<std::string_view>(), std::optional<std::string_view>("0s")}) {
      const auto request = spec.build_request(wait);
      ASSERT_FALSE(request.has_value());
      EXPECT_EQ(request.error().kind, ErrorKind::InvalidArgument);
      EXPECT_FALSE(request.error().retryable);
      EXPECT_EQ(request.error().message, row.message);
    }
  }
}

TEST(StatementSpec, RefusedBindingsLeaveTheSpecUnchanged) {
  StatementSpec spec;
  spec.set_sql("SELECT ?");
  ASSERT_TRUE(spec.bind_positional(1, V::Int{1}));
  ASSERT_TRUE(spec.bind_named("n", V::Int{2}));

  struct Row {
    std::string_view name;
    Status outcome;
    std::string message;
  };
  // Every refused call runs in this initializer on the same spec; the checks after the loop show
  // none of them changed it.
  const Row rows[] = {
      {"ordinal 0", spec.bind_positional(0, V::Int{9}), "positional parameter ordinal must be >= 1 (1-based)"},
      {"ordinal past the bound", spec.bind_positional(kMaxPositionalOrdinal + 1, V::Int{9}),
       "positional parameter ordinal 65537 exceeds the maximum of 65536"},
      {"ordinal near 2^64", spec.bind_positional(std::numeric_limits<std::uint64_t>::max(), V::Int{9}),
       "positional parameter ordinal 18446744073709551615 exceeds the maximum of 65536"},
      {"empty name", spec.bind_named("", V::Int{9}), "named parameter name must not be empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.outcome.has_value());
    EXPECT_EQ(row.outcome.error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(row.outcome.error().message, row.message);
  }
  // The refused ordinal 65537 did not pad the list, which still holds its single value.
  EXPECT_EQ(spec.positional_params(), std::vector<TypedValue>{V::Int{1}});
  ASSERT_EQ(spec.named_params().size(), 1u);
  EXPECT_EQ(spec.named_params().at("n"), V(V::Int{2}));

  // The largest ordinal is accepted.
  StatementSpec big;
  // The maximum ordinal (65536, per the error text) is accepted and pads the list to that many
  // entries.
  ASSERT_TRUE(big.bind_positional(kMaxPositionalOrdinal, V::Int{1}));
  EXPECT_EQ(big.positional_params().size(), kMaxPositionalOrdinal);
}

TEST(StatementSpec, SetSqlDropsParametersButKeepsTagsAndRowLimit) {
  StatementSpec spec;
  spec.set_sql("SELECT ?");
  ASSERT_TRUE(spec.bind_positional(1, V::Int{1}));
  ASSERT_TRUE(spec.bind_named("n", V::Int{1}));
  spec.add_raw_parameter({.name = std::nullopt, .ordinal = std::nullopt, .type = "INT", .value = "1"});
  ASSERT_TRUE(spec.set_query_tags({{"team", "eng"}}));
  // A row limit of 0 is a real value and must survive set_sql.
  spec.set_row_limit(0);

  // Replacing the SQL drops positional, named and raw parameters, but tags live in statement_conf
  // and are kept.
  spec.set_sql("SELECT 2");
  const StatementRequest request = build(spec);
  EXPECT_EQ(request.statement, "SELECT 2");
  EXPECT_TRUE(request.parameters.empty());
  EXPECT_EQ(request.row_limit, 0);
  EXPECT_EQ(tags_json(request), R"([{"key":"team","value":"eng"}])");
}

TEST(StatementSpec, RequestFieldsAndRepeatability) {
  StatementSpec spec;
  spec.set_sql("SELECT :p");
  // The declared precision and scale (10, 2) are not what is sent: "1.234" has 4 digits, 3 after
  // the point, giving DECIMAL(4,3).
  ASSERT_TRUE(spec.bind_named("p", V::Decimal{10, 2, "1.234"}));
  spec.set_row_limit(-5);  // not range-checked
  // Other configuration keys never reach the request; only query_tags is read from statement_conf.
  spec.statement_conf()["other"] = "ignored";

  const StatementRequest sync = build(spec);
  EXPECT_EQ(sync.row_limit, -5);
  // Without a wait, the wait fields, catalog and schema stay unset.
  EXPECT_FALSE(sync.wait_timeout || sync.on_wait_timeout || sync.catalog || sync.schema);
  EXPECT_EQ(sync.cancel_state, nullptr);
  EXPECT_TRUE(sync.query_tags.empty());
  EXPECT_EQ(parameters_json(sync), R"j([{"name":"p","type":"DECIMAL(4,3)","value":"1.234"}])j");
  // A second build gives an equal request, so building leaves the spec as it was.
  EXPECT_EQ(build(spec), sync);  // building consumes nothing

  // The "0s" wait turns the request into a submit: wait_timeout is "0s" and on_wait_timeout is
  // CONTINUE, while the parameters do not change.
  const StatementRequest submit = build(spec, "0s");
  EXPECT_EQ(submit.wait_timeout, "0s");
  EXPECT_EQ(submit.on_wait_timeout, "CONTINUE");
  EXPECT_EQ(submit.parameters, sync.parameters);
}

TEST(QueryTags, TextFormAndWireTags) {
  struct Row {
    std::string_view name;
    StatementSpec::TagMap tags;
    std::string_view text;
    std::string_view wire;
  };
  // The text form sorts by key ("adhoc" before "team"), joins pieces with commas, writes
  // key:value, and escapes comma, colon and backslash with a backslash. A tag without a value
  // drops the colon, while an empty value keeps it.
  const Row rows[] = {
      {"value with comma, tag without value", {{"team", "data,eng"}, {"adhoc", std::nullopt}},
       R"(adhoc,team:data\,eng)", R"([{"key":"adhoc"},{"key":"team","value":"data,eng"}])"},
      {"colon in key", {{"a:b", "v"}}, R"(a\:b:v)", R"([{"key":"a:b","value":"v"}])"},
      {"backslashes and colons in value", {{"k\\", "x:\\y,"}}, R"(k\\:x\:\\y\,)",
       R"([{"key":"k\\","value":"x:\\y,"}])"},
      {"empty value keeps the colon", {{"k", ""}}, "k:", R"([{"key":"k","value":""}])"},
      {"empty key with a value is sent", {{"", "v"}}, ":v", R"([{"key":"","value":"v"}])"},
      {"empty key without value is an empty piece, not sent", {{"", std::nullopt}, {"k", std::nullopt}}, ",k",
       R"([{"key":"k"}])"},
      {"json escapes in tags", {{"q\"", "line\nbreak"}}, "q\":line\nbreak",
       R"([{"key":"q\"","value":"line\nbreak"}])"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    StatementSpec spec;
    spec.set_sql("SELECT 1");
    ASSERT_TRUE(spec.set_query_tags(row.tags));
    // The text form is what set_query_tags stores under query_tags in the configuration.
    EXPECT_EQ(spec.statement_conf().at("query_tags"), row.text);
    EXPECT_EQ(tags_json(build(spec)), row.wire);
  }
}

TEST(QueryTags, ParseText) {
  using Tags = std::vector<std::pair<std::string, std::optional<std::string>>>;
  struct Row {
    std::string_view name;
    std::string_view text;
    Tags tags;
  };
  // Parsing splits on unescaped commas, drops empty pieces, and splits each piece at its first
  // unescaped colon. A backslash keeps the character after it, and a trailing backslash is
  // dropped.
  const Row rows[] = {
      {"empty text", "", {}},
      {"empty pieces dropped", ",,a,,b:1,", {{"a", std::nullopt}, {"b", "1"}}},
      {"only the first unescaped colon splits", "k:v:w", {{"k", "v:w"}}},
      {"escaped comma stays in the piece", R"(a\,b:c\,d)", {{"a,b", "c,d"}}},
      {"escape keeps any character", R"(\a\\b)", {{"a\\b", std::nullopt}}},
      {"trailing backslash dropped", "k:v\\", {{"k", "v"}}},
      {"escaped colon then real colon", R"(a\::b)", {{"a:", "b"}}},
      {"order kept", "z,a", {{"z", std::nullopt}, {"a", std::nullopt}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_query_tags(row.text), row.tags);
  }
}

TEST(QueryTags, SecondSourceIsRefused) {
  const std::string message =
      "cannot supply both `queryTags` and `statementConf[\"query_tags\"]` \xE2\x80\x94 pick one";

  StatementSpec spec;
  // An empty map writes no key, so it does not count as a source.
  ASSERT_TRUE(spec.set_query_tags({}));  // empty: nothing written
  EXPECT_FALSE(spec.statement_conf().contains("query_tags"));
  ASSERT_TRUE(spec.set_query_tags({{"a", "1"}}));
  // Once tags are set, an empty map is still accepted as doing nothing; a non-empty one is
  // refused.
  ASSERT_TRUE(spec.set_query_tags({}));  // still fine once set
  const auto again = spec.set_query_tags({{"b", "2"}});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(again.error().message, message);
  // The refused call left the first tags in place.
  EXPECT_EQ(spec.statement_conf().at("query_tags"), "a:1");

  // Tags written directly into the configuration count as a source too.
  StatementSpec direct;
  // A query_tags key written directly blocks set_query_tags just as an earlier call would.
  direct.statement_conf()["query_tags"] = "x";
  const auto refused = direct.set_query_tags({{"b", "2"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, message);
  EXPECT_EQ(direct.statement_conf().at("query_tags"), "x");
}

}  // namespace
}  // namespace quarn::statement
