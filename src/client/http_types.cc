#include "client/http_types.h"

#include "util/text.h"

namespace quarn::client {

std::string_view to_string(HttpMethod method) noexcept {
  switch (method) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Patch: return "PATCH";
    case HttpMethod::Delete: return "DELETE";
    case HttpMethod::Head: return "HEAD";
  }
  return "GET";
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (util::iequals_ascii(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

}  // namespace quarn::client
