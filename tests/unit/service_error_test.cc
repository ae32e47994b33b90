/*
 * Checks how parse_service_error turns an HTTP status, a response body and a context string into a
 * QuarnError. In every row the status alone sets the kind and the retryable flag. The body is
 * taken as JSON only in a few shapes: a flat object, an object with an "error" wrapper, a
 * one-element array wrapping an object, or a positional array of up to three values. Any other
 * body is kept raw as the detail. The message is always the context, ": ", then the detail. Raw
 * bodies are cut after 4096 bytes, while the service's own message is kept whole.
 */
#include "client/service_error.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "util/text.h"

namespace quarn::client {
namespace {

// One table row: the input status and body plus every field the parsed error must carry. A nullopt
// in error_code or sql_state means that field must be absent.
struct BodyCase {
  std::string name;
  std::uint16_t status;
  std::string body;
  ErrorKind kind;
  bool retryable;
  std::string message;
  std::optional<std::string> error_code;
  std::optional<std::string> sql_state;
};

// Context passed for every row, so each expected message starts with "HTTP <status>: "; status 503
// gives "HTTP 503: ".
std::string http_context(std::uint16_t status) { return "HTTP " + std::to_string(status); }

TEST(ServiceError, BodiesTable) {
  // Each body kept in a named string comes back verbatim as the detail, so its expected message is
  // written as the prefix plus that same string.
  const std::string empty_code = R"({"error_code": ""})";
  const std::string null_message = R"({"message": null})";
  const std::string empty_error = R"({"error": {}, "note": "SQLSTATE: 22012"})";
  const std::string null_error = R"({"error": null})";
  const std::string number_message = R"({"message": 5})";
  const std::string stray_letter = R"({"message": "ok"}x)";
  const std::string plain = "upstream failed SQLSTATE: HY000";
  const std::string bool_code = R"({"error_code": true, "message": "m"})";
  const std::string four_elems = R"(["a", "b", "c", "d"])";
  const std::string wrapper_two = R"([{"message": "a"}, {"message": "b"}])";
  const std::string empty_array = "[]";
  const std::string array_null = "[null]";
  const std::string bad_inner = R"({"error": {"message": 1}})";

  // A member of the wrong type (null, number or bool) makes the whole body raw, and so do trailing
  // text or a second value. An empty error_code still parses but is not kept, and with no message
  // the detail falls back to the body. Flat members win over an "error" wrapper. A sql_state is
  // kept only when it is five bytes long, whatever its characters; otherwise a SQLSTATE marker in
  // the parsed body is used.
  const BodyCase rows[] = {
      {"flat_all_members", 400, R"({"error_code":"E1","message":"bad","sql_state":"42000"})",
       ErrorKind::InvalidArgument, false, "HTTP 400: bad", "E1", "42000"},
      {"wrapped_message_with_marker", 503,
       R"({"error": {"message": "busy [SQLSTATE: 08001]"}})", ErrorKind::Unavailable, true,
       "HTTP 503: busy [SQLSTATE: 08001]", std::nullopt, "08001"},
      {"only_error_code", 404, R"({"error_code":"E2"})", ErrorKind::NotFound, false,
       "HTTP 404: server returned error_code E2", "E2", std::nullopt},
      {"empty_error_code_is_taken_detail_is_body", 400, empty_code,
       ErrorKind::InvalidArgument, false, "HTTP 400: " + empty_code, std::nullopt,
       std::nullopt},
      {"null_message_only_is_raw", 400, null_message, ErrorKind::InvalidArgument, false,
       "HTTP 400: " + null_message, std::nullopt, std::nullopt},
      {"empty_error_object_is_wrapper_body_searched", 400, empty_error,
       ErrorKind::InvalidArgument, false, "HTTP 400: " + empty_error, std::nullopt, "22012"},
      {"null_error_is_raw", 400, null_error, ErrorKind::InvalidArgument, false,
       "HTTP 400: " + null_error, std::nullopt, std::nullopt},
      {"flat_wins_over_wrapper", 400, R"({"message":"top","error":{"message":"inner"}})",
       ErrorKind::InvalidArgument, false, "HTTP 400: top", std::nullopt, std::nullopt},
      {"plain_text_never_searched", 500, plain, ErrorKind::Internal, false,
       "HTTP 500: " + plain, std::nullopt, std::nullopt},
      {"empty_body", 502, "", ErrorKind::Internal, false, "HTTP 502: ", std::nullopt,
       std::nullopt},
      {"array_form", 400, R"(["E3", "m"])", ErrorKind::InvalidArgument, false, "HTTP 400: m",
       "E3", std::nullopt},
      {"array_form_with_sql_state", 400, R"([null, "m", "HY000"])",
       ErrorKind::InvalidArgument, false, "HTTP 400: m", std::nullopt, "HY000"},
      {"number_message_is_raw", 400, number_message, ErrorKind::InvalidArgument, false,
       "HTTP 400: " + number_message, std::nullopt, std::nullopt},
      {"trailing_garbage_is_raw", 400, stray_letter, ErrorKind::InvalidArgument, false,
       "HTTP 400: " + stray_letter, std::nullopt, std::nullopt},
      {"bool_member_is_raw", 400, bool_code, ErrorKind::InvalidArgument, false,
       "HTTP 400: " + bool_code, std::nullopt, std::nullopt},
      {"four_element_array_is_raw", 400, four_elems, ErrorKind::InvalidArgument, false,
       "HTTP 400: " + four_elems, std::nullopt, std::nullopt},
      {"wrapper_array_of_two_is_raw", 400, wrapper_two, ErrorKind::InvalidArgument, false,
       "HTTP 400: " + wrapper_two, std::nullopt, std::nullopt},
      {"empty_array_taken_as_wrapper_fails", 400, empty_array, ErrorKind::InvalidArgument,
       false, "HTTP 400: []", std::nullopt, std::nullopt},
      {"array_of_null_is_raw", 400, array_null, ErrorKind::InvalidArgument, false,
       "HTTP 400: [null]", std::nullopt, std::nullopt},
      {"wrapper_array_of_object", 401, R"([{"message": "expired", "error_code": "TOKEN"}])",
       ErrorKind::Unauthenticated, false, "HTTP 401: expired", "TOKEN", std::nullopt},
      {"wrapper_with_array_error", 403, R"({"error": ["DENIED", "no"]})",
       ErrorKind::PermissionDenied, false, "HTTP 403: no", "DENIED", std::nullopt},
      {"wrapper_with_bad_inner_is_raw", 400, bad_inner, ErrorKind::InvalidArgument, false,
       "HTTP 400: " + bad_inner, std::nullopt, std::nullopt},
      {"four_byte_sql_state_dropped", 400, R"({"message":"m","sql_state":"4200"})",
       ErrorKind::InvalidArgument, false, "HTTP 400: m", std::nullopt, std::nullopt},
      {"odd_five_byte_sql_state", 400, R"({"message":"m","sql_state":"a-b!c"})",
       ErrorKind::InvalidArgument, false, "HTTP 400: m", std::nullopt, "a-b!c"},
      {"explicit_sql_state_beats_marker", 400,
       R"({"message":"x SQLSTATE: 22012","sql_state":"42000"})", ErrorKind::InvalidArgument,
       false, "HTTP 400: x SQLSTATE: 22012", std::nullopt, "42000"},
      {"bad_sql_state_falls_back_to_marker", 400,
       R"({"message":"x SQLSTATE: 22012","sql_state":"4200"})", ErrorKind::InvalidArgument,
       false, "HTTP 400: x SQLSTATE: 22012", std::nullopt, "22012"},
      {"duplicate_key_last_wins", 429, R"({"message":"a","message":"b"})",
       ErrorKind::ResourceExhausted, true, "HTTP 429: b", std::nullopt, std::nullopt},
      {"empty_message_string_is_taken", 504, R"({"message":"","error_code":"E"})",
       ErrorKind::Timeout, true, "HTTP 504: ", "E", std::nullopt},
      {"keys_are_case_sensitive", 400, R"({"Message":"m"})", ErrorKind::InvalidArgument,
       false, R"(HTTP 400: {"Message":"m"})", std::nullopt, std::nullopt},
      {"json_white_space_around", 400, " \t\r\n{\"message\":\"m\"}\n ",
       ErrorKind::InvalidArgument, false, "HTTP 400: m", std::nullopt, std::nullopt},
      {"two_values_is_raw", 400, R"({"message":"a"} {"message":"b"})",
       ErrorKind::InvalidArgument, false, R"(HTTP 400: {"message":"a"} {"message":"b"})",
       std::nullopt, std::nullopt},
      {"string_value_is_raw", 400, R"("just text")", ErrorKind::InvalidArgument, false,
       R"(HTTP 400: "just text")", std::nullopt, std::nullopt},
      {"unknown_keys_ignored", 400, R"({"message":"m","details":[1,{"a":2}]})",
       ErrorKind::InvalidArgument, false, "HTTP 400: m", std::nullopt, std::nullopt},
  };
  // Each row also checks that http_status is copied from the input unchanged.
  for (const BodyCase& row : rows) {
    SCOPED_TRACE(row.name);
    QuarnError e = parse_service_error(row.status, row.body, http_context(row.status));
    EXPECT_EQ(e.kind, row.kind);
    EXPECT_EQ(e.retryable, row.retryable);
    EXPECT_EQ(e.http_status, row.status);
    EXPECT_EQ(e.message, row.message);
    EXPECT_EQ(e.error_code, row.error_code);
    EXPECT_EQ(e.sql_state, row.sql_state);
    // The parser fills none of query_id, location, vendor_code or cause for any of these bodies.
    EXPECT_FALSE(e.query_id || e.location || e.vendor_code || e.cause);
  }
}

// The outer object is one level; `levels - 1` arrays nest inside an ignored
// member, so the body is `levels` deep.
std::string body_of_depth(std::size_t levels) {
  // For levels = 3 this yields {"message":"m","x":[[]]}: the outer object plus two nested arrays.
  return R"({"message":"m","x":)" + std::string(levels - 1, '[') +
         std::string(levels - 1, ']') + "}";
}

// Depth 127 still parses and yields the message. At 128, and likewise at 100000, the body is not
// treated as JSON, so the whole body becomes the raw detail, cut like any raw body.
TEST(ServiceError, NestingDeeperThan127IsNoJson) {
  EXPECT_EQ(parse_service_error(400, body_of_depth(127), "ctx").message, "ctx: m");
  for (std::size_t levels : {128u, 100000u}) {
    SCOPED_TRACE(levels);
    std::string body = body_of_depth(levels);
    EXPECT_EQ(parse_service_error(400, body, "ctx").message,
              "ctx: " + util::truncate_for_message(body));
  }
}

TEST(ServiceError, LongRawBodyIsCutInTheMessage) {
  std::string body(5000, 'x');
  QuarnError raw = parse_service_error(500, body, "HTTP 500");
  // A 5000-byte raw body keeps its first 4096 bytes; the marker reports 5000 - 4096 = 904 bytes
  // dropped.
  EXPECT_EQ(raw.message, "HTTP 500: " + std::string(4096, 'x') + "…[truncated 904 bytes]");

  // The body as detail of a taken ServiceError is cut the same way, but its
  // SQLSTATE marker is still found beyond the cut.
  std::string padded = R"({"error": {}, "pad": ")" + std::string(5000, 'p') +
                       R"(", "m": "SQLSTATE: 40001"})";
  // The wrapper object is empty, so the detail is the whole padded body, which is longer than 4096
  // bytes. The SQLSTATE search runs on the full body, not on the cut detail.
  QuarnError wrapped = parse_service_error(400, padded, "HTTP 400");
  EXPECT_TRUE(wrapped.message.ends_with(
      fmt::format("…[truncated {} bytes]", padded.size() - 4096)));
  EXPECT_EQ(wrapped.sql_state, "40001");

  // The service's own message is never cut.
  std::string long_message(6000, 'm');
  // 6000 bytes is over the 4096-byte cut, yet the text comes from the service's message member, so
  // it is kept whole.
  QuarnError service =
      parse_service_error(400, R"({"message":")" + long_message + R"("})", "HTTP 400");
  EXPECT_EQ(service.message, "HTTP 400: " + long_message);
}

TEST(ServiceError, ContextIsUsedVerbatim) {
  // The context string is joined to the detail as given, with ": " between them; to_string then
  // puts the kind name in front.
  QuarnError e = parse_service_error(404, R"({"message":"gone"})", "could not fetch chunk 3");
  EXPECT_EQ(e.message, "could not fetch chunk 3: gone");
  EXPECT_EQ(e.to_string(), "NotFound: could not fetch chunk 3: gone");
}

}  // namespace
}  // namespace quarn::client
