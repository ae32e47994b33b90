// SQL type texts of the service (DECIMAL(10,2), ARRAY<INT>, INTERVAL DAY TO
// SECOND, ...) mapped to Arrow data types. Pure functions; any thread.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <arrow/type_fwd.h>

namespace quarn::types {

// Nesting deeper than this (depth > kMaxTypeDepth) gives no type.
inline constexpr int kMaxTypeDepth = 63;

// The Arrow type of a SQL type text. `interval_qualifier` (the column's
// type_interval_type) is passed unchanged into nested calls; `depth` is 0 at
// the top. Gives nullptr for an empty text, a malformed ARRAY/MAP/STRUCT, or
// nesting deeper than kMaxTypeDepth; an unknown name gives Utf8.
std::shared_ptr<arrow::DataType> sql_type_to_arrow(
    std::string_view type_text, std::optional<std::string_view> interval_qualifier = std::nullopt,
    int depth = 0);

}  // namespace quarn::types
