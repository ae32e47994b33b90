/*
 * Builds the fixed Arrow schemas of the catalog results, each from a list of name, type and
 * nullability triples passed through build and schema_from_fields. Each accessor creates its
 * schema on its first call and returns a reference to a heap object that is never freed, so every
 * caller shares one instance. The nullability declared here is enforced later: when
 * thrift_shape.cc assembles a catalog batch, it refuses any null placed in a field marked N.
 */
#include "metadata/schemas.h"

#include <initializer_list>
#include <string>

#include <arrow/type.h>

namespace quarn::metadata {

namespace {

// One field of a catalog schema. The type pointer is shared, so several fields may point to the
// same utf8 or int32 type object.
struct FieldSpec {
  const char* name;
  std::shared_ptr<arrow::DataType> type;
  bool nullable;
};

// Converts the specs to Arrow fields in the order given, and that order becomes the column order
// every reshape must follow. No metadata is attached, because schema_from_fields passes only the
// field vector.
std::shared_ptr<arrow::Schema> build(std::initializer_list<FieldSpec> specs) {
  std::vector<std::shared_ptr<arrow::Field>> fields;
  fields.reserve(specs.size());
  for (const FieldSpec& s : specs) fields.push_back(arrow::field(s.name, s.type, s.nullable));
  return schema_from_fields(std::move(fields));
}

// The schemas below are made on first use and never destroyed. A
// function-local static made after the C interface registered its exit hook
// is destroyed before that hook stops the worker threads, and a worker may
// still be building a catalog result with one of these schemas then.

constexpr bool Y = true;
// Y and N mark a field nullable or non-nullable, which keeps each spec row to one short line.
constexpr bool N = false;

}  // namespace

// Separated from build so callers holding ready-made fields can get a schema from them too.
std::shared_ptr<arrow::Schema> schema_from_fields(std::vector<std::shared_ptr<arrow::Field>> fields) {
  return arrow::schema(std::move(fields));
}

const std::shared_ptr<arrow::Schema>& tables_schema() {
  // The static reference binds to a heap shared_ptr that is never deleted, so the reference stays
  // valid for the rest of the process. Only TABLE_NAME and TABLE_TYPE are non-nullable, which is
  // why reshape_tables substitutes "TABLE" when the answer has no tableType column.
  static const auto& s = *new std::shared_ptr<arrow::Schema>(build({
      {"TABLE_CAT", arrow::utf8(), Y},
      {"TABLE_SCHEM", arrow::utf8(), Y},
      {"TABLE_NAME", arrow::utf8(), N},
      {"TABLE_TYPE", arrow::utf8(), N},
      {"REMARKS", arrow::utf8(), Y},
      {"TYPE_CAT", arrow::utf8(), Y},
      {"TYPE_SCHEM", arrow::utf8(), Y},
      {"TYPE_NAME", arrow::utf8(), Y},
      {"SELF_REFERENCING_COL_NAME", arrow::utf8(), Y},
      {"REF_GENERATION", arrow::utf8(), Y},
  }));
  return s;
}

const std::shared_ptr<arrow::Schema>& columns_schema() {
  // IS_NULLABLE and IS_AUTO_INCREMENT are non-nullable; reshape_columns fills both through
  // yes_no_column, which writes its default text in place of a null.
  static const auto& s = *new std::shared_ptr<arrow::Schema>(build({
      {"TABLE_CAT", arrow::utf8(), Y},
      {"TABLE_SCHEM", arrow::utf8(), Y},
      {"TABLE_NAME", arrow::utf8(), N},
      {"COLUMN_NAME", arrow::utf8(), N},
      {"DATA_TYPE", arrow::int32(), N},
      {"TYPE_NAME", arrow::utf8(), N},
      {"COLUMN_SIZE", arrow::int32(), Y},
      {"BUFFER_LENGTH", arrow::int8(), Y},
      {"DECIMAL_DIGITS", arrow::int32(), Y},
      {"NUM_PREC_RADIX", arrow::int32(), Y},
      {"NULLABLE", arrow::int32(), N},
      {"REMARKS", arrow::utf8(), Y},
      {"COLUMN_DEF", arrow::utf8(), Y},
      {"SQL_DATA_TYPE", arrow::int32(), Y},
      {"SQL_DATETIME_SUB", arrow::int32(), Y},
      {"CHAR_OCTET_LENGTH", arrow::int32(), Y},
      {"ORDINAL_POSITION", arrow::int32(), Y},
      {"IS_NULLABLE", arrow::utf8(), N},
      {"SCOPE_CATALOG", arrow::utf8(), Y},
      {"SCOPE_SCHEMA", arrow::utf8(), Y},
      {"SCOPE_TABLE", arrow::utf8(), Y},
      {"SOURCE_DATA_TYPE", arrow::int16(), Y},
      {"IS_AUTO_INCREMENT", arrow::utf8(), N},
  }));
  return s;
}

const std::shared_ptr<arrow::Schema>& schemas_schema() {
  // TABLE_SCHEM is non-nullable, so an answer with rows but no databaseName column ends up
  // all-null there and fails with a data-loss error.
  static const auto& s = *new std::shared_ptr<arrow::Schema>(build({
      {"TABLE_SCHEM", arrow::utf8(), N},
      {"TABLE_CATALOG", arrow::utf8(), Y},
  }));
  return s;
}

const std::shared_ptr<arrow::Schema>& catalogs_schema() {
  // The single TABLE_CAT field is nullable, so a catalog answer without a catalog column still
  // reshapes, as all-null rows.
  static const auto& s = *new std::shared_ptr<arrow::Schema>(build({{"TABLE_CAT", arrow::utf8(), Y}}));
  return s;
}

const std::shared_ptr<arrow::Schema>& functions_schema() {
  static const auto& s = *new std::shared_ptr<arrow::Schema>(build({
      {"FUNCTION_CAT", arrow::utf8(), Y},
      {"FUNCTION_SCHEM", arrow::utf8(), Y},
      {"FUNCTION_NAME", arrow::utf8(), N},
      {"REMARKS", arrow::utf8(), Y},
      {"FUNCTION_TYPE", arrow::int16(), Y},
      {"SPECIFIC_NAME", arrow::utf8(), Y},
  }));
  return s;
}

const std::shared_ptr<arrow::Schema>& procedures_schema() {
  static const auto& s = *new std::shared_ptr<arrow::Schema>(build({
      {"PROCEDURE_CAT", arrow::utf8(), Y},
      {"PROCEDURE_SCHEM", arrow::utf8(), Y},
      {"PROCEDURE_NAME", arrow::utf8(), N},
      {"RESERVED1", arrow::utf8(), Y},
      {"RESERVED2", arrow::utf8(), Y},
      {"RESERVED3", arrow::utf8(), Y},
      {"REMARKS", arrow::utf8(), Y},
      {"PROCEDURE_TYPE", arrow::int16(), Y},
      {"SPECIFIC_NAME", arrow::utf8(), Y},
  }));
  return s;
}

const std::shared_ptr<arrow::Schema>& primary_keys_schema() {
  // COLUMN_NAME is non-nullable, while KEY_SEQ is nullable and stays null for any keySeq cell that
  // does not parse.
  static const auto& s = *new std::shared_ptr<arrow::Schema>(build({
      {"TABLE_CAT", arrow::utf8(), Y},
      {"TABLE_SCHEM", arrow::utf8(), Y},
      {"TABLE_NAME", arrow::utf8(), N},
      {"COLUMN_NAME", arrow::utf8(), N},
      {"KEY_SEQ", arrow::int32(), Y},
      {"PK_NAME", arrow::utf8(), Y},
  }));
  return s;
}

const std::shared_ptr<arrow::Schema>& foreign_keys_schema() {
  static const auto& s = *new std::shared_ptr<arrow::Schema>(build({
      {"PKTABLE_CAT", arrow::utf8(), Y},
      {"PKTABLE_SCHEM", arrow::utf8(), Y},
      {"PKTABLE_NAME", arrow::utf8(), N},
      {"PKCOLUMN_NAME", arrow::utf8(), N},
      {"FKTABLE_CAT", arrow::utf8(), Y},
      {"FKTABLE_SCHEM", arrow::utf8(), Y},
      {"FKTABLE_NAME", arrow::utf8(), N},
      {"FKCOLUMN_NAME", arrow::utf8(), N},
      {"KEY_SEQ", arrow::int32(), Y},
      {"UPDATE_RULE", arrow::int16(), Y},
      {"DELETE_RULE", arrow::int16(), Y},
      {"FK_NAME", arrow::utf8(), Y},
      {"PK_NAME", arrow::utf8(), Y},
      {"DEFERRABILITY", arrow::int16(), Y},
  }));
  return s;
}

const std::shared_ptr<arrow::Schema>& procedure_columns_schema() {
  // ORDINAL_POSITION is non-nullable here. A row whose ordinal_position does not parse becomes
  // null and makes the whole procedure-columns batch fail.
  static const auto& s = *new std::shared_ptr<arrow::Schema>(build({
      {"PROCEDURE_CAT", arrow::utf8(), Y},
      {"PROCEDURE_SCHEM", arrow::utf8(), Y},
      {"PROCEDURE_NAME", arrow::utf8(), N},
      {"COLUMN_NAME", arrow::utf8(), Y},
      {"COLUMN_TYPE", arrow::int16(), N},
      {"DATA_TYPE", arrow::int32(), N},
      {"TYPE_NAME", arrow::utf8(), Y},
      {"PRECISION", arrow::int32(), Y},
      {"LENGTH", arrow::int32(), Y},
      {"SCALE", arrow::int16(), Y},
      {"RADIX", arrow::int16(), Y},
      {"NULLABLE", arrow::int32(), N},
      {"REMARKS", arrow::utf8(), Y},
      {"COLUMN_DEF", arrow::utf8(), Y},
      {"SQL_DATA_TYPE", arrow::int32(), Y},
      {"SQL_DATETIME_SUB", arrow::int32(), Y},
      {"CHAR_OCTET_LENGTH", arrow::int32(), Y},
      {"ORDINAL_POSITION", arrow::int32(), N},
      {"IS_NULLABLE", arrow::utf8(), Y},
      {"SPECIFIC_NAME", arrow::utf8(), Y},
  }));
  return s;
}

const std::shared_ptr<arrow::Schema>& type_info_schema() {
  // Every field is nullable, so the in-memory type table may leave any of them null.
  static const auto& s = *new std::shared_ptr<arrow::Schema>(build({
      {"TYPE_NAME", arrow::utf8(), Y},
      {"DATA_TYPE", arrow::int32(), Y},
      {"PRECISION", arrow::int32(), Y},
      {"LITERAL_PREFIX", arrow::utf8(), Y},
      {"LITERAL_SUFFIX", arrow::utf8(), Y},
      {"CREATE_PARAMS", arrow::utf8(), Y},
      {"NULLABLE", arrow::int16(), Y},
      {"CASE_SENSITIVE", arrow::boolean(), Y},
      {"SEARCHABLE", arrow::int16(), Y},
      {"UNSIGNED_ATTRIBUTE", arrow::boolean(), Y},
      {"FIXED_PREC_SCALE", arrow::boolean(), Y},
      {"AUTO_INCREMENT", arrow::boolean(), Y},
      {"LOCAL_TYPE_NAME", arrow::utf8(), Y},
      {"MINIMUM_SCALE", arrow::int16(), Y},
      {"MAXIMUM_SCALE", arrow::int16(), Y},
      {"SQL_DATA_TYPE", arrow::int32(), Y},
      {"SQL_DATETIME_SUB", arrow::int32(), Y},
      {"NUM_PREC_RADIX", arrow::int32(), Y},
  }));
  return s;
}

const std::shared_ptr<arrow::Schema>& table_types_schema() {
  // TABLE_TYPE is non-nullable. The table-types batch is filled from a vector of strings and
  // cannot hold a null there.
  static const auto& s = *new std::shared_ptr<arrow::Schema>(build({{"TABLE_TYPE", arrow::utf8(), N}}));
  return s;
}

}  // namespace quarn::metadata
