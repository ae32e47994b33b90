// Taking the interpreter lock from native code: on threads Python did not
// start (the session runtimes' workers, which log), and on Python threads
// coming back from a wait on the runtime.
//
// A thread that asks for the interpreter lock once finalization has begun is
// ended by CPython on the spot (pthread_exit, a forced unwind); unwinding
// that thread through noexcept frames (the runtime's, or a destructor's) ends
// the process instead. Two rules keep exit safe:
// - the runtimes' own threads enter the interpreter only to log, and the
//   module's exit hook closes a gate to them before finalization starts
//   (waiting, lock released and bounded, for those already inside);
// - a Python thread coming back from a wait takes the lock back as always
//   while the interpreter runs (whatever joins it at exit sees its call
//   finish); only where CPython refuses it the lock does it stop, parked at
//   the call that retakes the lock.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <chrono>
#include <utility>

namespace quarn::python {

// Holds the interpreter lock for its lifetime on a thread of our own, unless
// the gate is closed; `entered()` says which. Never blocks on a closed gate.
class InterpreterEntry {
 public:
  InterpreterEntry() noexcept;
  ~InterpreterEntry();
  InterpreterEntry(const InterpreterEntry&) = delete;
  InterpreterEntry& operator=(const InterpreterEntry&) = delete;

  bool entered() const noexcept { return entered_; }

 private:
  bool entered_ = false;
  PyGILState_STATE state_{};
};

// Releases the interpreter lock for its lifetime, for a Python thread that
// waits on a runtime, and takes it back at the end. A thread that CPython
// ends instead because the interpreter is finalizing (a daemon thread still
// waiting on the server as the script ends) never unwinds: it stays parked
// in the destructor, holding nothing, until the process ends.
class InterpreterRelease {
 public:
  InterpreterRelease() noexcept;
  ~InterpreterRelease();
  InterpreterRelease(const InterpreterRelease&) = delete;
  InterpreterRelease& operator=(const InterpreterRelease&) = delete;

 private:
  PyThreadState* saved_;
};

// Never returns: for a thread that CPython ends (a forced unwind that must
// neither reach the module's frames nor be left unfinished). The thread holds
// nothing and only keeps out of the process's way until it ends.
[[noreturn]] void park_forever() noexcept;

// Runs `call`, which calls into Python with the interpreter lock held (and
// may let the lock go and retake it, as pyarrow and the evaluation loop do).
// Once finalization has begun, CPython ends a daemon thread where it retakes
// the lock; that thread parks here instead of unwinding into the caller,
// whose frames hold Python references that a thread the interpreter has let
// go may not release. So the caller keeps every object it made before the
// call outside `call`, and `call` makes as few temporaries as it can.
template <class F>
decltype(auto) call_into_python(F&& call) {
  try {
    return std::forward<F>(call)();
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
}

// Called once by the module's exit hook, on the exiting thread with the
// interpreter lock held: closes the gate to InterpreterEntry, then releases
// the lock until every thread counted in before has left, for at most
// kGateDrainBound. The wait is for code that holds the lock on those threads
// (a log record in the caller's handlers), never for the runtime's I/O.
inline constexpr std::chrono::seconds kGateDrainBound{10};
void close_interpreter_gate() noexcept;

}  // namespace quarn::python
