// Reading the authority of a URL the way the HTTP transport will connect to
// it, and the loopback rule for hosts that may be spoken to in plain http.
#pragma once

#include <optional>
#include <string_view>

namespace quarn::util {

// Host and port of "scheme://[userinfo@]host[:port][/?#...]", as written:
// brackets kept around an IP literal, the port's digits without the colon
// ("" when there is none). None when `url` has no "scheme://", a bracket is
// left open, or the port is not 1 to 5 digits.
//
// Parsed by hand on purpose: Boost.URL 1.81 reads "127.0.0.1.evil.test" as
// the address 127.0.0.1 followed by a path, while libcurl connects to the
// name. Every decision about where a request goes reads the host from here.
struct UrlAuthority {
  std::string_view host;
  std::string_view port;
};
std::optional<UrlAuthority> url_authority(std::string_view url) noexcept;

// Whether `host` (as url_authority gives it, or an IPv6 address without
// brackets) names this machine: the name "localhost" in any ASCII case, an
// IPv4 address in 127.0.0.0/8 written as four decimal parts, or the IPv6
// address ::1. Nothing else: not a name that merely starts with "127." or
// ends in ".localhost", not "localhost." (the resolver may ask DNS for it),
// not the shorthand and hex forms some resolvers read as 127.0.0.1 ("127.1",
// "0x7f000001"), not an IPv4-mapped IPv6 address, not an address with a zone.
bool is_loopback_host(std::string_view host) noexcept;

// Whether a request to `url` goes in the clear ("http://", the scheme in any
// ASCII case, as libcurl reads it) to a host that is not loopback
// (is_loopback_host). A URL whose authority does not parse counts as remote.
// The one rule for plain http: the session's warnings and the check on
// discovered token endpoints both ask it.
bool plain_http_to_remote_host(std::string_view url) noexcept;

}  // namespace quarn::util
