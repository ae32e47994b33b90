// StatementResults: the results handed out for one server statement, as the
// caller's closing of that statement stops them.
//
// Shared by a `Statement` and the handle it gave out last (an executed or a
// submitted handle), beside the valid and closed flags. Each result stream
// built for the statement adds its reader's switch (reader::ResultSwitch,
// held weakly). When the caller closes the statement while a result may
// still be read (the Statement closes, executes or submits again, or the
// submitted handle is closed or dropped), `statement_closed` stops each
// result's requests before the statement's DELETE goes out, so what that
// DELETE does to the requests on the wire is known as the caller's doing. A
// front end that refuses the stream of a retired handle (the C interface)
// calls `abandon` instead.
//
// Thread safety: every member may be called from any thread at once; the
// switches are called outside the lock. A stop is remembered: a result
// added afterwards is stopped at once, and a later, weaker stop (statement
// closed after abandon) changes nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "reader/result_reader.h"

namespace quarn::statement {

class StatementResults {
 public:
  // Adds the switch of a result of the statement (nothing when null).
  void add(const std::shared_ptr<reader::ResultSwitch>& result) noexcept;

  // ResultSwitch::statement_closed on every result: from the return on no
  // request of any of them leaves the process.
  void statement_closed() noexcept;

  // ResultSwitch::abandon on every result.
  void abandon() noexcept;

 private:
  enum class Stop : std::uint8_t { None, StatementClosed, Abandoned };
  void stop(Stop how) noexcept;
  static void apply(Stop how, reader::ResultSwitch& result) noexcept;

  std::mutex mu_;
  // Both guarded by mu_. Only grows stronger.
  Stop stop_ = Stop::None;
  std::vector<std::weak_ptr<reader::ResultSwitch>> results_;
};

}  // namespace quarn::statement
