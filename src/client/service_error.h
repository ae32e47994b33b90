// Reading the service's JSON error bodies into a QuarnError.
//
// The service answers a failed request with a body that usually holds
// {"error_code", "message", "sql_state"}, either flat or under "error", and
// sometimes as a positional array. Anything else (plain text, HTML from a
// proxy, an empty body) is kept verbatim in the message.
//
// Pure functions; safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarn_error.h"

namespace quarn::client {

// The service's error object. Each member is absent when the body has it
// missing or null.
struct ServiceError {
  std::optional<std::string> error_code{};
  std::optional<std::string> message{};
  std::optional<std::string> sql_state{};
};

// Turns the final response of a failed request into an error: kind,
// retryable flag and `http_status` follow from `status`; the service's
// message, error code and SQLSTATE are taken from the body when it carries
// them. The message is "{context}: {detail}". When the body itself is copied
// into the message it is cut after 4096 bytes (see util::truncate_for_message);
// the service's own texts are kept whole.
//
// Never fails. The message can echo server text, which can echo the caller's
// SQL: treat it as untrusted.
QuarnError parse_service_error(std::uint16_t status, std::string_view body,
                               std::string_view context);

}  // namespace quarn::client
