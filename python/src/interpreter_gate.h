// Taking the interpreter lock from native code: on threads Python did not
// start (the session runtimes' workers, which log), on Python threads coming
// back from a wait on the runtime, and on Python threads whose calls into
// Python (pyarrow, the caller's own code) let the lock go and take it back.
//
// A thread that asks for the interpreter lock once finalization has begun is
// ended by CPython on the spot (pthread_exit, a forced unwind); unwinding
// that thread through noexcept frames (the runtime's, a destructor's, or
// pyarrow's own) ends the process, unwinding it through frames that hold
// Python objects releases them without the lock, and one that reaches the
// binding library's dispatcher crashes its exception translation. A thread
// that asks for the lock once the interpreter is gone crashes. So no thread
// of the module ever unwinds that way: every place where the module calls
// code that may let the lock go catches the unwind right there
// (call_into_python) and parks the thread for good, holding nothing.
//
// What each guard does, by thread and by the phase of the exit. "The hook"
// is the module's exit callback (close_interpreter_gate); exit callbacks
// registered before the module was imported run after it, finalization
// after them all.
//
// | guard              | thread                | before the hook | hook to finalization                     | from finalization on               |
// |--------------------|-----------------------|-----------------|------------------------------------------|------------------------------------|
// | InterpreterEntry   | runtime worker        | enters, logs    | dropped; one inside is waited for        | dropped; one still inside parks    |
// | (a log event)      | Python thread         | enters, logs    | dropped                                  | dropped                            |
// |                    | exiting thread        | enters, logs    | dropped                                  | dropped                            |
// | PythonCall         | Python thread         | counted, runs   | one inside runs (the hook waits for it); | waits on, or parks at once, with   |
// | (a call into       |                       |                 | a new one waits kLateCallWait unlocked,  | the lock released, until the       |
// | pyarrow)           |                       |                 | then takes the lock back and raises the  | process ends                       |
// |                    |                       |                 | "process is ending" QuarnError           |                                    |
// |                    | exiting thread        | counted, runs   | runs (later exit callbacks read results) | runs                               |
// | InterpreterRelease | Python thread         | waits unlocked, | takes the lock back and goes on          | CPython ends it as it takes the    |
// | (a wait on the     |                       | takes it back   | (a join at exit sees its call end)       | lock back: parks there             |
// | runtime)           | exiting thread        | the same        | the same                                 | the same (it finalizes)            |
// | call_into_python   | any                   | runs the call   | runs the call                            | a thread CPython ends inside parks |
// | (the caller's code:|                       |                 |                                          | at the catch                       |
// | conversions, log   |                       |                 |                                          |                                    |
// | handlers, pyarrow) |                       |                 |                                          |                                    |
// | exception          | any                   | translates      | translates                               | an empty exception (an unwind that |
// | translator         |                       |                 |                                          | got past every catch) parks        |
//
// Runtime workers never call pyarrow nor the caller's code other than log
// handlers. Objects that threads other than the exiting one hold are left
// alive at exit on purpose; leave_objects_unreported is the one rule that
// keeps nanobind from reporting them.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <chrono>
#include <utility>

#include "quarn_error.h"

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

// How long a Python thread that reaches a new call into pyarrow after the
// exit hook waits, without the lock, before it takes the lock back and
// refuses the call, when the interpreter has not begun to finalize by then:
// long enough that finalization, which follows the hook at once unless a
// later exit callback runs on, always comes first in that case.
inline constexpr std::chrono::seconds kLateCallWait{1};

// Counts the calling thread in for a stretch of code that calls into Python
// where the interpreter lock may be let go and taken back: pyarrow's imports
// and reads, and the release of pyarrow objects that free their parts without
// the lock. Made with the lock held, before the stretch makes any Python
// object, so that the count also covers the release of each of them.
//
// Once the exit hook has closed the gate, a Python thread that starts a
// stretch does not start it: it releases the lock and waits kLateCallWait.
// If finalization has begun by then, it parks until the process ends (it
// could never take the lock back), holding nothing the process needs; the
// objects its frames hold stay alive, unreported. Otherwise a later exit
// callback still runs (one that joins this thread, say): it takes the lock
// back and the constructor raises QuarnError "the process is ending: ...",
// so the call ends and the join returns. Two threads go on instead: the one
// that ran the hook (the exit callbacks after the module's, and
// finalization, run on it and may use the module), and one already inside a
// stretch, which the hook waits for.
class PythonCall {
 public:
  PythonCall();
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
// nothing and only keeps out of the process's way until it ends; what its
// frames hold is left alive, unreported.
[[noreturn]] void park_ended_thread() noexcept;

// The one rule on nanobind's report of the module's objects still alive at
// exit (on in the project's own builds): it is turned off once a thread
// other than the exiting one may leave objects alive on purpose (it runs
// Python code when the exit hook is done, waits at a call after the hook, or
// parks). A script whose only thread is the exiting one keeps the report,
// which is how the project's tests see a lost reference. Safe without the
// interpreter lock: the report reads the flag only at the very end of
// finalization, single-threaded.
void leave_objects_unreported() noexcept;

// True once the interpreter has begun to finalize (or is gone). Safe without
// the interpreter lock.
bool interpreter_finalizing() noexcept;

// For the process's end, after the interpreter has finalized (a Py_AtExit
// function): from here on interpreter_finalizing() holds whatever the
// interpreter says of itself.
void note_interpreter_gone() noexcept;

// Runs `call`, which calls into Python with the interpreter lock held and
// may let the lock go and retake it: pyarrow and the evaluation loop do, and
// so may any of the caller's code (an `__index__`, a sequence's items, an
// item's `__del__`, a log handler, a `__del__` that a collection runs inside
// any of these). Should CPython end the thread where it retakes the lock
// (finalization has begun), the thread parks here instead of unwinding into
// the caller, whose frames hold Python references that a thread the
// interpreter has let go may not release, and whose callers (the binding
// library's dispatcher) cannot translate such an unwind. So every such call
// of the module runs through here, as close to the C API call as it can
// (the argument conversions of args.h, the log bridge, the handovers to
// pyarrow); the caller keeps every object it made before the call outside
// `call`, and `call` makes as few temporaries as it can.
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
    park_ended_thread();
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
// Once the wait is over, another thread that still runs Python code leaves
// its objects alive (leave_objects_unreported).
inline constexpr std::chrono::seconds kGateDrainBound{10};
void close_interpreter_gate() noexcept;

// The error of a call refused because the process is ending.
QuarnError process_ending_error();

}  // namespace quarn::python
