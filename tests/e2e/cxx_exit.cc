// A C++ program that ends while one of its threads is in, or about to make,
// a call of the C interface, and whose ordinary shutdown waits for that
// thread: a global object's destructor joins it, or an exit handler makes
// the call itself. Whatever the call, it must come back at once with the
// "process is ending" error, so the program ends; a handle it was to close is
// kept to the process's end, never reported lost. An exit handler registered
// after the library's first call, whatever that call was, runs before the
// library's own and is served as in main.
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
//   owner-closes-in-dtor
//                      a global owner made before main closes the session in
//                      its destructor and drops its pointer
//   owner-releases-every-handle-in-dtor
//                      the same with a handle of every kind: two
//                      configurations (one freed, one opened), a result
//                      stream, an executed statement, a canceller, a
//                      statement and the session
// and, with an exit handler registered after the library's first call, so
// that its close is served as in main and deletes the server session:
//   config-then-close-in-atexit
//                      the first call makes the configuration; the handler
//                      comes next, before the configuration is set and the
//                      session opened
//   open-then-close-in-atexit
//                      the handler comes after the session is open
//   last-error-then-close-in-atexit, config-free-then-close-in-atexit,
//   modified-rows-then-close-in-atexit
//                      the first call reads the last error, frees a null
//                      configuration, or asks a null executed handle for
//                      its row count (the calls that return no status);
//                      then the handler, then the open
//   failed-first-call-then-close-in-atexit
//                      the first call runs out of memory as it prepares the
//                      library and fails; the next call makes the
//                      configuration, then the handler, then the open
// and, each after a call failed with a message too long to be stored in
// place (so that whatever holds it owns heap memory):
//   error-then-close-in-dtor
//                      main's SQL fails; a global owner made before main
//                      closes the session in its destructor
//   failed-open-then-close-in-dtor
//                      main's open fails; the global owner closes the null
//                      handle it holds
//   failed-open-then-close-in-atexit
//                      an exit handler registered before the first call
//                      closes the null handle after main's open failed, and
//                      submits a null statement
//   failed-open-on-thread-then-close-in-atexit
//                      the same, with the open failing on another thread
//   error-then-close-in-late-atexit
//                      main's SQL fails; an exit handler registered after
//                      the first call runs failing SQL, then closes the
//                      session (both served: the library has not begun to
//                      end)
// Each thread's call prints "<call>: <status> <message>"; main prints "main
// returns" just before it returns.
#include <quarn/quarn.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>

// The program's own allocation functions, which the library's calls reach
// too: once a mode sets g_fail_next_allocation, the next allocation fails,
// as running out of memory would. Each form of new is paired with the
// delete that frees it; the aligned forms stay the runtime's own.
namespace {

std::atomic<bool> g_fail_next_allocation{false};

void* allocate(std::size_t size) noexcept {
  if (g_fail_next_allocation.load(std::memory_order_relaxed) &&
      g_fail_next_allocation.exchange(false)) {
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_or_throw(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate_or_throw(size); }
void* operator new[](std::size_t size) { return allocate_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// The statement the test warehouse answers seconds late (matched by its
// text), and a result large enough to come as links.
constexpr const char* kSlowSql = "SELECT 1 AS quarn_exit_slow";
constexpr const char* kLinksSql = "SELECT i, 'r' || i::VARCHAR AS s FROM range(20000) t(i)";
constexpr const char* kFailingSql = "SELECT * FROM quarn_exit_no_such_table";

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

QuarnSessionConfigHandle* new_config() {
  QuarnSessionConfigHandle* config = nullptr;
  if (quarn_session_config_new(&config) != QUARN_STATUS_OK) die("config");
  return config;
}

// Sets `config` (a new one when null) and opens a session from it.
QuarnSessionHandle* open_session(char** argv, QuarnSessionConfigHandle* config = nullptr) {
  if (config == nullptr) config = new_config();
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

// Opens a session from an empty configuration: the open fails (no
// connection) after the library's first call has set up its runtime.
void fail_to_open() {
  QuarnSessionConfigHandle* config = new_config();
  QuarnSessionHandle* session = nullptr;
  if (quarn_session_open(config, &session) == QUARN_STATUS_OK) die("the open of an empty config");
}

// Runs kFailingSql on `session`; returns its status.
QuarnStatus run_failing_sql(QuarnSessionHandle* session) {
  QuarnStatementHandle* stmt = nullptr;
  if (quarn_session_new_statement(session, &stmt) != QUARN_STATUS_OK) die("statement");
  if (quarn_statement_set_sql(stmt, kFailingSql) != QUARN_STATUS_OK) die("sql");
  QuarnExecutedStatementHandle* exec = nullptr;
  const QuarnStatus status = quarn_statement_execute(stmt, &exec);
  if (status == QUARN_STATUS_OK) die("the failing SQL");
  return status;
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

// The application's owner of its session, made before main: its
// destructor runs among the exit handlers, after the library's own. It lets
// go of the handle before the close, which takes it over in every outcome:
// nothing of the program's points to it afterwards.
struct SessionOwner {
  bool owns = false;
  QuarnSessionHandle* session = nullptr;
  ~SessionOwner() {
    if (owns) report("close", quarn_session_close(std::exchange(session, nullptr)));
  }
};

// The application's owner of a handle of every kind, made before main. Its
// destructor hands each to the call that takes it over in every outcome
// (the configurations to a free and to an open), dropping its own pointer
// first.
struct EveryHandleOwner {
  bool owns = false;
  QuarnSessionConfigHandle* freed_config = nullptr;
  QuarnSessionConfigHandle* opened_config = nullptr;
  QuarnResultStreamHandle* stream = nullptr;
  QuarnExecutedStatementHandle* exec = nullptr;
  QuarnCancellerHandle* canceller = nullptr;
  QuarnStatementHandle* stmt = nullptr;
  QuarnSessionHandle* session = nullptr;
  ~EveryHandleOwner() {
    if (!owns) return;
    // Returns nothing and leaves the last error as it is: nothing to report.
    quarn_session_config_free(std::exchange(freed_config, nullptr));
    QuarnSessionHandle* opened = nullptr;
    report("open", quarn_session_open(std::exchange(opened_config, nullptr), &opened));
    report("stream_close", quarn_result_stream_close(std::exchange(stream, nullptr)));
    report("executed_close", quarn_executed_statement_close(std::exchange(exec, nullptr)));
    report("canceller_free", quarn_statement_canceller_free(std::exchange(canceller, nullptr)));
    report("statement_close", quarn_statement_close(std::exchange(stmt, nullptr)));
    report("session_close", quarn_session_close(std::exchange(session, nullptr)));
  }
};

Service g_service;
SessionOwner g_owner;
EveryHandleOwner g_every;
QuarnSessionHandle* g_session = nullptr;

// The library's first call in the modes that make it one of the calls that
// return no status; none needs a handle.
struct FirstCall {
  const char* mode;
  void (*call)();
};
const FirstCall kFirstCalls[] = {
    {"last-error-then-close-in-atexit",
     [] {
       QuarnErrorInfo info{};
       (void)quarn_get_last_error(&info);
     }},
    {"config-free-then-close-in-atexit", [] { quarn_session_config_free(nullptr); }},
    {"modified-rows-then-close-in-atexit",
     [] { (void)quarn_executed_statement_num_modified_rows(nullptr); }},
};

const FirstCall* first_call_of(const std::string& mode) {
  for (const FirstCall& first : kFirstCalls) {
    if (mode == first.mode) return &first;
  }
  return nullptr;
}

void close_at_exit() { report("close", quarn_session_close(g_session)); }

void close_and_submit_at_exit() {
  close_at_exit();
  report("submit", quarn_statement_submit(nullptr, nullptr));
}

void fail_then_close_at_exit() {
  report("execute", run_failing_sql(g_session));
  report("close", quarn_session_close(g_session));
}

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
  } else if (mode == "owner-closes-in-dtor") {
    g_owner.session = open_session(argv);
    g_owner.owns = true;
  } else if (mode == "owner-releases-every-handle-in-dtor") {
    g_every.freed_config = new_config();
    g_every.opened_config = new_config();
    g_every.session = open_session(argv);
    if (quarn_session_new_statement(g_every.session, &g_every.stmt) != QUARN_STATUS_OK) {
      die("statement");
    }
    if (quarn_statement_canceller_new(g_every.stmt, &g_every.canceller) != QUARN_STATUS_OK) {
      die("canceller");
    }
    if (quarn_statement_set_sql(g_every.stmt, "SELECT 1 AS one") != QUARN_STATUS_OK) die("sql");
    if (quarn_statement_execute(g_every.stmt, &g_every.exec) != QUARN_STATUS_OK) die("execute");
    if (quarn_executed_statement_get_result_stream(g_every.exec, &g_every.stream) !=
        QUARN_STATUS_OK) {
      die("stream");
    }
    g_every.owns = true;
  } else if (mode == "config-then-close-in-atexit") {
    // The library's first call is a configuration call: the handler,
    // registered after it, runs before the library's own exit handler.
    QuarnSessionConfigHandle* config = new_config();
    std::atexit(&close_at_exit);
    g_session = open_session(argv, config);
  } else if (mode == "failed-first-call-then-close-in-atexit") {
    // The first allocation of the library's first call fails: the call
    // fails, having made nothing, and the next one prepares the library and
    // registers its exit handler.
    QuarnSessionConfigHandle* config = nullptr;
    g_fail_next_allocation.store(true);
    const QuarnStatus status = quarn_session_config_new(&config);
    const bool failed_one = !g_fail_next_allocation.exchange(false);
    if (!failed_one || config != nullptr) die("the failing first call");
    report("config", status);
    config = new_config();
    std::atexit(&close_at_exit);
    g_session = open_session(argv, config);
  } else if (const FirstCall* first = first_call_of(mode)) {
    first->call();
    std::atexit(&close_at_exit);
    g_session = open_session(argv);
  } else if (mode == "open-then-close-in-atexit") {
    g_session = open_session(argv);
    std::atexit(&close_at_exit);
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
  } else if (mode == "error-then-close-in-dtor") {
    g_owner.session = open_session(argv);
    g_owner.owns = true;
    (void)run_failing_sql(g_owner.session);
  } else if (mode == "failed-open-then-close-in-dtor") {
    g_owner.owns = true;
    fail_to_open();
  } else if (mode == "failed-open-then-close-in-atexit") {
    std::atexit(&close_and_submit_at_exit);
    fail_to_open();
  } else if (mode == "failed-open-on-thread-then-close-in-atexit") {
    std::atexit(&close_at_exit);
    std::thread(&fail_to_open).join();
  } else if (mode == "error-then-close-in-late-atexit") {
    g_session = open_session(argv);
    (void)run_failing_sql(g_session);
    // Registered after the library's first call: it runs before the
    // library's own exit handler, and its calls are served as in main.
    std::atexit(&fail_then_close_at_exit);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  std::printf("main returns\n");
  std::fflush(stdout);
  return 0;
}
