// SQL type texts of result columns (manifest `type_text`), mapped to Arrow
// types.
//
// Input: the type text, then optionally "\0" and the interval qualifier.
#include <cstddef>
#include <cstdint>

#include <arrow/type.h>

#include "fuzz_support.h"
#include "types/type_mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [text, qualifier] = quarn::fuzz::split_once(quarn::fuzz::as_text(data, size));
  auto type = quarn::types::sql_type_to_arrow(text, qualifier);
  if (type) (void)type->ToString();
  return 0;
}
