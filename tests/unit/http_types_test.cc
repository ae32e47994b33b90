/*
 * Checks that response headers behave as an ordered list of name/value pairs. Insertion order,
 * duplicate names that differ only in case, empty values and arbitrary bytes all come back
 * unchanged. Assigning from an HttpHeaders list replaces earlier entries, and clear() leaves
 * begin() equal to end(). Lookup through HttpResponse::header ignores case, returns the first
 * match, and stays valid after the response is moved.
 */
#include "client/http_types.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn::client {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies every entry into a plain vector, so one equality check covers order, count and exact
// casing together.
Pairs pairs(const HttpResponseHeaders& headers) {
  Pairs out;
  for (const auto& [name, value] : headers) out.emplace_back(name, value);
  return out;
}

TEST(HttpResponseHeaders, KeepOrderDuplicatesAndEmptyValues) {
  // 102400 bytes, which makes this value far longer than every other value in the table.
  const std::string big(100 * 1024, 'v');
  struct Row {
    const char* name;
    Pairs added;
  };
  const Row rows[] = {
      {"none", {}},
      {"usual block",
       {{"Server", "nginx"}, {"Date", "Mon, 14 Dec 2026 08:00:00 GMT"},
        {"Content-Type", "application/json"}, {"Content-Length", "60"}}},
      {"duplicates and an empty value", {{"Set-Cookie", "a=1"}, {"X-Empty", ""}, {"set-cookie", "b=2"}}},
      {"value beyond the first reservation", {{"X-Big", big}, {"X-After", "1"}}},
      {"bytes a line may carry", {{"X-Bin", std::string("a\0b\xff", 4)}}},
  };
  for (const auto& row : rows) {
    HttpResponseHeaders headers;
    for (const auto& [name, value] : row.added) headers.add(name, value);
    // Comparing against the exact input shows that "Set-Cookie" and "set-cookie" stay two separate
    // entries with their own casing.
    EXPECT_EQ(pairs(headers), row.added) << row.name;
    EXPECT_EQ(headers.size(), row.added.size()) << row.name;
    EXPECT_EQ(headers.empty(), row.added.empty()) << row.name;
    // Built from a header list, the same.
    HttpResponseHeaders assigned;
    // A leftover entry that the assignment below must drop rather than append to.
    assigned.add("X-Stale", "gone");
    assigned = HttpHeaders(row.added.begin(), row.added.end());
    EXPECT_EQ(pairs(assigned), row.added) << row.name;
    headers.clear();
    EXPECT_TRUE(headers.empty()) << row.name;
    EXPECT_EQ(headers.begin(), headers.end()) << row.name;
  }
}

TEST(HttpResponseHeaders, LookupIsCaseInsensitiveAndTakesTheFirst) {
  HttpResponse r;
  r.headers = HttpHeaders{{"Retry-After", "5"}, {"X-Empty", ""}, {"retry-after", "9"}};
  // Both spellings exist, and the first one added ("5") wins over "9".
  EXPECT_EQ(r.header("RETRY-AFTER"), "5");
  // An empty value still counts as present, unlike the missing names checked below.
  EXPECT_EQ(r.header("x-empty"), "");
  // A prefix of a name does not match, and neither does a longer name.
  EXPECT_FALSE(r.header("Retry"));
  EXPECT_FALSE(r.header("Retry-After2"));
  // A response moved away keeps its views' contents.
  HttpResponse moved = std::move(r);
  EXPECT_EQ(moved.header("retry-after"), "5");
}

}  // namespace
}  // namespace quarn::client
