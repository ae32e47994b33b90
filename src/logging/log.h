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
#include <string>
#include <string_view>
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

template <class T>
Field field(std::string name, const T& value) {
  return Field{std::move(name), fmt::format("{}", value)};
}

}  // namespace quarn::logging

// QUARN_LOG(level, "module", fmt_string, args...) with optional fields via
// QUARN_LOG_FIELDS. Arguments are evaluated only when the level is enabled.
#define QUARN_LOG(quarn_level_, module_name, ...)                                 \
  do {                                                                            \
    if (::quarn::logging::enabled(quarn_level_)) {                                \
      ::quarn::logging::dispatch(::quarn::logging::Event{                        \
          .level = (quarn_level_), .module = (module_name), .message = fmt::format(__VA_ARGS__)}); \
    }                                                                             \
  } while (false)

// QUARN_LOG_FIELDS(level, "module", message_string, {field("k", v), ...})
#define QUARN_LOG_FIELDS(quarn_level_, module_name, message_expr, ...)            \
  do {                                                                            \
    if (::quarn::logging::enabled(quarn_level_)) {                                \
      ::quarn::logging::dispatch(::quarn::logging::Event{                        \
          .level = (quarn_level_), .module = (module_name), .message = (message_expr),   \
          .fields = __VA_ARGS__});                                                \
    }                                                                             \
  } while (false)
