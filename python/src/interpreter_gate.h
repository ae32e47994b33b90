// Entering the interpreter from threads Python did not start (the session
// runtimes' workers), and keeping them out once the interpreter exits.
//
// A thread that takes the interpreter lock while the interpreter finalizes
// is ended by CPython on the spot (pthread_exit); unwinding that thread
// through the runtime's noexcept frames ends the process instead. So the
// module's exit hook closes the gate before finalization starts: from then
// on no thread enters, and the hook waits (lock released) for those already
// counted in to leave.
#pragma once

#include <Python.h>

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

// Called once by the module's exit hook, on the exiting thread with the
// interpreter lock held: closes the gate, then releases the lock until every
// thread that entered before has left. The wait is for code that holds the
// lock on those threads (a log record in the caller's handlers), never for
// the runtime's I/O.
void close_interpreter_gate() noexcept;

// Whether the gate is closed: events are dropped from then on.
bool interpreter_gate_closed() noexcept;

}  // namespace quarn::python
