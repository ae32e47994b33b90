// The one error value of the core.
//
// Every fallible operation returns `Result<T>`: the value or a `QuarnError`.
// Nothing is thrown across a module boundary; the front ends turn an error
// into a C status plus last-error record, or into a Python exception.
//
// Thread safety: a QuarnError is a plain value. It can be moved between
// threads freely; the cause chain is immutable and shared on copy.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace arrow {
class Status;
}

namespace quarn {

// Position + 1 is the C status code; the order is part of the C interface.
enum class ErrorKind : std::uint8_t {
  InvalidArgument = 0,
  Unauthenticated = 1,
  PermissionDenied = 2,
  NotFound = 3,
  ResourceExhausted = 4,
  Unavailable = 5,
  Timeout = 6,
  Cancelled = 7,
  DataLoss = 8,
  Internal = 9,
  InvalidStatementHandle = 10,
  NetworkError = 11,
  SqlError = 12,
};

inline constexpr int kErrorKindCount = 13;

// The kind's name: the error code callers see.
std::string_view to_string(ErrorKind kind) noexcept;

struct [[nodiscard]] QuarnError {
  ErrorKind kind = ErrorKind::Internal;
  bool retryable = false;
  // For people. Text that came from the server (see `from_server`) can echo
  // the caller's SQL; never treat it as trusted.
  std::string message;
  std::optional<std::string> sql_state;
  std::optional<std::string> error_code;
  std::optional<std::string> query_id;
  // Where a front end raised or passed the error on ("file:line" in C).
  std::optional<std::string> location;
  std::optional<std::string> display_message;
  std::optional<std::string> diagnostic_info;
  std::optional<std::string> error_details_json;
  std::optional<std::int32_t> vendor_code;
  std::optional<std::uint16_t> http_status;
  // Earlier error that led to this one. Shared and immutable so that copies
  // of a long chain stay cheap.
  std::shared_ptr<const QuarnError> cause;
  // Set only on the error that ends the read of a result whose statement
  // the caller closed (reader::statement_closed_by_caller), which the
  // readers recognise by it, never by its text. Copies and the builders
  // below keep it; an error that takes it as its cause does not have it.
  bool closed_by_caller = false;

  // Blank errors: the kind, its retryable flag, an empty message and nothing
  // else set.
  static QuarnError invalid_argument() { return blank(ErrorKind::InvalidArgument, false); }
  static QuarnError unauthenticated() { return blank(ErrorKind::Unauthenticated, false); }
  static QuarnError permission_denied() { return blank(ErrorKind::PermissionDenied, false); }
  static QuarnError not_found() { return blank(ErrorKind::NotFound, false); }
  static QuarnError resource_exhausted() { return blank(ErrorKind::ResourceExhausted, true); }
  static QuarnError unavailable() { return blank(ErrorKind::Unavailable, true); }
  static QuarnError timeout() { return blank(ErrorKind::Timeout, true); }
  static QuarnError cancelled() { return blank(ErrorKind::Cancelled, false); }
  static QuarnError data_loss() { return blank(ErrorKind::DataLoss, false); }
  static QuarnError internal() { return blank(ErrorKind::Internal, false); }
  static QuarnError invalid_statement_handle() {
    return blank(ErrorKind::InvalidStatementHandle, false);
  }
  static QuarnError network() { return blank(ErrorKind::NetworkError, true); }
  static QuarnError sql_error() { return blank(ErrorKind::SqlError, false); }

  // An InvalidArgument error with this message and nothing else set.
  static QuarnError create(std::string message);
  // Kind and retryable flag from an HTTP status; `http_status` set, empty message.
  static QuarnError from_http_status(std::uint16_t status);
  // A failure reported by the Arrow library. Must not be called with OK.
  static QuarnError from_arrow(const arrow::Status& status);

  // Builders. Each returns the changed error.
  QuarnError append_message(std::string_view text) &&;
  QuarnError context(std::string_view phrase) &&;
  QuarnError with_location(std::string_view where) &&;
  QuarnError with_cause(QuarnError cause) &&;
  // Copies the service's display message, diagnostic info and error
  // details from a statement status; members the status lacks stay as they
  // were.
  template <class StatusLike>
  QuarnError with_server_details(const StatusLike& status) && {
    if (status.display_message) display_message = *status.display_message;
    if (status.diagnostic_info) diagnostic_info = *status.diagnostic_info;
    if (status.error_details_json) error_details_json = *status.error_details_json;
    return std::move(*this);
  }
  // The error of an operation on a statement the server has given
  // `statement_id`: the statement exists there and may
  // still run, so repeating the request could run it twice; `retryable` is
  // cleared whatever the failed step allowed. `query_id` becomes the id
  // unless the error names a statement already (or the id is empty), so the
  // caller can look the statement up.
  QuarnError of_statement(std::string_view statement_id) &&;
  // The error of closing or cancelling the statement the server has given
  // `statement_id`: `query_id` set as of_statement sets it, `retryable` kept,
  // since repeating a close or a cancel never runs the statement again.
  QuarnError naming_statement(std::string_view statement_id) &&;
  QuarnError append_message(std::string_view text) const& { return QuarnError(*this).append_message(text); }
  QuarnError context(std::string_view phrase) const& { return QuarnError(*this).context(phrase); }

  // "Kind: message [SQLSTATE x] [error_code y] [vendor n] (at loc)".
  std::string to_string() const;

 private:
  static QuarnError blank(ErrorKind kind, bool retryable) {
    QuarnError e;
    e.kind = kind;
    e.retryable = retryable;
    return e;
  }
};

// The first "SQLSTATE:" marker's five-character code, if well formed.
std::optional<std::string> extract_sqlstate(std::string_view text);

template <class T>
using Result = std::expected<T, QuarnError>;

using Status = Result<void>;

inline Status ok() { return {}; }

inline std::unexpected<QuarnError> fail(QuarnError error) {
  return std::unexpected<QuarnError>(std::move(error));
}

}  // namespace quarn

template <>
struct fmt::formatter<quarn::QuarnError> : fmt::formatter<std::string_view> {
  auto format(const quarn::QuarnError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<quarn::ErrorKind> : fmt::formatter<std::string_view> {
  auto format(quarn::ErrorKind k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quarn::to_string(k), ctx);
  }
};

#define QUARN_CONCAT_IMPL(a, b) a##b
#define QUARN_CONCAT(a, b) QUARN_CONCAT_IMPL(a, b)

// Propagation. Each expands to several statements: never use one as the body
// of a braceless if/else.
#define QUARN_RETURN_IF_ERROR(expr)                                           \
  do {                                                                        \
    auto&& _quarn_status = (expr);                                            \
    if (!_quarn_status) return ::std::unexpected(std::move(_quarn_status).error()); \
  } while (false)

#define QUARN_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                           \
  auto tmp = (expr);                                                          \
  if (!tmp) return ::std::unexpected(std::move(tmp).error());                 \
  lhs = std::move(tmp).value()

#define QUARN_ASSIGN_OR_RETURN(lhs, expr) \
  QUARN_ASSIGN_OR_RETURN_IMPL(QUARN_CONCAT(_quarn_result_, __COUNTER__), lhs, expr)

// Coroutine forms (co_return instead of return); `expr` may contain co_await.
#define QUARN_CO_RETURN_IF_ERROR(expr)                                        \
  do {                                                                        \
    auto _quarn_status = (expr);                                              \
    if (!_quarn_status) co_return ::std::unexpected(std::move(_quarn_status).error()); \
  } while (false)

#define QUARN_CO_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                        \
  auto tmp = (expr);                                                          \
  if (!tmp) co_return ::std::unexpected(std::move(tmp).error());              \
  lhs = std::move(tmp).value()

#define QUARN_CO_ASSIGN_OR_RETURN(lhs, expr) \
  QUARN_CO_ASSIGN_OR_RETURN_IMPL(QUARN_CONCAT(_quarn_result_, __COUNTER__), lhs, expr)

// Arrow status / result adapters.
#define QUARN_ARROW_RETURN_IF_ERROR(expr)                                     \
  do {                                                                        \
    ::arrow::Status _quarn_st = (expr);                                       \
    if (!_quarn_st.ok()) return ::std::unexpected(::quarn::QuarnError::from_arrow(_quarn_st)); \
  } while (false)

#define QUARN_ARROW_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                     \
  auto tmp = (expr);                                                          \
  if (!tmp.ok()) return ::std::unexpected(::quarn::QuarnError::from_arrow(tmp.status())); \
  lhs = std::move(tmp).ValueUnsafe()

#define QUARN_ARROW_ASSIGN_OR_RETURN(lhs, expr) \
  QUARN_ARROW_ASSIGN_OR_RETURN_IMPL(QUARN_CONCAT(_quarn_arrow_, __COUNTER__), lhs, expr)
