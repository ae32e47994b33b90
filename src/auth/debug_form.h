// Builders for the diagnostic text forms of the authentication records.
//
// A record is written as `Name { field: value, field: value }`; the alternate
// layout puts each field on its own line, indented by four spaces and
// followed by ",", and indents nested records one level further. Secrets are
// never handed to these builders: callers pass `kRedacted` in their place.
//
// Thread safety: plain functions and a single-use builder; no shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::auth {

enum class FormLayout { Compact, Alternate };

// The value written for every secret field (tokens, client secrets,
// passphrases, keys): the quoted text "<redacted>".
inline constexpr std::string_view kRedacted = "\"<redacted>\"";

class StructForm {
 public:
  StructForm(std::string_view name, FormLayout layout);

  // `value` is already in its own diagnostic form; a multi-line value (a
  // nested record in the alternate layout) is indented one level further.
  StructForm& field(std::string_view name, std::string_view value);

  // Ends the form; the builder is spent afterwards.
  std::string finish();
  // Ends with ".." in place of the fields that are not listed.
  std::string finish_non_exhaustive();

 private:
  std::string out_;
  FormLayout layout_;
  bool has_fields_ = false;
};

// The quoted form of a text (double quotes, escapes for quotes, backslashes
// and control characters).
std::string text_form(std::string_view text);
// "None" or "Some(" value ")"; `value` is already a diagnostic form.
std::string optional_form(const std::optional<std::string>& value);
// "[" texts in their quoted form, separated by ", " "]".
std::string text_list_form(const std::vector<std::string>& texts);

}  // namespace quarn::auth
