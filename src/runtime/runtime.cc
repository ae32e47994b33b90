#include "runtime/runtime.h"

#include <pthread.h>

#include <boost/asio/detail/thread_context.hpp>
#include <fmt/format.h>

#include "logging/log.h"

namespace quarn::runtime {
namespace {

thread_local int t_runtime_marks = 0;
// The Runtime whose worker this thread is, if any.
thread_local const Runtime* t_worker_of = nullptr;

}  // namespace

bool on_runtime_thread() noexcept {
  // Asio keeps a per-thread stack of the schedulers running on the thread;
  // it is non-empty inside io_context::run()/poll() and thread_pool workers.
  return t_runtime_marks > 0 ||
         boost::asio::detail::thread_context::top_of_thread_call_stack() != nullptr;
}

RuntimeThreadMark::RuntimeThreadMark() noexcept { ++t_runtime_marks; }
RuntimeThreadMark::~RuntimeThreadMark() { --t_runtime_marks; }

namespace detail {

std::optional<QuarnError> refusal_for(const boost::asio::any_io_executor& executor) {
  if (!executor) {
    return QuarnError::internal().append_message("block_on needs a runtime executor");
  }
  if (on_runtime_thread()) {
    return QuarnError::internal().append_message(
        "block_on was called on a thread that runs an asynchronous runtime; blocking it "
        "could deadlock the runtime, so the call is refused (await the operation instead)");
  }
  if (const auto* io = executor.target<boost::asio::io_context::executor_type>()) {
    if (io->context().stopped()) {
      return QuarnError::internal().append_message(
          "block_on was called on a runtime that is stopped");
    }
  }
  return std::nullopt;
}

QuarnError broken_task_error() {
  return QuarnError::internal().append_message(
      "the runtime shut down before the blocked-on task finished");
}

QuarnError closed_runtime_error() {
  return QuarnError::internal().append_message(
      "block_on was called on a runtime that is being destroyed");
}

boost::asio::execution_context::id PostGate::id;

PostGate::PostGate(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context) {}

bool PostGate::enter() {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ++inside_;
  return true;
}

void PostGate::leave() {
  std::lock_guard lock(mutex_);
  // Notified under the lock: the closer cannot return from its wait, and
  // destroy the gate, before this thread has released the mutex.
  if (--inside_ == 0) idle_.notify_all();
}

void PostGate::close() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return inside_ == 0; });
  closed_ = true;
}

PostGate* post_gate_of(const boost::asio::any_io_executor& executor) {
  const auto* io = executor.target<boost::asio::io_context::executor_type>();
  if (!io || !boost::asio::has_service<PostGate>(io->context())) return nullptr;
  return &boost::asio::use_service<PostGate>(io->context());
}

QuarnError exception_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return QuarnError::internal().append_message(
        fmt::format("blocked-on task raised an exception: {}", ex.what()));
  } catch (...) {
    return QuarnError::internal().append_message(
        "blocked-on task raised an exception of unknown type");
  }
}

}  // namespace detail

Runtime::Runtime(std::string name, std::size_t worker_threads)
    : name_(std::move(name)), guard_(boost::asio::make_work_guard(ctx_)) {
  // Before any worker or caller can see the context: block_on finds the gate
  // through the executor.
  boost::asio::make_service<detail::PostGate>(ctx_);
  if (worker_threads == 0) worker_threads = 1;
  workers_.reserve(worker_threads);
  for (std::size_t i = 0; i < worker_threads; ++i) {
    workers_.emplace_back([this] { worker_main(); });
  }
}

Runtime::~Runtime() {
  stop();
  boost::asio::use_service<detail::PostGate>(ctx_).close();
}

bool Runtime::running_in_this_thread() const noexcept { return t_worker_of == this; }

void Runtime::worker_main() {
  // Linux limits thread names to 15 bytes plus the terminator.
  std::string thread_name = name_.substr(0, 15);
  pthread_setname_np(pthread_self(), thread_name.c_str());
  RuntimeThreadMark mark;
  t_worker_of = this;
  // A handler that throws escapes run(); log it and keep serving, so one bad
  // task cannot take a worker away from every other session.
  // Named `level` on purpose: the logging macros' parameter of that name
  // also replaces the `.level` designator inside them.
  constexpr logging::Level level = logging::Level::Error;
  for (;;) {
    try {
      ctx_.run();
      break;
    } catch (const std::exception& e) {
      QUARN_LOG(level, "util::runtime",
                "exception escaped a task on runtime {}: {}", name_, e.what());
    } catch (...) {
      QUARN_LOG(level, "util::runtime",
                "exception of unknown type escaped a task on runtime {}", name_);
    }
  }
  t_worker_of = nullptr;
  std::lock_guard lock(returned_mu_);
  ++returned_;
  returned_cv_.notify_all();
}

void Runtime::stop() {
  std::call_once(stopped_, [this] {
    guard_.reset();
    ctx_.stop();
    for (std::thread& t : workers_) {
      if (!t.joinable()) continue;
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  });
}

bool Runtime::stop_within(std::chrono::milliseconds bound) noexcept {
  guard_.reset();
  ctx_.stop();
  const bool on_worker = running_in_this_thread();
  const std::size_t others = workers_.size() - (on_worker ? 1 : 0);
  bool returned = false;
  {
    std::unique_lock lock(returned_mu_);
    returned = returned_cv_.wait_for(lock, bound, [&] { return returned_ >= others; });
  }
  if (!returned) return false;
  const std::thread::id self = std::this_thread::get_id();
  for (std::thread& t : workers_) {
    if (t.joinable() && t.get_id() != self) t.join();
  }
  return true;
}

}  // namespace quarn::runtime
