// Text renderings of Arrow values for the post-processor: compact JSON for
// complex values (lists, structs, maps and everything nested in them) and the
// interval text forms for Duration and Interval values.
//
// Pure functions; any thread. They only append to the caller's buffer; after
// a failure the buffer holds a partial text that the caller discards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <arrow/type_fwd.h>

#include "quarn_error.h"

namespace quarn::reader::post_processor {

// Field metadata key and value marking text that already is JSON.
inline constexpr std::string_view kTypeNameKey = "vantrel.type_name";
inline constexpr std::string_view kVariantTypeName = "VARIANT";

// Appends the JSON text of `array[row]` (row < array.length()). `field`
// describes `array` (top level: the column's field; nested: the child field)
// and is consulted for the VARIANT marker. Fails with InvalidArgument for a
// non-null value of a type outside the supported set, and with
// InvalidArgument for a date or timestamp outside years -262143..262142.
Status to_json_text(std::string& buffer, const arrow::Array& array, std::int64_t row,
                    const arrow::Field& field);

// "1 01:01:01.500000000" style text of a Duration value.
Result<std::string> duration_text(const arrow::Array& array, std::int64_t row);

// Text of an Interval value: "Y-M" for year-month, the time span form for
// day-time; month-day-nano values show every part that is set
// ("1-2 3 00:00:00.000000000" when months and days/nanoseconds are both set).
Result<std::string> interval_text(const arrow::Array& array, std::int64_t row);

// Appends `text` as a JSON string (quotes, backslash escapes, \u00XX for
// other controls; non-ASCII and '/' unchanged).
void write_json_string(std::string& buffer, std::string_view text);

// The JSON number form of a 64-bit float ("100.0", "1.0E-4", "null" for
// non-finite values). Exposed for tests.
void write_json_double(std::string& buffer, double value);

}  // namespace quarn::reader::post_processor
