// The two catalog results answered from memory: the fixed type-information
// table and the table-type names.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "reader/result_reader.h"

namespace quarn::metadata {

// A fresh reader over the one 20-row type-information batch.
std::unique_ptr<reader::ResultReader> build_type_info_batch();
// A fresh reader over one batch holding `names` in the given order.
std::unique_ptr<reader::ResultReader> build_table_types_batch(const std::vector<std::string>& names);

}  // namespace quarn::metadata
