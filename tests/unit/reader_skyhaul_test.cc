// Cloud-link results end to end: queries run on the local test warehouse,
// which hands out signed, expiring links to its own storage endpoint; the
// session's reader factory builds the cloud-link reader, which is drained as
// a result stream drains it (schema, then batches), and every result is
// checked row by row (each row once, in order, with its payload intact), not
// by counts. The fault matrix drives the storage endpoint and the links
// requests into every failure the download must survive or report, and
// checks that nothing is left running afterwards.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arrow/api.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/vesk/rest_transport.h"
#include "logging/capture.h"
#include "reader/factory.h"
#include "reader/result_stream.h"
#include "reader/skyhaul/reader.h"
#include "reader/skyhaul/streaming_provider.h"
#include "runtime/runtime.h"
#include "support/runtime_await.h"
#include "support/warehouse.h"

namespace quarn::reader {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

// Rows whose every value can be checked from its position.
std::string rows_sql(std::int64_t n) {
  return fmt::format("SELECT i, 'r' || (i * 7)::VARCHAR AS s FROM range({}) t(i)", n);
}

// What reading one result gave.
struct Read {
  std::int64_t rows = 0;
  std::size_t batches = 0;
  // Empty when every row was the next expected one with its own payload.
  std::string row_fault;
  std::optional<QuarnError> error;
  // The same error again on the call after the failure (a failed stream
  // stays failed).
  std::optional<QuarnError> error_again;
  std::uint64_t peak_chunks_in_memory = 0;
  std::optional<ChunkDetails> details;
};

void check_rows(const arrow::RecordBatch& batch, Read& out) {
  if (!out.row_fault.empty()) return;
  auto ids = std::dynamic_pointer_cast<arrow::Int64Array>(batch.column(0));
  auto text = std::dynamic_pointer_cast<arrow::StringArray>(batch.column(1));
  if (!ids || !text) {
    out.row_fault = "unexpected column types: " + batch.schema()->ToString();
    return;
  }
  for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
    const std::int64_t want = out.rows + r;
    if (ids->IsNull(r) || ids->Value(r) != want) {
      out.row_fault = fmt::format("row {} holds id {}", want, ids->IsNull(r) ? -1 : ids->Value(r));
      return;
    }
    if (text->GetString(r) != fmt::format("r{}", want * 7)) {
      out.row_fault = fmt::format("row {} holds payload {}", want, text->GetString(r));
      return;
    }
  }
}

struct ClientSettings {
  std::uint64_t max_chunks_in_memory = 16;
  std::uint64_t link_prefetch_window = 10;
  std::chrono::milliseconds retry_delay = 50ms;
  std::chrono::seconds read_timeout = 30s;
};

// One session on its own multi-thread runtime and HTTP client, as a session
// builds them, with the cloud-link download enabled.
class LinkClient {
 public:
  LinkClient(const testing::WarehouseInfo& info, ClientSettings settings) : rt_("skyhaul-test", 4) {
    client::RetryConfigMap retries;
    for (auto category : {client::RetryCategory::Vesk, client::RetryCategory::SkyHaul, client::RetryCategory::Auth,
                          client::RetryCategory::Telemetry}) {
      client::RetryConfig rc;
      rc.min_wait = 10ms;
      rc.max_wait = 50ms;
      rc.overall_timeout = 20s;
      // A chunk GET is tried once: the download task retries it.
      rc.max_retries = category == client::RetryCategory::SkyHaul ? 0 : 2;
      retries[category] = rc;
    }
    client::HttpClientConfig config;
    config.connect_timeout = 10s;
    config.read_timeout = settings.read_timeout;
    auto http = client::VantrelHttpClient::create(config, retries);
    EXPECT_TRUE(http) << http.error().to_string();
    if (!http) return;
    http_ = *http;
    http_->set_auth_provider(std::make_shared<testing::BearerTokenProvider>(info.token));
    client::TransportConfig tc{.poll_interval = 20ms, .skyhaul_enabled = true};
    transport_ = client::VeskRestTransport::create(info.url, info.warehouse_id, tc, http_);
    transport_->set_runtime_handle(rt_.executor());
    factory_ = std::make_shared<SessionReaderFactory>(SessionReaderFactory::Options{
        .runtime = rt_.executor(),
        .config =
            DownloadSettings{
                .retry_delay = settings.retry_delay,
                .link_prefetch_window = settings.link_prefetch_window,
                .max_chunks_in_memory = settings.max_chunks_in_memory,
            },
        .transport = std::weak_ptr<client::VeskTransport>(transport_),
        .http_client = http_,
    });
    auto session = testing::await_on(rt_, transport_->create_session(std::nullopt, std::nullopt, {}));
    EXPECT_TRUE(session && *session);
    if (session && *session) session_id_ = **session;
  }

  ~LinkClient() {
    if (!session_id_.empty()) (void)testing::await_on(rt_, transport_->delete_session(session_id_));
  }

  bool ok() const { return !session_id_.empty(); }
  runtime::Runtime& rt() { return rt_; }
  std::weak_ptr<client::VantrelHttpClient> http() const { return http_; }

  // The finished answer to `sql`.
  std::optional<client::StatementResponse> execute(std::string sql) {
    client::ExecuteStatementRequest request;
    request.statement = std::move(sql);
    request.session_id = session_id_;
    auto answer = testing::await_on(rt_, transport_->execute_statement(std::move(request), nullptr), 60s);
    if (!answer) return std::nullopt;
    EXPECT_TRUE(*answer) << answer->error().to_string();
    if (!*answer) return std::nullopt;
    return std::move(**answer);
  }

  // The raw reader the factory picks; must be the cloud-link reader.
  std::unique_ptr<ResultReader> reader_for(const client::StatementResponse& response) {
    auto raw = factory_->create_raw_reader(response.statement_id, response, nullptr);
    EXPECT_TRUE(raw) << raw.error().to_string();
    if (!raw) return nullptr;
    EXPECT_NE(dynamic_cast<skyhaul::SkyHaulReader*>(raw->get()), nullptr) << "not the cloud-link reader";
    return std::move(*raw);
  }

  // Reads the whole result of `sql`, pausing `pause` after each batch.
  Read read_all(std::string sql, std::chrono::milliseconds pause = 0ms, std::chrono::seconds limit = 60s) {
    auto response = execute(std::move(sql));
    if (!response) {
      ADD_FAILURE() << "execute failed";
      return {};
    }
    return read(*response, pause, limit);
  }

  // Reads the whole result of a finished statement.
  Read read(const client::StatementResponse& response, std::chrono::milliseconds pause = 0ms,
            std::chrono::seconds limit = 60s) {
    Read out;
    std::unique_ptr<ResultReader> reader = reader_for(response);
    if (!reader) return out;
    auto drained = testing::await_on(rt_, drain(std::move(reader), pause), limit);
    if (drained) out = std::move(*drained);
    return out;
  }

 private:
  static asio::awaitable<Read> drain(std::unique_ptr<ResultReader> reader, std::chrono::milliseconds pause) {
    Read out;
    auto* skyhaul_reader = dynamic_cast<skyhaul::SkyHaulReader*>(reader.get());
    auto provider = skyhaul_reader ? skyhaul_reader->provider() : nullptr;
    auto schema = co_await reader->schema();
    if (!schema) {
      out.error = schema.error();
      auto again = co_await reader->next_batch();
      if (!again) out.error_again = again.error();
      co_return out;
    }
    while (true) {
      auto batch = co_await reader->next_batch();
      if (!batch) {
        out.error = batch.error();
        auto again = co_await reader->next_batch();
        if (!again) out.error_again = again.error();
        break;
      }
      if (!*batch) break;
      check_rows(**batch, out);
      out.rows += (*batch)->num_rows();
      ++out.batches;
      if (pause > 0ms) {
        asio::steady_timer timer(co_await asio::this_coro::executor, pause);
        co_await timer.async_wait(asio::use_awaitable);
      }
    }
    if (provider) out.peak_chunks_in_memory = provider->peak_chunks_in_memory.load();
    if (skyhaul_reader) out.details = skyhaul_reader->chunk_details();
    // The reader is released here, on the runtime, as a stream would be.
    reader.reset();
    co_return out;
  }

  runtime::Runtime rt_;
  std::shared_ptr<client::VantrelHttpClient> http_;
  std::shared_ptr<client::VeskRestTransport> transport_;
  std::shared_ptr<SessionReaderFactory> factory_;
  std::string session_id_;
};

std::size_t count_dir(const char* path) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(path, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}
std::size_t threads() { return count_dir("/proc/self/task"); }

// Waits (bounded) until nothing holds the session's HTTP client any more
// (so no transfer, pause or refresh of the result is left) and the process
// runs no more threads than `tasks`.
bool settles(const std::weak_ptr<client::VantrelHttpClient>& http, std::size_t tasks,
             std::chrono::seconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (http.expired() && threads() <= tasks) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class SkyHaulReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    warehouse_ = testing::TestWarehouse::start({}, &error).release();
    ASSERT_NE(warehouse_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete warehouse_;
    warehouse_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(warehouse_, nullptr);
    warehouse_->admin("POST", "/__admin/reset");
    // Every non-empty result as links, LZ4 compressed.
    warehouse_->patch_config({{"links_threshold_bytes", 0}, {"lz4_enabled", true}});
  }

  static std::size_t downloads() { return warehouse_->requests("^/__storage/").size(); }
  static std::size_t link_requests() { return warehouse_->requests("/result/chunks/").size(); }

  static testing::TestWarehouse* warehouse_;
};

testing::TestWarehouse* SkyHaulReaderTest::warehouse_ = nullptr;

// --- Result forms ------------------------------------------------------------------

TEST_F(SkyHaulReaderTest, EveryFormArrivesCompleteAndInOrder) {
  struct Form {
    const char* name;
    std::int64_t rows;
    std::int64_t chunk_rows;
    std::int64_t links_per_response;
    std::int64_t frames;
    bool lz4;
    std::int64_t empty_every = 0;
    std::uint64_t window = 10;
  } forms[] = {
      {"one chunk", 1000, 100000, 1, 1, true},
      {"one plain chunk", 1000, 100000, 1, 1, false},
      {"many chunks, one link per answer", 20000, 700, 1, 1, true},
      {"many chunks, pages of five links", 20000, 700, 5, 1, true},
      {"many chunks of three LZ4 frames each", 20000, 700, 3, 3, true},
      {"many plain chunks, window of one", 5000, 300, 2, 1, false, 0, 1},
      {"an empty chunk after every chunk", 5000, 500, 3, 1, true, 1},
      {"an empty chunk after every third chunk", 5000, 500, 1, 1, false, 3},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    warehouse_->patch_config({{"link_chunk_rows", form.chunk_rows},
                              {"links_per_response", form.links_per_response},
                              {"lz4_frames_per_chunk", form.frames},
                              {"lz4_enabled", form.lz4},
                              {"link_empty_chunk_every", form.empty_every}});
    warehouse_->clear_requests();
    LinkClient client(warehouse_->info(), {.link_prefetch_window = form.window});
    ASSERT_TRUE(client.ok());
    Read got = client.read_all(rows_sql(form.rows));
    ASSERT_FALSE(got.error) << got.error->to_string();
    EXPECT_EQ(got.row_fault, "");
    EXPECT_EQ(got.rows, form.rows);
    const std::int64_t data_chunks = (form.rows + form.chunk_rows - 1) / form.chunk_rows;
    const std::int64_t empty_chunks = form.empty_every ? (data_chunks - 1) / form.empty_every : 0;
    // Each chunk downloaded exactly once.
    EXPECT_EQ(downloads(), static_cast<std::size_t>(data_chunks + empty_chunks));
    ASSERT_TRUE(got.details.has_value());
    EXPECT_EQ(got.details->total_chunks_present, data_chunks + empty_chunks);
    EXPECT_EQ(got.details->total_chunks_iterated, data_chunks + empty_chunks);
    EXPECT_TRUE(got.details->initial_chunk_latency.has_value());
  }
}

TEST_F(SkyHaulReaderTest, ChunksArriveInOrderWhenEarlyOnesAreSlow) {
  warehouse_->patch_config({{"link_chunk_rows", 500}, {"links_per_response", 10}});
  // The first two downloads answer late; later chunks finish first.
  warehouse_->add_fault({{"path", "^/__storage/"}, {"action", "delay"}, {"seconds", 0.7}, {"times", 2}});
  LinkClient client(warehouse_->info(), {});
  ASSERT_TRUE(client.ok());
  Read got = client.read_all(rows_sql(6000));
  ASSERT_FALSE(got.error) << got.error->to_string();
  EXPECT_EQ(got.row_fault, "");
  EXPECT_EQ(got.rows, 6000);
}

TEST_F(SkyHaulReaderTest, LinksThatExpireMidReadAreRefreshedInBatches) {
  // The client counts a link as expired 30 s early, so these links are good
  // for about 1.5 s, and reading a page of six chunks takes 1.8 s: even a
  // page fetched just in time holds links that expire before they are read.
  warehouse_->patch_config(
      {{"link_chunk_rows", 200}, {"links_per_response", 6}, {"link_ttl_seconds", 31.5}});
  LinkClient client(warehouse_->info(), {.max_chunks_in_memory = 2});
  ASSERT_TRUE(client.ok());
  Read got = client.read_all(rows_sql(4000), 300ms);
  ASSERT_FALSE(got.error) << got.error->to_string();
  EXPECT_EQ(got.row_fault, "");
  EXPECT_EQ(got.rows, 4000);
  EXPECT_EQ(downloads(), 20u);
  // Refreshes cover windows of links, not one chunk each.
  const std::size_t requests = link_requests();
  EXPECT_GT(requests, 3u);
  EXPECT_LT(requests, 20u);
}

TEST_F(SkyHaulReaderTest, ChunksHeldNeverExceedTheBoundWhileReadingSlowly) {
  warehouse_->patch_config({{"link_chunk_rows", 100}, {"links_per_response", 8}});
  for (std::uint64_t bound : {1u, 3u}) {
    SCOPED_TRACE(bound);
    LinkClient client(warehouse_->info(), {.max_chunks_in_memory = bound});
    ASSERT_TRUE(client.ok());
    Read got = client.read_all(rows_sql(3000), 5ms);
    ASSERT_FALSE(got.error) << got.error->to_string();
    EXPECT_EQ(got.row_fault, "");
    EXPECT_EQ(got.rows, 3000);
    EXPECT_GE(got.peak_chunks_in_memory, 1u);
    EXPECT_LE(got.peak_chunks_in_memory, bound);
  }
}

// Chunk-links requests of the last read, by the chunk index they start at.
std::map<std::int64_t, std::size_t> link_requests_by_start(const json::array& entries) {
  std::map<std::int64_t, std::size_t> out;
  for (const auto& e : entries) {
    const std::string_view path = e.as_object().at("path").as_string();
    ++out[std::stoll(std::string(path.substr(path.rfind('/') + 1)))];
  }
  return out;
}

TEST_F(SkyHaulReaderTest, EachLinkPageIsRequestedOnce) {
  // 40 chunks in pages of 7: the statement's answer carries the first page,
  // the others start at 7, 14, 21, 28 and 35. However the background
  // prefetch, the scheduling passes and the consumer overlap, each of them
  // is asked for once.
  struct Case {
    const char* name;
    ClientSettings settings;
    std::chrono::milliseconds pause;
  } cases[] = {
      {"read at once", {}, 0ms},
      {"read slowly, two chunks held", {.max_chunks_in_memory = 2}, 5ms},
      {"one chunk held", {.max_chunks_in_memory = 1}, 0ms},
      {"a prefetch window of one", {.link_prefetch_window = 1}, 0ms},
      {"no prefetch window", {.link_prefetch_window = 0}, 0ms},
  };
  warehouse_->patch_config({{"link_chunk_rows", 100}, {"links_per_response", 7}});
  const std::map<std::int64_t, std::size_t> once = {{7, 1}, {14, 1}, {21, 1}, {28, 1}, {35, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int run = 0; run < 3; ++run) {
      LinkClient client(warehouse_->info(), c.settings);
      ASSERT_TRUE(client.ok());
      auto response = client.execute(rows_sql(4000));
      ASSERT_TRUE(response.has_value());
      warehouse_->clear_requests();
      Read got = client.read(*response, c.pause);
      ASSERT_FALSE(got.error) << got.error->to_string();
      EXPECT_EQ(got.rows, 4000);
      const json::array entries = warehouse_->requests("/result/chunks/");
      EXPECT_EQ(link_requests_by_start(entries), once) << "run " << run << ": " << json::serialize(entries);
    }
  }
}

TEST_F(SkyHaulReaderTest, ExpiringLinksCostOneRefreshEach) {
  // Links good for about 1.5 s, read slowly: pages are asked for once, and
  // links again only by a refresh of links that expired (which may also
  // spare a page request, when it covers that page).
  warehouse_->patch_config({{"link_chunk_rows", 100}, {"links_per_response", 7}, {"link_ttl_seconds", 31.5}});
  LinkClient client(warehouse_->info(), {.max_chunks_in_memory = 2});
  ASSERT_TRUE(client.ok());
  logging::EventCapture capture;
  auto response = client.execute(rows_sql(4000));
  ASSERT_TRUE(response.has_value());
  warehouse_->clear_requests();
  Read got = client.read(*response, 150ms);
  ASSERT_FALSE(got.error) << got.error->to_string();
  EXPECT_EQ(got.rows, 4000);
  const std::size_t refreshes = capture.containing("Issuing batched link refresh").size();
  EXPECT_GT(refreshes, 0u);
  std::size_t requests = 0;
  for (const auto& [start, n] : link_requests_by_start(warehouse_->requests("/result/chunks/"))) requests += n;
  EXPECT_LE(requests, 5 + refreshes);
}

// The most storage requests the warehouse was serving at once, from the
// arrival and completion times of each in its request log. The server
// finishes a response before the client has read all of it, so this never
// counts more than the client had on the wire.
std::size_t most_transfers_at_once(const json::array& entries) {
  std::vector<std::pair<double, int>> edges;
  for (const auto& e : entries) {
    const auto& entry = e.as_object();
    if (!entry.at("done").is_number()) continue;
    edges.emplace_back(entry.at("time").to_number<double>(), +1);
    edges.emplace_back(entry.at("done").to_number<double>(), -1);
  }
  // An end and a start at the same instant do not overlap.
  std::sort(edges.begin(), edges.end());
  std::size_t now = 0, most = 0;
  for (const auto& [at, step] : edges) {
    now = step > 0 ? now + 1 : now - 1;
    most = std::max(most, now);
  }
  return most;
}

TEST_F(SkyHaulReaderTest, AThirdOfTheHeldChunksAreOnTheWireAtOnce) {
  warehouse_->patch_config({{"link_chunk_rows", 500}, {"links_per_response", 8}});
  // Slow answers keep every transfer the client starts open for a while.
  warehouse_->add_fault({{"path", "^/__storage/"}, {"action", "delay"}, {"seconds", 0.2}, {"times", -1}});
  for (std::uint64_t bound : {16u, 4u, 1u}) {
    SCOPED_TRACE(bound);
    warehouse_->clear_requests();
    LinkClient client(warehouse_->info(), {.max_chunks_in_memory = bound});
    ASSERT_TRUE(client.ok());
    Read got = client.read_all(rows_sql(4000));
    ASSERT_FALSE(got.error) << got.error->to_string();
    EXPECT_EQ(got.row_fault, "");
    EXPECT_EQ(got.rows, 4000);
    EXPECT_LE(got.peak_chunks_in_memory, bound);
    const std::size_t most = most_transfers_at_once(warehouse_->requests("^/__storage/"));
    const std::size_t allowed = skyhaul::transfer_slots_for(bound);
    EXPECT_LE(most, allowed);
    // Still concurrent where the bound allows it.
    EXPECT_GE(most, std::min<std::size_t>(allowed, 2));
  }
}

TEST(SkyHaulTransferSlots, AThirdOfTheBoundAndAtLeastOne) {
  const struct {
    std::uint64_t bound;
    std::size_t slots;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {4, 2}, {16, 6}, {256, 86}, {UINT64_MAX, UINT64_MAX / 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(skyhaul::transfer_slots_for(c.bound), c.slots) << "bound " << c.bound;
  }
}

// Bodies go back to the pool when their buffer is released and are handed
// out again only to a chunk they fit without pinning much more memory.
TEST(SkyHaulDownloadJudgement, StallWindowIsAQuarterOfTheRequestTimeoutWithinBounds) {
  const struct {
    client::Duration request_timeout;
    std::chrono::seconds window;
  } cases[] = {{120s, 30s}, {900s, 30s}, {8s, 2s}, {2s, 1s}, {0s, 1s}, {119s, 29s}, {-5s, 1s}};
  for (const auto& c : cases) {
    EXPECT_EQ(skyhaul::ChunkDownloader::stall_window_for(c.request_timeout), c.window)
        << "request timeout " << c.request_timeout.count();
  }
}

TEST(SkyHaulDownloadJudgement, OnlyBodiesLargeEnoughAreCalledSlow) {
  constexpr std::uint64_t MiB = 1 << 20;
  const struct {
    const char* name;
    std::uint64_t bytes;
    double seconds;
    double threshold;
    bool slow;
  } cases[] = {
      {"a few KiB that took long to start", 4096, 0.2, 0.1, false},
      {"just under the size judged at the default threshold", MiB - 1, 100.0, 0.1, false},
      {"1 MiB at 0.05 MB/s", MiB, 20.0, 0.1, true},
      {"1 MiB at exactly the threshold", MiB, 10.0, 0.1, false},
      {"8 MiB at 0.5 MB/s under a 1 MB/s threshold", 8 * MiB, 16.0, 1.0, false},
      {"10 MiB at 0.5 MB/s under a 1 MB/s threshold", 10 * MiB, 20.0, 1.0, true},
      {"a body timed at zero", 100 * MiB, 0.0, 0.1, false},
      {"no threshold", 100 * MiB, 1e6, 0.0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skyhaul::ChunkDownloader::is_slow_download(c.bytes, c.seconds, c.threshold), c.slow) << c.name;
  }
}

TEST_F(SkyHaulReaderTest, SmallBodiesThatStartLateAreNotCalledSlow) {
  warehouse_->patch_config({{"link_chunk_rows", 100}, {"links_per_response", 10}});
  // Each body (a few KiB) waits 0.3 s for its first byte: far below the
  // threshold speed, but no sign of a slow link.
  warehouse_->add_fault({{"path", "^/__storage/"}, {"action", "delay"}, {"seconds", 0.3}, {"times", -1}});
  LinkClient client(warehouse_->info(), {});
  ASSERT_TRUE(client.ok());
  logging::EventCapture capture;
  Read got = client.read_all(rows_sql(1000));
  ASSERT_FALSE(got.error) << got.error->to_string();
  EXPECT_EQ(got.rows, 1000);
  EXPECT_EQ(capture.containing("slower than threshold").size(), 0u);
}

TEST(SkyHaulBodyPool, ReusesFittingBodiesWithinItsBound) {
  auto pool = std::make_shared<skyhaul::BodyPool>(2);
  EXPECT_EQ(pool->take(1000).capacity() >= 1000, false) << "nothing kept yet";

  std::string body(1 << 20, 'x');
  const char* memory = body.data();
  auto buffer = pool->wrap(std::move(body));
  ASSERT_EQ(buffer->size(), 1 << 20);
  EXPECT_EQ(buffer->data()[0], 'x');
  EXPECT_EQ(pool->kept(), 0u) << "kept only once released";
  buffer.reset();
  ASSERT_EQ(pool->kept(), 1u);

  const struct {
    const char* name;
    std::uint64_t expected;
    bool reused;
  } cases[] = {
      {"larger than the kept body", (1 << 20) + 1, false},
      {"less than half of it", (1 << 19) - 1, false},
      {"nothing expected", 0, false},
      {"half of it", 1 << 19, true},
  };
  for (const auto& c : cases) {
    std::string got = pool->take(c.expected);
    EXPECT_EQ(got.data() == memory, c.reused) << c.name;
    if (c.reused) {
      EXPECT_TRUE(got.empty()) << c.name << ": the old contents are dropped";
      EXPECT_EQ(pool->kept(), 0u);
    } else {
      EXPECT_EQ(pool->kept(), 1u) << c.name;
    }
  }

  // At most two idle bodies are kept.
  std::vector<std::shared_ptr<arrow::Buffer>> held;
  for (int i = 0; i < 3; ++i) held.push_back(pool->wrap(std::string(4096, 'y')));
  held.clear();
  EXPECT_EQ(pool->kept(), 2u);

  // A buffer outliving its pool frees its body.
  auto late = pool->wrap(std::string(4096, 'z'));
  pool.reset();
  EXPECT_EQ(late->data()[4095], 'z');
  late.reset();
}

TEST(SkyHaulAsyncSlots, HoldersStayWithinTheSlotsAndWaitersGoInOrder) {
  runtime::Runtime rt("slots-test", 4);
  auto slots = std::make_shared<skyhaul::AsyncSlots>(rt.executor(), 2);
  // Spawned on one strand, the tasks start, and so queue for a slot, in
  // spawn order.
  auto strand = asio::make_strand(rt.executor());
  struct Seen {
    std::mutex mu;
    int holding = 0;
    int most = 0;
    std::vector<int> order;
  };
  auto seen = std::make_shared<Seen>();
  constexpr int kTasks = 8;
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        strand,
        [slots, seen, i]() -> asio::awaitable<void> {
          if (!co_await slots->acquire()) co_return;
          {
            std::lock_guard lock(seen->mu);
            seen->order.push_back(i);
            seen->most = std::max(seen->most, ++seen->holding);
          }
          asio::steady_timer hold(co_await asio::this_coro::executor, 20ms);
          co_await hold.async_wait(asio::use_awaitable);
          {
            std::lock_guard lock(seen->mu);
            --seen->holding;
          }
          slots->release();
        },
        [&finished](std::exception_ptr) { finished.fetch_add(1); });
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (finished.load() < kTasks && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(finished.load(), kTasks);
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->most, 2);
  EXPECT_EQ(seen->order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(SkyHaulAsyncSlots, ACancelledWaitHoldsNoSlot) {
  runtime::Runtime rt("slots-test", 2);
  auto slots = std::make_shared<skyhaul::AsyncSlots>(rt.executor(), 1);
  auto strand = asio::make_strand(rt.executor());
  asio::cancellation_signal signal;
  std::promise<bool> first, cancelled, after;
  asio::co_spawn(strand, [slots]() -> asio::awaitable<bool> { co_return co_await slots->acquire(); },
                 [&first](std::exception_ptr, bool held) { first.set_value(held); });
  ASSERT_TRUE(first.get_future().get());
  // All slots held: this wait stays pending until cancelled.
  asio::post(strand, [&] {
    asio::co_spawn(strand, [slots]() -> asio::awaitable<bool> { co_return co_await slots->acquire(); },
                   asio::bind_cancellation_slot(signal.slot(), [&cancelled](std::exception_ptr, bool held) {
                     cancelled.set_value(held);
                   }));
  });
  std::this_thread::sleep_for(20ms);
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto cancelled_future = cancelled.get_future();
  ASSERT_EQ(cancelled_future.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(cancelled_future.get());
  // Giving the one slot back makes it free for the next holder: the
  // cancelled waiter took nothing.
  slots->release();
  asio::co_spawn(strand, [slots]() -> asio::awaitable<bool> { co_return co_await slots->acquire(); },
                 [&after](std::exception_ptr, bool held) { after.set_value(held); });
  auto after_future = after.get_future();
  ASSERT_EQ(after_future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(after_future.get());
}

// --- Faults -----------------------------------------------------------------------

TEST_F(SkyHaulReaderTest, FaultMatrix) {
  const char* kStorage = "^/__storage/";
  const char* kLinks = "/result/chunks/";
  enum class Ends { Complete, Failed };
  struct Case {
    const char* name;
    json::object config;
    std::vector<json::object> faults;
    Ends ends = Ends::Complete;
    // For a failure: its kind and how its message starts.
    ErrorKind kind = ErrorKind::Internal;
    std::string error_prefix = "";
    ClientSettings settings{};
    // Another failure as sound, when timing decides which one comes first.
    std::optional<std::pair<ErrorKind, std::string>> or_failure{};
    // When given: the storage requests the read makes, the most chunk-links
    // requests it may make, the download retries it logs, and a bound on its
    // run time.
    std::optional<std::size_t> downloads{};
    std::optional<std::size_t> most_link_requests{};
    std::optional<std::size_t> retries{};
    std::optional<std::chrono::seconds> within{};
    // When given: the downloads refused as expired that were retried.
    std::optional<std::size_t> refusals{};
  };
  const ClientSettings short_timeout{.read_timeout = 8s};
  const ClientSettings one_at_a_time{.max_chunks_in_memory = 1};
  using E = Ends;
  const std::vector<Case> cases = {
      {"a 500 on two downloads", {}, {{{"path", kStorage}, {"action", "error"}, {"status", 500}, {"times", 2}}}},
      {"connections reset before the answer", {}, {{{"path", kStorage}, {"action", "reset"}, {"times", 2}}}},
      {"bodies cut short", {}, {{{"path", kStorage}, {"action", "truncate"}, {"times", 2}}}},
      {"bodies with a flipped byte", {}, {{{"path", kStorage}, {"action", "corrupt"}, {"times", 2}}}},
      {"slow bodies", {}, {{{"path", kStorage}, {"action", "slow"}, {"rate", 100000}, {"times", 2}}}},
      {"a body that stalls past the read time limit",
       {},
       {{{"path", kStorage}, {"action", "stall"}, {"seconds", 4.0}, {"times", 1}}},
       E::Complete,
       ErrorKind::Internal,
       "",
       {.read_timeout = 2s}},
      {"links that expire between fetch and download",
       {{"link_ttl_seconds", 31.2}},
       {{{"path", kStorage}, {"action", "delay"}, {"seconds", 1.5}, {"times", 1}}},
       E::Complete,
       ErrorKind::Internal,
       "",
       {.max_chunks_in_memory = 2}},
      {"a storage that fails every download",
       {},
       {{{"path", kStorage}, {"action", "error"}, {"status", 500}, {"times", -1}}},
       E::Failed,
       ErrorKind::Internal,
       "Internal: "},
      {"links the storage calls expired",
       {},
       {{{"path", kStorage}, {"action", "expire_link"}, {"times", -1}}},
       E::Failed,
       ErrorKind::Internal,
       "PermissionDenied: "},
      // Before the links' own expiration: each refused link is refreshed
      // once and downloaded again (pages from 4 and 8, and at most one
      // refresh each).
      {"links the storage refuses as expired early",
       {},
       {{{"path", kStorage}, {"action", "revoke_link"}, {"times", 2}}},
       E::Complete,
       ErrorKind::Internal,
       "",
       {},
       {},
       12,
       4,
       0},
      // A refusal as expired costs one attempt and brings a refresh, also
      // when the refused link was fresh from one: the chunk fails only when
      // its attempts are used up, with the last refusal's error.
      // One link per page: the chunks refused together each need a
      // refresh request of their own. The refusals are tied to chunks (1,
      // and 2 and 3 twice each, all among the first on the wire) rather
      // than to the next five downloads: which chunk the next download is
      // for depends on how the concurrent transfers interleave, and five
      // refusals of one chunk use up its attempts (the next row).
      {"a storage that refuses five downloads of three chunks as expired",
       {{"links_per_response", 1}},
       {{{"path", kStorage}, {"action", "expire_link"}, {"chunk", 1}, {"times", 1}},
        {{"path", kStorage}, {"action", "expire_link"}, {"chunk", 2}, {"times", 2}},
        {{"path", kStorage}, {"action", "expire_link"}, {"chunk", 3}, {"times", 2}}},
       E::Complete,
       ErrorKind::Internal,
       "",
       {},
       {},
       15,
       15,
       0,
       {},
       5},
      // Other chunks download alongside it, so how many of them finish
      // before the failure ends the read is left open.
      {"one chunk refused as expired five times while others download",
       {{"links_per_response", 1}},
       {{{"path", kStorage}, {"action", "expire_link"}, {"chunk", 2}, {"times", 5}}},
       E::Failed,
       ErrorKind::Internal,
       "PermissionDenied: HTTP 403",
       {},
       {},
       {},
       {},
       0,
       {},
       4},
      {"one chunk refused as expired on four tries",
       {},
       {{{"path", kStorage}, {"action", "expire_link"}, {"times", 4}}},
       E::Complete,
       ErrorKind::Internal,
       "",
       one_at_a_time,
       {},
       14,
       7,
       0,
       {},
       4},
      {"links revoked three times",
       {{"links_per_response", 1}},
       {{{"path", kStorage}, {"action", "revoke_link"}, {"times", 3}}},
       E::Complete,
       ErrorKind::Internal,
       "",
       {},
       {},
       13,
       13,
       0,
       {},
       3},
      {"one chunk's links revoked three times",
       {},
       {{{"path", kStorage}, {"action", "revoke_link"}, {"times", 3}}},
       E::Complete,
       ErrorKind::Internal,
       "",
       one_at_a_time,
       {},
       13,
       6,
       0,
       {},
       3},
      {"one chunk refused as expired on every try",
       {},
       {{{"path", kStorage}, {"action", "expire_link"}, {"times", -1}}},
       E::Failed,
       ErrorKind::Internal,
       "PermissionDenied: HTTP 403",
       one_at_a_time,
       {},
       5,
       7,
       0,
       {},
       4},
      {"every download reset",
       {},
       {{{"path", kStorage}, {"action", "reset"}, {"times", -1}}},
       E::Failed,
       ErrorKind::Internal,
       "NetworkError: HTTP request failed after 5 attempts: "},
      // No byte for a quarter of the request timeout (2 s) fails an attempt.
      {"a storage that accepts one download and never answers it",
       {},
       {{{"path", kStorage}, {"action", "delay"}, {"seconds", 60.0}, {"times", 1}}},
       E::Complete,
       ErrorKind::Internal,
       "",
       short_timeout,
       {},
       {},
       {},
       1,
       8s},
      {"a storage that accepts every download and never answers",
       {},
       {{{"path", kStorage}, {"action", "delay"}, {"seconds", 60.0}, {"times", -1}}},
       E::Failed,
       ErrorKind::Internal,
       "NetworkError: HTTP request failed after 5 attempts: ",
       short_timeout,
       {},
       {},
       {},
       {},
       24s},
      // Requests that no retry can make: the chunk fails at its first try.
      {"link URLs of another scheme",
       {{"links_url", "ftp://127.0.0.1/results/x"}},
       {},
       E::Failed,
       ErrorKind::Internal,
       "Internal: Failed to build download request: invalid URL",
       {},
       {},
       0,
       {},
       0},
      {"file link URLs",
       {{"links_url", "file:///etc/hostname"}},
       {},
       E::Failed,
       ErrorKind::Internal,
       "Internal: Failed to build download request: invalid URL",
       {},
       {},
       0,
       {},
       0},
      {"malformed link URLs",
       {{"links_url", "http://[::1/results/x"}},
       {},
       E::Failed,
       ErrorKind::Internal,
       "Internal: Failed to build download request: invalid URL",
       {},
       {},
       0,
       {},
       0},
      // Rows the result owes are never dropped in silence.
      {"link pages that name no next chunk, and no chunk count", {{"links_no_continuation", true}}, {}},
      {"a chunk body with fewer rows than its link declares",
       {{"link_short_chunk", 2}, {"link_short_chunk_rows", 150}},
       {},
       E::Failed,
       ErrorKind::DataLoss,
       "Chunk 2 holds 150 rows but its link declares 400"},
      {"a schema-only chunk body where its link declares rows",
       {{"link_short_chunk", 1}, {"link_short_chunk_rows", 0}},
       {},
       E::Failed,
       ErrorKind::DataLoss,
       "Chunk 1 holds 0 rows but its link declares 400"},
      // One download at a time: the refresh cases then meet no contention.
      {"refresh answers that fail",
       {{"link_ttl_seconds", 10.0}},
       {{{"path", kLinks}, {"action", "error"}, {"status", 503}, {"times", -1}}},
       E::Failed,
       ErrorKind::Internal,
       "Internal: Link refresh RPC failed for chunk 0",
       {.max_chunks_in_memory = 1}},
      {"refresh answers with the same URL",
       {{"link_ttl_seconds", 10.0}, {"links_reuse_url", true}},
       {},
       E::Failed,
       ErrorKind::Internal,
       "Unavailable: Link for chunk 0 not refreshed by the concurrent refresh window (URL unchanged); retry would help",
       {.max_chunks_in_memory = 1}},
      {"refresh answers with a hole",
       {{"link_ttl_seconds", 10.0}, {"links_omit_chunk", 1}},
       {},
       E::Failed,
       ErrorKind::Internal,
       "Internal: Link refresh RPC failed for chunk 0",
       {.max_chunks_in_memory = 1}},
      // Whether the last page is in by the time the consumer reaches the hole
      // decides which of the two errors ends the result.
      {"link pages with a hole",
       {{"links_omit_chunk", 5}},
       {},
       E::Failed,
       ErrorKind::DataLoss,
       "Result links ended at chunk 5 but the manifest announced 10 chunks",
       {},
       std::pair{ErrorKind::InvalidArgument, std::string("Chunk 5 not available")}},
  };
  const std::int64_t kRows = 4000;
  // Warm-up: process-wide parts (the HTTP worker, loggers) exist from here on.
  {
    LinkClient warm(warehouse_->info(), {});
    ASSERT_TRUE(warm.ok());
    (void)warm.read_all(rows_sql(10));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    warehouse_->admin("POST", "/__admin/reset");
    json::object config{{"links_threshold_bytes", 0}, {"lz4_enabled", true}, {"link_chunk_rows", 400},
                        {"links_per_response", 4}};
    for (const auto& kv : c.config) config[kv.key()] = kv.value();
    warehouse_->patch_config(config);
    for (const auto& f : c.faults) warehouse_->add_fault(f);
    const std::size_t tasks = threads();
    std::weak_ptr<client::VantrelHttpClient> http;
    {
      LinkClient client(warehouse_->info(), c.settings);
      ASSERT_TRUE(client.ok());
      http = client.http();
      logging::EventCapture capture;
      auto response = client.execute(rows_sql(kRows));
      ASSERT_TRUE(response.has_value());
      warehouse_->clear_requests();
      const auto started = std::chrono::steady_clock::now();
      Read got = client.read(*response);
      const auto took = std::chrono::steady_clock::now() - started;
      if (c.within) {
        EXPECT_LT(took, *c.within) << "took " << std::chrono::duration<double>(took).count() << " s";
      }
      if (c.downloads) {
        EXPECT_EQ(downloads(), *c.downloads);
      }
      if (c.most_link_requests) {
        EXPECT_LE(link_requests(), *c.most_link_requests);
      }
      if (c.retries) {
        EXPECT_EQ(capture.containing("download failed (attempt").size(), *c.retries);
      }
      if (c.refusals) {
        EXPECT_EQ(capture.containing("download refused as expired (attempt").size(), *c.refusals);
      }
      // A row that goes wrong leaves the later rows to run.
      if (c.ends == E::Complete) {
        EXPECT_FALSE(got.error) << got.error->to_string();
        EXPECT_EQ(got.row_fault, "");
        EXPECT_EQ(got.rows, kRows);
      } else if (!got.error) {
        ADD_FAILURE() << "read " << got.rows << " rows without an error";
      } else {
        const bool expected = got.error->kind == c.kind && got.error->message.starts_with(c.error_prefix);
        const bool alternative = c.or_failure && got.error->kind == c.or_failure->first &&
                                 got.error->message.starts_with(c.or_failure->second);
        EXPECT_TRUE(expected || alternative) << got.error->to_string();
        // Presigned URLs never reach an error.
        EXPECT_EQ(got.error->to_string().find("X-Signature"), std::string::npos) << got.error->to_string();
        // No partial result passes for a whole one, and the failure stays.
        EXPECT_EQ(got.row_fault, "");
        EXPECT_LT(got.rows, kRows);
        EXPECT_TRUE(got.error_again.has_value());
        if (got.error_again) {
          EXPECT_EQ(got.error_again->to_string(), got.error->to_string());
        }
      }
    }
    warehouse_->admin("DELETE", "/__admin/faults");
    EXPECT_TRUE(settles(http, tasks)) << "HTTP client still held: " << !http.expired() << ", threads "
                                      << threads() << " > " << tasks;
  }
}

TEST_F(SkyHaulReaderTest, DroppingAReaderMidReadStopsItsDownloads) {
  warehouse_->patch_config({{"link_chunk_rows", 200}, {"links_per_response", 10}});
  // Chunks 0 and 1 (the two the bound lets start) download; every later
  // download stalls mid-body for a long time.
  warehouse_->add_fault({{"path", "^/__storage/"}, {"action", "stall"}, {"seconds", 20.0}, {"skip", 2}, {"times", -1}});
  {
    LinkClient warm(warehouse_->info(), {});
    ASSERT_TRUE(warm.ok());
  }
  const std::size_t tasks = threads();
  const auto started = std::chrono::steady_clock::now();
  std::weak_ptr<client::VantrelHttpClient> http;
  {
    LinkClient client(warehouse_->info(), {.max_chunks_in_memory = 2});
    ASSERT_TRUE(client.ok());
    http = client.http();
    auto response = client.execute(rows_sql(4000));
    ASSERT_TRUE(response.has_value());
    std::unique_ptr<ResultReader> reader = client.reader_for(*response);
    ASSERT_NE(reader, nullptr);
    auto first = testing::await_on(client.rt(), [](ResultReader& r) -> asio::awaitable<bool> {
      auto b = co_await r.next_batch();
      co_return b && *b && (*b)->num_rows() == 200;
    }(*reader));
    ASSERT_TRUE(first.has_value() && *first);
    // Dropped while chunk 2 is stuck mid-body.
    reader.reset();
  }
  const std::size_t after_drop = downloads();
  EXPECT_TRUE(settles(http, tasks)) << "HTTP client still held: " << !http.expired() << ", threads " << threads()
                                    << " > " << tasks;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(downloads(), after_drop) << "downloads went on after the reader was dropped";
}

TEST_F(SkyHaulReaderTest, AbandoningAReaderWhileAPassWaitsStartsNothingAndSaysNothingAboveDebug) {
  // Only chunk 0's link comes with the statement and every links request is
  // held: once chunk 0 is taken, the scheduling pass that the taking started
  // waits for the held links request, holding the provider. Abandoning the
  // reader then must stop that pass, not only a provider being destroyed.
  warehouse_->patch_config({{"link_chunk_rows", 200}, {"links_per_response", 1}});
  warehouse_->add_fault({{"path", "/result/chunks/"}, {"action", "delay"}, {"seconds", 1.0}, {"times", -1}});
  LinkClient client(warehouse_->info(), {.max_chunks_in_memory = 1});
  ASSERT_TRUE(client.ok());
  auto response = client.execute(rows_sql(4000));
  ASSERT_TRUE(response.has_value());
  std::unique_ptr<ResultReader> reader = client.reader_for(*response);
  ASSERT_NE(reader, nullptr);
  logging::EventCapture capture;
  auto first = testing::await_on(client.rt(), [](ResultReader& r) -> asio::awaitable<bool> {
    auto b = co_await r.next_batch();
    co_return b && *b && (*b)->num_rows() == 200;
  }(*reader));
  ASSERT_TRUE(first.has_value() && *first);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (link_requests() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(link_requests(), 1u);

  reader->abandon();
  const std::size_t asked = link_requests() + downloads();
  // The held request ends after a second; whatever would follow it (the
  // pass's own links request, chunk 1's download) has time to start.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(link_requests() + downloads(), asked) << "a request started after the reader was abandoned";
  for (const auto& event : capture.events()) {
    EXPECT_GT(event.level, logging::Level::Warn) << event.message;
  }
  reader.reset();
}

TEST_F(SkyHaulReaderTest, AClosedStatementsResultServesWhatIsOnTheWireThenEndsWithOneClosedError) {
  // Chunks 0 and 1 come with the statement; the download of chunk 1 and the
  // links request for chunk 2 on are held for a second. Once chunk 0 is read
  // the caller's statement close (ResultSwitch::statement_closed) comes
  // while both are on the wire: they finish, chunk 1 is still read, and the
  // read ends at chunk 2 with the closed error, without another request.
  warehouse_->patch_config({{"link_chunk_rows", 200}, {"links_per_response", 2}});
  warehouse_->add_fault({{"path", "/result/chunks/"}, {"action", "delay"}, {"seconds", 1.0}, {"times", -1}});
  warehouse_->add_fault(
      {{"path", "^/__storage/"}, {"action", "delay"}, {"seconds", 1.0}, {"times", -1}, {"skip", 1}});
  LinkClient client(warehouse_->info(), {.max_chunks_in_memory = 1});
  ASSERT_TRUE(client.ok());
  auto response = client.execute(rows_sql(4000));
  ASSERT_TRUE(response.has_value());
  std::unique_ptr<ResultReader> reader = client.reader_for(*response);
  ASSERT_NE(reader, nullptr);
  std::shared_ptr<ResultSwitch> result_switch = reader->result_switch();
  ASSERT_NE(result_switch, nullptr);
  logging::EventCapture capture;
  auto next_rows = [&]() -> Result<std::int64_t> {
    auto rows = testing::await_on(client.rt(), [](ResultReader& r) -> asio::awaitable<Result<std::int64_t>> {
      auto b = co_await r.next_batch();
      if (!b) co_return fail(std::move(b).error());
      co_return *b ? (*b)->num_rows() : -1;
    }(*reader));
    if (!rows) return fail(QuarnError::internal().append_message("time limit"));
    return *rows;
  };
  ASSERT_EQ(next_rows().value_or(0), 200);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((downloads() < 2 || link_requests() < 1) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(downloads(), 2u);
  ASSERT_EQ(link_requests(), 1u);

  result_switch->statement_closed();
  const std::size_t asked = link_requests() + downloads();
  EXPECT_EQ(next_rows().value_or(0), 200) << "the chunk on the wire at the close was not served";
  Result<std::int64_t> ended = next_rows();
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(is_statement_closed_by_caller(ended.error())) << ended.error().to_string();
  EXPECT_EQ(ended.error().kind, ErrorKind::InvalidStatementHandle);
  Result<std::int64_t> again = next_rows();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, ended.error().message);
  // The held links request has ended; whatever would follow it has time to
  // start.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(link_requests() + downloads(), asked) << "a request started after the statement was closed";
  for (const auto& event : capture.events()) {
    EXPECT_GT(event.level, logging::Level::Warn) << event.message;
  }
  reader.reset();
}

}  // namespace
}  // namespace quarn::reader
