// The process-wide log sink: installed at most once per process, to a log
// file, standard error or a C callback.
//
// Three callers install through one once-only cell: the C entry points
// quarn_init_logging (file or standard error) and quarn_init_logging_callback
// (callback), and session open when the session's settings carry a filter
// directive or a log-file path. The first request runs its installer; every
// later request, of either kind, runs none and only learns the stored
// `LogSinkState`. There is no uninstall and no change after installation.
//
// Thread safety: every function may be called from any thread. Concurrent
// first requests wait for the one that installs, then all see its state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "logging/filter.h"
#include "logging/log.h"

namespace quarn::logging {

// The C callback: level ("error", "warn", "info", "debug", "trace"), target
// and message as NUL-terminated texts valid only during the call, and the
// caller's user data. Called on the thread that raised the event, possibly
// from several threads at once.
using LogCallback = void (*)(const char* level, const char* target, const char* message,
                             void* user_data);

struct LogSinkOptions {
  // A filter directive ("target=level,..."); absent: default_log_filter().
  std::optional<std::string> filter;
  // A file or directory path; absent: standard error. The file is appended
  // to, and created with mode 0600 when missing; a character device such as
  // /dev/null, and a FIFO of the user that a process reads, are written to
  // as they are. A symbolic link in its place, another user's file or FIFO,
  // a FIFO nobody reads, or anything else is not used: output goes to
  // standard error after a notice saying why (file_ok false).
  std::optional<std::string> log_file;
};

struct CallbackSinkOptions {
  std::optional<std::string> filter;
  LogCallback callback = nullptr;
  void* user_data = nullptr;
};

// What the cell holds after the first installation attempt.
struct LogSinkState {
  struct FileOrStderr {
    // False only when a log file was requested and could not be opened, so
    // output goes to standard error instead.
    bool file_ok = true;
    bool operator==(const FileOrStderr&) const = default;
  };
  struct Callback {
    LogCallback callback = nullptr;
    void* user_data = nullptr;
    bool operator==(const Callback&) const = default;
  };
  // Another component already held the process-wide dispatcher slot.
  struct NotInstalled {
    bool operator==(const NotInstalled&) const = default;
  };

  std::variant<FileOrStderr, Callback, NotInstalled> value;
  bool operator==(const LogSinkState&) const = default;
};

// Runs install_file_log_sink if the cell is empty; returns the stored state.
LogSinkState logging_state_once(const LogSinkOptions& options);
// Runs install_callback_log_sink if the cell is empty; returns the stored
// state. `options.callback` must not be null (the C entry point checks).
LogSinkState logging_state_once(const CallbackSinkOptions& options);
// The stored state, or nullopt while nothing has been attempted.
std::optional<LogSinkState> current_log_sink_state();

// The C level argument, parsed.
struct LogLevelArg {
  enum class Kind { Default, Disabled, Directive };
  Kind kind = Kind::Default;
  std::string directive;  // for Kind::Directive
};
// Null or not valid UTF-8: Default. "off" in any ASCII case: Disabled.
// Otherwise "vantrel::sql::quarn=" followed by the text lower-cased (the level
// word is not validated here; a bad one is skipped by the lenient filter).
LogLevelArg parse_log_level_arg(const char* level);

// A path ending in '/' or '\\', or naming an existing directory, gets
// "vantrel-sql-quarn.log" appended; anything else is used unchanged.
std::filesystem::path resolve_log_file_path(std::string_view path);

inline constexpr std::string_view kLogFileName = "vantrel-sql-quarn.log";

// --- Formatting, exposed for tests -----------------------------------------

// One line of file or standard-error output, ending in '\n': time stamp,
// level, span path, target, message and fields. Line breaks inside the text
// are escaped so one event is always one line.
std::string format_log_line(const Event& event, bool ansi);

// The message text the callback receives: for an event of a span, the span
// path (span_path) and ": "; then the message, one blank, then the other
// fields as "name=value" separated by one blank (a field named "message"
// replaces the message).
std::string callback_message_text(const Event& event);

}  // namespace quarn::logging
