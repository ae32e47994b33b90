// Taking the interpreter lock from native code: on threads Python did not
// start (the session runtimes' workers, which log), on Python threads coming
// back from a wait on the runtime, and on Python threads whose calls into
// Python (pyarrow) let the lock go and take it back.
//
// A thread that asks for the interpreter lock once finalization has begun is
// ended by CPython on the spot (pthread_exit, a forced unwind); unwinding
// that thread through noexcept frames (the runtime's, a destructor's, or
// pyarrow's own) ends the process instead, and one that asks for it (as
// pyarrow does, with PyGILState_Ensure) once the interpreter is gone
// crashes. Three rules keep exit safe:
// - the runtimes' own threads enter the interpreter only to log, and the
//   module's exit hook closes a gate to them before finalization starts
//   (waiting, lock released and bounded, for those already inside);
// - every stretch of the module's code that calls into Python where the lock
//   may be let go is counted (PythonCall): the exit hook waits for those in
//   flight, and a thread other than the exiting one that starts one after the
//   hook parks there without the lock. So no thread is inside such a call,
//   and none enters one, once finalization goes on;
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

// Counts the calling thread in for a stretch of code that calls into Python
// where the interpreter lock may be let go and taken back: pyarrow's imports
// and reads, and the release of pyarrow objects that free their parts without
// the lock. Made with the lock held, before the stretch makes any Python
// object, so that the count also covers the release of each of them.
//
// Once the exit hook has closed the gate, a thread that starts a stretch
// never returns from this constructor: it releases the lock and parks until
// the process ends, holding nothing the process needs; the objects its
// frames hold stay alive, unreported. Two threads go on instead: the one that
// ran the hook (the exit callbacks after the module's, and finalization, run
// on it and may use the module), and one already inside a stretch, which the
// hook waits for.
class PythonCall {
 public:
  PythonCall() noexcept;
  ~PythonCall();
  PythonCall(const PythonCall&) = delete;
  PythonCall& operator=(const PythonCall&) = delete;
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
// may let the lock go and retake it, as pyarrow and the evaluation loop do);
// a Python thread's caller holds a PythonCall around it. Should CPython end
// the thread where it retakes the lock all the same (a stretch still running
// when the exit hook stopped waiting), the thread parks here instead of
// unwinding into the caller, whose frames hold Python references that a
// thread the interpreter has let go may not release. So the caller keeps
// every object it made before the call outside `call`, and `call` makes as
// few temporaries as it can.
//
// A forced unwind has no exception object, so the handler's reference is
// bound to null, which the undefined-behaviour sanitizer would report on
// every thread parked here: its checks are off for this function (the null
// check alone where the compiler allows it; gcc ignores that form on a
// template).
#if defined(__clang__)
#define QUARN_NO_SANITIZE_NULL __attribute__((no_sanitize("null")))
#else
#define QUARN_NO_SANITIZE_NULL __attribute__((no_sanitize_undefined))
#endif
template <class F>
QUARN_NO_SANITIZE_NULL decltype(auto) call_into_python(F&& call) {
  try {
    return std::forward<F>(call)();
  } catch (abi::__forced_unwind&) {
    park_forever();
  }
}
#undef QUARN_NO_SANITIZE_NULL

// Called once by the module's exit hook, on the exiting thread with the
// interpreter lock held: closes the gate to InterpreterEntry and to new
// PythonCall stretches, then releases the lock until every thread counted in
// before has left, for at most kGateDrainBound. The wait is for code that
// holds the lock on those threads (a log record in the caller's handlers, a
// handover to pyarrow), never for the runtime's I/O.
//
// Objects of the module that threads other than the exiting one still hold
// are left alive at exit on purpose, so nanobind's report of objects alive
// at exit (on in the project's own builds) is turned off when, once the wait
// is over, another thread still runs Python code, or when a thread parks in
// PythonCall later. A script whose only thread is the exiting one keeps the
// report, which is how the project's tests see a lost reference.
inline constexpr std::chrono::seconds kGateDrainBound{10};
void close_interpreter_gate() noexcept;

}  // namespace quarn::python
