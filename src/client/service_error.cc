#include "client/service_error.h"

#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "util/text.h"

namespace quarn::client {
namespace {

namespace json = boost::json;

// Deeper bodies count as no JSON at all.
constexpr std::size_t kMaxJsonDepth = 127;

// A member that must be a string or null; anything else fails the decoding.
bool decode_optional_string(const json::value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (const json::string* s = v.if_string()) {
    out.emplace(s->data(), s->size());
    return true;
  }
  return false;
}

// Object form {"error_code", "message", "sql_state"} (other keys ignored), or
// positional array form of at most three elements in that order.
std::optional<ServiceError> decode_service_error(const json::value& v) {
  ServiceError out;
  if (const json::object* obj = v.if_object()) {
    struct Member {
      std::string_view key;
      std::optional<std::string> ServiceError::*field;
    };
    static constexpr Member kMembers[] = {
        {"error_code", &ServiceError::error_code},
        {"message", &ServiceError::message},
        {"sql_state", &ServiceError::sql_state},
    };
    for (const Member& m : kMembers) {
      auto it = obj->find(m.key);
      if (it == obj->end()) continue;
      if (!decode_optional_string(it->value(), out.*(m.field))) return std::nullopt;
    }
    return out;
  }
  if (const json::array* arr = v.if_array()) {
    if (arr->size() > 3) return std::nullopt;
    std::optional<std::string>* fields[] = {&out.error_code, &out.message, &out.sql_state};
    for (std::size_t i = 0; i < arr->size(); ++i) {
      if (!decode_optional_string((*arr)[i], *fields[i])) return std::nullopt;
    }
    return out;
  }
  return std::nullopt;
}

// {"error": <ServiceError>} or [<ServiceError>].
std::optional<ServiceError> decode_error_wrapper(const json::value& v) {
  if (const json::object* obj = v.if_object()) {
    auto it = obj->find("error");
    if (it == obj->end()) return std::nullopt;
    return decode_service_error(it->value());
  }
  if (const json::array* arr = v.if_array()) {
    if (arr->size() != 1) return std::nullopt;
    return decode_service_error(arr->front());
  }
  return std::nullopt;
}

// Exactly one JSON value, surrounded by JSON white space only. Where a key
// repeats, Boost.JSON keeps the last value, which is the rule we want.
std::optional<json::value> parse_body(std::string_view body) {
  json::parse_options opts;
  opts.max_depth = kMaxJsonDepth;
  boost::system::error_code ec;
  json::value v = json::parse(body, ec, json::storage_ptr(), opts);
  if (ec) return std::nullopt;
  return v;
}

std::optional<ServiceError> find_service_error(std::string_view body) {
  std::optional<json::value> v = parse_body(body);
  if (!v) return std::nullopt;
  if (std::optional<ServiceError> flat = decode_service_error(*v)) {
    // A flat object with none of the three members as a string is most
    // likely a wrapper ({"error": {...}}): try that form next.
    if (flat->error_code || flat->message || flat->sql_state) return flat;
  }
  return decode_error_wrapper(*v);
}

}  // namespace

QuarnError parse_service_error(std::uint16_t status, std::string_view body,
                               std::string_view context) {
  QuarnError err = QuarnError::from_http_status(status);
  std::optional<ServiceError> service;
  try {
    service = find_service_error(body);
  } catch (const std::exception&) {
    // Allocation failure inside the parser: fall back to the raw body.
    service.reset();
  }
  if (!service) {
    return std::move(err).append_message(
        fmt::format("{}: {}", context, util::truncate_for_message(body)));
  }

  const bool has_code = service->error_code && !service->error_code->empty();
  // `detail_for_sqlstate` is the full detail text, before any cut, so a
  // marker near the end of a long body is still found.
  std::string detail;
  std::string_view detail_for_sqlstate;
  if (service->message) {
    detail = *service->message;
    detail_for_sqlstate = detail;
  } else if (!has_code) {
    detail = util::truncate_for_message(body);
    detail_for_sqlstate = body;
  } else {
    detail = fmt::format("server returned error_code {}", *service->error_code);
    detail_for_sqlstate = detail;
  }

  if (service->sql_state && service->sql_state->size() == 5) {
    err.sql_state = *service->sql_state;
  } else {
    err.sql_state = extract_sqlstate(detail_for_sqlstate);
  }
  if (has_code) err.error_code = std::move(*service->error_code);
  return std::move(err).append_message(fmt::format("{}: {}", context, detail));
}

}  // namespace quarn::client
