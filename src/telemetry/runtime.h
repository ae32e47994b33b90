// The runtime a telemetry client starts its tasks on, and the one-holder
// asynchronous lock that serialises a client's exports.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

namespace quarn::telemetry {

// An executor captured when a client is created, plus a liveness flag that
// its execution context clears when it shuts down. Tasks are only posted
// while the context is alive and, for an io_context, not stopped; otherwise
// they are dropped silently (posting to a stopped runtime does nothing
// useful, and to a destroyed one would be use-after-free).
//
// The owner of the runtime must not destroy it concurrently with a spawn from
// another thread; the flag covers the ordinary case of a session's runtime
// going away while the per-host client it created lives on.
//
// Thread safety: all members may be called from any thread.
class RuntimeHandle {
 public:
  RuntimeHandle() = default;
  explicit RuntimeHandle(boost::asio::any_io_executor executor);

  bool valid() const noexcept { return static_cast<bool>(executor_); }
  // True while the context exists and is not stopped.
  bool running() const noexcept;
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

  // Starts `task` detached (exceptions are swallowed). Returns false, and
  // drops the task unstarted, when the runtime is not running.
  bool spawn(boost::asio::awaitable<void> task) const;
  // As spawn, on `executor` (which must belong to this runtime, e.g. a strand
  // of it), with `slot` bound as the task's cancellation slot.
  bool spawn_cancellable(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task,
                         boost::asio::cancellation_slot slot) const;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<std::atomic<bool>> alive_;
};

// An asynchronous mutex with one holder. `lock` suspends until free; it
// honours the awaiting coroutine's cancellation (returns false when
// cancelled). Waiters may run on any executors; unlock wakes all of them and
// each retries, so a cancelled waiter never swallows a wake-up.
class AsyncMutex {
 public:
  bool try_lock();
  boost::asio::awaitable<bool> lock();
  void unlock();

  // Unlocks on destruction, also when the holding coroutine is abandoned.
  class Guard {
   public:
    explicit Guard(AsyncMutex& m) : m_(&m) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { m_->unlock(); }

   private:
    AsyncMutex* m_;
  };

 private:
  struct Waiter;
  std::mutex mu_;
  bool locked_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace quarn::telemetry
