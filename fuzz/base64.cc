// The strict base64 decoder of result attachments.
//
// Properties: a text it accepts is the canonical encoding of what it
// decodes to (encoding the bytes again gives the text) and Arrow's decoder
// reads the same bytes from it; the encoding of any bytes decodes to them.
#include <cstddef>
#include <cstdint>

#include <arrow/util/base64.h>

#include "client/rest_records.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quarn::fuzz::shown;
  const std::string_view text = quarn::fuzz::as_text(data, size);

  auto decoded = quarn::client::decode_base64_strict(text);
  if (decoded) {
    const std::string encoded = arrow::util::base64_encode(*decoded);
    QUARN_FUZZ_CHECK(encoded == text, "accepted {} is not canonical: its bytes encode as {}",
                     shown(text), shown(encoded));
    auto other = arrow::util::base64_decode(text);
    QUARN_FUZZ_CHECK(other.ok() && *other == *decoded, "Arrow's decoder reads {} differently",
                     shown(text));
  }

  const std::string encoded = arrow::util::base64_encode(text);
  auto back = quarn::client::decode_base64_strict(encoded);
  QUARN_FUZZ_CHECK(back.has_value() && *back == text, "the encoding {} of {} does not decode back",
                   shown(encoded), shown(text));
  return 0;
}
