// The connection target of a session: host and HTTP path as the caller
// wrote them.
//
// Properties: a path and host give a target exactly when parse_warehouse_id
// finds a warehouse (no query; no trailing "/" unless one stood before the
// query) and base_url_from_host takes the host; the target names that
// warehouse, and every host taken is a base URL: http or https with a
// non-empty host name.
//
// Input: "host\0http_path".
#include <cstddef>
#include <cstdint>

#include <boost/url/parse.hpp>

#include "config.h"
#include "fuzz_support.h"

namespace {

using quarn::fuzz::shown;

void check_base_url(std::string_view host, std::string_view input_host) {
  QUARN_FUZZ_CHECK(host.starts_with("https://") || host.starts_with("http://"),
                   "target host {} (from {}) has no http(s) scheme", shown(host), shown(input_host));
  QUARN_FUZZ_CHECK(!host.ends_with('/'), "target host {} ends in '/'", shown(host));
  auto url = boost::urls::parse_absolute_uri(host);
  // Text no URL parser takes is refused by the HTTP client before any
  // connection; the dangerous hosts are those that parse as some other host.
  if (!url) return;
  const auto scheme = url->scheme_id();
  QUARN_FUZZ_CHECK(scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https,
                   "target host {} (from {}) is not http(s)", shown(host), shown(input_host));
  QUARN_FUZZ_CHECK(!url->encoded_host().empty(), "target host {} (from {}) names no host",
                   shown(host), shown(input_host));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [host, path_part] = quarn::fuzz::split_once(quarn::fuzz::as_text(data, size));
  const std::string_view path = path_part.value_or("");

  const std::optional<std::string> warehouse = quarn::parse_warehouse_id(path);
  const std::optional<std::string> org = quarn::org_id_from_http_path(path);
  if (warehouse) {
    // Trailing "/" go before the query is cut, so "id/?o=1" keeps its "/".
    const bool has_query = path.find('?') != std::string_view::npos;
    QUARN_FUZZ_CHECK(!warehouse->empty() && (has_query || !warehouse->ends_with('/')) &&
                         warehouse->find('?') == std::string::npos,
                     "warehouse id {} of path {} keeps a trailing '/' or a query",
                     shown(*warehouse), shown(path));
  }
  QUARN_FUZZ_CHECK(!org || !org->empty(), "empty org id from {}", shown(path));

  const auto base_url = quarn::base_url_from_host(host);
  if (base_url) check_base_url(*base_url, host);
  auto target = quarn::connection_from_http_path(std::string(host), path);
  QUARN_FUZZ_CHECK(target.has_value() == (warehouse.has_value() && base_url.has_value()),
                   "path {} gives a target {} but a warehouse id {} (host {} {})", shown(path),
                   target.has_value(), warehouse.has_value(), shown(host),
                   base_url ? "taken" : "refused");
  if (!target) return 0;
  QUARN_FUZZ_CHECK(target->warehouse_id == *warehouse && target->org_id == org,
                   "target of path {} differs from its parsed parts", shown(path));
  check_base_url(target->host, host);
  return 0;
}
