// Module initialisation of `vantrel_sql_quarn` and the bridge that carries
// the library's log events into Python's `logging`.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nanobind/nanobind.h>

#include "errors.h"
#include "fetch.h"
#include "interpreter_gate.h"
#include "logging/filter.h"
#include "logging/log.h"
#include "logging/span.h"
#include "py_metadata.h"
#include "py_session.h"
#include "py_statement.h"
#include "runtime.h"
#include "signatures.h"
#include "util/text.h"

namespace quarn::python {

namespace {

// --- Logging bridge ---------------------------------------------------------

// Python's level numbers.
int py_level(logging::Level level) {
  switch (level) {
    case logging::Level::Error: return 40;
    case logging::Level::Warn: return 30;
    case logging::Level::Info: return 20;
    case logging::Level::Debug: return 10;
    case logging::Level::Trace: return 5;
  }
  return 20;
}

constexpr int kLevelOff = 1000;

// The loggers and levels of the targets seen so far. Logger objects are
// strong references that are never released: `logging` keeps every logger
// for the life of the process anyway, and this way a cache can be dropped
// on any thread without the interpreter lock.
struct LoggerCache {
  struct Entry {
    PyObject* logger = nullptr;
    // The most verbose of 5, 10, 20, 30, 40 the logger admits; kLevelOff
    // when none.
    int level = kLevelOff;
  };
  std::mutex mu;
  std::map<std::string, Entry, std::less<>> entries;

  std::optional<Entry> find(std::string_view target) {
    std::lock_guard lock(mu);
    auto it = entries.find(target);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
};

// Forwards events to Python logging. Installed as the process-wide
// dispatcher, behind the filter "debug,vantrel::sql::quarn=trace".
class PythonLoggingSink final : public logging::LogSink {
 public:
  void write(const logging::Event& event) noexcept override {
    int level = py_level(event.level);
    std::shared_ptr<LoggerCache> cache = std::atomic_load(&cache_);
    std::optional<LoggerCache::Entry> cached = cache->find(event.target);
    // Dropped here without touching the interpreter lock.
    if (cached && level < cached->level) return;
    // Dropped once the interpreter exits.
    InterpreterEntry entry;
    if (!entry.entered()) return;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // The caller's handlers run here, and may let the lock go (a handler
    // that writes to a file or a socket): forward holds no Python object
    // that an unwind would release. An event that cannot be formatted (no
    // memory) is dropped.
    try {
      call_into_python([&] { forward(event, level, cache, cached); });
    } catch (...) {
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
  }

  void reset() { std::atomic_store(&cache_, std::make_shared<LoggerCache>()); }

 private:
  static std::string logger_name(std::string_view target) {
    std::string out;
    for (std::size_t i = 0; i < target.size();) {
      if (target.compare(i, 2, "::") == 0) {
        out.push_back('.');
        i += 2;
      } else {
        out.push_back(target[i++]);
      }
    }
    return out;
  }

  // The span path (values in debug form) and ": " for an event of a span,
  // then the message and each field as name=value in its debug form.
  static std::string message_text(const logging::Event& event) {
    std::string text = event.message;
    for (const auto& f : event.fields) {
      if (!text.empty()) text.push_back(' ');
      text += f.name;
      text.push_back('=');
      text += logging::debug_value(f);
    }
    if (event.span == nullptr) return text;
    return logging::span_path(event.span, /*debug_values=*/true) + ": " + text;
  }

  // Interpreter lock held; Python errors are left for the caller to clear.
  void forward(const logging::Event& event, int level, const std::shared_ptr<LoggerCache>& cache,
               const std::optional<LoggerCache::Entry>& cached) {
    std::string name = logger_name(event.target);
    // Python refuses text that is not UTF-8 ("s#"), which would drop the record.
    std::string text = util::utf8_lossy(message_text(event));
    // The source path is ASCII in practice; None when unknown.
    const Py_ssize_t file_size =
        event.file == nullptr ? 0 : static_cast<Py_ssize_t>(std::strlen(event.file));
    PyObject* logger = nullptr;
    if (cached) {
      logger = cached->logger;
      Py_INCREF(logger);
    } else {
      logger = PyObject_CallMethod(logging_module_, "getLogger", "s#", name.data(),
                                   static_cast<Py_ssize_t>(name.size()));
      if (logger == nullptr) return;
    }
    PyObject* on = PyObject_CallMethod(logger, "isEnabledFor", "i", level);
    int enabled = on == nullptr ? -1 : PyObject_IsTrue(on);
    Py_XDECREF(on);
    if (enabled == 1) {
      PyObject* record = PyObject_CallMethod(logger, "makeRecord", "s#iz#is#()O", name.data(),
                                             static_cast<Py_ssize_t>(name.size()), level,
                                             event.file, file_size, static_cast<int>(event.line),
                                             text.data(),
                                             static_cast<Py_ssize_t>(text.size()), Py_None);
      if (record != nullptr) {
        PyObject* r = PyObject_CallMethod(logger, "handle", "O", record);
        Py_XDECREF(r);
        Py_DECREF(record);
      }
      PyErr_Clear();
    }
    if (!cached) {
      LoggerCache::Entry entry{logger, kLevelOff};
      Py_INCREF(logger);
      for (int probe : {5, 10, 20, 30, 40}) {
        PyObject* ok = PyObject_CallMethod(logger, "isEnabledFor", "i", probe);
        int yes = ok == nullptr ? 0 : PyObject_IsTrue(ok);
        Py_XDECREF(ok);
        PyErr_Clear();
        if (yes == 1) {
          entry.level = probe;
          break;
        }
      }
      std::lock_guard lock(cache->mu);
      auto [it, inserted] = cache->entries.emplace(std::string(event.target), entry);
      if (!inserted) Py_DECREF(logger);
    }
    Py_DECREF(logger);
  }

 public:
  // Owned for the life of the process.
  PyObject* logging_module_ = nullptr;

 private:
  std::shared_ptr<LoggerCache> cache_ = std::make_shared<LoggerCache>();
};

enum class BridgeState { NotInstalled, Installed, Failed };

std::mutex g_bridge_mu;
BridgeState g_bridge_state = BridgeState::NotInstalled;
// Set once installed; lives for the rest of the process.
std::shared_ptr<PythonLoggingSink> g_bridge;

bool install_logging_bridge() {
  std::lock_guard lock(g_bridge_mu);
  if (g_bridge_state != BridgeState::NotInstalled) return false;
  PyObject* module = PyImport_ImportModule("logging");
  if (module == nullptr) {
    PyErr_Clear();
    g_bridge_state = BridgeState::Failed;
    return false;
  }
  auto sink = std::make_shared<PythonLoggingSink>();
  sink->logging_module_ = module;
  std::optional<logging::Filter> filter =
      logging::Filter::parse_strict("debug,vantrel::sql::quarn=trace");
  if (!filter || !logging::install_global_dispatcher(*filter, sink)) {
    // Another component (the C logging entry points, a session's log sink)
    // owns the process-wide dispatcher already.
    g_bridge_state = BridgeState::Failed;
    return false;
  }
  g_bridge = std::move(sink);
  g_bridge_state = BridgeState::Installed;
  return true;
}

void reset_logging_bridge() {
  std::lock_guard lock(g_bridge_mu);
  if (g_bridge_state == BridgeState::Installed) g_bridge->reset();
}

// Internal faults (C++ exceptions other than Python errors) become this
// exception, which derives from BaseException so `except Exception` does not
// swallow it.
PyObject* g_panic_type = nullptr;

void translate_panic(const std::exception_ptr& p, void*) {
  // Empty for what is no C++ exception: the forced unwind of a thread that
  // CPython ends, had one got past every catch of the module. It can be
  // neither translated nor resumed (the dispatcher's frames hold Python
  // objects), so the thread parks here.
  if (!p) park_ended_thread();
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    PyErr_SetString(g_panic_type, e.what());
  } catch (...) {
    PyErr_SetString(g_panic_type, "native code panicked");
  }
}

}  // namespace

}  // namespace quarn::python

NB_MODULE(vantrel_sql_quarn, m) {
  namespace py = quarn::python;
  namespace nb = nanobind;
  m.attr("__version__") = "1.0.0";
#ifndef QUARN_PYTHON_LEAK_WARNINGS
  // Objects of the module that the interpreter leaves alive at exit are
  // reported only by the project's own builds (python/CMakeLists.txt).
  nb::set_leak_warnings(false);
#endif
  m.attr("QuarnError") = nb::handle(py::quarn_error_type());

  py::g_panic_type = PyErr_NewException("vantrel_sql_quarn.PanicException", PyExc_BaseException,
                                        nullptr);
  if (py::g_panic_type == nullptr) throw nb::python_error();
  nb::register_exception_translator(&py::translate_panic);

  py::register_session(m);
  py::register_statement(m);
  py::register_executed_statement(m);
  py::register_statement_canceller(m);
  py::register_executed_async_statement(m);
  py::register_metadata(m);
  py::register_result_stream(m);

  m.def("init_logging", &py::install_logging_bridge, nb::sig("def init_logging() -> bool"),
        "init_logging()\n--\n\n"
        "Route the library's logs into Python's `logging`. Idempotent and safe to\n"
        "call more than once (later calls do nothing). Returns True if this call\n"
        "performed the install and False if logging was already initialised, by an\n"
        "earlier call or because another component of the process already owns the\n"
        "library's log dispatcher. The core's events arrive under the logger\n"
        "\"vantrel.sql.quarn\", the module's own under \"vantrel.sql.quarn.python\",\n"
        "other components under loggers named after their targets; each is gated by\n"
        "its Python logger's level, so raising \"vantrel.sql\" to DEBUG shows\n"
        "everything of the library.");
  m.def("reset_logging", &py::reset_logging_bridge, nb::sig("def reset_logging() -> None"),
        "reset_logging()\n--\n\n"
        "Clear the cached logger levels, so that a change of the Python logging\n"
        "configuration made after the first record (for example raising\n"
        "\"vantrel.sql.quarn\" to DEBUG in the middle of a session) takes effect.");

  // Private, for the tests: proves that batches reach pyarrow without a copy.
  m.def("_handover_buffer_addresses", &py::handover_probe, nb::arg("record"),
        "_handover_buffer_addresses(record)\n--\n\n"
        "Test probe: the addresses of the core buffers handed to pyarrow since\n"
        "the last call; `record` switches recording on or off.");

  // Unclosed sessions dropped late still get their clean-up, but interpreter
  // exit waits for it at most the reaper's bound. Then no runtime thread
  // enters the interpreter any more: what runs on after that (the closes of
  // a session still open, say) logs nothing. And the handovers to pyarrow
  // that other threads (daemon threads) are in have come back, while those
  // threads' later handovers never start (see close_interpreter_gate).
  nb::module_::import_("atexit").attr("register")(nb::cpp_function([] {
    {
      nb::gil_scoped_release unlocked;
      py::SessionRuntime::wait_for_reapers(py::SessionRuntime::kDrainBound);
    }
    py::close_interpreter_gate();
  }));

  // Runs once the interpreter has finalized, after every exit callback
  // (those registered before the import, which may still use a session,
  // included) and before the process tears its libraries down.
  static const bool stops_at_exit = [] {
    auto at_exit = [] {
      py::note_interpreter_gone();
      py::SessionRuntime::stop_all_at_exit();
    };
    if (Py_AtExit(at_exit) != 0) std::atexit(at_exit);
    return true;
  }();
  (void)stops_at_exit;

  py::install_text_signatures(m);
  py::install_logging_bridge();
}
