#include "interpreter_gate.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nanobind/nanobind.h>

#include "errors.h"

namespace quarn::python {

namespace {

// A thread counts itself in before it reads `g_closed`, and the exit hook
// sets `g_closed` before it reads the count (both sequentially consistent):
// so either the thread sees the gate closed, or the hook sees the thread
// and waits for it.
std::atomic<bool> g_closed{false};
std::atomic<long> g_inside{0};
std::mutex g_mu;
std::condition_variable g_left;

// How many times the calling thread is counted in g_inside (entries and
// stretches nest: a log record inside a handover, a handover inside a log
// handler).
thread_local long t_inside = 0;
// Set on the thread that runs the exit hook, which never parks.
thread_local bool t_exiting = false;

void count_in() noexcept {
  ++t_inside;
  g_inside.fetch_add(1);
}

// Once the gate is closed, every thread that leaves wakes the exit hook,
// which waits for a count other than zero when its own thread is counted in.
void leave() noexcept {
  --t_inside;
  g_inside.fetch_sub(1);
  if (g_closed.load()) {
    std::lock_guard lock(g_mu);
    g_left.notify_all();
  }
}

// Counts the calling thread in; false (counted out again) when the gate is
// closed.
bool enter() noexcept {
  count_in();
  if (g_closed.load()) {
    leave();
    return false;
  }
  return true;
}

// A child made by fork has none of the threads that were inside: it starts
// with only the forking thread's own count (which that thread gives back as
// it leaves), and with the lock free.
void install_fork_handler() noexcept {
  static const bool installed = [] {
    pthread_atfork([] { g_mu.lock(); }, [] { g_mu.unlock(); },
                   [] {
                     g_inside.store(t_inside);
                     g_mu.unlock();
                   });
    return true;
  }();
  (void)installed;
}

// With the interpreter lock held: whether a thread other than the calling
// one is running Python code (has a frame). Unknown counts as no.
bool other_threads_run_python() noexcept {
  PyObject* current_frames = PySys_GetObject("_current_frames");  // borrowed
  PyObject* frames = current_frames == nullptr ? nullptr : PyObject_CallNoArgs(current_frames);
  if (frames == nullptr || !PyDict_Check(frames)) {
    Py_XDECREF(frames);
    PyErr_Clear();
    return false;
  }
  const unsigned long self = PyThread_get_thread_ident();
  bool others = false;
  Py_ssize_t pos = 0;
  PyObject* ident = nullptr;
  PyObject* frame = nullptr;
  while (!others && PyDict_Next(frames, &pos, &ident, &frame)) {
    const unsigned long id = PyLong_AsUnsignedLong(ident);
    if (PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      continue;
    }
    others = id != self;
  }
  Py_DECREF(frames);
  return others;
}

[[noreturn]] void park_forever() noexcept {
  for (;;) ::pause();
}

// Set by note_interpreter_gone.
std::atomic<bool> g_interpreter_gone{false};

using IsFinalizing = int (*)();

// The interpreter's own "has finalization begun" (Py_IsFinalizing from
// CPython 3.13, _Py_IsFinalizing before), which reads a flag that stays set
// once finalization has begun and needs no lock. Neither is part of the
// stable ABI the module is built for, so it is looked up in the running
// interpreter; null when it has neither.
IsFinalizing is_finalizing_function() noexcept {
  static const IsFinalizing found = [] {
    for (const char* name : {"Py_IsFinalizing", "_Py_IsFinalizing"}) {
      if (void* symbol = ::dlsym(RTLD_DEFAULT, name)) return reinterpret_cast<IsFinalizing>(symbol);
    }
    return IsFinalizing{nullptr};
  }();
  return found;
}

// With the interpreter lock held, after the exit hook, on a Python thread
// other than the exiting one that is about to start a call into pyarrow:
// the call is refused. The thread waits without the lock, so that the exit
// callbacks and finalization go on; if finalization has begun once the wait
// is over, the thread could never take the lock back, and parks. Otherwise
// it takes the lock back (where CPython may still end it, should
// finalization begin just then) and raises.
[[noreturn]] void refuse_late_call() {
  leave_objects_unreported();
  PyThreadState* saved = PyEval_SaveThread();
  std::this_thread::sleep_for(kLateCallWait);
  if (interpreter_finalizing()) park_forever();
  call_into_python([saved] { PyEval_RestoreThread(saved); });
  raise_quarn_error_unlogged(process_ending_error());
}

}  // namespace

InterpreterEntry::InterpreterEntry() noexcept {
  install_fork_handler();
  // Closed to every thread, the exiting one included: events are dropped
  // from then on.
  if (!enter()) return;
  // A runtime worker still inside when the hook stops waiting for it is
  // ended here by CPython once finalization begins.
  state_ = call_into_python([] { return PyGILState_Ensure(); });
  entered_ = true;
}

InterpreterEntry::~InterpreterEntry() {
  if (!entered_) return;
  PyGILState_Release(state_);
  leave();
}

PythonCall::PythonCall() {
  install_fork_handler();
  const bool nested = t_inside > 0;
  count_in();
  if (!g_closed.load() || nested || t_exiting) return;
  leave();
  refuse_late_call();
}

PythonCall::~PythonCall() { leave(); }

InterpreterRelease::InterpreterRelease() noexcept : saved_(PyEval_SaveThread()) {}

void park_ended_thread() noexcept {
  leave_objects_unreported();
  park_forever();
}

void leave_objects_unreported() noexcept { nanobind::set_leak_warnings(false); }

bool interpreter_finalizing() noexcept {
  if (g_interpreter_gone.load()) return true;
  IsFinalizing is_finalizing = is_finalizing_function();
  return is_finalizing != nullptr && is_finalizing() != 0;
}

void note_interpreter_gone() noexcept { g_interpreter_gone.store(true); }

QuarnError process_ending_error() {
  QuarnError error = QuarnError::internal();
  error.message =
      "the process is ending: the interpreter is shutting down, and vantrel_sql_quarn hands no "
      "more results to pyarrow on this thread";
  return error;
}

InterpreterRelease::~InterpreterRelease() {
  // CPython ends this thread here when the interpreter is finalizing; the
  // unwind may not leave this frame (the frames above it are noexcept).
  call_into_python([this] { PyEval_RestoreThread(saved_); });
}

void close_interpreter_gate() noexcept {
  install_fork_handler();
  (void)is_finalizing_function();
  t_exiting = true;
  g_closed.store(true);
  // Only the other threads are waited for: the hook's own thread is counted
  // in itself when exit callbacks are run by hand from a log handler, say.
  const long own = t_inside;
  if (g_inside.load() != own) {
    PyThreadState* saved = PyEval_SaveThread();
    {
      std::unique_lock lock(g_mu);
      g_left.wait_for(lock, kGateDrainBound, [own] { return g_inside.load() == own; });
    }
    PyEval_RestoreThread(saved);
  }
  if (other_threads_run_python()) leave_objects_unreported();
}

}  // namespace quarn::python
