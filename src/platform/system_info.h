// Facts about the running system for usage telemetry.
#pragma once

#include <optional>
#include <string>

namespace quarn::platform {

// The operating system's name in lower case ("linux"), from uname.
std::string os_name();
// The machine architecture as the kernel reports it ("x86_64", "aarch64").
std::string os_arch();
// The process's first command-line argument as it was started (not
// shortened to a file name); nullopt when unavailable or not valid UTF-8.
std::optional<std::string> process_first_argument();

}  // namespace quarn::platform
