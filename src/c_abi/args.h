// Conversion of C arguments into owned values. Only the bytes before the
// first NUL are read; nothing is trimmed or normalised.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn_error.h"

namespace quarn::c_abi {

// Standard UTF-8 validation: no overlong forms, surrogates, values above
// U+10FFFF or truncated sequences.
bool valid_utf8(std::string_view bytes) noexcept;

// NULL: "<name> must not be null"; not UTF-8: "<name> is not valid UTF-8";
// both InvalidArgument. The empty text is accepted.
Result<std::string> required_c_string_arg(const char* text, std::string_view name);
// As required_c_string_arg, but NULL is absent. An empty text is present.
Result<std::optional<std::string>> optional_c_string_arg(const char* text, std::string_view name);

// Splits at every ',', trims Unicode white space from each piece, drops the
// empty ones and keeps order and duplicates; absent when nothing remains.
std::optional<std::vector<std::string>> split_comma_list(std::string_view text);

}  // namespace quarn::c_abi
