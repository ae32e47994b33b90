/*
 * Checks two predicates over a table of errors, built from one QuarnError factory each, with SQL
 * state and message set afterwards. is_not_found_error accepts state 42704 or an upper-case marker
 * word whatever the error kind, and is case-sensitive. counts_as_not_found also needs the kind: in
 * this table, only the sql_error and invalid_argument errors count, and an HTTP not_found kind
 * with an unlisted word passes neither predicate.
 */
#include "metadata/metadata.h"

#include <gtest/gtest.h>

namespace quarn::metadata {
namespace {

TEST(MetadataNotFoundRuleTest, Table) {
  struct Case {
    const char* name;
    QuarnError (*make)();
    std::optional<std::string> sql_state;
    std::string message;
    bool not_found;  // is_not_found_error
    bool emptied;    // counts_as_not_found
  };
  const Case cases[] = {
      {"sql state 42704, any message", &QuarnError::sql_error, "42704", "whatever", true, true},
      {"schema word without state", &QuarnError::sql_error, std::nullopt, "[SCHEMA_NOT_FOUND] x", true, true},
      {"lower-case word", &QuarnError::sql_error, std::nullopt, "schema_not_found", false, false},
      {"other state, no word", &QuarnError::sql_error, "42P01", "no such table", false, false},
      {"catalog word", &QuarnError::sql_error, std::nullopt, "NO_SUCH_CATALOG_EXCEPTION", true, true},
      {"table word", &QuarnError::sql_error, std::nullopt, "TABLE_OR_VIEW_NOT_FOUND", true, true},
      {"parameter word", &QuarnError::invalid_argument, std::nullopt, "INVALID_PARAMETER_VALUE: x", true, true},
      {"permission with not-found state", &QuarnError::permission_denied, "42704", "SCHEMA_NOT_FOUND", true, false},
      {"auth with not-found word", &QuarnError::unauthenticated, std::nullopt, "SCHEMA_NOT_FOUND", true, false},
      {"network", &QuarnError::network, "42704", "", true, false},
      {"timeout", &QuarnError::timeout, "42704", "", true, false},
      {"unavailable", &QuarnError::unavailable, std::nullopt, "INVALID_PARAMETER_VALUE", true, false},
      {"HTTP 404 kind alone", &QuarnError::not_found, std::nullopt, "RESOURCE_DOES_NOT_EXIST", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh error, then its state and message are overwritten, so any
    // values the factory set play no part.
    QuarnError e = c.make();
    e.sql_state = c.sql_state;
    e.message = c.message;
    EXPECT_EQ(is_not_found_error(e), c.not_found);
    EXPECT_EQ(counts_as_not_found(e), c.emptied);
  }
}

}  // namespace
}  // namespace quarn::metadata
