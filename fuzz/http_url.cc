// The HTTP client's quick check of a request URL (chunk links and other
// URLs a server hands out arrive here).
//
// Property: every URL the quick check takes is one the full URL parser takes
// as an absolute http or https URI with a host; anything else is left to
// that parser, so the quick check may never widen what goes out.
//
// Input: the URL.
#include <cstddef>
#include <cstdint>

#include <boost/url/parse.hpp>

#include "client/http.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url = quarn::fuzz::as_text(data, size);
  if (!quarn::client::is_plain_http_url(url)) return 0;
  auto parsed = boost::urls::parse_absolute_uri(url);
  QUARN_FUZZ_CHECK(parsed.has_value(), "quick check takes {}, the URL parser refuses it",
                   quarn::fuzz::shown(url));
  const auto scheme = parsed->scheme_id();
  QUARN_FUZZ_CHECK(scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https,
                   "quick check takes {}, which is not http(s)", quarn::fuzz::shown(url));
  QUARN_FUZZ_CHECK(parsed->has_authority() && !parsed->encoded_host().empty() && !parsed->has_userinfo() &&
                       !parsed->has_fragment(),
                   "quick check takes {}, which has no plain host or carries user info or a fragment",
                   quarn::fuzz::shown(url));
  return 0;
}
