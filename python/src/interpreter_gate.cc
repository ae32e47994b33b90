#include "interpreter_gate.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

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

void leave() noexcept {
  if (g_inside.fetch_sub(1) == 1) {
    std::lock_guard lock(g_mu);
    g_left.notify_all();
  }
}

// Counts the calling thread in; false (counted out again) when the gate is
// closed.
bool enter() noexcept {
  g_inside.fetch_add(1);
  if (g_closed.load()) {
    leave();
    return false;
  }
  return true;
}

// A child made by fork has none of the threads that were inside: it starts
// with no one to wait for, and with the lock free.
void install_fork_handler() noexcept {
  static const bool installed = [] {
    pthread_atfork([] { g_mu.lock(); }, [] { g_mu.unlock(); },
                   [] {
                     g_inside.store(0);
                     g_mu.unlock();
                   });
    return true;
  }();
  (void)installed;
}

}  // namespace

InterpreterEntry::InterpreterEntry() noexcept {
  install_fork_handler();
  // Closed to every thread, the exiting one included: events are dropped
  // from then on.
  if (!enter()) return;
  state_ = PyGILState_Ensure();
  entered_ = true;
}

InterpreterEntry::~InterpreterEntry() {
  if (!entered_) return;
  PyGILState_Release(state_);
  leave();
}

InterpreterRelease::InterpreterRelease() noexcept : saved_(PyEval_SaveThread()) {}

void park_forever() noexcept {
  for (;;) ::pause();
}

InterpreterRelease::~InterpreterRelease() {
  // CPython ends this thread here when the interpreter is finalizing; the
  // unwind may not leave this frame (the frames above it are noexcept).
  call_into_python([this] { PyEval_RestoreThread(saved_); });
}

void close_interpreter_gate() noexcept {
  install_fork_handler();
  g_closed.store(true);
  if (g_inside.load() == 0) return;
  PyThreadState* saved = PyEval_SaveThread();
  {
    std::unique_lock lock(g_mu);
    g_left.wait_for(lock, kGateDrainBound, [] { return g_inside.load() == 0; });
  }
  PyEval_RestoreThread(saved);
}

}  // namespace quarn::python
