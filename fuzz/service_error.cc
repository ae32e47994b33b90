// Bodies of failed requests: the error the HTTP client builds from a status
// and a body, and the Retry-After value of the same answer.
//
// Input: two bytes of HTTP status (big endian), then the body.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "client/retry.h"
#include "client/service_error.h"
#include "fuzz_support.h"

namespace {

using quarn::fuzz::is_valid_utf8;
using quarn::fuzz::shown;

void check_text(std::string_view what, const std::optional<std::string>& text, std::string_view body) {
  if (!text) return;
  // The error's texts reach Python and C callers, which take them as UTF-8.
  QUARN_FUZZ_CHECK(is_valid_utf8(*text), "error {} is not valid UTF-8: {} (body {})", what,
                   shown(*text), shown(body));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto status = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
  const std::string_view body = quarn::fuzz::as_text(data + 2, size - 2);

  quarn::QuarnError error = quarn::client::parse_service_error(status, body, "Fuzz request");
  check_text("message", error.message, body);
  check_text("error_code", error.error_code, body);
  check_text("sql_state", error.sql_state, body);
  QUARN_FUZZ_CHECK(!error.sql_state || error.sql_state->size() == 5,
                   "SQLSTATE {} is not five characters (body {})", shown(*error.sql_state),
                   shown(body));

  const auto now = std::chrono::system_clock::time_point{std::chrono::seconds{1'700'000'000}};
  (void)quarn::client::parse_retry_after_seconds(body, now);
  return 0;
}
