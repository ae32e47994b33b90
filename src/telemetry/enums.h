// The enumerations of the telemetry payload. On the wire each value is
// written as its name; the numeric value is the position in the list.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarn::telemetry {

// Declares the payload's enumerations. Each has a to_string overload below whose name table is
// indexed by the enumerator's position, so the text written to the wire is the enumerator's name.
// Appending, removing or reordering enumerators here must be matched in the contents and size of
// that table in payload.cc, because an index past the table yields "TYPE_UNSPECIFIED".
enum class TelemetryVolumeOperationType : std::uint8_t { TYPE_UNSPECIFIED, PUT, GET, DELETE, LIST, QUERY };
enum class TelemetryProxyAuthType : std::uint8_t { AUTH_UNSPECIFIED, NONE, BASIC, SPNEGO };
enum class TelemetryAuthMech : std::uint8_t { TYPE_UNSPECIFIED, OTHER, PAT, OAUTH };
enum class TelemetryAuthFlow : std::uint8_t {
  TYPE_UNSPECIFIED,
  TOKEN_PASSTHROUGH,
  CLIENT_CREDENTIALS,
  BROWSER_BASED_AUTHENTICATION,
};
enum class TelemetryDriverMode : std::uint8_t { TYPE_UNSPECIFIED, THRIFT, VESK };
enum class TelemetryStatementType : std::uint8_t { TYPE_UNSPECIFIED, QUERY, SQL, UPDATE, METADATA, VOLUME };
// Eighteen enumerators, matched by the eighteen-entry table; a new operation needs its name
// appended there at the same position.
enum class TelemetryOperationType : std::uint8_t {
  TYPE_UNSPECIFIED,
  CREATE_SESSION,
  DELETE_SESSION,
  EXECUTE_STATEMENT,
  EXECUTE_STATEMENT_ASYNC,
  CLOSE_STATEMENT,
  CANCEL_STATEMENT,
  LIST_TYPE_INFO,
  LIST_CATALOGS,
  LIST_SCHEMAS,
  LIST_TABLES,
  LIST_TABLE_TYPES,
  LIST_COLUMNS,
  LIST_FUNCTIONS,
  LIST_PRIMARY_KEYS,
  LIST_IMPORTED_KEYS,
  LIST_EXPORTED_KEYS,
  LIST_CROSS_REFERENCES,
};
enum class TelemetryExecutionResultFormat : std::uint8_t {
  FORMAT_UNSPECIFIED,
  INLINE_ARROW,
  INLINE_JSON,
  EXTERNAL_LINKS,
  COLUMNAR_INLINE,
};

// Each returns a view of static text, so the result stays valid for the whole run; none allocates
// or throws.
std::string_view to_string(TelemetryVolumeOperationType v) noexcept;
std::string_view to_string(TelemetryProxyAuthType v) noexcept;
std::string_view to_string(TelemetryAuthMech v) noexcept;
std::string_view to_string(TelemetryAuthFlow v) noexcept;
std::string_view to_string(TelemetryDriverMode v) noexcept;
std::string_view to_string(TelemetryStatementType v) noexcept;
std::string_view to_string(TelemetryOperationType v) noexcept;
std::string_view to_string(TelemetryExecutionResultFormat v) noexcept;

}  // namespace quarn::telemetry
