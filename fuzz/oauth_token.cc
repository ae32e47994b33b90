// The OAuth token document (the token cache's plaintext) and the RFC 3339
// date-times inside it.
//
// Properties: a document that reads back is written again as a document
// that reads to the same token, and writing that once more gives the same
// text; an instant that parses is formatted as text that parses to the same
// instant.
#include <cstddef>
#include <cstdint>

#include "auth/oauth/token.h"
#include "fuzz_support.h"

namespace {

using quarn::auth::oauth::OAuthToken;
using quarn::fuzz::shown;

void check_token_round_trip(std::string_view text) {
  auto token = OAuthToken::from_json(text);
  if (!token) return;
  const std::string written = token->to_json();
  auto again = OAuthToken::from_json(written);
  QUARN_FUZZ_CHECK(again.has_value(), "a written token does not read back: {} ({})",
                   shown(written), again.error().message);
  QUARN_FUZZ_CHECK(*again == *token, "a token changes through to_json: {} from {}", shown(written),
                   shown(text));
  QUARN_FUZZ_CHECK(again->to_json() == written, "writing a token twice differs: {}", shown(written));
  (void)token->debug_string();
  (void)token->debug_string(quarn::auth::FormLayout::Alternate);
}

void check_instant_round_trip(std::string_view text) {
  auto instant = quarn::auth::oauth::parse_rfc3339(text);
  if (!instant) return;
  const std::string formatted = quarn::auth::oauth::format_rfc3339_utc(*instant);
  auto again = quarn::auth::oauth::parse_rfc3339(formatted);
  QUARN_FUZZ_CHECK(again.has_value() && *again == *instant,
                   "instant of {} formats as {}, which {}", shown(text), shown(formatted),
                   again ? "parses to another instant" : "does not parse: " + again.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quarn::fuzz::as_text(data, size);
  check_token_round_trip(text);
  check_instant_round_trip(text);
  return 0;
}
