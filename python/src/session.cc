/*
 * Implements the Python `Session` class. One table of constructor parameters drives the argument
 * binder, the per-argument converters, the docstring signature and the typed stub signature.
 * Construction binds the call's arguments to that table, converts each into SessionArgs, and
 * checks and groups them into authentication, TLS, HTTP, identification and telemetry options. It
 * then creates a SessionRuntime and opens the core session on it with the interpreter lock
 * released. The opened session and its runtime live together in PySession::Inner; every method
 * reaches them under a borrow, and close empties Inner so that later calls raise the closed error.
 */
#include "py_session.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <concepts>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "args.h"
#include "errors.h"
#include "module_log.h"
#include "py_metadata.h"
#include "py_statement.h"
#include <nanobind/stl/string.h>
#include "session_settings.h"

namespace quarn::python {

namespace {

// Declared noreturn, so functions that return a value, such as build_auth_config_from_kwargs, can
// end on a call to it without a return statement.
[[noreturn]] void value_error(const std::string& message) { raise_py(PyExc_ValueError, message); }

// Whole units to a duration, saturating at the largest representable one.
std::chrono::nanoseconds saturating(std::uint64_t count, std::uint64_t nanos_per_unit) {
  // The bound is checked by division so the test itself cannot overflow. For
  // from_secs(10'000'000'000): kMax / 1e9 is 9'223'372'036, which is smaller, so the result
  // saturates to nanoseconds::max(). For from_secs(5) the result is 5'000'000'000 ns.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (count > kMax / nanos_per_unit) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(count * nanos_per_unit));
}

// Used for the retry waits, the OAuth callback timeout and the telemetry intervals; none of these
// inputs can be negative, since they arrive as unsigned counts.
std::chrono::nanoseconds from_secs(std::uint64_t s) { return saturating(s, 1'000'000'000); }
std::chrono::nanoseconds from_ms(std::uint64_t ms) { return saturating(ms, 1'000'000); }

// Every converted constructor argument.
struct SessionArgs {
  std::string host;
  std::string http_path;
  std::optional<std::string> auth_type;
  std::optional<std::string> access_token;
  // Passed whole to build_auth_config_from_kwargs, which picks out the members the chosen
  // auth_type needs.
  AuthKeywords auth;
  std::optional<std::string> tls_ca_cert;
  bool tls_skip_verify = false;
  bool tls_skip_hostname_verify = false;
  std::optional<std::string> tls_client_cert;
  std::optional<std::string> tls_client_key;
  // Zero and None both mean no timeout; request_timeout_from_secs converts the value and rejects
  // bad ones.
  std::optional<double> request_timeout_secs;
  std::optional<std::uint64_t> retry_min_wait_secs;
  std::optional<std::uint64_t> retry_max_wait_secs;
  // Counts attempts, not retries; build_and_open_session turns it into a retry count by
  // subtracting one.
  std::optional<std::uint32_t> retry_max_attempts;
  std::optional<std::uint64_t> retry_overall_timeout_secs;
  // An empty list does not by itself make build_and_open_session build the HTTP group.
  std::optional<std::vector<std::pair<std::string, std::string>>> http_headers;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::optional<std::map<std::string, std::string>> session_conf;
  // Filled one member at a time by store_driver_text; it is used only when any_driver is set.
  DriverSystemValues driver;
  // Set when any identification text is given.
  bool any_driver = false;
  bool complex_types_as_json = false;
  bool intervals_as_string = false;
  bool telemetry_enabled = false;
  // Giving any of these, or the two flags, makes telemetry_group build a TelemetryConfig.
  std::optional<std::uint64_t> telemetry_batch_size;
  std::optional<std::uint64_t> telemetry_flush_interval_ms;
  std::optional<std::uint32_t> telemetry_max_retries;
  std::optional<std::uint64_t> telemetry_retry_delay_ms;
  std::optional<std::uint64_t> telemetry_close_flush_timeout_ms;
  std::optional<bool> telemetry_circuit_breaker_enabled;
  std::optional<std::uint32_t> telemetry_circuit_breaker_threshold;
  std::optional<std::uint64_t> telemetry_circuit_breaker_timeout_ms;
};

// What an omitted argument stands for.
enum class Absent : std::uint8_t { kRequired, kNone, kFalse };

// Converts one bound argument (never null) into its field; raises on a bad
// value, naming the parameter.
using Store = void (*)(SessionArgs& args, nb::handle value, std::string_view name);

// One constructor parameter. The signature text, the binder and the
// converter all read the same row, so a name can never be paired with
// another parameter's default or field.
struct Param {
  std::string_view name;
  // Decides whether the parameter is required and, if not, which default the binder supplies.
  // params_well_formed checks that required rows come first in the table.
  Absent absent;
  // An instantiation of store or store_driver_text that is fixed at compile time for this row.
  Store store;
  // The parameter's type in the type stubs.
  std::string_view annotation;
};

// Whether two function pointer arguments name one function. Decided by
// template argument matching, not by comparing addresses, which sanitizer
// builds do not accept in a constant expression.
template <auto a, auto b>
struct same_function_t : std::false_type {};
// This specialization matches only when both template arguments are the same function pointer
// value, which makes the trait true.
template <auto a>
struct same_function_t<a, a> : std::true_type {};

template <auto a, auto b>
constexpr bool same_function() {
  return same_function_t<a, b>::value;
}

// What a converter accepts, as a type annotation.
template <auto convert>
constexpr std::string_view annotation_for() {
  // Any converter not listed here falls through to "int | None", which covers to_opt_u64 and
  // to_opt_u32 as kParams uses them. A new converter needs its own branch, or its stub will claim
  // int.
  if constexpr (same_function<convert, &to_text>()) return "str";
  else if constexpr (same_function<convert, &to_opt_text>()) return "str | None";
  else if constexpr (same_function<convert, &to_opt_text_list>()) return "Sequence[str] | None";
  else if constexpr (same_function<convert, &to_opt_port_list>()) return "Sequence[int] | None";
  else if constexpr (same_function<convert, &to_opt_bytes>()) return "bytes | bytearray | Sequence[int] | None";
  else if constexpr (same_function<convert, &to_flag>()) return "bool";
  else if constexpr (same_function<convert, &to_opt_flag>()) return "bool | None";
  else if constexpr (same_function<convert, &to_opt_real>()) return "float | None";
  else if constexpr (same_function<convert, &to_opt_header_pairs>()) return "Sequence[tuple[str, str]] | None";
  else if constexpr (same_function<convert, &to_opt_text_map>()) return "dict[str, str] | None";
  else return "int | None";
}

// Stores `convert(value)` into the member that `path` reaches from
// SessionArgs (one pointer to member, or two for a member of a group).
template <auto convert, auto... path>
void store(SessionArgs& args, nb::handle value, std::string_view name) {
  (args .* ... .* path) = convert(value, name);
}

// any_driver is set only when the text is given. So driver_name=None counts as omitted and does
// not create the identification group.
template <auto field>
void store_driver_text(SessionArgs& args, nb::handle value, std::string_view name) {
  std::optional<std::string>& text = args.driver.*field;
  text = to_opt_text(value, name);
  if (text) args.any_driver = true;
}

// Always required. It must therefore sit in the leading block of kParams, which the static_assert
// below enforces.
template <auto convert, auto field>
constexpr Param positional(std::string_view name) {
  return {name, Absent::kRequired, &store<convert, field>, annotation_for<convert>()};
}

// A keyword-only parameter: a plain flag (its converter gives bool) defaults
// to False, every other keyword to None.
template <auto convert, auto... path>
constexpr Param keyword(std::string_view name) {
  using Value = decltype(convert(nb::handle(), std::string_view()));
  // The default follows the converter's return type. to_flag gives bool and so defaults to False;
  // to_opt_flag gives optional<bool> and defaults to None.
  return {name, std::same_as<Value, bool> ? Absent::kFalse : Absent::kNone,
          &store<convert, path...>, annotation_for<convert>()};
}

// A two-step path: first SessionArgs::auth, then the AuthKeywords member.
template <auto convert, auto field>
constexpr Param auth_keyword(std::string_view name) {
  return keyword<convert, &SessionArgs::auth, field>(name);
}

template <auto field>
constexpr Param driver_keyword(std::string_view name) {
  // Uses store_driver_text rather than store, so that giving a text also sets any_driver.
  return {name, Absent::kNone, &store_driver_text<field>, annotation_for<to_opt_text>()};
}

// The constructor's parameters in signature order: two positional-or-keyword,
// then keyword-only. Arguments are converted in this order, so the first bad
// one in signature order is the one reported.
constexpr Param kParams[] = {
    positional<to_text, &SessionArgs::host>("host"),
    positional<to_text, &SessionArgs::http_path>("http_path"),
    keyword<to_opt_text, &SessionArgs::auth_type>("auth_type"),
    keyword<to_opt_text, &SessionArgs::access_token>("access_token"),
    auth_keyword<to_opt_text, &AuthKeywords::client_id>("client_id"),
    auth_keyword<to_opt_text, &AuthKeywords::client_secret>("client_secret"),
    auth_keyword<to_opt_text_list, &AuthKeywords::oauth_scopes>("oauth_scopes"),
    auth_keyword<to_opt_text, &AuthKeywords::token_url>("token_url"),
    auth_keyword<to_opt_port_list, &AuthKeywords::redirect_ports>("redirect_ports"),
    auth_keyword<to_opt_u64, &AuthKeywords::oauth_callback_timeout_secs>(
        "oauth_callback_timeout_secs"),
    auth_keyword<to_opt_text, &AuthKeywords::jwt_key_file>("jwt_key_file"),
    auth_keyword<to_opt_text, &AuthKeywords::jwt_kid>("jwt_kid"),
    auth_keyword<to_opt_text, &AuthKeywords::jwt_passphrase>("jwt_passphrase"),
    auth_keyword<to_opt_text, &AuthKeywords::jwt_algorithm>("jwt_algorithm"),
    auth_keyword<to_opt_text, &AuthKeywords::identity_federation_client_id>(
        "identity_federation_client_id"),
    auth_keyword<to_opt_text, &AuthKeywords::azure_client_id>("azure_client_id"),
    auth_keyword<to_opt_text, &AuthKeywords::azure_client_secret>("azure_client_secret"),
    auth_keyword<to_opt_text, &AuthKeywords::azure_tenant_id>("azure_tenant_id"),
    auth_keyword<to_opt_text, &AuthKeywords::azure_workspace_resource_id>(
        "azure_workspace_resource_id"),
    auth_keyword<to_opt_flag, &AuthKeywords::token_cache_enabled>("token_cache_enabled"),
    auth_keyword<to_opt_text, &AuthKeywords::token_cache_passphrase>("token_cache_passphrase"),
    keyword<to_opt_bytes, &SessionArgs::tls_ca_cert>("tls_ca_cert"),
    keyword<to_flag, &SessionArgs::tls_skip_verify>("tls_skip_verify"),
    keyword<to_flag, &SessionArgs::tls_skip_hostname_verify>("tls_skip_hostname_verify"),
    keyword<to_opt_bytes, &SessionArgs::tls_client_cert>("tls_client_cert"),
    keyword<to_opt_bytes, &SessionArgs::tls_client_key>("tls_client_key"),
    keyword<to_opt_real, &SessionArgs::request_timeout_secs>("request_timeout_secs"),
    keyword<to_opt_u64, &SessionArgs::retry_min_wait_secs>("retry_min_wait_secs"),
    keyword<to_opt_u64, &SessionArgs::retry_max_wait_secs>("retry_max_wait_secs"),
    keyword<to_opt_u32, &SessionArgs::retry_max_attempts>("retry_max_attempts"),
    keyword<to_opt_u64, &SessionArgs::retry_overall_timeout_secs>("retry_overall_timeout_secs"),
    keyword<to_opt_header_pairs, &SessionArgs::http_headers>("http_headers"),
    keyword<to_opt_text, &SessionArgs::catalog>("catalog"),
    keyword<to_opt_text, &SessionArgs::schema>("schema"),
    keyword<to_opt_text_map, &SessionArgs::session_conf>("session_conf"),
    driver_keyword<&DriverSystemValues::driver_name>("driver_name"),
    driver_keyword<&DriverSystemValues::driver_version>("driver_version"),
    driver_keyword<&DriverSystemValues::runtime_name>("runtime_name"),
    driver_keyword<&DriverSystemValues::runtime_version>("runtime_version"),
    driver_keyword<&DriverSystemValues::runtime_vendor>("runtime_vendor"),
    driver_keyword<&DriverSystemValues::os_name>("os_name"),
    driver_keyword<&DriverSystemValues::os_version>("os_version"),
    driver_keyword<&DriverSystemValues::os_arch>("os_arch"),
    driver_keyword<&DriverSystemValues::client_app_name>("client_app_name"),
    driver_keyword<&DriverSystemValues::locale_name>("locale_name"),
    driver_keyword<&DriverSystemValues::char_set_encoding>("char_set_encoding"),
    driver_keyword<&DriverSystemValues::process_name>("process_name"),
    keyword<to_flag, &SessionArgs::complex_types_as_json>("complex_types_as_json"),
    keyword<to_flag, &SessionArgs::intervals_as_string>("intervals_as_string"),
    keyword<to_flag, &SessionArgs::telemetry_enabled>("telemetry_enabled"),
    keyword<to_opt_u64, &SessionArgs::telemetry_batch_size>("telemetry_batch_size"),
    keyword<to_opt_u64, &SessionArgs::telemetry_flush_interval_ms>("telemetry_flush_interval_ms"),
    keyword<to_opt_u32, &SessionArgs::telemetry_max_retries>("telemetry_max_retries"),
    keyword<to_opt_u64, &SessionArgs::telemetry_retry_delay_ms>("telemetry_retry_delay_ms"),
    keyword<to_opt_u64, &SessionArgs::telemetry_close_flush_timeout_ms>(
        "telemetry_close_flush_timeout_ms"),
    keyword<to_opt_flag, &SessionArgs::telemetry_circuit_breaker_enabled>(
        "telemetry_circuit_breaker_enabled"),
    keyword<to_opt_u32, &SessionArgs::telemetry_circuit_breaker_threshold>(
        "telemetry_circuit_breaker_threshold"),
    keyword<to_opt_u64, &SessionArgs::telemetry_circuit_breaker_timeout_ms>(
        "telemetry_circuit_breaker_timeout_ms"),
};

// The number of required rows: 2 here, host and http_path.
constexpr std::size_t kPositional = static_cast<std::size_t>(
    std::ranges::count(kParams, Absent::kRequired, &Param::absent));

// The binder fills the positional slots from the front and reports missing
// ones by position; two names would make a keyword unreachable.
constexpr bool params_well_formed() {
  for (std::size_t i = 0; i < std::size(kParams); ++i) {
    // A row is required exactly when it lies within the first kPositional slots. A required row
    // placed after a keyword would make the binder fill and report the wrong slots.
    if ((kParams[i].absent == Absent::kRequired) != (i < kPositional)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      // A pairwise check, quadratic in the table size, run only at compile time.
      if (kParams[i].name == kParams[j].name) return false;
    }
  }
  return true;
}
static_assert(params_well_formed(), "required parameters first, every name once");

// Builds the "Session(...)\n--\n\n" header, which CPython reads as the text signature of a
// builtin. Example: "Session(host, http_path, *, auth_type=None, ..., tls_skip_verify=False,
// ...)".
std::string class_doc() {
  std::string sig = "Session(";
  for (std::size_t i = 0; i < std::size(kParams); ++i) {
    const Param& p = kParams[i];
    if (i > 0) sig += ", ";
    // The bare star goes just before the first keyword-only row.
    if (i == kPositional) sig += "*, ";
    sig += p.name;
    if (p.absent != Absent::kRequired) sig += p.absent == Absent::kFalse ? "=False" : "=None";
  }
  sig += ")\n--\n\n";
  return sig +
         "Python-facing session handle.\n\n"
         "Both the core session and its runtime may be shared between threads, so one\n"
         "`Session` may be used from several threads, as connections shared by a pool\n"
         "of worker threads are.";
}

// The constructor's typed declaration, for the type stubs.
std::string typed_init_signature() {
  // Example output: "def __init__(self, host: str, http_path: str, *, auth_type: str | None =
  // None, ...) -> None".
  std::string sig = "def __init__(self";
  for (std::size_t i = 0; i < std::size(kParams); ++i) {
    const Param& p = kParams[i];
    sig += ", ";
    if (i == kPositional) sig += "*, ";
    sig += p.name;
    sig += ": ";
    sig += p.annotation;
    if (p.absent != Absent::kRequired) sig += p.absent == Absent::kFalse ? " = False" : " = None";
  }
  return sig + ") -> None";
}

// Binds positional and keyword arguments to kParams; an omitted keyword gets
// its default.
std::array<nb::handle, std::size(kParams)> bind_arguments(nb::args args, nb::kwargs kwargs) {
  // Default-constructed handles are null; a null handle marks a slot that no argument has filled
  // yet.
  std::array<nb::handle, std::size(kParams)> bound{};
  // Mirrors Python's own error for too many positional arguments.
  if (args.size() > kPositional) {
    raise_py(PyExc_TypeError,
             fmt::format("Session() takes {} positional arguments but {} were given", kPositional,
                         args.size()));
  }
  for (std::size_t i = 0; i < args.size(); ++i) bound[i] = args[i];
  for (auto [key, value] : kwargs) {
    // A key that is not a str is reported under the name "**kwargs".
    std::string name = to_text(key, "**kwargs");
    auto it = std::ranges::find(kParams, std::string_view(name), &Param::name);
    if (it == std::end(kParams)) {
      raise_py(PyExc_TypeError,
               fmt::format("Session() got an unexpected keyword argument '{}'", name));
    }
    std::size_t index = static_cast<std::size_t>(it - std::begin(kParams));
    // A dict cannot hold a key twice, so this only catches a keyword that repeats a positional
    // one. Example: Session("h", "p", host="x") is rejected for 'host'.
    if (bound[index].ptr() != nullptr) {
      raise_py(PyExc_TypeError,
               fmt::format("Session() got multiple values for argument '{}'", name));
    }
    bound[index] = value;
  }
  // Supplies defaults only after every argument is placed, so a missing required argument is
  // reported only when no other error came first.
  for (std::size_t i = 0; i < std::size(kParams); ++i) {
    if (bound[i].ptr() != nullptr) continue;
    switch (kParams[i].absent) {
      case Absent::kRequired:
        raise_py(PyExc_TypeError,
                 fmt::format("Session() missing required positional argument: '{}'",
                             kParams[i].name));
      case Absent::kNone:
        // A borrowed handle to the None singleton; it owns no reference.
        bound[i] = nb::handle(Py_None);
        break;
      case Absent::kFalse:
        bound[i] = nb::handle(Py_False);
        break;
    }
  }
  return bound;
}

SessionArgs parse_session_kwargs(nb::args args, nb::kwargs kwargs) {
  auto bound = bind_arguments(std::move(args), std::move(kwargs));
  SessionArgs parsed;
  for (std::size_t i = 0; i < std::size(kParams); ++i) {
    // Each row's store converts its slot and raises with the row's name on a bad value, which
    // leaves no session started.
    kParams[i].store(parsed, bound[i], kParams[i].name);
  }
  return parsed;
}

// Everything the open needs, owned by the open from the moment it starts.
struct SessionOpenRequest {
  // Moved field by field out of SessionArgs once every check has passed.
  AuthConfig auth;
  std::string host;
  std::string http_path;
  std::optional<HttpOptions> http_options;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::optional<TlsOptions> tls;
  std::optional<DriverSystemValues> driver_system;
  std::optional<TelemetryConfig> telemetry;
  bool complex_types_as_json = false;
  bool intervals_as_string = false;
  std::optional<SessionConfMap> session_conf;
};

// Fills one SessionBuilder in the fixed order and opens the core session on
// the runtime it runs on.
boost::asio::awaitable<Result<quarn::Session>> session_open_block(SessionOpenRequest req) {
  // The request is taken by value, so it lives in the coroutine frame. Nothing the task reads then
  // refers to the calling thread's stack.
  SessionBuilder builder;
  builder.http_path(std::move(req.host), std::move(req.http_path));
  builder.auth(std::move(req.auth));
  if (req.tls) builder.tls(std::move(*req.tls));
  if (req.http_options) builder.http_options(std::move(*req.http_options));
  if (req.telemetry) builder.telemetry(std::move(*req.telemetry));
  if (req.driver_system) builder.driver_system_configuration(std::move(*req.driver_system));
  // The catalog/schema pair is set only when one of them is given, and ignore_transactions is
  // always true.
  if (req.catalog || req.schema) {
    builder.catalog_schema(CatalogSchema{.catalog = std::move(req.catalog),
                                         .schema = std::move(req.schema),
                                         .ignore_transactions = true});
  }
  if (req.session_conf) builder.session_conf(std::move(*req.session_conf));
  // ClientConf is sent only when one of its flags is on; otherwise the builder's defaults stand.
  if (req.complex_types_as_json || req.intervals_as_string) {
    ClientConf conf;
    conf.complex_types_as_json = req.complex_types_as_json;
    conf.intervals_as_string = req.intervals_as_string;
    builder.client_conf(conf);
  }
  // Failure comes back as the error of the Result, not as an exception.
  co_return co_await quarn::Session::open(std::move(builder));
}

std::optional<TelemetryConfig> telemetry_group(const SessionArgs& a) {
  // telemetry_circuit_breaker_enabled is an optional<bool>, so it tests true whenever it is given,
  // even as False. Passing telemetry_circuit_breaker_enabled=False alone therefore still builds
  // the group.
  bool wanted = a.telemetry_enabled || a.telemetry_circuit_breaker_enabled ||
                a.telemetry_batch_size || a.telemetry_flush_interval_ms ||
                a.telemetry_max_retries || a.telemetry_retry_delay_ms ||
                a.telemetry_close_flush_timeout_ms || a.telemetry_circuit_breaker_threshold ||
                a.telemetry_circuit_breaker_timeout_ms;
  if (!wanted) return std::nullopt;
  // Comparing an optional with 0u is true only when the value is set and zero; an unset value
  // passes. Example: telemetry_batch_size=0 raises, while an omitted one keeps the core default.
  if (a.telemetry_batch_size == 0u) value_error("telemetry_batch_size must be > 0");
  if (a.telemetry_flush_interval_ms == 0u) value_error("telemetry_flush_interval_ms must be > 0");
  if (a.telemetry_close_flush_timeout_ms == 0u) {
    value_error("telemetry_close_flush_timeout_ms must be > 0");
  }
  // The breaker counts as on unless it is explicitly disabled. A zero threshold or timeout is
  // therefore rejected even when the breaker flag is omitted.
  bool breaker = a.telemetry_circuit_breaker_enabled.value_or(true);
  if (breaker && a.telemetry_circuit_breaker_threshold == 0u) {
    value_error("telemetry_circuit_breaker_threshold must be > 0 when enabled");
  }
  if (breaker && a.telemetry_circuit_breaker_timeout_ms == 0u) {
    value_error("telemetry_circuit_breaker_timeout_ms must be > 0 when enabled");
  }
  TelemetryConfig t;
  // The group can exist with enabled false when only tuning values are given.
  t.enabled = a.telemetry_enabled;
  if (a.telemetry_batch_size) t.batch_size = *a.telemetry_batch_size;
  if (a.telemetry_flush_interval_ms) t.flush_interval = from_ms(*a.telemetry_flush_interval_ms);
  if (a.telemetry_max_retries) t.max_retries = *a.telemetry_max_retries;
  if (a.telemetry_retry_delay_ms) t.retry_delay = from_ms(*a.telemetry_retry_delay_ms);
  if (a.telemetry_close_flush_timeout_ms) {
    t.close_flush_timeout = from_ms(*a.telemetry_close_flush_timeout_ms);
  }
  t.circuit_breaker_enabled = breaker;
  if (a.telemetry_circuit_breaker_threshold) {
    t.circuit_breaker_threshold = *a.telemetry_circuit_breaker_threshold;
  }
  if (a.telemetry_circuit_breaker_timeout_ms) {
    t.circuit_breaker_timeout = from_ms(*a.telemetry_circuit_breaker_timeout_ms);
  }
  return t;
}

PySession::Inner build_and_open_session(SessionArgs a) {
  // 1. Authentication type.
  std::string auth_type;
  // An explicit auth_type wins. Otherwise a given access_token implies "pat", and with neither a
  // ValueError is raised.
  if (a.auth_type) {
    auth_type = std::move(*a.auth_type);
  } else if (a.access_token) {
    auth_type = "pat";
  } else {
    module_log(logging::Level::Debug, "Session.__new__ rejected: no auth credentials provided");
    value_error(
        "Session requires auth: pass access_token (PAT) or set auth_type to 'oauth-m2m' / "
        "'oauth-m2m-jwt' / 'oauth-u2m' / 'azure-sp-m2m' with the matching credentials");
  }
  // 2. Authentication options.
  AuthConfig auth =
      build_auth_config_from_kwargs(std::move(auth_type), std::move(a.access_token), std::move(a.auth));

  // 3. TLS group.
  std::optional<TlsOptions> tls;
  // Without any TLS argument, tls stays nullopt and the builder keeps its own TLS defaults.
  if (a.tls_skip_verify || a.tls_skip_hostname_verify || a.tls_ca_cert || a.tls_client_cert ||
      a.tls_client_key) {
    tls = TlsOptions{.trusted_certificate_pem = std::move(a.tls_ca_cert),
                     .client_cert_pem = std::move(a.tls_client_cert),
                     .client_key_pem = std::move(a.tls_client_key),
                     .allow_self_signed = a.tls_skip_verify,
                     .allow_hostname_mismatch = a.tls_skip_hostname_verify};
  }

  // 4. Request timeout.
  std::optional<std::chrono::nanoseconds> request_timeout =
      request_timeout_from_secs(a.request_timeout_secs);

  // 5. HTTP group.
  std::optional<HttpOptions> http;
  // An empty header list does not start the group. If the group is built for another reason, that
  // empty list is still moved in below.
  bool headers_given = a.http_headers && !a.http_headers->empty();
  if (request_timeout || a.retry_min_wait_secs || a.retry_max_wait_secs || a.retry_max_attempts ||
      a.retry_overall_timeout_secs || headers_given) {
    HttpOptions h;
    if (request_timeout) h.request_timeout = *request_timeout;
    if (a.retry_min_wait_secs) h.retry_min_wait = from_secs(*a.retry_min_wait_secs);
    if (a.retry_max_wait_secs) h.retry_max_wait = from_secs(*a.retry_max_wait_secs);
    // Converts attempts to retries: 3 attempts give 2 retries. Zero is mapped to 0 instead of
    // wrapping the unsigned subtraction, so 0 and 1 both mean no retries.
    if (a.retry_max_attempts) h.max_retries = *a.retry_max_attempts == 0 ? 0 : *a.retry_max_attempts - 1;
    if (a.retry_overall_timeout_secs) {
      h.retry_overall_timeout = from_secs(*a.retry_overall_timeout_secs);
    }
    if (a.http_headers) h.custom_headers = std::move(*a.http_headers);
    // Set on every HTTP group built here; when no group is built, the builder's own value applies.
    h.max_connections_per_host = 100;
    http = std::move(h);
  }

  // 6. Identification group.
  std::optional<DriverSystemValues> driver;
  if (a.any_driver) driver = std::move(a.driver);

  // 7. Telemetry group.
  std::optional<TelemetryConfig> telemetry = telemetry_group(a);

  // 8. Runtime, after every check so that a refused call starts no thread.
  RuntimeRef runtime;
  // create throws std::system_error when a worker thread cannot start; this turns it into
  // RuntimeError naming the thread.
  try {
    runtime = SessionRuntime::create();
  } catch (const std::exception& e) {
    raise_py(PyExc_RuntimeError,
             fmt::format("failed to build {} runtime: {}", SessionRuntime::kThreadName, e.what()));
  }

  // 9. Open, with the interpreter lock released.
  module_log(logging::Level::Debug, "Session.__new__: opening quarn session (GIL released)");
  SessionOpenRequest req{.auth = std::move(auth),
                         .host = std::move(a.host),
                         .http_path = std::move(a.http_path),
                         .http_options = std::move(http),
                         .catalog = std::move(a.catalog),
                         .schema = std::move(a.schema),
                         .tls = std::move(tls),
                         .driver_system = std::move(driver),
                         .telemetry = std::move(telemetry),
                         .complex_types_as_json = a.complex_types_as_json,
                         .intervals_as_string = a.intervals_as_string,
                         .session_conf = std::move(a.session_conf)};
  // Ctrl-C makes run_interruptible cancel the open and, once the task lets go, rethrow
  // KeyboardInterrupt. Unwinding then drops this frame's runtime reference.
  Result<quarn::Session> opened = run_interruptible(runtime, session_open_block(std::move(req)));
  if (!opened) {
    // The runtime goes with this frame (the last reference) before the
    // exception reaches the caller.
    runtime.reset();
    // The error is raised only after reset, so the runtime has gone to the reaper before Python
    // sees the exception.
    raise_quarn_error(std::move(opened).error());
  }
  // The first call wins, so every error later raised through this runtime is logged in this
  // session's span.
  runtime->set_log_span(opened->shared()->span);
  return PySession::Inner{std::move(runtime), std::move(*opened)};
}

// self is memory nanobind has not constructed yet. The PySession is placed there only after the
// open succeeds, so a raise leaves no half-built object.
void session_init(PySession* self, nb::args args, nb::kwargs kwargs) {
  SessionArgs parsed = parse_session_kwargs(std::move(args), std::move(kwargs));
  PySession::Inner inner = build_and_open_session(std::move(parsed));
  auto* s = new (self) PySession();
  s->inner.emplace(std::move(inner));
}

// --- Methods ----------------------------------------------------------------

PySession::Inner& open_inner(PySession& self) {
  // Raises once close has emptied inner.
  if (!self.inner) raise_closed("Session");
  return *self.inner;
}

nb::str session_id(PySession& self) {
  // Readers take a SharedBorrow, while close takes an ExclusiveBorrow on the same member.
  SharedBorrow borrow(self.borrow);
  const std::string& id = open_inner(self).session.session_id();
  // Copies exactly id.size() bytes into a new Python str.
  return nb::str(id.data(), id.size());
}

void close(PySession& self) {
  // Every step of the close, including the release of inner, happens under this exclusive borrow.
  ExclusiveBorrow borrow(self.borrow);
  // In a process other than the runtime's, this abandons the parts, leaves self.inner empty and
  // raises. Nothing is sent.
  refuse_close_if_foreign(self.inner);
  // self.inner is emptied before the blocking close, so the object counts as closed even when the
  // close fails. A second call returns at the next line, which makes close idempotent.
  std::optional<PySession::Inner> inner = std::exchange(self.inner, std::nullopt);
  if (!inner) return;
  module_log(logging::Level::Debug, "Session.close: closing quarn session (GIL released)", {},
             inner->session.shared()->span.get());
  // A separate reference keeps the runtime alive after release_parts destroys inner.
  RuntimeRef runtime = inner->runtime;
  Status closed = run_blocking(runtime, std::move(inner->session).close());
  // The span is taken while the runtime is still held, so the error raised below is logged in the
  // session's span.
  const logging::Span span = runtime->log_span();
  release_parts(inner);
  // If this was the last reference, the runtime goes to the reaper here, without blocking.
  runtime.reset();
  // Raises only after every core part has been let go.
  value_or_raise(std::move(closed), span.get());
}

std::string repr(PySession& self) {
  SharedBorrow borrow(self.borrow);
  if (!self.inner) return "Session(closed=True)";
  // debug_quoted quotes the id.
  return fmt::format("Session(session_id={}, closed=False)",
                     debug_quoted(self.inner->session.session_id()));
}

nb::object statement(PySession& self) {
  SharedBorrow borrow(self.borrow);
  PySession::Inner& inner = open_inner(self);
  // The statement shares this session's runtime, which keeps the runtime alive as long as the
  // statement lives.
  return new_statement_object(inner.session.new_statement(), inner.runtime);
}

nb::object metadata(PySession& self) {
  SharedBorrow borrow(self.borrow);
  PySession::Inner& inner = open_inner(self);
  // Each call builds a new metadata object over the same session and runtime.
  return new_metadata_object(inner.session, inner.runtime);
}

nb::object attach_async_statement(PySession& self, nb::handle statement_id) {
  SharedBorrow borrow(self.borrow);
  // The id is converted before the closed check, so a bad id is reported even on a closed session.
  std::string id = to_text(statement_id, "statement_id");
  PySession::Inner& inner = open_inner(self);
  // Comes before the log call and before building the awaitable, as the rule in runtime.h
  // requires.
  refuse_if_foreign(*inner.runtime);
  RuntimeRef runtime = inner.runtime;
  module_log(logging::Level::Debug,
             "Session.attach_async_statement: re-attaching by id (GIL released)", {},
             inner.session.shared()->span.get());
  // A failure is raised through value_or_raise and logged in the session's span.
  std::unique_ptr<statement::ExecutedAsyncStatement> handle =
      value_or_raise(run_blocking(runtime, inner.session.attach_async_statement(std::move(id))),
                     runtime->log_span().get());
  return new_executed_async_object(std::move(handle), std::move(runtime));
}

}  // namespace

// --- Authentication options -------------------------------------------------

std::string default_u2m_client_id(std::optional<std::string> client_id) {
  // An explicit client id, even an empty one, is kept as it is; the caller rejects an empty one
  // first.
  if (client_id) return std::move(*client_id);
  return std::string(kDefaultU2mClientId);
}

AuthConfig build_auth_config_from_kwargs(std::string auth_type,
                                         std::optional<std::string> access_token,
                                         AuthKeywords k) {
  // Absent and empty both count as missing.
  auto missing = [](const std::optional<std::string>& v) { return !v || v->empty(); };
  // Turns an error from the core's constructors into a ValueError carrying the core's text.
  auto core = [](Result<AuthConfig> r) -> AuthConfig {
    if (!r) value_error(r.error().to_string());
    return std::move(*r);
  };
  if (auth_type == "pat") {
    // Absent and empty tokens get distinct messages; only an explicit auth_type='pat' can reach
    // here without a token.
    if (!access_token) value_error("auth_type='pat' requires access_token");
    if (access_token->empty()) value_error("access_token must not be empty");
    return core(AuthConfig::pat(std::move(access_token), std::move(k.identity_federation_client_id)));
  }
  if (auth_type == "oauth-m2m") {
    if (missing(k.client_id)) value_error("auth_type='oauth-m2m' requires client_id");
    if (missing(k.client_secret)) value_error("auth_type='oauth-m2m' requires client_secret");
    return core(AuthConfig::oauth_m2m(std::move(k.client_id), std::move(k.client_secret),
                                      std::move(k.oauth_scopes), std::move(k.token_url),
                                      std::move(k.identity_federation_client_id)));
  }
  if (auth_type == "oauth-m2m-jwt") {
    if (missing(k.client_id)) value_error("auth_type='oauth-m2m-jwt' requires client_id");
    if (missing(k.jwt_key_file)) value_error("auth_type='oauth-m2m-jwt' requires jwt_key_file");
    if (missing(k.jwt_kid)) value_error("auth_type='oauth-m2m-jwt' requires jwt_kid");
    return core(AuthConfig::oauth_m2m_private_key(
        std::move(k.client_id), std::move(k.jwt_key_file), std::move(k.jwt_kid),
        std::move(k.jwt_passphrase), std::move(k.jwt_algorithm), std::move(k.oauth_scopes),
        std::move(k.token_url)));
  }
  if (auth_type == "azure-sp-m2m") {
    // No checks are made here; whatever the core rejects comes back through core as a ValueError.
    return core(AuthConfig::azure_service_principal(
        std::move(k.azure_client_id), std::move(k.azure_client_secret),
        std::move(k.azure_tenant_id), std::move(k.azure_workspace_resource_id),
        std::move(k.identity_federation_client_id)));
  }
  if (auth_type == "oauth-u2m") {
    // Checked separately from the absent case, because an absent client_id selects the default
    // one.
    if (k.client_id && k.client_id->empty()) {
      value_error(fmt::format(
          "auth_type='oauth-u2m' client_id must be non-empty when set; omit it to use the "
          "default '{}'",
          default_u2m_client_id(std::nullopt)));
    }
    // True only when the timeout is given as zero; an omitted one keeps the default.
    if (k.oauth_callback_timeout_secs == 0u) {
      value_error(
          "auth_type='oauth-u2m' oauth_callback_timeout_secs must be > 0 when set (0 would time "
          "out the browser flow immediately); omit it for the default");
    }
    if (k.redirect_ports && k.redirect_ports->empty()) {
      value_error(
          "auth_type='oauth-u2m' redirect_ports must be non-empty when set; omit it for the "
          "default");
    }
    // Runs only after the empty check above, so a list given here holds at least one port.
    if (k.redirect_ports &&
        std::find(k.redirect_ports->begin(), k.redirect_ports->end(), 0) != k.redirect_ports->end()) {
      value_error(
          "auth_type='oauth-u2m' redirect_ports entries must be non-zero (each must be a static "
          "port the IdP redirect_uri can match)");
    }
    // The default scopes and port are applied only with the default client. With the caller's own
    // client id, unset scopes and ports stay unset.
    bool own_client = k.client_id.has_value();
    AuthOAuthU2M u2m;
    u2m.client_id = default_u2m_client_id(std::move(k.client_id));
    if (k.oauth_scopes) {
      u2m.scopes = std::move(k.oauth_scopes);
    } else if (!own_client) {
      u2m.scopes = std::vector<std::string>{"sql", "offline_access"};
    }
    if (k.redirect_ports) {
      u2m.redirect_ports = std::move(k.redirect_ports);
    } else if (!own_client) {
      u2m.redirect_ports = std::vector<std::uint16_t>{8020};
    }
    if (k.oauth_callback_timeout_secs) u2m.callback_timeout = from_secs(*k.oauth_callback_timeout_secs);
    // The cache settings are built when either option is given. Passing only a passphrase turns
    // the cache on, since enabled then defaults to true.
    if (k.token_cache_enabled || k.token_cache_passphrase) {
      u2m.token_cache = U2mTokenCacheSettings{.enabled = k.token_cache_enabled.value_or(true),
                                              .passphrase = std::move(k.token_cache_passphrase)};
    }
    u2m.token_url = std::move(k.token_url);
    u2m.identity_federation_client_id = std::move(k.identity_federation_client_id);
    return AuthConfig(std::move(u2m));
  }
  // Any other auth_type, including an empty string, ends here.
  value_error(fmt::format(
      "unsupported auth_type {}; expected one of 'pat', 'oauth-m2m', 'oauth-m2m-jwt', "
      "'oauth-u2m', 'azure-sp-m2m'",
      debug_quoted(auth_type)));
}

std::optional<std::chrono::nanoseconds> request_timeout_from_secs(std::optional<double> secs) {
  // None and 0.0 both mean no timeout.
  if (!secs || *secs == 0.0) return std::nullopt;
  double v = *secs;
  // 2^64 seconds and more, negatives, NaN and infinities.
  if (!(v > 0.0) || !std::isfinite(v) || v >= 18446744073709551616.0) {
    value_error("request_timeout_secs must be finite and >= 0");
  }
  // Exact: v = m * 2^e with a 53-bit integer m; nanoseconds = m * 1e9 * 2^e,
  // rounded half to even.
  int exp = 0;
  // Example: for v = 1.5, frexp gives frac 0.75 and exp 1.
  double frac = std::frexp(v, &exp);  // v = frac * 2^exp, 0.5 <= frac < 1
  // frac scaled by 2^53 is an integer in [2^52, 2^53), held exactly by a double. For 1.5 it is m =
  // 3·2^51, and e = -52.
  auto m = static_cast<unsigned __int128>(std::ldexp(frac, 53));
  int e = exp - 53;
  // m < 2^53, so q < 2^83 and fits in 128 bits.
  unsigned __int128 q = m * 1'000'000'000u;
  unsigned __int128 total;
  // e >= 0 only for v >= 2^53 s. Since v < 2^64, e is at most 11, so the shift stays below 2^94.
  if (e >= 0) {
    total = q << e;
  } else if (-e >= 127) {
    total = 0;
  } else {
    int shift = -e;
    unsigned __int128 floor = q >> shift;
    unsigned __int128 rem = q - (floor << shift);
    unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    // Rounds half to even. For 1.5 s: shift 52 gives floor 1'500'000'000 and rem 0, so the total
    // is exact. For v = 2^-31 s (about 0.47 ns) the total rounds to 0 and is rejected below.
    total = floor + ((rem > half || (rem == half && (floor & 1))) ? 1 : 0);
  }
  if (total == 0) value_error("positive request_timeout_secs must round to at least 1 nanosecond");
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  // Values between int64 max nanoseconds and 2^64 s saturate instead of overflowing.
  if (total > kMax) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

void register_session(nb::module_& m) {
  // Static, so the c_str() pointers handed to nanobind stay valid for the rest of the process.
  static const std::string doc = class_doc();
  static const std::string init_signature = typed_init_signature();
  // nb::sig replaces nanobind's generated signatures in the stubs. nb::arg("statement_id").none()
  // lets None through to to_text, so to_text decides the error for it.
  nb::class_<PySession>(m, "Session", doc.c_str())
      .def("__init__", &session_init, nb::sig(init_signature.c_str()))
      .def_prop_ro("session_id", &session_id, "Server-issued session id.")
      .def("statement", &statement, nb::sig("def statement(self) -> Statement"),
           "statement($self)\n--\n\nBuild a new `Statement` bound to this session.")
      .def("metadata", &metadata, nb::sig("def metadata(self) -> Metadata"),
           "metadata($self)\n--\n\nMetadata operations bound to this session (flat per-method,\n"
           "ODBC-shaped). Returns a fresh `Metadata` handle on every call;\n"
           "the handle is cheap to construct and throw away.")
      .def("attach_async_statement", &attach_async_statement, nb::sig("def attach_async_statement(self, statement_id: str) -> ExecutedAsyncStatement"), nb::arg("statement_id").none(),
           "attach_async_statement($self, statement_id)\n--\n\n"
           "Re-attach to an already-submitted server statement by its id,\n"
           "returning a read-only `ExecutedAsyncStatement` the caller can poll\n"
           "(`status()`) and await (`await_result()`) without being the handle\n"
           "that submitted it. The handle never cancels or closes the server\n"
           "statement: `cancel()` raises `QuarnError` with code `InvalidArgument`\n"
           "and sends nothing, and `close()` only releases the handle (no request\n"
           "is sent). One `GetStatementStatus` request seeds it.\n"
           "Raises `QuarnError` with code `NotFound` when the server does not know the\n"
           "id; a closed statement is no error.")
      .def("close", &close, nb::sig("def close(self) -> None"),
           "close($self)\n--\n\nExplicitly close the session. Idempotent. Subsequent calls on\n"
           "this `Session` raise `QuarnError`.")
      .def("__repr__", &repr);
}

}  // namespace quarn::python
