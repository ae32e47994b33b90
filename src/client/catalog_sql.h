// SQL texts of the catalog queries: SHOW commands and information_schema
// queries, built from the caller's identifiers and LIKE patterns.
//
// Every builder quotes identifiers (backticks, inner backticks doubled) and
// escapes patterns, so no argument can end a literal or an identifier early.
// None of them validates or fails; validation belongs to the catalog layer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarn::client {

// The arguments the pattern-taking SHOW builders read. Patterns are already
// rewritten by `escape_like_literal`; the catalog is the caller's text as
// given (the builder quotes it).
struct CatalogQueryFilter {
  std::optional<std::string> catalog;
  std::optional<std::string> schema_pattern;
  std::optional<std::string> table_pattern;
  std::optional<std::string> column_pattern;

  bool operator==(const CatalogQueryFilter&) const = default;
};

// Turns a SQL LIKE pattern ("%", "_", "\" escapes) into the inside of a
// single-quoted SHOW pattern literal ("*", ".", quotes doubled). Escaped
// wildcards stay literal; a trailing lone backslash is dropped.
std::string escape_like_literal(std::string_view pattern);

// `name` between backticks, inner backticks doubled; the bare word system
// when absent.
std::string quote_identifier(const std::optional<std::string>& identifier);

std::string build_show_schemas_sql(const CatalogQueryFilter& filter);
std::string build_show_tables_sql(const CatalogQueryFilter& filter);
// The filter's catalog is not read; `catalog` is.
std::string build_show_columns_sql(const CatalogQueryFilter& filter,
                                   const std::optional<std::string>& catalog);
std::string build_functions_sql(const std::optional<std::string>& catalog,
                                const std::optional<std::string>& schema_pattern,
                                const std::optional<std::string>& function_pattern);
std::string build_procedures_sql(const std::optional<std::string>& catalog,
                                 const std::optional<std::string>& schema_pattern,
                                 const std::optional<std::string>& procedure_pattern);
std::string build_procedure_columns_sql(const std::optional<std::string>& catalog,
                                        const std::optional<std::string>& schema_pattern,
                                        const std::optional<std::string>& procedure_pattern,
                                        const std::optional<std::string>& column_pattern);
std::string build_show_keys_sql(std::string_view catalog, std::string_view schema,
                                std::string_view table);
std::string build_show_foreign_keys_sql(std::string_view catalog, std::string_view schema,
                                        std::string_view table);

}  // namespace quarn::client
