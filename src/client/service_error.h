// Reading the service's JSON error bodies into a QuarnError.
#pragma once

#include <cstdint>
#include <string_view>

#include "quarn_error.h"

namespace quarn::client {

// Kind, retryable flag and http_status from the status; message, error code
// and SQLSTATE from the body when it is a service error object. Never fails.
QuarnError parse_service_error(std::uint16_t status, std::string_view body,
                               std::string_view context);

}  // namespace quarn::client
