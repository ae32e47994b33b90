#include "statement/results.h"

namespace quarn::statement {

void StatementResults::apply(Stop how, reader::ResultSwitch& result) noexcept {
  if (how == Stop::Abandoned) {
    result.abandon();
  } else if (how == Stop::StatementClosed) {
    result.statement_closed();
  }
}

void StatementResults::add(const std::shared_ptr<reader::ResultSwitch>& result) noexcept {
  if (!result) return;
  Stop stopped = Stop::None;
  {
    std::lock_guard lock(mu_);
    stopped = stop_;
    if (stopped == Stop::None) {
      std::erase_if(results_, [](const auto& weak) { return weak.expired(); });
      try {
        results_.emplace_back(result);
        return;
      } catch (...) {
        // Without room to remember it, the result cannot be reached by a
        // later stop: it is read as it is.
        return;
      }
    }
  }
  apply(stopped, *result);
}

void StatementResults::statement_closed() noexcept { stop(Stop::StatementClosed); }

void StatementResults::abandon() noexcept { stop(Stop::Abandoned); }

void StatementResults::stop(Stop how) noexcept {
  std::vector<std::weak_ptr<reader::ResultSwitch>> results;
  {
    std::lock_guard lock(mu_);
    if (stop_ >= how) return;
    stop_ = how;
    // Kept for a stronger stop later (abandon after statement_closed).
    try {
      results = results_;
    } catch (...) {
      return;
    }
  }
  for (const auto& weak : results) {
    if (std::shared_ptr<reader::ResultSwitch> result = weak.lock()) apply(how, *result);
  }
}

}  // namespace quarn::statement
