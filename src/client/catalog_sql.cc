/*
 * Builds the SQL text of catalog lookups: SHOW SCHEMAS/TABLES/COLUMNS/KEYS commands and
 * information_schema queries over routines and their parameters. Identifiers pass through
 * backticked, which doubles inner backticks, and information_schema patterns through
 * escape_information_schema_pattern, which doubles backslashes and single quotes. The SHOW
 * builders insert the filter's patterns unchanged, so callers pass them through
 * escape_like_literal first. A missing catalog becomes ALL CATALOGS for SHOW commands and the bare
 * word system for information_schema queries. Each builder is a pure function of its arguments and
 * can be called in any order.
 */
#include "client/catalog_sql.h"

#include <fmt/format.h>

namespace quarn::client {

namespace {

// Backtick-quoted identifier with inner backticks doubled.
std::string backticked(std::string_view name) {
  // For example, a`b becomes `a``b` (reserve assumes no inner backticks, so growth is still
  // possible).
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('`');
  for (char c : name) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

// An information_schema LIKE pattern inside single quotes: backslashes
// doubled first, then single quotes doubled.
std::string escape_information_schema_pattern(std::string_view pattern) {
  // First pass doubles backslashes and second pass doubles single quotes; neither pass adds the
  // other's character. Example: o'\x becomes o''\\x.
  std::string out;
  out.reserve(pattern.size());
  for (char c : pattern) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  std::string quoted;
  quoted.reserve(out.size());
  for (char c : out) {
    if (c == '\'') quoted.push_back('\'');
    quoted.push_back(c);
  }
  return quoted;
}

std::string routines_sql(std::string_view routine_type, const std::optional<std::string>& catalog,
                         const std::optional<std::string>& schema_pattern,
                         const std::optional<std::string>& name_pattern) {
  // routine_type goes in unescaped; the only callers pass the literals FUNCTION or PROCEDURE. With
  // no catalog the table is system.information_schema.routines.
  std::string sql = fmt::format(
      "SELECT routine_catalog, routine_schema, routine_name, comment, specific_name FROM "
      "{}.information_schema.routines WHERE routine_type = '{}'",
      quote_identifier(catalog), routine_type);
  // Each present pattern adds one AND clause; with both absent the query lists every routine of
  // the type.
  if (schema_pattern) {
    sql += fmt::format(" AND routine_schema LIKE '{}'",
                       escape_information_schema_pattern(*schema_pattern));
  }
  if (name_pattern) {
    sql += fmt::format(" AND routine_name LIKE '{}'", escape_information_schema_pattern(*name_pattern));
  }
  sql += " ORDER BY routine_catalog, routine_schema, routine_name";
  return sql;
}

}  // namespace

// Trace: it's_% gives it''s.* and a\_b% gives a_b*. After a backslash, the next character is
// copied as itself, except that a backslash is doubled and a quote is doubled.
std::string escape_like_literal(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  bool escaped = false;
  for (char c : pattern) {
    // This branch handles the one character after a backslash, so \% stays a literal % instead of
    // becoming *.
    if (escaped) {
      if (c == '\\') {
        out += "\\\\";
      } else if (c == '\'') {
        out += "''";
      } else {
        out.push_back(c);
      }
      escaped = false;
      continue;
    }
    switch (c) {
      // Only sets the flag; the backslash itself is not copied. If it is the last character, the
      // loop ends with nothing written for it.
      case '\\': escaped = true; break;
      case '%': out.push_back('*'); break;
      case '_': out.push_back('.'); break;
      case '\'': out += "''"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string quote_identifier(const std::optional<std::string>& identifier) {
  return identifier ? backticked(*identifier) : std::string("system");
}

std::string build_show_schemas_sql(const CatalogQueryFilter& filter) {
  // Unlike the information_schema builders, no catalog gives ALL CATALOGS rather than system.
  std::string sql = filter.catalog ? fmt::format("SHOW SCHEMAS IN {}", backticked(*filter.catalog))
                                   : std::string("SHOW SCHEMAS IN ALL CATALOGS");
  if (filter.schema_pattern) sql += fmt::format(" LIKE '{}'", *filter.schema_pattern);
  return sql;
}

std::string build_show_tables_sql(const CatalogQueryFilter& filter) {
  std::string sql = filter.catalog
                        ? fmt::format("SHOW TABLES IN CATALOG {}", backticked(*filter.catalog))
                        : std::string("SHOW TABLES IN ALL CATALOGS");
  // Clause order is fixed: the SCHEMA LIKE clause comes before the table LIKE clause.
  if (filter.schema_pattern) sql += fmt::format(" SCHEMA LIKE '{}'", *filter.schema_pattern);
  if (filter.table_pattern) sql += fmt::format(" LIKE '{}'", *filter.table_pattern);
  return sql;
}

std::string build_show_columns_sql(const CatalogQueryFilter& filter,
                                   const std::optional<std::string>& catalog) {
  // Reads the separate catalog argument, so filter.catalog can be absent while a catalog is still
  // named here.
  std::string sql = catalog ? fmt::format("SHOW COLUMNS IN CATALOG {}", backticked(*catalog))
                            : std::string("SHOW COLUMNS IN ALL CATALOGS");
  if (filter.schema_pattern) sql += fmt::format(" SCHEMA LIKE '{}'", *filter.schema_pattern);
  if (filter.table_pattern) sql += fmt::format(" TABLE LIKE '{}'", *filter.table_pattern);
  if (filter.column_pattern) sql += fmt::format(" LIKE '{}'", *filter.column_pattern);
  return sql;
}

std::string build_functions_sql(const std::optional<std::string>& catalog,
                                const std::optional<std::string>& schema_pattern,
                                const std::optional<std::string>& function_pattern) {
  return routines_sql("FUNCTION", catalog, schema_pattern, function_pattern);
}

std::string build_procedures_sql(const std::optional<std::string>& catalog,
                                 const std::optional<std::string>& schema_pattern,
                                 const std::optional<std::string>& procedure_pattern) {
  return routines_sql("PROCEDURE", catalog, schema_pattern, procedure_pattern);
}

std::string build_procedure_columns_sql(const std::optional<std::string>& catalog,
                                        const std::optional<std::string>& schema_pattern,
                                        const std::optional<std::string>& procedure_pattern,
                                        const std::optional<std::string>& column_pattern) {
  // Quoted once and used through {0} for both the parameters and routines tables, so the join
  // stays inside one catalog.
  const std::string cat = quote_identifier(catalog);
  // The join on the specific catalog, schema and name triple keeps only parameters whose routine
  // is a PROCEDURE. Ordering by ordinal_position lists each procedure's parameters in declaration
  // order.
  std::string sql = fmt::format(
      "SELECT p.specific_catalog, p.specific_schema, p.specific_name, p.parameter_name, "
      "p.parameter_mode, p.is_result, p.data_type, p.numeric_precision, p.numeric_scale, "
      "p.character_octet_length, p.ordinal_position, p.comment FROM "
      "{0}.information_schema.parameters p JOIN {0}.information_schema.routines r ON "
      "p.specific_catalog = r.specific_catalog AND p.specific_schema = r.specific_schema AND "
      "p.specific_name = r.specific_name WHERE r.routine_type = 'PROCEDURE'",
      cat);
  if (schema_pattern) {
    sql += fmt::format(" AND p.specific_schema LIKE '{}'",
                       escape_information_schema_pattern(*schema_pattern));
  }
  if (procedure_pattern) {
    sql += fmt::format(" AND p.specific_name LIKE '{}'",
                       escape_information_schema_pattern(*procedure_pattern));
  }
  // This filters on parameter_name, so with a column pattern given, parameters that have no name
  // are not returned.
  if (column_pattern) {
    sql += fmt::format(" AND p.parameter_name LIKE '{}'",
                       escape_information_schema_pattern(*column_pattern));
  }
  sql += " ORDER BY p.specific_catalog, p.specific_schema, p.specific_name, p.ordinal_position";
  return sql;
}

std::string build_show_keys_sql(std::string_view catalog, std::string_view schema,
                                std::string_view table) {
  // All three parts are required and always backticked; there is no system or ALL fallback here.
  return fmt::format("SHOW KEYS IN CATALOG {} IN SCHEMA {} IN TABLE {}", backticked(catalog),
                     backticked(schema), backticked(table));
}

std::string build_show_foreign_keys_sql(std::string_view catalog, std::string_view schema,
                                        std::string_view table) {
  return fmt::format("SHOW FOREIGN KEYS IN CATALOG {} IN SCHEMA {} IN TABLE {}",
                     backticked(catalog), backticked(schema), backticked(table));
}

}  // namespace quarn::client
