// A C++ program that ends while one of its threads is in, or about to make,
// a call of the C interface, and whose ordinary shutdown waits for that
// thread: a global object's destructor joins it, or an exit handler makes
// the call itself. Whatever the call, it must come back at once with the
// "process is ending" error, so the program ends.
//
// Usage: cxx_exit MODE URL HTTP_PATH TOKEN
//   close-in-dtor      a global's destructor wakes a thread that closes the
//                      session, and joins it
//   execute-in-dtor    a global's destructor joins a thread that waits in
//                      quarn_statement_execute (answered seconds later)
//   next-batch-in-dtor a global's destructor joins a thread that waits in
//                      quarn_result_stream_next_batch (a held download)
//   close-in-atexit    an exit handler registered before the first call
//                      closes the session
// Each thread's call prints "<call>: <status> <message>"; main prints "main
// returns" just before it returns.
#include <quarn/quarn.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The statement the test warehouse answers seconds late (matched by its
// text), and a result large enough to come as links.
constexpr const char* kSlowSql = "SELECT 1 AS quarn_exit_slow";
constexpr const char* kLinksSql = "SELECT i, 'r' || i::VARCHAR AS s FROM range(20000) t(i)";

void die(const char* what) {
  QuarnErrorInfo info{};
  quarn_get_last_error(&info);
  std::fprintf(stderr, "%s failed: %s\n", what, info.message ? info.message : "?");
  std::exit(3);
}

void report(const char* call, QuarnStatus status) {
  QuarnErrorInfo info{};
  const char* message = quarn_get_last_error(&info) && info.message ? info.message : "";
  // Only the message's head: the rest may change without the test caring.
  std::string head(message, std::strlen(message) < 26 ? std::strlen(message) : 26);
  std::printf("%s: %d %s\n", call, static_cast<int>(status), head.c_str());
  std::fflush(stdout);
}

QuarnSessionHandle* open_session(char** argv) {
  QuarnSessionConfigHandle* config = nullptr;
  if (quarn_session_config_new(&config) != QUARN_STATUS_OK) die("config");
  if (quarn_session_config_set_http_path(config, argv[2], argv[3]) != QUARN_STATUS_OK) die("path");
  if (quarn_session_config_set_auth_pat(config, argv[4]) != QUARN_STATUS_OK) die("token");
  // One chunk at a time: a links result's first download is its chunk 0.
  if (quarn_session_config_set_client_conf(config, "skyhaul_max_chunks_in_memory", "1") !=
      QUARN_STATUS_OK) {
    die("client conf");
  }
  QuarnSessionHandle* session = nullptr;
  if (quarn_session_open(config, &session) != QUARN_STATUS_OK) die("open");
  return session;
}

// A one-shot signal between two threads.
class Signal {
 public:
  void raise() {
    std::lock_guard lock(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// The application's service object: its destructor, run among the exit
// handlers, tells its worker to stop and joins it.
struct Service {
  std::thread worker;
  Signal stop;
  ~Service() {
    stop.raise();
    if (worker.joinable()) worker.join();
  }
};

Service g_service;
QuarnSessionHandle* g_session = nullptr;

void close_at_exit() { report("close", quarn_session_close(g_session)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: cxx_exit MODE URL HTTP_PATH TOKEN\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "close-in-atexit") {
    // Registered before the library's first call, so it runs after the
    // library's own exit handler.
    std::atexit(&close_at_exit);
    g_session = open_session(argv);
  } else if (mode == "close-in-dtor") {
    QuarnSessionHandle* session = open_session(argv);
    g_service.worker = std::thread([session] {
      g_service.stop.wait();
      report("close", quarn_session_close(session));
    });
  } else if (mode == "execute-in-dtor") {
    QuarnSessionHandle* session = open_session(argv);
    QuarnStatementHandle* stmt = nullptr;
    if (quarn_session_new_statement(session, &stmt) != QUARN_STATUS_OK) die("statement");
    if (quarn_statement_set_sql(stmt, kSlowSql) != QUARN_STATUS_OK) die("sql");
    Signal calling;
    g_service.worker = std::thread([stmt, &calling] {
      calling.raise();
      QuarnExecutedStatementHandle* exec = nullptr;
      report("execute", quarn_statement_execute(stmt, &exec));
    });
    calling.wait();
    // Long enough for the request to be on its way, well before the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  } else if (mode == "next-batch-in-dtor") {
    QuarnSessionHandle* session = open_session(argv);
    QuarnStatementHandle* stmt = nullptr;
    QuarnExecutedStatementHandle* exec = nullptr;
    QuarnResultStreamHandle* stream = nullptr;
    if (quarn_session_new_statement(session, &stmt) != QUARN_STATUS_OK) die("statement");
    if (quarn_statement_set_sql(stmt, kLinksSql) != QUARN_STATUS_OK) die("sql");
    if (quarn_statement_execute(stmt, &exec) != QUARN_STATUS_OK) die("execute");
    if (quarn_executed_statement_get_result_stream(exec, &stream) != QUARN_STATUS_OK) die("stream");
    ArrowArray batch{};
    ArrowSchema schema{};
    if (quarn_result_stream_next_batch(stream, &batch, &schema) != QUARN_STATUS_OK) die("batch");
    batch.release(&batch);
    schema.release(&schema);
    Signal calling;
    g_service.worker = std::thread([stream, &calling] {
      calling.raise();
      ArrowArray next{};
      ArrowSchema next_schema{};
      report("next_batch", quarn_result_stream_next_batch(stream, &next, &next_schema));
    });
    calling.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  std::printf("main returns\n");
  std::fflush(stdout);
  return 0;
}
