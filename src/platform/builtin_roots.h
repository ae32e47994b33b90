// The built-in trusted root certificates (PEM), compiled into the library
// from Debian's CA bundle at build time. The operating system's certificate
// store is never read at run time.
#pragma once

#include <string_view>

namespace quarn::platform {

extern const std::string_view kBuiltinRootsPem;

}  // namespace quarn::platform
