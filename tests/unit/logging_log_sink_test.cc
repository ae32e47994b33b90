// Each test runs in its own process (ctest), so each may install the
// process-wide sink once.
// Designated initialisers in the tests leave optional members out on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "logging/log_sink.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/span.h"
#include "support/logging_stderr_capture.h"
#include "support/logging_temp_dir.h"

namespace quarn::logging {
namespace {

using testing::LoggingTempDir;
using testing::read_text_file;
using testing::StderrCapture;

// Counts newline characters only, so a well-formed log line that ends in '\n' counts as 1; a
// message whose newline leaked through unescaped would count 2 or more.
std::size_t count_lines(const std::string& s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
}

// Null and the two-byte argument both give Default, and "off" in any letter case gives Disabled.
// Any other text becomes a directive on the fixed target: "DEBUG" gives
// "vantrel::sql::quarn=debug", and "offf" is passed on as a directive rather than taken as off.
TEST(LoggingLogSink, ParseLogLevelArg) {
  EXPECT_EQ(parse_log_level_arg(nullptr).kind, LogLevelArg::Kind::Default);
  for (const char* off : {"off", "OFF", "Off"}) {
    EXPECT_EQ(parse_log_level_arg(off).kind, LogLevelArg::Kind::Disabled) << off;
  }
  const auto debug = parse_log_level_arg("DEBUG");
  EXPECT_EQ(debug.kind, LogLevelArg::Kind::Directive);
  EXPECT_EQ(debug.directive, "vantrel::sql::quarn=debug");
  EXPECT_EQ(parse_log_level_arg("\xff\xfe").kind, LogLevelArg::Kind::Default);
  EXPECT_EQ(parse_log_level_arg("offf").directive, "vantrel::sql::quarn=offf");
}

// A folder, with or without its trailing slash, gets the default file name appended. A path ending
// in a backslash is also treated as a folder. A name that does not exist yet, such as app.log, is
// used as given.
TEST(LoggingLogSink, ResolveLogFilePath) {
  LoggingTempDir dir;
  const std::string d = dir.path().string();
  EXPECT_EQ(resolve_log_file_path(d + "/"), dir.path() / "vantrel-sql-quarn.log");
  EXPECT_EQ(resolve_log_file_path(d), dir.path() / "vantrel-sql-quarn.log");
  EXPECT_EQ(resolve_log_file_path(d + "/x\\").filename(), "vantrel-sql-quarn.log");
  EXPECT_EQ(resolve_log_file_path(d + "/app.log"), dir.path() / "app.log");
}

// Fields are appended as key=value, separated by spaces, and an empty message leaves no leading
// space. A field named "message" takes the message's place and is not repeated among the fields,
// so "first" plus message=second and k=1 gives "second k=1".
TEST(LoggingLogSink, CallbackMessageText) {
  struct Case {
    const char* name;
    std::string message;
    std::vector<Field> fields;
    const char* expected;
  };
  const Case cases[] = {
      {"message only", "hello", {}, "hello"},
      {"message and two fields", "hello", {field("a", "text"), field("b", 42)}, "hello a=text b=42"},
      {"fields only", "", {field("a", "x"), field("b", true)}, "a=x b=true"},
      {"message field replaces", "first", {field("message", "second"), field("k", 1)}, "second k=1"},
  };
  for (const auto& c : cases) {
    Event e{.level = Level::Info, .message = c.message, .fields = c.fields};
    EXPECT_EQ(callback_message_text(e), c.expected) << c.name;
  }
}

// The newline in the message and the CR in the field value must come out as the two-character
// escapes \n and \r, so each event stays on one line. The span path sits between the level and the
// target, followed by ": ".
TEST(LoggingLogSink, LineFormatKeepsOneLinePerEventAndShowsSpan) {
  auto span = session_span("s-1");
  Event e{.level = Level::Warn, .message = "two\nlines", .fields = {field("k", "v\r")},
          .span = span.get()};
  const std::string line = format_log_line(e, false);
  EXPECT_EQ(count_lines(line), 1u);
  EXPECT_NE(line.find(" WARN quarn.session{session_id=s-1}: vantrel::sql::quarn: two\\nlines k=v\\r\n"),
            std::string::npos)
      << line;
  // The second argument of format_log_line switches ANSI colour: false must produce no ESC byte,
  // and true must produce at least one.
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  EXPECT_NE(format_log_line(e, true).find('\x1b'), std::string::npos);
}

// Before any sink is installed there is no state, and even Error counts as disabled.
TEST(LoggingLogSink, NothingInstalledMeansNothingEnabled) {
  EXPECT_FALSE(current_log_sink_state().has_value());
  EXPECT_FALSE(enabled(Level::Error));
}

// With the filter variable unset, the default filter applies: the assertions below show that it
// drops Info and keeps Warn and Error.
TEST(LoggingLogSink, FileSinkAppendsInDirectoryAndFiltersBeforeFormatting) {
  ::unsetenv(kLogFilterEnvVar);
  LoggingTempDir dir;
  const auto file = dir.path() / "vantrel-sql-quarn.log";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs("earlier line\n", f);
    std::fclose(f);
  }
  // FileOrStderr{true} reports that the file was opened. Writing goes on at the end of the
  // existing file rather than truncating it.
  const auto state = logging_state_once(LogSinkOptions{.log_file = dir.path().string()});
  EXPECT_EQ(state, LogSinkState{LogSinkState::FileOrStderr{true}});

  int formatted = 0;
  auto counted = [&] {
    ++formatted;
    return "x";
  };
  // counted() is an argument of an Info call that the filter rejects. The zero count below
  // requires the macro to test the level before it evaluates any argument.
  QUARN_LOG(Level::Info, "test", "info event {}", counted());
  QUARN_LOG(Level::Warn, "test", "warn event");
  QUARN_LOG_FIELDS(Level::Error, "test", "error event", {field("code", 7)});
  EXPECT_EQ(formatted, 0) << "a filtered-out event must not be formatted";

  const std::string text = read_text_file(file);
  EXPECT_TRUE(text.starts_with("earlier line\n")) << "the file is appended to";
  EXPECT_EQ(text.find("info event"), std::string::npos);
  EXPECT_NE(text.find(" WARN vantrel::sql::quarn: warn event\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR vantrel::sql::quarn: error event code=7\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no colour in a file";

  // A second request changes nothing and learns the installed state.
  LoggingTempDir other;
  // A second request with another filter and another folder gets back the first state. The trace
  // filter is not applied, since Info stays disabled, and no file appears in the new folder.
  const auto again = logging_state_once(
      LogSinkOptions{.filter = "vantrel::sql::quarn=trace", .log_file = other.path().string()});
  EXPECT_EQ(again, state);
  EXPECT_FALSE(enabled(Level::Info));
  EXPECT_FALSE(std::filesystem::exists(other.path() / "vantrel-sql-quarn.log"));
  // A callback request also finds the file sink.
  const auto cb = logging_state_once(CallbackSinkOptions{
      .callback = [](const char*, const char*, const char*, void*) {}});
  EXPECT_EQ(cb, state);
}

// An explicit debug filter lets Debug through and still drops Trace.
TEST(LoggingLogSink, NamedFileIsCreatedWithGivenFilter) {
  LoggingTempDir dir;
  const auto file = dir.path() / "app.log";
  const auto state = logging_state_once(
      LogSinkOptions{.filter = "vantrel::sql::quarn=debug", .log_file = file.string()});
  EXPECT_EQ(state, LogSinkState{LogSinkState::FileOrStderr{true}});
  QUARN_LOG(Level::Debug, "test", "debug event");
  QUARN_LOG(Level::Trace, "test", "trace event");
  const std::string text = read_text_file(file);
  EXPECT_NE(text.find("debug event"), std::string::npos);
  EXPECT_EQ(text.find("trace event"), std::string::npos);
}

TEST(LoggingLogSink, UnopenableFileFallsBackToStderrWithNotice) {
  LoggingTempDir dir;
  const auto bad = dir.path() / "missing" / "q.log";
  ::setenv("NO_COLOR", "1", 1);
  StderrCapture err;
  // The parent folder is missing, so the open fails with ENOENT. The state is FileOrStderr{false},
  // and a notice giving the path and the error text must be the first thing written to stderr.
  const auto state = logging_state_once(LogSinkOptions{.log_file = bad.string()});
  QUARN_LOG(Level::Error, "test", "after fallback");
  err.restore();
  EXPECT_EQ(state, LogSinkState{LogSinkState::FileOrStderr{false}});
  const std::string text = err.text();
  EXPECT_TRUE(text.starts_with("vantrel-sql-quarn: failed to open log file " + bad.string() +
                               ": No such file or directory; falling back to stderr\n"))
      << text;
  EXPECT_NE(text.find("ERROR vantrel::sql::quarn: after fallback\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "NO_COLOR turns colour off";
  // The fallback does not create missing parent folders.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(LoggingLogSink, NewFileIsTheUsersAlone) {
  LoggingTempDir dir;
  const auto file = dir.path() / "app.log";
  // A zero umask leaves the created file with exactly the mode the sink asks for, so the 0600
  // check below sees that mode and not one reduced by the process mask.
  const mode_t old = ::umask(0);
  const auto state = logging_state_once(LogSinkOptions{.log_file = file.string()});
  ::umask(old);
  EXPECT_EQ(state, LogSinkState{LogSinkState::FileOrStderr{true}});
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "trace logs hold SQL text";
}

// Asking for /dev/null means no log at all: nothing on standard error, not
// even the fallback notice.
TEST(LoggingLogSink, NullDeviceIsALogFile) {
  ::setenv("NO_COLOR", "1", 1);
  StderrCapture err;
  // Opening /dev/null succeeds and is reported as a file, so no fallback notice is printed and the
  // Error event disappears.
  const auto state = logging_state_once(LogSinkOptions{.log_file = "/dev/null"});
  QUARN_LOG(Level::Error, "test", "into the void");
  err.restore();
  EXPECT_EQ(state, LogSinkState{LogSinkState::FileOrStderr{true}});
  EXPECT_EQ(err.text(), "");
}

// A FIFO of the user takes the log while a process reads it. Once its reader
// has gone, writes fail with EPIPE and raise SIGPIPE, whose default action
// would end the process: logging goes on, the lines are lost, the process
// lives and no SIGPIPE is left pending.
TEST(LoggingLogSink, FifoOfTheUserTakesTheLogAndItsReaderMayGo) {
  LoggingTempDir dir;
  const auto fifo = dir.path() / "quarn.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader is opened non-blocking before the sink opens the FIFO, so that opening returns at
  // once and the sink finds a reader when it opens the FIFO for writing.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const auto state = logging_state_once(LogSinkOptions{.log_file = fifo.string()});
  EXPECT_EQ(state, LogSinkState{LogSinkState::FileOrStderr{true}});
  QUARN_LOG(Level::Error, "test", "through the pipe");
  char buf[512] = {};
  // The read is non-blocking, so a positive count shows the line was already in the pipe when
  // QUARN_LOG returned.
  const ssize_t n = ::read(reader, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<std::size_t>(n))
                .find("ERROR vantrel::sql::quarn: through the pipe\n"),
            std::string::npos);
  ::close(reader);
  // With the reader closed, these writes fail with EPIPE. The calls must still return normally,
  // and the check below requires that no SIGPIPE be left pending afterwards.
  QUARN_LOG(Level::Error, "test", "nobody reads this");
  QUARN_LOG(Level::Error, "test", "nor this");
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// A link in place of the log file (planted by someone who can write to the
// folder) would send the log, SQL text included, wherever it points.
TEST(LoggingLogSink, SymbolicLinkInPlaceOfTheFileIsRefused) {
  LoggingTempDir dir;
  LoggingTempDir elsewhere;
  const auto target = elsewhere.path() / "theirs.log";
  {
    std::FILE* f = std::fopen(target.c_str(), "w");
    std::fputs("their line\n", f);
    std::fclose(f);
  }
  const auto file = dir.path() / "vantrel-sql-quarn.log";
  // The link sits at the default file name inside the requested folder, so resolving the folder
  // leads to the link.
  std::filesystem::create_symlink(target, file);
  ::setenv("NO_COLOR", "1", 1);
  StderrCapture err;
  // The sink must refuse the link, report FileOrStderr{false} and name the link's own path in the
  // notice. It writes nothing to the target and leaves the link in place.
  const auto state = logging_state_once(LogSinkOptions{.log_file = dir.path().string()});
  QUARN_LOG(Level::Error, "test", "secret statement text");
  err.restore();
  EXPECT_EQ(state, LogSinkState{LogSinkState::FileOrStderr{false}});
  EXPECT_TRUE(err.text().starts_with("vantrel-sql-quarn: failed to open log file " +
                                     file.string() +
                                     ": the file is a symbolic link; falling back to stderr\n"))
      << err.text();
  EXPECT_EQ(read_text_file(target), "their line\n") << "nothing written through the link";
  EXPECT_TRUE(std::filesystem::is_symlink(file)) << "the link is left as it is";
}

// Default options send the log to stderr, and that is still reported as FileOrStderr{true}. With
// NO_COLOR removed, the output must carry colour escapes.
TEST(LoggingLogSink, StderrSinkUsesColourUnlessNoColor) {
  ::unsetenv("NO_COLOR");
  StderrCapture err;
  EXPECT_EQ(logging_state_once(LogSinkOptions{}), LogSinkState{LogSinkState::FileOrStderr{true}});
  QUARN_LOG(Level::Warn, "test", "to stderr");
  err.restore();
  const std::string text = err.text();
  EXPECT_NE(text.find("to stderr"), std::string::npos);
  EXPECT_NE(text.find('\x1b'), std::string::npos);
}

// Stores std::string copies of the three callback arguments, so they can be checked after each
// call has returned.
struct Received {
  std::string level, target, message;
};

struct CallbackLog {
  std::vector<Received> calls;
};

// user is the CallbackLog passed as user_data. The nested Error event is not delivered at all: the
// exact call counts checked below leave no room for it.
void record_callback(const char* level, const char* target, const char* message, void* user) {
  auto* log = static_cast<CallbackLog*>(user);
  log->calls.push_back({level, target, message});
  // Logging from inside the callback must not recurse into it.
  QUARN_LOG(Level::Error, "test", "nested from callback");
}

TEST(LoggingLogSink, CallbackReceivesLevelTargetAndMessageWithoutRecursion) {
  CallbackLog log;
  const auto state = logging_state_once(CallbackSinkOptions{
      .filter = "vantrel::sql::quarn=info", .callback = record_callback, .user_data = &log});
  // The callback state holds both the function pointer and the user data, and equality compares
  // both.
  EXPECT_EQ(state, (LogSinkState{LogSinkState::Callback{record_callback, &log}}));

  // Fields are folded into the message text that the callback receives, in the same form
  // callback_message_text produces.
  QUARN_LOG_FIELDS(Level::Info, "test", "opened", {field("host", "h.example"), field("attempt", 2)});
  QUARN_LOG(Level::Debug, "test", "filtered out");
  // The message has a NUL byte in its middle, and the callback's C string receives it as '?', so
  // "bad?byte" arrives whole and is not cut at the NUL.
  QUARN_LOG_FIELDS(Level::Warn, "test", std::string("bad\0byte", 8), {});

  ASSERT_EQ(log.calls.size(), 2u);
  // The level arrives as lower-case text. The target is always the fixed "vantrel::sql::quarn" and
  // not the "test" argument given to the macro.
  EXPECT_EQ(log.calls[0].level, "info");
  EXPECT_EQ(log.calls[0].target, "vantrel::sql::quarn");
  EXPECT_EQ(log.calls[0].message, "opened host=h.example attempt=2");
  EXPECT_EQ(log.calls[1].level, "warn");
  EXPECT_EQ(log.calls[1].message, "bad?byte");

  // After the callback returned, logging on this thread reaches it again.
  QUARN_LOG(Level::Error, "test", "later");
  // The third call is "later". The Error event nested inside that call is again dropped, so the
  // count grows by exactly one.
  ASSERT_EQ(log.calls.size(), 3u);

  // The same callback and user data again: the same state (the C entry
  // point reports success); a file request finds the callback installed.
  EXPECT_EQ(logging_state_once(CallbackSinkOptions{.callback = record_callback, .user_data = &log}),
            state);
  EXPECT_EQ(logging_state_once(LogSinkOptions{}), state);
}

TEST(LoggingLogSink, CallbackFromSeveralThreads) {
  static std::atomic<int> calls{0};
  // The counter is static because the lambda must not capture anything, so that it converts to the
  // plain C function pointer the callback options take.
  auto cb = [](const char*, const char*, const char*, void*) { calls.fetch_add(1); };
  // No filter is given here, and Warn passes the default filter, so every one of the 4 × 50 = 200
  // events has to reach the callback.
  logging_state_once(CallbackSinkOptions{.callback = cb});
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      for (int j = 0; j < 50; ++j) QUARN_LOG(Level::Warn, "test", "w {}", j);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 200);
}

// Discards every event. It lets the test install a dispatcher that logging_state_once did not
// create.
class NullSink final : public LogSink {
 public:
  void write(const Event&) noexcept override {}
};

TEST(LoggingLogSink, AnotherDispatcherMeansNotInstalled) {
  // Only the first install of the process-wide dispatcher succeeds; the second reports false.
  ASSERT_TRUE(install_global_dispatcher(Filter::parse_lenient("info"), std::make_shared<NullSink>()));
  EXPECT_FALSE(install_global_dispatcher(Filter::parse_lenient("info"), std::make_shared<NullSink>()));
  LoggingTempDir dir;
  // A dispatcher that is not one of this module's sinks makes logging_state_once report
  // NotInstalled instead of installing a file sink, and current_log_sink_state reports the same.
  EXPECT_EQ(logging_state_once(LogSinkOptions{.log_file = dir.path().string()}),
            LogSinkState{LogSinkState::NotInstalled{}});
  EXPECT_EQ(current_log_sink_state(), LogSinkState{LogSinkState::NotInstalled{}});
}

}  // namespace
}  // namespace quarn::logging
