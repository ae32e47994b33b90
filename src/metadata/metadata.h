// Metadata: the catalog questions of one open session, answered as result
// streams of fixed shape (see schemas.h).
//
// Every operation that asks the server runs one SHOW or information_schema
// query through the session's transport and returns a stream that reshapes
// the answer batch by batch as the caller pulls it; dropping the stream
// closes the server statement in the background. A request for an object
// the server does not know answers with zero rows, except that an
// authentication, permission, network, time-out or unavailability error is
// always returned, never hidden behind an empty result. Type information
// and table types are answered without a server call.
//
// Arguments arrive validated (validate.h): the front ends check them and
// the operations check nothing beyond what is documented per operation.
// A handle holds only its session; it may be copied and used from several
// threads at once. Each operation's awaitable keeps its own reference to
// the session state and copies its arguments.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarn_error.h"
#include "reader/result_stream.h"
#include "session.h"

namespace quarn::metadata {

// The most per-catalog queries a table listing runs at once.
inline constexpr std::size_t kMaxCatalogQueriesInFlight = 8;

// True for a sql_state of "42704" or a message naming one of the service's
// not-found conditions.
bool is_not_found_error(const QuarnError& error);
// is_not_found_error, but never for the kinds that must reach the caller
// (Unauthenticated, PermissionDenied, NetworkError, Timeout, Unavailable).
bool counts_as_not_found(const QuarnError& error);

class Metadata {
 public:
  using Stream = std::unique_ptr<reader::ResultStream>;
  template <class T>
  using Async = boost::asio::awaitable<Result<T>>;
  using OptText = std::optional<std::string>;

  explicit Metadata(Session session) : session_(std::move(session)) {}

  Async<Stream> list_catalogs() const;
  // An empty schema pattern answers zero rows without a query.
  Async<Stream> list_schemas(OptText catalog, OptText schema_pattern) const;
  // The catalog is a LIKE pattern: absent or all "%" lists every catalog in
  // one query, empty answers zero rows, a pattern with an unescaped
  // wildcard is matched against the catalog listing on the client and
  // queried per catalog (at most kMaxCatalogQueriesInFlight at once, merged
  // and sorted), anything else names one catalog. Table types are applied
  // on the client.
  Async<Stream> list_tables(OptText catalog, OptText schema_pattern, OptText table_pattern,
                            std::optional<std::vector<std::string>> table_types) const;
  // Any empty pattern answers zero rows without a query.
  Async<Stream> list_columns(OptText catalog, OptText schema_pattern, OptText table_pattern,
                             OptText column_pattern) const;
  // Catalog and schema must be present (InvalidArgument otherwise).
  Async<Stream> primary_keys(OptText catalog, OptText schema, std::string table) const;
  // Without a foreign table: zero rows, nothing sent. Otherwise the foreign
  // catalog and schema must be present. The parent side is not applied.
  Async<Stream> foreign_keys(OptText parent_catalog, OptText parent_schema, OptText parent_table,
                             OptText foreign_catalog, OptText foreign_schema,
                             OptText foreign_table) const;
  Async<Stream> functions(OptText catalog, OptText schema_pattern, OptText name_pattern) const;
  Async<Stream> procedures(OptText catalog, OptText schema_pattern, OptText name_pattern) const;
  Async<Stream> procedure_columns(OptText catalog, OptText schema_pattern, OptText procedure_pattern,
                                  OptText column_pattern) const;
  Async<Stream> type_info() const;
  Async<Stream> table_types() const;

  const Session& session() const { return session_; }

 private:
  Session session_;
};

}  // namespace quarn::metadata
