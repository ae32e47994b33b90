// Caller-facing configuration records of a session and their validation:
// the connection target (host and warehouse), the authentication choice
// (auth/auth_config.h), and the client-side result settings.
//
// Everything here is pure: no network, no files, no shared state. Records are
// plain values; a record may be read from several threads at once but
// changed by one thread only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_config.h"
#include "quarn_error.h"

namespace quarn {

// Connection target

// Where a session connects. Built from a host and an HTTP path by
// `connection_from_http_path`, or by a front end that names the warehouse
// directly (host through `ensure_https_scheme`, no org id).
struct ConnectionTarget {
  // Base URL of the workspace: always has a scheme ("https://" unless the
  // caller wrote "http://"), never ends in "/". Requests append their paths.
  std::string host;
  // Never empty when it comes from an HTTP path.
  std::string warehouse_id;
  // The "o" query parameter of the HTTP path, as written (not decoded).
  std::optional<std::string> org_id;

  friend bool operator==(const ConnectionTarget&, const ConnectionTarget&) = default;
};

// The warehouse id of "/sql/1.0/warehouses/{id}" or "/sql/1.0/endpoints/{id}"
// (leading "/" optional; prefixes match case-sensitively). Trailing "/" and a
// query are dropped; anything else in the id is kept as written.
std::optional<std::string> parse_warehouse_id(std::string_view http_path);

// The value of the first "o=" parameter of the path's query, exactly as
// written; none when it is missing or empty.
std::optional<std::string> org_id_from_http_path(std::string_view http_path);

// "https://" in front unless the host already starts with "http://" or
// "https://" (lower case only; plain HTTP stays plain), trailing "/" removed.
std::string ensure_https_scheme(std::string host);

// The base URL of a host as the caller wrote it: ensure_https_scheme after
// the scheme's case is folded, then checked to be an http or https URL with
// a host name, a port from 1 to 65535 if any, and no query or fragment (a
// path is kept). Anything else (an empty host, "ftp://...", white space) is
// refused here with InvalidArgument naming the value, instead of turning
// into a request to some other host.
Result<std::string> base_url_from_host(std::string_view host);

// Host plus HTTP path to a target. Fails with InvalidArgument when the path
// names no warehouse (the message quotes the path as given), then when
// base_url_from_host refuses the host.
Result<ConnectionTarget> connection_from_http_path(std::string host,
                                                   std::string_view http_path);

// Client-side result settings

// Knobs applied by the client (not sent to the server). Set through a C
// setter, or taken out of the server session configuration at open.
struct ClientConf {
  bool skyhaul_enabled = true;
  std::uint64_t skyhaul_link_prefetch_window = 10;
  // Never above kMaxChunksInMemoryCeiling: peak memory scales with it.
  std::uint64_t skyhaul_max_chunks_in_memory = 16;
  std::uint64_t inline_max_chunks_in_memory = 4;
  bool complex_types_as_json = false;
  bool intervals_as_string = false;

  static constexpr std::uint64_t kMaxChunksInMemoryCeiling = 256;
  // The canonical keys; the index is the knob index.
  static constexpr std::array<std::string_view, 6> kKeys = {
      "skyhaul_enabled",         "skyhaul_link_prefetch_window", "skyhaul_max_chunks_in_memory",
      "inline_max_chunks_in_memory", "complex_types_as_json",   "intervals_as_string"};
  // key_index's "no such knob", for callers that carry the index as a byte.
  static constexpr std::uint8_t kNoKnob = 255;

  // The knob index (0 to 5) of a key, matched ignoring ASCII case only; no
  // trimming. None when the key names no knob.
  static std::optional<std::uint8_t> key_index(std::string_view key) noexcept;

  // Parses and stores one knob. On failure (unknown key, bad value) the
  // record is unchanged. A skyhaul_max_chunks_in_memory above the ceiling is
  // stored as the ceiling with a WARN event.
  [[nodiscard]] Status set(std::string_view key, std::string_view value);

  friend bool operator==(const ClientConf&, const ClientConf&) = default;
};

// "true" / "false" after trimming Unicode white space, ASCII case ignored.
// `knob_index` names the knob in the error message.
Result<bool> parse_conf_bool(std::uint8_t knob_index, std::string_view value);

// A decimal number 1..2^64-1 after trimming Unicode white space; an optional
// leading "+", digits only, leading zeros allowed.
Result<std::uint64_t> parse_conf_positive_int(std::uint8_t knob_index, std::string_view value);

}  // namespace quarn
