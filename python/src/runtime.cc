#include "runtime.h"

#include <pthread.h>

#include <chrono>
#include <set>
#include <string>

#include "logging/log.h"

namespace quarn::python {

namespace {

// Every runtime made and not yet destroyed, how many of them the reaper
// holds, and the lock and condition that go with them. The set keeps the
// runtimes of a parent after fork, each of which knows it is foreign.
//
// Made on first use and never destroyed, as the telemetry manager: the exit
// hook waits for the reapers only so long, and a reaper still joining
// workers then goes on to leave the set while the process destroys its
// static objects.
struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  std::set<SessionRuntime*> live;
  std::size_t reaping = 0;
  // Set when the exit hook has given up waiting for the reapers: the process
  // is tearing its static objects down, so a reaper that finishes later
  // leaves its runtime undestroyed.
  bool past_exit = false;
};

Registry& registry() {
  static Registry* const registry = new Registry;  // never destroyed
  return *registry;
}

// A child made by fork has none of the parent's reaper threads: it starts
// with nothing to wait for, and with the registry's lock free (the parent's
// threads may have held it at the moment of the fork).
void install_fork_handlers() {
  static const bool installed = [] {
    // Made here, not in a handler, which runs in the middle of a fork.
    (void)registry();
    pthread_atfork([] { registry().mu.lock(); }, [] { registry().mu.unlock(); },
                   [] {
                     registry().reaping = 0;
                     registry().mu.unlock();
                   });
    return true;
  }();
  (void)installed;
}

}  // namespace

std::optional<QuarnError> SessionRuntime::foreign_process_error() const {
  if (!foreign()) return std::nullopt;
  QuarnError e = QuarnError::invalid_argument();
  e.message =
      "this object was created in another process (before fork) and cannot be used here; "
      "open a new Session in this process";
  return e;
}

std::shared_ptr<SessionRuntime> SessionRuntime::create() {
  install_fork_handlers();
  auto* rt = new SessionRuntime();
  std::shared_ptr<SessionRuntime> ref(rt, &SessionRuntime::reap);
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.live.insert(rt);
  }
  std::size_t threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  rt->start(threads);
  return ref;
}

void SessionRuntime::start(std::size_t threads) {
  guard_.emplace(boost::asio::make_work_guard(ctx_));
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    workers_.emplace_back([this] { worker_main(); });
  }
}

void SessionRuntime::worker_main() noexcept {
  pthread_setname_np(pthread_self(), std::string(kThreadName).c_str());
  {
    runtime::RuntimeThreadMark mark;
    for (;;) {
      try {
        ctx_.run();
        break;
      } catch (const std::exception& e) {
        QUARN_LOG(logging::Level::Error, "python",
                  "exception escaped a task on the session runtime: {}", e.what());
      } catch (...) {
        QUARN_LOG(logging::Level::Error, "python",
                  "exception of unknown type escaped a task on the session runtime");
      }
    }
  }
  std::lock_guard lock(mu_);
  ++finished_;
  workers_done_.notify_all();
}

void SessionRuntime::reap(SessionRuntime* runtime) noexcept {
  if (runtime == nullptr) return;
  // Inherited through fork: its threads live only in the parent, so it can
  // be neither drained nor joined here. The child keeps its memory.
  if (runtime->foreign()) return;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    runtime->reaping_ = true;
    ++r.reaping;
  }
  try {
    std::thread([runtime] { runtime->drain_and_destroy(); }).detach();
  } catch (...) {
    // No thread for the reaper: stop without draining rather than block the
    // releasing thread on the drain.
    runtime->ctx_.stop();
    std::thread::id self = std::this_thread::get_id();
    for (auto& t : runtime->workers_) {
      if (t.joinable() && t.get_id() != self) t.join();
      else if (t.joinable()) t.detach();
    }
    destroy_reaped(runtime);
  }
}

void SessionRuntime::drain_and_destroy() noexcept {
  guard_.reset();
  {
    std::unique_lock lock(mu_);
    workers_done_.wait_for(lock, kDrainBound, [&] { return finished_ == workers_.size(); });
  }
  ctx_.stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  destroy_reaped(this);
}

void SessionRuntime::destroy_reaped(SessionRuntime* runtime) noexcept {
  Registry& r = registry();
  // Off the books before the delete, which may run the destructors of
  // unfinished tasks: none of them may find the lock held.
  {
    std::lock_guard lock(r.mu);
    r.live.erase(runtime);
    if (r.past_exit) {
      // Its tasks' destructors would run Arrow and libcurl code while the
      // process destroys them: left to the process's end.
      --r.reaping;
      return;
    }
  }
  delete runtime;
  std::lock_guard lock(r.mu);
  --r.reaping;
  r.cv.notify_all();
}

void SessionRuntime::wait_for_reapers(std::chrono::milliseconds bound) noexcept {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  r.cv.wait_for(lock, bound, [&r] { return r.reaping == 0; });
}

void SessionRuntime::stop_all_at_exit() noexcept {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point joined_by = Clock::now() + kExitJoinBound;
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  // The lock keeps every runtime of the set alive (a reaper takes it before
  // the delete) and none of them changes hands meanwhile. Nothing else is
  // released now: the interpreter, which holds the references, is gone.
  for (SessionRuntime* rt : r.live) {
    if (!rt->foreign() && !rt->reaping_) rt->ctx_.stop();
  }
  for (SessionRuntime* rt : r.live) {
    if (rt->foreign() || rt->reaping_) continue;
    bool returned = false;
    {
      std::unique_lock done(rt->mu_);
      returned = rt->workers_done_.wait_until(done, joined_by,
                                              [rt] { return rt->finished_ == rt->workers_.size(); });
    }
    // A worker still inside a task past the bound is left to the process's
    // end; the runtime, never destroyed, keeps its thread object.
    if (!returned) continue;
    for (auto& t : rt->workers_) {
      if (t.joinable()) t.join();
    }
  }
  // Released runtimes finish their own bounded drain, then stop.
  r.cv.wait_until(lock, joined_by + kDrainBound, [&r] { return r.reaping == 0; });
  r.past_exit = true;
}

}  // namespace quarn::python
