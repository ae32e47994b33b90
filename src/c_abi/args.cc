/*
 * Turns C string arguments into owned strings and splits comma lists. required_c_string_arg
 * refuses NULL and text that Arrow's validator rejects as UTF-8, naming the argument in an
 * InvalidArgument error. optional_c_string_arg maps NULL to absent and passes everything else to
 * it.
 */
#include "c_abi/args.h"

#include <arrow/util/utf8.h>
#include <fmt/format.h>

#include "util/text.h"

namespace quarn::c_abi {

bool valid_utf8(std::string_view bytes) noexcept {
  // Builds the validator's tables once per process; later calls return at once.
  arrow::util::InitializeUTF8();
  return arrow::util::ValidateUTF8(bytes);
}

namespace {

QuarnError argument_error(std::string message) {
  QuarnError error = QuarnError::invalid_argument();
  error.message = std::move(message);
  return error;
}

}  // namespace

Result<std::string> required_c_string_arg(const char* text, std::string_view name) {
  if (text == nullptr) return fail(argument_error(fmt::format("{} must not be null", name)));
  std::string_view bytes(text);
  if (!valid_utf8(bytes)) return fail(argument_error(fmt::format("{} is not valid UTF-8", name)));
  return std::string(bytes);
}

Result<std::optional<std::string>> optional_c_string_arg(const char* text, std::string_view name) {
  if (text == nullptr) return std::optional<std::string>();
  QUARN_ASSIGN_OR_RETURN(std::string value, required_c_string_arg(text, name));
  return std::optional<std::string>(std::move(value));
}

// Each pass takes the text up to the next comma, or all of it when no comma is left, and then
// drops that piece with its comma. Example: " a, ,b," gives the pieces "a", "", "b", "" and so
// ["a", "b"], while ",," gives absent.
std::optional<std::vector<std::string>> split_comma_list(std::string_view text) {
  std::vector<std::string> items;
  for (;;) {
    const std::size_t comma = text.find(',');
    std::string_view piece = util::trim(text.substr(0, comma));
    if (!piece.empty()) items.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (items.empty()) return std::nullopt;
  return items;
}

}  // namespace quarn::c_abi
