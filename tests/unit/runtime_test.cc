#include "runtime/runtime.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace quarn::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Every wait in these tests is raced against this, so a broken bridge fails
// the test instead of hanging it.
constexpr auto kTestDeadline = 30s;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<Result<int>> value_after_timer(int v) {
  co_await sleep_for(1ms);
  co_return v;
}

TEST(BlockOn, PlainThreadGetsTheTaskOutput) {
  Runtime rt("quarn-test", 2);
  Result<int> r = block_on(rt.executor(), value_after_timer(42));
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(*r, 42);

  // A task yielding a plain value and one yielding nothing.
  auto plain = []() -> asio::awaitable<std::string> { co_return "text"; };
  Result<std::string> s = rt.block_on(plain());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, "text");
  auto nothing = []() -> asio::awaitable<void> { co_await sleep_for(1ms); };
  EXPECT_TRUE(rt.block_on(nothing()).has_value());
}

TEST(BlockOn, TaskFailurePassesThroughUnchanged) {
  Runtime rt("quarn-test", 1);
  auto failing = []() -> asio::awaitable<Result<std::string>> {
    co_await sleep_for(1ms);
    QuarnError e = QuarnError::unauthenticated().append_message("token endpoint said no");
    e.http_status = 401;
    e.error_code = "invalid_client";
    co_return fail(std::move(e));
  };
  Result<std::string> r = block_on(rt.executor(), failing());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Unauthenticated);
  EXPECT_EQ(r.error().message, "token endpoint said no");
  EXPECT_EQ(r.error().http_status, 401);
  EXPECT_EQ(r.error().error_code, "invalid_client");
  EXPECT_FALSE(r.error().cause);

  auto status_failure = []() -> asio::awaitable<Status> {
    co_return fail(QuarnError::timeout().append_message("slow"));
  };
  Status st = rt.block_on(status_failure());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().to_string(), "Timeout: slow");
}

TEST(BlockOn, ExceptionBecomesInternalError) {
  Runtime rt("quarn-test", 1);
  auto throwing = []() -> asio::awaitable<Result<int>> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  };
  Result<int> r = rt.block_on(throwing());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Internal);
  EXPECT_EQ(r.error().message, "blocked-on task raised an exception: boom");
}

// Every caller's task waits at a gate that opens only when all of them have
// arrived, so the callers must really be waiting at the same time (a bridge
// that serialised them would hit the deadline instead).
TEST(BlockOn, SeveralThreadsAtOnce) {
  constexpr int kCallers = 8;
  // One worker keeps the gate (a timer) on one thread without a strand.
  Runtime rt("quarn-test", 1);
  asio::steady_timer gate(rt.context(), asio::steady_timer::time_point::max());
  int arrived = 0;

  auto task = [&](int i) -> asio::awaitable<Result<int>> {
    if (++arrived == kCallers) {
      gate.expires_at(asio::steady_timer::time_point::min());  // wakes every waiter
    } else {
      asio::steady_timer deadline(co_await asio::this_coro::executor, kTestDeadline);
      auto winner = co_await (gate.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                              deadline.async_wait(asio::use_awaitable));
      if (winner.index() == 1) co_return fail(QuarnError::timeout().append_message("gate"));
    }
    co_return i * 10;
  };

  std::vector<std::future<Result<int>>> results;
  for (int i = 0; i < kCallers; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      return block_on(rt.executor(), task(i));
    }));
  }
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    Result<int> r = results[i].get();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, i * 10);
  }
}

TEST(BlockOn, RefusedOnRuntimeThreads) {
  Runtime rt("quarn-test", 2);
  Runtime other("quarn-other", 1);
  std::atomic<int> inner_runs{0};
  auto inner = [&]() -> asio::awaitable<Result<int>> {
    ++inner_runs;
    co_return 1;
  };

  struct Outcome {
    Result<int> same_runtime;
    Result<int> other_runtime;
  };
  // From a task on a runtime worker: the runtime it would wait for, and any
  // other runtime too.
  auto outer = [&]() -> asio::awaitable<Result<Outcome>> {
    co_return Outcome{block_on(rt.executor(), inner()), block_on(other.executor(), inner())};
  };
  Result<Outcome> o = rt.block_on(outer());
  ASSERT_TRUE(o.has_value());

  // From a thread that runs a plain io_context handler.
  asio::io_context plain;
  std::optional<Result<int>> from_plain_context;
  asio::post(plain, [&] { from_plain_context = block_on(rt.executor(), inner()); });
  plain.run();
  ASSERT_TRUE(from_plain_context.has_value());

  // From a thread registered as a runtime thread while it is between tasks.
  std::optional<Result<int>> from_marked;
  {
    RuntimeThreadMark mark;
    EXPECT_TRUE(on_runtime_thread());
    from_marked = block_on(rt.executor(), inner());
  }
  EXPECT_FALSE(on_runtime_thread());

  struct Row {
    const char* name;
    const Result<int>& result;
  };
  const Row rows[] = {{"same_runtime_worker", o->same_runtime},
                      {"other_runtime_from_worker", o->other_runtime},
                      {"plain_io_context_handler", *from_plain_context},
                      {"marked_thread", *from_marked}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.result.has_value());
    EXPECT_EQ(row.result.error().kind, ErrorKind::Internal);
    EXPECT_FALSE(row.result.error().retryable);
    EXPECT_EQ(row.result.error().message,
              "block_on was called on a thread that runs an asynchronous runtime; blocking it "
              "could deadlock the runtime, so the call is refused (await the operation "
              "instead)");
  }
  EXPECT_EQ(inner_runs.load(), 0);  // refused tasks never start

  // The same thread may block again once it has left the runtime.
  Result<int> after = block_on(rt.executor(), inner());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(inner_runs.load(), 1);
}

TEST(BlockOn, StoppedRuntimeIsRefused) {
  Runtime rt("quarn-test", 1);
  rt.stop();
  rt.stop();  // idempotent
  Result<int> r = rt.block_on(value_after_timer(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Internal);
  EXPECT_EQ(r.error().message, "block_on was called on a runtime that is stopped");

  Result<int> no_executor = block_on(asio::any_io_executor(), value_after_timer(1));
  ASSERT_FALSE(no_executor.has_value());
  EXPECT_EQ(no_executor.error().kind, ErrorKind::Internal);
}

// A runtime torn down while a caller waits on it drops the task; the caller
// gets an error instead of waiting forever.
TEST(BlockOn, RuntimeDestroyedWhileWaiting) {
  auto rt = std::make_unique<Runtime>("quarn-test", 1);
  std::promise<void> started;
  auto forever = [&]() -> asio::awaitable<Result<int>> {
    asio::steady_timer t(co_await asio::this_coro::executor, kTestDeadline);
    started.set_value();
    co_await t.async_wait(asio::use_awaitable);
    co_return 7;
  };
  auto caller = std::async(std::launch::async,
                           [&, ex = rt->executor()] { return block_on(ex, forever()); });
  ASSERT_EQ(started.get_future().wait_for(kTestDeadline), std::future_status::ready);
  rt.reset();
  ASSERT_EQ(caller.wait_for(kTestDeadline), std::future_status::ready);
  Result<int> r = caller.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Internal);
  EXPECT_EQ(r.error().message, "the runtime shut down before the blocked-on task finished");
}

// The same teardown, repeated with one and with two workers and callers:
// the runtime is destroyed the moment every task has started, while a
// caller may still be returning from handing its task over (an idle worker
// sleeps on the scheduler's condition variable, which the hand-over
// signals). Meant for ThreadSanitizer, which sees a destroyed runtime still
// in use by a caller.
TEST(BlockOn, RuntimeDestroyedAsSoonAsEveryTaskStarted) {
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    const int workers = 1 + round % 2;
    const int caller_count = workers;
    SCOPED_TRACE("round " + std::to_string(round));
    auto rt = std::make_unique<Runtime>("quarn-test", static_cast<std::size_t>(workers));
    std::vector<std::promise<void>> started(static_cast<std::size_t>(caller_count));
    std::vector<std::future<Result<int>>> callers;
    for (auto& up : started) {
      auto forever = [](std::promise<void>& up) -> asio::awaitable<Result<int>> {
        asio::steady_timer t(co_await asio::this_coro::executor, kTestDeadline);
        up.set_value();
        co_await t.async_wait(asio::use_awaitable);
        co_return 7;
      };
      callers.push_back(std::async(std::launch::async, [&up, forever, ex = rt->executor()] {
        return block_on(ex, forever(up));
      }));
    }
    for (auto& up : started) ASSERT_EQ(up.get_future().wait_for(kTestDeadline), std::future_status::ready);
    rt.reset();
    for (auto& caller : callers) {
      ASSERT_EQ(caller.wait_for(kTestDeadline), std::future_status::ready);
      Result<int> r = caller.get();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "the runtime shut down before the blocked-on task finished");
    }
  }
}

TEST(Runtime, WorkersAreNamedAndKnowTheirRuntime) {
  Runtime rt("quarn-c-abi", 3);
  EXPECT_EQ(rt.worker_count(), 3u);
  EXPECT_EQ(rt.name(), "quarn-c-abi");
  EXPECT_FALSE(rt.running_in_this_thread());
  EXPECT_FALSE(on_runtime_thread());

  Runtime other("quarn-other", 1);
  auto probe = [&]() -> asio::awaitable<Result<std::string>> {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (!rt.running_in_this_thread() || other.running_in_this_thread() || !on_runtime_thread()) {
      co_return fail(QuarnError::internal().append_message("wrong runtime membership"));
    }
    co_return std::string(name);
  };
  Result<std::string> name = rt.block_on(probe());
  ASSERT_TRUE(name.has_value()) << name.error().to_string();
  EXPECT_EQ(*name, "quarn-c-abi");

  // Names longer than the system's 15-byte limit are cut, not rejected.
  Runtime long_name("a-runtime-name-longer-than-fifteen", 1);
  auto name_only = []() -> asio::awaitable<std::string> {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    co_return std::string(buf);
  };
  Result<std::string> cut = long_name.block_on(name_only());
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(*cut, "a-runtime-name-");
}

TEST(Runtime, ThrowingHandlerDoesNotKillTheWorker) {
  Runtime rt("quarn-test", 1);
  asio::post(rt.executor(), [] { throw std::runtime_error("stray"); });
  Result<int> r = rt.block_on(value_after_timer(5));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 5);
}

// The exit-time stop: the workers come back and are joined within the
// bound, a worker that stops its own runtime does not wait for itself, and
// one stuck inside a task is left behind instead of holding exit up.
TEST(Runtime, StopWithinJoinsTheWorkersThatComeBack) {
  auto rt = std::make_unique<Runtime>("quarn-test", 3);
  // A thread blocked on a task that the stop leaves unfinished stays
  // blocked: nothing resumes or destroys the task until the runtime goes.
  std::promise<void> entered;
  std::future<Result<int>> waiting = std::async(std::launch::async, [&rt, &entered] {
    return rt->block_on([](std::promise<void>* entered) -> asio::awaitable<Result<int>> {
      entered->set_value();
      co_await sleep_for(std::chrono::hours(1));
      co_return 1;
    }(&entered));
  });
  ASSERT_EQ(entered.get_future().wait_for(kTestDeadline), std::future_status::ready);

  EXPECT_TRUE(rt->stop_within(kTestDeadline));
  EXPECT_TRUE(rt->context().stopped());
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  // Refused now, not queued forever.
  EXPECT_FALSE(rt->block_on(value_after_timer(2)).has_value());
  // Destroying the runtime drops the task; the waiter gets an error.
  rt.reset();
  EXPECT_FALSE(waiting.get().has_value());
}

TEST(Runtime, StopWithinOnAWorkerDoesNotWaitForItself) {
  auto rt = std::make_unique<Runtime>("quarn-test", 2);
  std::promise<bool> stopped;
  std::future<bool> outcome = stopped.get_future();
  asio::post(rt->executor(), [&] { stopped.set_value(rt->stop_within(kTestDeadline)); });
  ASSERT_EQ(outcome.wait_for(kTestDeadline), std::future_status::ready);
  EXPECT_TRUE(outcome.get());
  // The calling worker was left joinable; the destructor joins it.
  rt.reset();
}

TEST(Runtime, StopWithinLeavesAWorkerStuckInATask) {
  Runtime rt("quarn-test", 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  asio::post(rt.executor(), [&entered, released] {
    entered.set_value();
    released.wait();
  });
  entered.get_future().wait();
  EXPECT_FALSE(rt.stop_within(20ms));
  release.set_value();
}

}  // namespace
}  // namespace quarn::runtime
