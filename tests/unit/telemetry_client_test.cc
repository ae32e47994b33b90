// Designated initialisers in the tests leave optional members out on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "telemetry/client.h"

#include <thread>

#include <gtest/gtest.h>

#include "logging/capture.h"
#include "support/telemetry_fakes.h"

namespace quarn::telemetry {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeTelemetryExporter;
using testing::run_bounded;
using testing::run_until;
using Outcome = FakeTelemetryExporter::Outcome;

// Builds an event with only the id set. The serialised form checked in the tests shows the other
// fields at their defaults, such as workspace_id 0.
FrontendLogEvent event(std::string id) {
  FrontendLogEvent e;
  e.frontend_log_event_id = std::move(id);
  return e;
}

std::shared_ptr<TelemetryClient> make_client(asio::io_context& ctx, std::shared_ptr<TelemetryExporter> exporter,
                                             TelemetryConfig config) {
  // create returns an expected-style result; a failure here is reported by the test instead of
  // stopping it.
  auto client = TelemetryClient::create(config, std::move(exporter), ctx.get_executor());
  EXPECT_TRUE(client.has_value());
  return *client;
}

// With a 1h flush interval, only reaching the batch size can start an export. When it does, every
// queued event goes out in one request, in enqueue order.
TEST(TelemetryClient, BatchSizeStartsAnExportOfEverythingQueued) {
  asio::io_context ctx;
  auto exporter = std::make_shared<FakeTelemetryExporter>();
  auto client = make_client(ctx, exporter, {.enabled = true, .batch_size = 3, .flush_interval = 1h});
  client->enqueue(event("a"));
  client->enqueue(event("b"));
  // poll runs only handlers that are already ready, so with two of three events queued, no export
  // has been started.
  ctx.poll();
  EXPECT_TRUE(exporter->requests().empty()) << "below the batch size nothing is sent";
  client->enqueue(event("c"));
  ASSERT_TRUE(run_until(ctx, [&] { return exporter->requests().size() == 1; }));
  const auto req = exporter->requests()[0];
  ASSERT_EQ(req.protoLogs.size(), 3u);
  EXPECT_EQ(req.protoLogs[0], R"({"workspace_id":0,"frontend_log_event_id":"a"})");
  EXPECT_EQ(req.protoLogs[2], R"({"workspace_id":0,"frontend_log_event_id":"c"})");
  // Checks that uploadTime was filled in with a current timestamp rather than left at zero.
  EXPECT_GT(req.uploadTime, 1'600'000'000'000);
  EXPECT_EQ(client->pending(), 0u);
  // Closing the client ends its timer work so the io_context can finish.
  run_bounded(ctx, client->close());
}

// A 20ms interval with a batch size of 100 means only the timer starts these exports.
TEST(TelemetryClient, IntervalExportsAndEmptyTicksSendNothing) {
  asio::io_context ctx;
  auto exporter = std::make_shared<FakeTelemetryExporter>();
  auto client = make_client(ctx, exporter, {.enabled = true, .batch_size = 100, .flush_interval = 20ms});
  client->enqueue(event("a"));
  ASSERT_TRUE(run_until(ctx, [&] { return exporter->requests().size() == 1; }));
  // Several further ticks with an empty queue: no request.
  ctx.restart();
  ctx.run_for(100ms);
  EXPECT_EQ(exporter->requests().size(), 1u);
  client->enqueue(event("b"));
  ASSERT_TRUE(run_until(ctx, [&] { return exporter->requests().size() == 2; }));
  run_bounded(ctx, client->close());
}

// The sink hangs, so only close_flush_timeout (50ms) can end close. Once closed, the client
// ignores new events and further calls.
TEST(TelemetryClient, FlushIsBoundedByCloseFlushTimeoutAndCloseRunsOnce) {
  asio::io_context ctx;
  auto exporter = std::make_shared<FakeTelemetryExporter>(std::vector{Outcome::Hang});
  auto client = make_client(ctx, exporter,
                            {.enabled = true, .batch_size = 100, .flush_interval = 1h,
                             .close_flush_timeout = 50ms});
  client->enqueue(event("a"));
  logging::EventCapture capture;
  // A hanging sink: close returns after the timeout (the run is bounded),
  // the export in flight is cancelled and nothing is logged.
  run_bounded(ctx, client->close(), 10s);
  EXPECT_EQ(exporter->requests().size(), 1u);
  EXPECT_EQ(exporter->cancelled(), 1);
  // 2 is what a completed close reports; the registry test sees 0 while a client is still serving.
  EXPECT_EQ(client->closed_state(), 2);
  // Neither the timed-out flush nor the cancelled export writes a log event.
  EXPECT_TRUE(capture.events().empty());

  // Closed: events are discarded, flush and close return at once.
  client->enqueue(event("late"));
  EXPECT_EQ(client->pending(), 0u);
  run_bounded(ctx, client->flush(), 10s);
  run_bounded(ctx, client->close(), 10s);
  EXPECT_EQ(exporter->requests().size(), 1u);
}

TEST(TelemetryClient, FailuresAreLoggedAtDebugAndDropped) {
  asio::io_context ctx;
  // The first batch fails and is logged. A later batch succeeds, which shows the client keeps
  // exporting after a failure.
  auto exporter = std::make_shared<FakeTelemetryExporter>(std::vector{Outcome::Fail, Outcome::Succeed});
  auto client = make_client(ctx, exporter, {.enabled = true, .batch_size = 100, .flush_interval = 1h});
  logging::EventCapture capture;

  client->enqueue(event("a"));
  run_bounded(ctx, client->flush());
  auto failed = capture.with_message("failed to export telemetry batch");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::Level::Debug);
  EXPECT_EQ(failed[0].target, "vantrel_sql_quarn::telemetry::exporter");
  // The logged error field is the exporter's TelemetryError text, with the fake's status and
  // message inside it.
  EXPECT_EQ(logging::field_value(failed[0], "error"), "telemetry export failed: Unavailable: sink down");

  // One event that cannot be serialised drops its whole batch.
  client->enqueue(event("good"));
  // The trailing escaped byte makes this id unserialisable. The whole batch, including "good", is
  // dropped before the exporter is called.
  client->enqueue(event(std::string("bad\xc3")));
  run_bounded(ctx, client->flush());
  EXPECT_EQ(capture.with_message("failed to serialize telemetry batch").size(), 1u);
  // Serialisation fails before export, so the request count is unchanged and neither event is
  // queued again.
  EXPECT_EQ(exporter->requests().size(), 1u) << "the failed batch is not queued again";
  EXPECT_EQ(client->pending(), 0u);

  client->enqueue(event("c"));
  run_bounded(ctx, client->flush());
  ASSERT_EQ(exporter->requests().size(), 2u);
  // Only "c" is in the second request, confirming that "good" was dropped along with the bad
  // event.
  EXPECT_EQ(exporter->requests()[1].protoLogs.size(), 1u);
  run_bounded(ctx, client->close());
}

// Enqueue never posts work to a stopped or destroyed runtime, so events pile up in the queue. The
// queue keeps at most kMinQueueCapacity events and drops the oldest first.
TEST(TelemetryClient, StoppedRuntimeGetsNoTasksAndTheQueueIsBounded) {
  auto exporter = std::make_shared<FakeTelemetryExporter>();
  std::shared_ptr<TelemetryClient> client;
  {
    asio::io_context first;
    // batch_size 1 would normally start an export on every enqueue; the stopped runtime prevents
    // it.
    client = make_client(first, exporter, {.enabled = true, .batch_size = 1, .flush_interval = 10ms});
    first.stop();
    // Nothing may be posted to the stopped runtime; nothing runs.
    client->enqueue(event("x"));
  }
  // The runtime is gone: enqueue must not touch it.
  logging::EventCapture capture;
  // Counting the earlier "x", kMinQueueCapacity + 2 events are offered. The two oldest, "x" and
  // "0", are dropped, which gives the two log events and leaves "1" at the front.
  for (std::size_t i = 0; i < kMinQueueCapacity + 1; ++i) client->enqueue(event(std::to_string(i)));
  EXPECT_EQ(client->pending(), kMinQueueCapacity);
  const auto dropped = capture.with_message("telemetry queue full; dropping the oldest event");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].level, logging::Level::Debug);

  // A flush on another runtime (a session's close) exports what is queued.
  asio::io_context second;
  // close flushes on whichever runtime it is awaited on. All queued events go out in one request,
  // since this client's batch size does not split a close flush.
  run_bounded(second, client->close());
  ASSERT_EQ(exporter->requests().size(), 1u);
  const auto logs = exporter->requests()[0].protoLogs;
  ASSERT_EQ(logs.size(), kMinQueueCapacity);
  EXPECT_EQ(logs.front(), R"({"workspace_id":0,"frontend_log_event_id":"1"})") << "the oldest went first";
}

// Four producer threads enqueue while another thread runs the io_context. Every one of the 4 × 100
// events must be exported exactly once between the batch exports and the final close.
TEST(TelemetryClient, ConcurrentEnqueueFromThreads) {
  asio::io_context ctx;
  auto exporter = std::make_shared<FakeTelemetryExporter>();
  auto client = make_client(ctx, exporter, {.enabled = true, .batch_size = 10, .flush_interval = 1h});
  std::thread runner([&] {
    // The work guard keeps run_for from returning early while the queue is briefly idle; ctx.stop
    // ends the run once the producers are done.
    auto guard = asio::make_work_guard(ctx);
    ctx.run_for(3s);
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) client->enqueue(event(fmt::format("{}-{}", t, i)));
    });
  }
  for (auto& p : producers) p.join();
  ctx.stop();
  runner.join();
  asio::io_context closer;
  // A separate io_context is used for close, since ctx has been stopped.
  run_bounded(closer, client->close());
  EXPECT_EQ(exporter->events_exported(), 400u);
}

// The process-wide registry shares one client per exact host string and counts leases. The first
// session's settings and exporter win, and closing the last lease closes the client.
TEST(TelemetryClient, RegistrySharesClientsPerHostTextUntilTheLastUser) {
  asio::io_context ctx;
  auto& registry = TelemetryManager::instance();
  auto first_exporter = std::make_shared<FakeTelemetryExporter>();
  auto second_exporter = std::make_shared<FakeTelemetryExporter>();
  auto a = registry.get_or_create_client("reg-a", {.enabled = true, .batch_size = 7, .flush_interval = 1h},
                                         first_exporter, ctx.get_executor());
  auto b = registry.get_or_create_client("reg-a", {.enabled = true, .batch_size = 1, .flush_interval = 1h},
                                         second_exporter, ctx.get_executor());
  auto c = registry.get_or_create_client("https://reg-a/", {.enabled = true, .flush_interval = 1h},
                                         second_exporter, ctx.get_executor());
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ((*a)->client(), (*b)->client());
  EXPECT_NE((*a)->client(), (*c)->client());
  EXPECT_EQ((*b)->client()->batch_size(), 7u) << "the first session's settings apply";
  // The shared client keeps first_exporter even though b passed second_exporter.
  EXPECT_EQ(&(*b)->client()->exporter(), first_exporter.get());
  EXPECT_EQ(registry.users("reg-a"), 2u);

  (*b)->client()->enqueue(event("e"));
  run_bounded(ctx, (*a)->close());
  // Each lease counts its user only once, so the repeated close leaves the count at 1.
  run_bounded(ctx, (*a)->close());  // a second close of a lease does nothing
  EXPECT_EQ(registry.users("reg-a"), 1u);
  EXPECT_EQ((*b)->client()->closed_state(), 0) << "still serving the other session";
  // The event enqueued through b is flushed when a's lease closes, although the client stays open.
  EXPECT_EQ(first_exporter->requests().size(), 1u) << "closing a lease flushes";

  run_bounded(ctx, (*b)->close());
  EXPECT_EQ(registry.users("reg-a"), 0u);
  EXPECT_EQ((*b)->client()->closed_state(), 2) << "the last user closes the client";

  // A lease released unclosed with no running runtime gives its use back.
  asio::io_context stopped;
  stopped.stop();
  (*c)->release_unclosed(RuntimeHandle(stopped.get_executor()));
  EXPECT_EQ(registry.users("https://reg-a/"), 0u);
  // Nothing is left to release for that host, so release_client returns false.
  EXPECT_FALSE(registry.release_client("https://reg-a/"));
}

// create rejects a zero flush interval with an Internal error instead of building a client.
TEST(TelemetryClient, ZeroFlushIntervalIsAnInternalError) {
  asio::io_context ctx;
  auto client = TelemetryClient::create({.flush_interval = 0s}, std::make_shared<FakeTelemetryExporter>(),
                                        ctx.get_executor());
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind, ErrorKind::Internal);
  EXPECT_EQ(client.error().message,
            "TelemetryClient requires a non-zero flush interval; TelemetryRuntime should filter invalid configs");
}

}  // namespace
}  // namespace quarn::telemetry
