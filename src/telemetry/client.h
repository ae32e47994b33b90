// The per-host telemetry client and the process-wide registry of clients.
//
// Every session that reports to one host shares that host's TelemetryClient.
// A session hands each event over with `enqueue`, which never waits for I/O;
// the client queues events as records and exports them in batches (one
// TelemetryRequest per batch) in three ways: a periodic task every flush
// interval, a task started when the queue reaches the batch size, and a
// bounded flush when a session closes. Every failure on these roads is
// logged at debug level and dropped; nothing reaches a session.
//
// Runtime: the client keeps the executor it was created with (the runtime
// of the first session of the host) and starts its periodic and batch tasks
// there only while that runtime is running; once it has stopped or gone,
// tasks are not started and queued events wait for a session's flush, which
// runs on the closing caller's own coroutine.
//
// Thread safety: all members may be called from any thread. Exports of one
// client are serialised by its export lock. Lock order: export lock, then
// the queue lock or the breaker's lock; the registry lock, then the timer
// lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "quarn_error.h"
#include "telemetry/exporter.h"
#include "telemetry/payload.h"
#include "telemetry/runtime.h"
#include "telemetry/telemetry_config.h"

namespace quarn::telemetry {

inline constexpr std::string_view kExporterTarget = "vantrel_sql_quarn::telemetry::exporter";

// At most this many events wait in a client's queue (or twice the batch
// size, if larger); beyond it the oldest is dropped, so a host that never
// drains cannot grow the process without bound.
inline constexpr std::size_t kMinQueueCapacity = 10000;

class TelemetryClient : public std::enable_shared_from_this<TelemetryClient> {
 public:
  // Fails (Internal) for a zero flush interval or batch size; the session
  // set-up never asks for one. Starts the periodic task on `executor`.
  static Result<std::shared_ptr<TelemetryClient>> create(const TelemetryConfig& config,
                                                         std::shared_ptr<TelemetryExporter> exporter,
                                                         boost::asio::any_io_executor executor);
  ~TelemetryClient();

  // Takes the event over. Never waits, never fails; discards the event once
  // the client is closing or closed.
  void enqueue(FrontendLogEvent event);

  // Exports what is queued, waiting for a running export first; completes
  // when done or when close_flush_timeout has passed (the export in flight
  // is then cancelled and its batch lost). Returns at once once closed.
  // Runs on the awaiting coroutine's executor.
  boost::asio::awaitable<void> flush();

  // Stops the periodic task, flushes, and marks the client closed. A second
  // or concurrent close returns at once.
  boost::asio::awaitable<void> close();

  std::size_t pending() const noexcept { return pending_.load(std::memory_order_acquire); }
  std::uint8_t closed_state() const noexcept { return closed_.load(std::memory_order_acquire); }
  const TelemetryExporter& exporter() const { return *exporter_; }
  std::size_t batch_size() const noexcept { return batch_size_; }

 private:
  TelemetryClient(const TelemetryConfig& config, std::shared_ptr<TelemetryExporter> exporter,
                  boost::asio::any_io_executor executor);

  std::vector<FrontendLogEvent> take_batch();
  // Both run while holding the export lock.
  boost::asio::awaitable<void> export_one_batch();
  boost::asio::awaitable<void> export_pending();
  // Does nothing when another export holds the lock.
  boost::asio::awaitable<void> export_step();
  void start_periodic_task();
  // The periodic task's strand and abort signal. Owned by the task's frame
  // (so it goes with the task, also when the runtime is torn down, and never
  // outlives the runtime's strand service); the client keeps a weak
  // reference. The signal is emitted only on the strand.
  struct PeriodicControl {
    explicit PeriodicControl(boost::asio::any_io_executor ex) : strand(boost::asio::make_strand(std::move(ex))) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal signal;
  };
  static boost::asio::awaitable<void> flush_loop(std::weak_ptr<TelemetryClient> weak, Duration interval,
                                                 std::shared_ptr<PeriodicControl> control);

  const RuntimeHandle runtime_;
  const Duration flush_interval_;
  const Duration close_flush_timeout_;
  const std::shared_ptr<TelemetryExporter> exporter_;
  const std::size_t batch_size_;
  const std::size_t queue_capacity_;

  std::mutex queue_mu_;
  std::deque<FrontendLogEvent> queue_;  // arrival order; records until export
  std::atomic<std::size_t> pending_{0};  // appended and not yet taken out

  AsyncMutex export_lock_;

  std::mutex timer_mu_;
  std::weak_ptr<PeriodicControl> timer_;  // the periodic task, while it exists

  std::atomic<std::uint8_t> closed_{0};  // 0 open, 1 closing, 2 closed
};

class TelemetryManager;

// A session's use of a host's client. Closing or releasing gives the use
// back exactly once.
class TelemetryClientLease {
 public:
  TelemetryClientLease(std::string host, std::shared_ptr<TelemetryClient> client, TelemetryManager& registry)
      : host_(std::move(host)), client_(std::move(client)), registry_(&registry) {}
  TelemetryClientLease(const TelemetryClientLease&) = delete;
  TelemetryClientLease& operator=(const TelemetryClientLease&) = delete;

  // Flush (bounded), give the use back, and close the client when it was the
  // last use. A second call returns at once.
  boost::asio::awaitable<void> close();
  // For a lease dropped without close: when `runtime` is running, starts the
  // flush-and-release as a detached task there; otherwise gives the use back
  // at once without flush (a last client is then dropped with its queue).
  void release_unclosed(const RuntimeHandle& runtime);

  const std::shared_ptr<TelemetryClient>& client() const { return client_; }
  const std::string& host() const { return host_; }
  bool released() const noexcept { return released_.load(std::memory_order_acquire); }

 private:
  std::string host_;
  std::shared_ptr<TelemetryClient> client_;
  TelemetryManager* registry_;
  std::atomic<bool> released_{false};
};

// Process-wide map from host text (byte for byte, as configured) to its
// client and number of users. Created on first use, never destroyed.
class TelemetryManager {
 public:
  static TelemetryManager& instance();

  // The host's existing client (this session's config and exporter are then
  // unused), or a new one created with them on `executor`.
  Result<std::shared_ptr<TelemetryClientLease>> get_or_create_client(
      const std::string& host, const TelemetryConfig& config, std::shared_ptr<TelemetryExporter> exporter,
      boost::asio::any_io_executor executor);

  // Gives back one use; returns the client when that was the last one (the
  // entry is then removed).
  std::shared_ptr<TelemetryClient> release_client(const std::string& host);

  // The number of users of a host's client (0 when none); for diagnostics.
  std::size_t users(const std::string& host);

 private:
  struct Entry {
    std::shared_ptr<TelemetryClient> client;
    std::size_t users = 0;
  };
  std::mutex mu_;
  std::map<std::string, Entry> clients_;
};

}  // namespace quarn::telemetry
