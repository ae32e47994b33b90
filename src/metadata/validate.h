// Checks of the names and LIKE patterns a caller passes to a catalog call,
// run by the front ends before the call; nothing is sent when one fails.
//
// An identifier is later quoted between backticks, a pattern later becomes
// a single-quoted literal. Both are limited to 255 UTF-8 bytes. Every
// failure is an InvalidArgument error carrying only its message; a passed
// argument is handed back unchanged (same view, not trimmed).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "quarn_error.h"

namespace quarn::metadata {

inline constexpr std::size_t kMaxArgumentBytes = 255;

using OptView = std::optional<std::string_view>;

Result<std::string_view> validate_identifier(std::string_view identifier);
Result<OptView> validate_optional_identifier(OptView identifier);
// The empty pattern passes (it matches nothing); an absent one matches all.
Result<std::string_view> validate_like_pattern(std::string_view pattern);
Result<OptView> validate_optional_like_pattern(OptView pattern);
// An empty catalog gives (absent, "") at once, the match-nothing form,
// without looking at the pattern; otherwise both are checked.
Result<std::pair<OptView, OptView>> validate_catalog_and_pattern(OptView catalog, OptView schema_pattern);

}  // namespace quarn::metadata
