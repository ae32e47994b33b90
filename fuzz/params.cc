// Typed parameter texts: the bind-time parser and the wire encoder.
//
// Properties: what the encoder emits for a parsed value, the parser accepts,
// and encoding that again gives the same wire pair; a value the C interface
// builds directly (null, boolean, bigint, finite double, string) comes back
// from the parser as itself.
//
// Input: "type\0value" (no "\0": SQL NULL of that type), or "\x01", a kind
// byte and the value's bytes for a directly built value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "statement/params_codec.h"

namespace {

using quarn::fuzz::shown;
using quarn::statement::EncodedParameter;
using quarn::statement::TypedValue;

std::string show(const EncodedParameter& p) {
  return fmt::format("{{type {}, value {}}}", shown(p.type), p.value ? shown(*p.value) : "NULL");
}

void check_text_round_trip(std::string_view type, std::optional<std::string_view> value) {
  auto parsed = TypedValue::parse(type, value);
  if (!parsed) return;
  auto encoded = parsed->to_vesk_parameter();
  QUARN_FUZZ_CHECK(encoded.has_value(), "parsed value of type {} value {} does not encode: {}",
                   shown(type), value ? shown(*value) : "NULL", encoded.error().message);
  auto reparsed = TypedValue::parse(encoded->type, encoded->value);
  QUARN_FUZZ_CHECK(reparsed.has_value(),
                   "the parser refuses what the encoder emits: {} from type {} value {}: {}",
                   show(*encoded), shown(type), value ? shown(*value) : "NULL",
                   reparsed.error().message);
  auto reencoded = reparsed->to_vesk_parameter();
  QUARN_FUZZ_CHECK(reencoded.has_value() && *reencoded == *encoded,
                   "re-encoding changes the wire pair: {} then {} (from type {} value {})",
                   show(*encoded), reencoded ? show(*reencoded) : reencoded.error().message,
                   shown(type), value ? shown(*value) : "NULL");
}

template <class T>
T load(std::string_view bytes) {
  T out{};
  std::memcpy(&out, bytes.data(), std::min(sizeof(T), bytes.size()));
  return out;
}

void check_direct_value(std::string_view input) {
  if (input.empty()) return;
  const std::string_view bytes = input.substr(1);
  TypedValue value;
  switch (static_cast<std::uint8_t>(input[0]) % 5) {
    case 0: value = TypedValue::Null{}; break;
    case 1: value = TypedValue::Boolean{!bytes.empty() && (bytes[0] & 1) != 0}; break;
    case 2: value = TypedValue::BigInt{load<std::int64_t>(bytes)}; break;
    case 3: {
      const double d = load<double>(bytes);
      // Non-finite doubles are sent as written but refused at bind time.
      if (!std::isfinite(d)) return;
      value = TypedValue::Double{d};
      break;
    }
    default: value = TypedValue::String{std::string(bytes)}; break;
  }
  auto encoded = value.to_vesk_parameter();
  QUARN_FUZZ_CHECK(encoded.has_value(), "a directly built value does not encode: {}",
                   encoded.error().message);
  auto reparsed = TypedValue::parse(encoded->type, encoded->value);
  QUARN_FUZZ_CHECK(reparsed.has_value(), "the parser refuses the encoding {} of a built value: {}",
                   show(*encoded), reparsed.error().message);
  QUARN_FUZZ_CHECK(*reparsed == value, "the encoding {} parses to a different value",
                   show(*encoded));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = quarn::fuzz::as_text(data, size);
  if (!input.empty() && input[0] == '\x01') {
    check_direct_value(input.substr(1));
    return 0;
  }
  const auto [type, value] = quarn::fuzz::split_once(input);
  check_text_round_trip(type, value);
  return 0;
}
