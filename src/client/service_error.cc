// Minimal form until the full JSON reading lands: the raw-body message.
#include "client/service_error.h"

#include <fmt/format.h>

#include "util/text.h"

namespace quarn::client {

QuarnError parse_service_error(std::uint16_t status, std::string_view body,
                               std::string_view context) {
  return QuarnError::from_http_status(status).append_message(fmt::format("{}: {}", context, util::truncate_for_message(body)));
}

}  // namespace quarn::client
