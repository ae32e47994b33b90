#include "logging/log_sink.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "logging/span.h"
#include "util/private_file.h"
#include "util/text.h"

namespace quarn::logging {

namespace {

// Whole-buffer write; a log line is best effort, so errors end the attempt.
// Returns the error that ended it, 0 when all was written.
int write_all(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// write_all to a FIFO. Once its reader has gone, a write raises SIGPIPE,
// whose default action ends the process: the application must not die of
// its log. The signal is blocked on this thread for the write (a write
// raises it on the writing thread), and one the write raised is taken back
// before the mask is restored; the line is lost.
void write_all_to_fifo(int fd, std::string_view text) noexcept {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t old;
  if (::pthread_sigmask(SIG_BLOCK, &pipe_only, &old) != 0) return;
  sigset_t pending;
  sigemptyset(&pending);
  const bool already_pending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  if (write_all(fd, text) == EPIPE && !already_pending) {
    const timespec no_wait{};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void append_escaped_line_text(std::string& out, std::string_view s) {
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
}

std::string_view level_lower(Level level) noexcept {
  switch (level) {
    case Level::Error: return "error";
    case Level::Warn: return "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "info";
}

std::string_view level_colour(Level level) noexcept {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// NUL-terminated copy in which every embedded NUL becomes '?'.
std::string c_text(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\0') c = '?';
  }
  return out;
}

// File descriptor sink: the file, or standard error. One write per line; the
// descriptor is opened for appending, so lines of concurrent writers (other
// threads, other processes) do not interleave within a line.
class FdSink final : public LogSink {
 public:
  FdSink(int fd, bool ansi, bool fifo) : fd_(fd), ansi_(ansi), fifo_(fifo) {}
  void write(const Event& event) noexcept override {
    try {
      const std::string line = format_log_line(event, ansi_);
      if (fifo_) {
        write_all_to_fifo(fd_, line);
      } else {
        write_all(fd_, line);
      }
    } catch (...) {
      // Out of memory while formatting: the event is lost, the caller is not.
    }
  }

 private:
  int fd_;
  bool ansi_;
  bool fifo_;
};

thread_local bool t_in_callback = false;

class CallbackLogLayer final : public LogSink {
 public:
  CallbackLogLayer(LogCallback callback, void* user_data)
      : callback_(callback), user_data_(user_data) {}

  void write(const Event& event) noexcept override {
    // An event raised while the callback runs on this thread (the callback
    // calling back into the library) is dropped, so it cannot recurse.
    if (t_in_callback) return;
    t_in_callback = true;
    struct Reset {
      ~Reset() { t_in_callback = false; }
    } reset;
    try {
      const std::string level(level_lower(event.level));
      const std::string target = c_text(event.target);
      const std::string message = c_text(callback_message_text(event));
      callback_(level.c_str(), target.c_str(), message.c_str(), user_data_);
    } catch (...) {
    }
  }

 private:
  LogCallback callback_;
  void* user_data_;
};

bool stderr_colour() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

Filter filter_from(const std::optional<std::string>& directive) {
  return directive ? Filter::parse_lenient(*directive) : default_log_filter();
}

LogSinkState install_file_log_sink(const LogSinkOptions& options) {
  const Filter filter = filter_from(options.filter);
  int fd = STDERR_FILENO;
  bool file_ok = true;
  bool ansi = stderr_colour();
  bool fifo = false;
  if (options.log_file) {
    const auto path = resolve_log_file_path(*options.log_file);
    // Trace logs hold SQL text: the file is the user's alone. A symbolic
    // link, or another user's file or FIFO in its place, is refused, not
    // written through. /dev/null and a FIFO of the user are fine.
    auto opened = util::open_private_append(path);
    if (opened) {
      struct stat st {};
      fifo = ::fstat(opened->get(), &st) == 0 && S_ISFIFO(st.st_mode);
      fd = opened->release();
      ansi = false;
    } else {
      file_ok = false;
      write_all(STDERR_FILENO,
                fmt::format("vantrel-sql-quarn: failed to open log file {}: {}; falling back to stderr\n",
                            path.string(), opened.error().reason));
    }
  }
  if (!install_global_dispatcher(filter, std::make_shared<FdSink>(fd, ansi, fifo))) {
    if (fd != STDERR_FILENO) ::close(fd);
    return LogSinkState{LogSinkState::NotInstalled{}};
  }
  return LogSinkState{LogSinkState::FileOrStderr{file_ok}};
}

LogSinkState install_callback_log_sink(const CallbackSinkOptions& options) {
  if (options.callback == nullptr) return LogSinkState{LogSinkState::NotInstalled{}};
  const Filter filter = filter_from(options.filter);
  if (!install_global_dispatcher(
          filter, std::make_shared<CallbackLogLayer>(options.callback, options.user_data))) {
    return LogSinkState{LogSinkState::NotInstalled{}};
  }
  return LogSinkState{LogSinkState::Callback{options.callback, options.user_data}};
}

// The once-only cell. `g_state` is written once inside call_once; call_once
// orders that write before every later return from call_once, and
// `g_attempted` lets current_log_sink_state read without taking part.
std::once_flag g_once;
std::optional<LogSinkState> g_state;
std::atomic<bool> g_attempted{false};

template <class Install>
LogSinkState run_once(Install&& install) {
  std::call_once(g_once, [&] {
    g_state = install();
    g_attempted.store(true, std::memory_order_release);
  });
  return *g_state;
}

}  // namespace

LogSinkState logging_state_once(const LogSinkOptions& options) {
  return run_once([&] { return install_file_log_sink(options); });
}

LogSinkState logging_state_once(const CallbackSinkOptions& options) {
  return run_once([&] { return install_callback_log_sink(options); });
}

std::optional<LogSinkState> current_log_sink_state() {
  if (!g_attempted.load(std::memory_order_acquire)) return std::nullopt;
  return g_state;
}

LogLevelArg parse_log_level_arg(const char* level) {
  if (level == nullptr) return {};
  const std::string_view text(level);
  if (util::utf8_lossy(text) != text) return {};
  if (util::iequals_ascii(text, "off")) return {LogLevelArg::Kind::Disabled, {}};
  return {LogLevelArg::Kind::Directive, fmt::format("{}={}", kTarget, util::ascii_lower(text))};
}

std::filesystem::path resolve_log_file_path(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  const bool valid_text = util::utf8_lossy(path) == path;
  if (valid_text && !path.empty() && (path.back() == '/' || path.back() == '\\')) {
    return p / kLogFileName;
  }
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return p / kLogFileName;
  return p;
}

std::string format_log_line(const Event& event, bool ansi) {
  std::string out;
  out.reserve(128 + event.message.size());

  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);

  if (ansi) out += "\x1b[2m";
  out += fmt::format("{}.{:06}Z", stamp, micros);
  if (ansi) out += "\x1b[0m";
  out += ' ';
  if (ansi) out += level_colour(event.level);
  out += fmt::format("{:>5}", to_string(event.level));
  if (ansi) out += "\x1b[0m";
  out += ' ';
  if (event.span != nullptr) {
    append_escaped_line_text(out, span_path(event.span));
    out += ": ";
  }
  out += event.target;
  out += ": ";
  append_escaped_line_text(out, event.message);
  for (const auto& f : event.fields) {
    out += ' ';
    append_escaped_line_text(out, f.name);
    out += '=';
    append_escaped_line_text(out, f.value);
  }
  out += '\n';
  return out;
}

std::string callback_message_text(const Event& event) {
  std::string message = event.message;
  std::string extras;
  for (const auto& f : event.fields) {
    if (f.name == "message") {
      message = f.value;
      continue;
    }
    if (!extras.empty()) extras += ' ';
    extras += f.name;
    extras += '=';
    extras += f.value;
  }
  std::string out;
  if (event.span != nullptr) {
    out = span_path(event.span);
    out += ": ";
  }
  out += message;
  if (!extras.empty()) {
    if (!message.empty()) out += ' ';
    out += extras;
  }
  return out;
}

}  // namespace quarn::logging
