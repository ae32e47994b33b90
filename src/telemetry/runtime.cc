/*
 * Provides a handle that starts coroutines on a captured executor only while that executor's
 * context is still live, and an asynchronous mutex with one holder. RuntimeHandle gets a shared
 * flag from a per-context service; the context clears it on shutdown, and running() reads it
 * before checking whether an io_context, directly or through a strand, is stopped. AsyncMutex
 * keeps its locked flag and waiter list under a std::mutex. Each waiter is a one-slot channel:
 * lock registers one and awaits it, and unlock takes every waiter and signals them all so that
 * each loops back and retries.
 */
#include "telemetry/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn::telemetry {

namespace asio = boost::asio;

namespace {

// Registered once per execution context; the context calls shutdown() when it
// is shut down or destroyed, before it destroys its pending handlers.
class LivenessService final : public asio::execution_context::service {
 public:
  using key_type = LivenessService;
  // Static key through which use_service finds the single instance of this service on a given
  // context.
  static inline asio::execution_context::id id;

  explicit LivenessService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), alive_(std::make_shared<std::atomic<bool>>(true)) {}

  void shutdown() override { alive_->store(false, std::memory_order_release); }

  // Shared so that each handle keeps the flag readable after the context has destroyed this
  // service.
  std::shared_ptr<std::atomic<bool>> alive_;
};

}  // namespace

RuntimeHandle::RuntimeHandle(asio::any_io_executor executor) : executor_(std::move(executor)) {
  if (executor_) {
    auto& ctx = asio::query(executor_, asio::execution::context);
    // use_service creates the service on first use, so all handles built on one context share one
    // flag.
    alive_ = asio::use_service<LivenessService>(ctx).alive_;
  }
}

bool RuntimeHandle::running() const noexcept {
  if (!executor_ || !alive_ || !alive_->load(std::memory_order_acquire)) return false;
  // target() gives null unless the executor is exactly this type; any other executor type falls
  // through and counts as running on the flag alone.
  if (auto* io = executor_.target<asio::io_context::executor_type>()) return !io->context().stopped();
  if (auto* s = executor_.target<asio::strand<asio::io_context::executor_type>>()) {
    return !s->get_inner_executor().context().stopped();
  }
  return true;
}

bool RuntimeHandle::spawn(asio::awaitable<void> task) const {
  if (!running()) return false;
  asio::co_spawn(executor_, std::move(task), asio::detached);
  return true;
}

bool RuntimeHandle::spawn_cancellable(asio::any_io_executor executor, asio::awaitable<void> task,
                                      asio::cancellation_slot slot) const {
  if (!running()) return false;
  // The slot is bound to the completion handler, so emitting on the matching signal cancels the
  // detached task.
  asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(slot, asio::detached));
  return true;
}

struct AsyncMutex::Waiter {
  // Capacity 1 lets unlock's try_send store the wake-up even when the waiter is not yet receiving;
  // each waiter is swapped out by only one unlock, so it gets at most one send.
  explicit Waiter(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

bool AsyncMutex::try_lock() {
  std::lock_guard g(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

asio::awaitable<bool> AsyncMutex::lock() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard g(mu_);
      if (!locked_) {
        locked_ = true;
        co_return true;
      }
      w = std::make_shared<Waiter>(ex);
      waiters_.push_back(w);
    }
    // as_tuple turns a cancelled receive into an error code instead of an exception.
    auto [ec] = co_await w->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard g(mu_);
      // After a normal wake-up unlock has already swapped this waiter out and the removal does
      // nothing; after cancellation it stops a later unlock from sending to a waiter that is gone.
      waiters_.remove(w);
    }
    if (ec) co_return false;
  }
}

void AsyncMutex::unlock() {
  std::list<std::shared_ptr<Waiter>> wake;
  {
    std::lock_guard g(mu_);
    locked_ = false;
    // Taking the whole list lets the sends run after mu_ is released.
    wake.swap(waiters_);
  }
  // Woken waiters race at the locked_ test; one wins and the others register new waiters and wait
  // again.
  for (auto& w : wake) w->channel.try_send(boost::system::error_code{});
}

}  // namespace quarn::telemetry
