// Structured log events of the core.
//
// An event has a level, a target, a message and key/value fields. Emitting
// checks the installed filter first, so a filtered-out event costs one
// relaxed atomic load and never formats its message or fields.
//
// Thread safety: every function here may be called from any thread.
// Secrets never go into an event: callers redact before they log.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quarn::logging {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view to_string(Level level) noexcept;

// Every event of the core carries this target.
inline constexpr std::string_view kTarget = "vantrel::sql::quarn";

struct Field {
  std::string name;
  std::string value;
  // The value is text (rather than a number, flag or other rendered value):
  // sinks that show a debug form quote and escape it.
  bool text = false;
};

// A field value that is already in the form it is shown in: a duration
// ("2s"), an enumerator's name ("Running"), an optional ("Some(5)",
// "None"). Sinks write it as it is; it is never quoted, since quoting it
// would show a number or a state as if it were a text. field() takes every
// string as text, so a string holding such a form must come wrapped in this.
struct Rendered {
  explicit Rendered(std::string form) : form(std::move(form)) {}
  explicit Rendered(std::string_view form) : form(form) {}
  explicit Rendered(const char* form) : form(form) {}
  std::string form;
};

struct SpanContext;  // defined by the span layer (session span "quarn.session")

// Every member has a default, so the logging macros name only what they set.
struct Event {
  Level level = Level::Info;
  std::string_view target = kTarget;
  // Source module, e.g. "client::http"; informational.
  std::string_view module{};
  std::string message{};
  std::vector<Field> fields{};
  // The span the event belongs to, when the emitting code carries one.
  const SpanContext* span = nullptr;
  // The emitting source line: a path relative to the source tree (see
  // source_path) and a 1-based line; null and 0 when unknown.
  const char* file = nullptr;
  std::uint32_t line = 0;
};

// Cheap pre-check: could an event of this level and target pass the filter?
bool enabled(Level level, std::string_view target = kTarget) noexcept;

// Delivers an event to the installed sink (and to test capture, when active).
void dispatch(Event event);

// Where events that pass the filter go. Implementations are called on the
// thread that emitted the event, concurrently from many threads, and must
// not throw.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(const Event& event) noexcept = 0;
};

class Filter;

// Makes `sink` behind `filter` the process-wide dispatcher. The slot is set
// at most once per process and never cleared: returns false (and installs
// nothing) when another component got there first. The log-sink installers
// (log_sink.h) and a front end's own bridge (for example to Python logging)
// compete for this one slot.
bool install_global_dispatcher(const Filter& filter, std::shared_ptr<LogSink> sink);
bool global_dispatcher_installed() noexcept;

// `value` in the debug form of text: in double quotes, with '"', '\\', tab,
// CR, LF and NUL escaped by a backslash and other control characters as a
// Unicode escape ("u{hex}" after a backslash). Invalid UTF-8 bytes pass unchanged (the sinks replace them).
std::string debug_quoted(std::string_view value);

// A field's value in its debug form: text quoted by debug_quoted, anything
// else as rendered.
std::string debug_value(const Field& field);

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// The one place that decides how a value is shown, by its type:
// - a string (anything convertible to std::string_view) is text: sinks that
//   show debug forms quote and escape it;
// - Rendered is written as it is;
// - an optional is rendered "None", or "Some(...)" around its value's debug
//   form (Some("42") for a text, Some(5) for a number);
// - anything else (numbers, flags) is formatted by fmt and written as it is.
template <class T>
Field field(std::string name, const T& value) {
  if constexpr (std::is_same_v<T, Rendered>) {
    return Field{std::move(name), value.form, false};
  } else if constexpr (detail::is_optional<T>::value) {
    if (!value) return Field{std::move(name), "None", false};
    return Field{std::move(name), fmt::format("Some({})", debug_value(field(std::string(), *value))),
                 false};
  } else {
    return Field{std::move(name), fmt::format("{}", value),
                 std::is_convertible_v<const T&, std::string_view>};
  }
}

namespace detail {

// The part of a compiler-given source path from the source tree's top
// folder on ("src/client/http.cc", "python/src/lib.cc"), whether the build
// passed it absolute or relative; the whole path when it has no such part.
constexpr const char* trim_source_path(const char* path) {
  std::size_t n = 0;
  while (path[n] != '\0') ++n;
  const std::string_view p(path, n);
  std::size_t at = std::string_view::npos;
  if (p.starts_with("src/") || p.starts_with("python/")) return path;
  for (std::string_view top : {std::string_view("/python/src/"), std::string_view("/src/")}) {
    const std::size_t found = p.rfind(top);
    if (found != std::string_view::npos) {
      at = found + 1;
      break;
    }
  }
  return at == std::string_view::npos ? path : path + at;
}

// trim_source_path at compile time, so an event carries a pointer into
// __FILE__ and costs nothing to locate.
consteval const char* source_path(const char* path) { return trim_source_path(path); }

}  // namespace detail

}  // namespace quarn::logging

// The emitting line of a logging macro, for the Event's file and line.
#define QUARN_LOG_SOURCE_                                                      \
  .file = ::quarn::logging::detail::source_path(__FILE__),                    \
  .line = static_cast<std::uint32_t>(__LINE__)

// QUARN_LOG(level, "module", fmt_string, args...) with optional fields via
// QUARN_LOG_FIELDS. Arguments are evaluated only when the level is enabled.
#define QUARN_LOG(quarn_level_, module_name, ...)                                 \
  do {                                                                            \
    if (::quarn::logging::enabled(quarn_level_)) {                                \
      ::quarn::logging::dispatch(::quarn::logging::Event{                        \
          .level = (quarn_level_), .module = (module_name), .message = fmt::format(__VA_ARGS__), \
          QUARN_LOG_SOURCE_});                                                    \
    }                                                                             \
  } while (false)

// QUARN_LOG_FIELDS(level, "module", message_string, {field("k", v), ...})
#define QUARN_LOG_FIELDS(quarn_level_, module_name, message_expr, ...)            \
  do {                                                                            \
    if (::quarn::logging::enabled(quarn_level_)) {                                \
      ::quarn::logging::dispatch(::quarn::logging::Event{                        \
          .level = (quarn_level_), .module = (module_name), .message = (message_expr),   \
          .fields = __VA_ARGS__, QUARN_LOG_SOURCE_});                             \
    }                                                                             \
  } while (false)
