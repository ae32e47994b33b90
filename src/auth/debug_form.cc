/*
 * Builds the diagnostic text of a record: StructForm starts from the record's name, each field
 * call appends one field in the chosen layout, and finish or finish_non_exhaustive closes the
 * braces and moves the text out, so each builder is used once. The free functions make the quoted,
 * optional and list forms that callers pass in as field values.
 */
#include "auth/debug_form.h"

#include "util/text.h"

namespace quarn::auth {
namespace {

// Indents every line after the first by one level, so a nested record in the
// alternate layout lines up under the field that holds it.
std::string indent_continuation(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out.push_back(c);
    // A nested "B {\n    z: 1,\n}" becomes "B {\n        z: 1,\n    }", so its lines sit one level
    // deeper.
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

StructForm::StructForm(std::string_view name, FormLayout layout) : out_(name), layout_(layout) {}

StructForm& StructForm::field(std::string_view name, std::string_view value) {
  if (layout_ == FormLayout::Compact) {
    // Fields x=1 then y=2 give "A { x: 1, y: 2".
    out_ += has_fields_ ? ", " : " { ";
    out_ += name;
    out_ += ": ";
    out_ += value;
  } else {
    if (!has_fields_) out_ += " {\n";
    out_ += "    ";
    out_ += name;
    out_ += ": ";
    out_ += indent_continuation(value);
    out_ += ",\n";
  }
  has_fields_ = true;
  return *this;
}

std::string StructForm::finish() {
  if (layout_ == FormLayout::Compact) {
    // With no fields, either layout ends as the bare name, e.g. "A".
    out_ += has_fields_ ? " }" : "";
  } else if (has_fields_) {
    out_ += "}";
  }
  return std::move(out_);
}

std::string StructForm::finish_non_exhaustive() {
  if (layout_ == FormLayout::Compact) {
    out_ += has_fields_ ? ", .. }" : " { .. }";
  } else {
    // Unlike finish, an empty record still opens braces, so the ".." is shown.
    out_ += has_fields_ ? "    ..\n}" : " {\n    ..\n}";
  }
  return std::move(out_);
}

std::string text_form(std::string_view text) { return util::quoted(text); }

std::string optional_form(const std::optional<std::string>& value) {
  return value ? "Some(" + *value + ")" : std::string("None");
}

std::string text_list_form(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ", ";
    out += util::quoted(texts[i]);
  }
  out += "]";
  return out;
}

}  // namespace quarn::auth
