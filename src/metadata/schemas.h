// The fixed Arrow schemas of the catalog result sets.
//
// Each accessor builds its schema once per process (thread-safe static
// initialisation) and then hands out shared references to that one
// immutable object; every catalog result of a kind carries the same
// instance. Fields and schemas carry no metadata.
#pragma once

#include <memory>
#include <vector>

#include <arrow/type_fwd.h>

namespace quarn::metadata {

const std::shared_ptr<arrow::Schema>& tables_schema();
const std::shared_ptr<arrow::Schema>& columns_schema();
const std::shared_ptr<arrow::Schema>& schemas_schema();
const std::shared_ptr<arrow::Schema>& catalogs_schema();
const std::shared_ptr<arrow::Schema>& functions_schema();
const std::shared_ptr<arrow::Schema>& procedures_schema();
const std::shared_ptr<arrow::Schema>& primary_keys_schema();
const std::shared_ptr<arrow::Schema>& foreign_keys_schema();
const std::shared_ptr<arrow::Schema>& procedure_columns_schema();
const std::shared_ptr<arrow::Schema>& type_info_schema();
const std::shared_ptr<arrow::Schema>& table_types_schema();

// A schema over `fields` with no metadata.
std::shared_ptr<arrow::Schema> schema_from_fields(std::vector<std::shared_ptr<arrow::Field>> fields);

}  // namespace quarn::metadata
