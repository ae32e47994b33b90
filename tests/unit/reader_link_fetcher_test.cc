// The link fetcher's continuation rules against exact server answers: where
// the next links request starts, when the links are all fetched, how breaches
// of the continuation contract are repaired and warned about (once each), the
// pages get_links answers from its cache, and when the background prefetch
// runs and stops.
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client/request_gate.h"
#include "logging/capture.h"
#include "reader/skyhaul/link_fetcher.h"
#include "support/scripted_link_transport.h"

namespace quarn::reader::skyhaul {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

SkyHaulLink link(std::int64_t index, std::optional<std::int64_t> next = std::nullopt, std::int64_t rows = 10) {
  SkyHaulLink l;
  l.url = fmt::format("https://store.example/c{}?sig=secret", index);
  l.expiration.utc = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() + 1h);
  l.chunk_index = index;
  // Chunk indexes near the top of the range stand for offsets past it.
  l.row_offset = index > kMax / rows ? kMax : index * rows;
  l.row_count = rows;
  l.next_chunk_index = next;
  return l;
}

std::vector<SkyHaulLink> links(std::int64_t from, std::int64_t to, std::optional<std::int64_t> last_next) {
  std::vector<SkyHaulLink> out;
  for (std::int64_t i = from; i <= to; ++i) out.push_back(link(i, i == to ? last_next : std::optional(i + 1)));
  return out;
}

// A chunks response body with links `from`..`to` (the last one naming
// `last_next`), and a top-level next_chunk_index when given.
std::string body(std::int64_t from, std::int64_t to, std::optional<std::int64_t> last_next,
                 std::optional<std::int64_t> page_next = std::nullopt) {
  std::string items;
  for (std::int64_t i = from; i <= to; ++i) {
    const std::optional<std::int64_t> next = i == to ? last_next : std::optional(i + 1);
    items += fmt::format(
        R"({}{{"external_link": "https://store.example/c{}?sig=x", "expiration": "2200-01-01T00:00:00Z",
            "chunk_index": {}, "row_offset": {}, "row_count": 10, "byte_count": 1{}}})",
        items.empty() ? "" : ",", i, i, i * 10, next ? fmt::format(R"(, "next_chunk_index": {})", *next) : "");
  }
  return fmt::format(R"({{"external_links": [{}]{}}})", items,
                     page_next ? fmt::format(R"(, "next_chunk_index": {})", *page_next) : "");
}

struct Fixture {
  asio::io_context io;
  std::shared_ptr<testing::ScriptedLinkTransport> transport = std::make_shared<testing::ScriptedLinkTransport>();

  std::shared_ptr<VeskChunkLinkFetcher> make(std::vector<SkyHaulLink> initial, std::optional<std::int64_t> total,
                                             std::uint64_t window = 10,
                                             std::optional<std::int64_t> total_rows = std::nullopt,
                                             std::shared_ptr<client::RequestGate> gate = nullptr) {
    return VeskChunkLinkFetcher::create({.statement_id = "stmt",
                                         .initial_links = std::move(initial),
                                         .total_chunk_count = total,
                                         .total_row_count = total_rows,
                                         .link_prefetch_window = window,
                                         .runtime = io.get_executor(),
                                         .transport = transport,
                                         .gate = std::move(gate)});
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    auto future = asio::co_spawn(io, std::move(op), asio::use_future);
    io.restart();
    io.run_for(5s);
    return future.get();
  }
  // Lets background runs finish.
  void settle() {
    io.restart();
    io.run_for(2s);
  }
};

std::size_t warnings(const logging::EventCapture& capture, std::string_view part) {
  std::size_t n = 0;
  for (const auto& e : capture.containing(part)) n += e.level == logging::Level::Warn ? 1 : 0;
  return n;
}

TEST(LinkFetcher, ContinuationOfTheInitialLinks) {
  struct Case {
    const char* name;
    std::vector<SkyHaulLink> initial;
    std::optional<std::int64_t> total;
    std::int64_t next_server_fetch;
    bool all_fetched;
    const char* warning;  // part of the one warning due, or empty
    // The manifest's total_row_count (each link holds 10 rows).
    std::optional<std::int64_t> total_rows = std::nullopt;
  } cases[] = {
      {"next_chunk_index behind the links is clamped forward", links(0, 7, 5), std::nullopt, 8, false,
       "non-monotonic `next_chunk_index` (initial response)"},
      {"next_chunk_index ahead is kept", links(0, 3, 9), std::nullopt, 9, false, ""},
      {"no continuation and no total ends the links", links(0, 3, std::nullopt), std::nullopt, 4, true,
       "neither `next_chunk_index` nor `total_chunk_count` (initial response)"},
      {"the last chunk of the total ends the links quietly", links(0, 3, std::nullopt), 4, 4, true, ""},
      {"a total beyond the links continues from it", links(0, 3, std::nullopt), 9, 4, false,
       "falling back to `total_chunk_count`"},
      {"the largest chunk index saturates", {link(kMax)}, std::nullopt, kMax, true, "neither"},
      {"no continuation while rows are owed goes on at the next chunk", links(0, 3, std::nullopt), std::nullopt, 4,
       false, "the links continue at chunk 4", 120},
      {"no continuation after every row ends the links quietly", links(0, 3, std::nullopt), std::nullopt, 4, true, "",
       40},
      {"a chunk count ends the links even while rows are owed", links(0, 3, std::nullopt), 4, 4, true, "", 120},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::EventCapture capture;
    Fixture f;
    auto fetcher = f.make(c.initial, c.total, /*window=*/0, c.total_rows);
    EXPECT_EQ(fetcher->next_server_fetch_index(), c.next_server_fetch);
    EXPECT_EQ(fetcher->all_links_fetched(), c.all_fetched);
    const std::string warning = c.warning;
    EXPECT_EQ(warnings(capture, "Server"), warning.empty() ? 0u : 1u);
    if (!warning.empty()) {
      EXPECT_EQ(capture.containing(warning).size(), 1u);
    }
    if (warning.starts_with("non-monotonic")) {
      auto e = capture.containing(warning).at(0);
      EXPECT_EQ(logging::field_value(e, "server_next_chunk_index"), "5");
      EXPECT_EQ(logging::field_value(e, "last_chunk_index"), "7");
      EXPECT_EQ(logging::field_value(e, "clamped_to"), "8");
    }
  }
}

TEST(LinkFetcher, RunawayCeiling) {
  EXPECT_EQ(VeskChunkLinkFetcher::runaway_ceiling(std::nullopt), 10000);
  EXPECT_EQ(VeskChunkLinkFetcher::runaway_ceiling(500), 10000);
  EXPECT_EQ(VeskChunkLinkFetcher::runaway_ceiling(2000), 20000);
  EXPECT_EQ(VeskChunkLinkFetcher::runaway_ceiling(kMax / 2), kMax);
  EXPECT_EQ(VeskChunkLinkFetcher::runaway_ceiling(-5), 10000);
}

TEST(LinkFetcher, PagesFromTheCache) {
  Fixture f;
  // Links 0..3 cached; the server would continue at 6 (4 and 5 never came).
  auto fetcher = f.make(links(0, 3, 6), std::nullopt, /*window=*/0);
  auto page = f.run(fetcher->get_links(1, 0));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->links.size(), 3u);
  EXPECT_EQ(page->links.front().chunk_index, 1);
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->next_chunk_index, 4);
  // Below the continuation but not cached: an empty page that names itself.
  page = f.run(fetcher->get_links(5, 0));
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->links.empty());
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->next_chunk_index, 5);
  EXPECT_TRUE(f.transport->calls().empty());
}

TEST(LinkFetcher, SynchronousFetchAtACacheMiss) {
  logging::EventCapture capture;
  Fixture f;
  auto fetcher = f.make(links(0, 1, 2), std::nullopt, /*window=*/0);
  // An empty page that claims more, twice: moved forward, warned once.
  f.transport->push(R"({"external_links": [], "next_chunk_index": 42})");
  auto page = f.run(fetcher->get_links(2, 20));
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_TRUE(page->links.empty());
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->next_chunk_index, std::nullopt);
  EXPECT_EQ(fetcher->next_server_fetch_index(), 42);
  f.transport->push(R"({"external_links": []})");
  page = f.run(fetcher->get_links(42, 0));
  ASSERT_TRUE(page);
  EXPECT_FALSE(page->has_more);
  EXPECT_TRUE(fetcher->all_links_fetched());
  EXPECT_EQ(warnings(capture, "empty batch with has_more=true"), 1u);
  ASSERT_EQ(f.transport->calls().size(), 2u);
  EXPECT_EQ(f.transport->calls()[0], std::make_pair(std::int64_t{2}, std::int64_t{20}));
  // After the end, past the cached links: an empty final page, no request.
  page = f.run(fetcher->get_links(50, 0));
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->links.empty());
  EXPECT_FALSE(page->has_more);
  EXPECT_EQ(f.transport->calls().size(), 2u);
}

TEST(LinkFetcher, PagesWithoutContinuationGoOnWhileRowsAreOwed) {
  logging::EventCapture capture;
  Fixture f;
  // 12 chunks of 10 rows in pages of 5, no page naming a next chunk.
  auto fetcher = f.make(links(0, 4, std::nullopt), std::nullopt, /*window=*/0, /*total_rows=*/120);
  f.transport->push(body(5, 9, std::nullopt));
  f.transport->push(body(10, 11, std::nullopt));
  auto page = f.run(fetcher->get_links(5, 50));
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->links.size(), 5u);
  EXPECT_TRUE(page->has_more);
  EXPECT_EQ(page->next_chunk_index, 10);
  page = f.run(fetcher->get_links(10, 100));
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->links.size(), 2u);
  EXPECT_FALSE(page->has_more);
  EXPECT_TRUE(fetcher->all_links_fetched());
  EXPECT_EQ(f.transport->calls(), (std::vector<std::pair<std::int64_t, std::int64_t>>{{5, 50}, {10, 100}}));
  EXPECT_EQ(warnings(capture, "Server emitted neither"), 1u);
  // A refresh of a page without continuation does not end the links early
  // either.
  Fixture g;
  auto refreshed = g.make(links(0, 4, std::nullopt), std::nullopt, /*window=*/0, /*total_rows=*/120);
  g.transport->push(body(2, 6, std::nullopt));
  ASSERT_TRUE(g.run(refreshed->refresh_links(2, 20)));
  EXPECT_FALSE(refreshed->all_links_fetched());
  EXPECT_EQ(refreshed->next_server_fetch_index(), 7);
}

TEST(LinkFetcher, EachPageIsRequestedOnce) {
  // Callers that miss the cache for the same page at once, beside the
  // prefetch run (which the misses start, and which starts at once with a
  // window): one request between them, and every caller gets the page.
  for (std::uint64_t window : {0u, 10u}) {
    SCOPED_TRACE(window);
    Fixture f;
    f.transport->set_delay(50ms);
    for (int i = 0; i < 4; ++i) f.transport->push(body(2, 3, std::nullopt));
    auto fetcher = f.make(links(0, 1, 2), /*total=*/4, window);
    std::vector<std::future<Result<ChunkLinkPage>>> pages;
    for (int i = 0; i < 3; ++i) pages.push_back(asio::co_spawn(f.io, fetcher->get_links(2, 20), asio::use_future));
    f.io.restart();
    f.io.run_for(2s);
    for (auto& future : pages) {
      ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
      auto page = future.get();
      ASSERT_TRUE(page) << page.error().to_string();
      ASSERT_EQ(page->links.size(), 2u);
      EXPECT_EQ(page->links.front().chunk_index, 2);
      EXPECT_FALSE(page->has_more);
    }
    EXPECT_EQ(f.transport->calls().size(), 1u);
  }
}

TEST(LinkFetcher, AFailedRequestChangesNothing) {
  Fixture f;
  auto fetcher = f.make(links(0, 1, 2), std::nullopt, /*window=*/0);
  f.transport->push(QuarnError::unavailable());
  auto page = f.run(fetcher->get_links(2, 0));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind, ErrorKind::Unavailable);
  EXPECT_EQ(fetcher->next_server_fetch_index(), 2);
  EXPECT_FALSE(fetcher->all_links_fetched());
}

TEST(LinkFetcher, PrefetchRunsUpToTheWindowAndStops) {
  Fixture f;
  // Window 4 from consumer 0: pages from 2, 4 (target 4 is reached, then
  // passed), nothing more.
  f.transport->push(body(2, 3, 4));
  f.transport->push(body(4, 5, 6));
  f.transport->push(body(6, 7, 8));
  auto fetcher = f.make(links(0, 1, 2), std::nullopt, /*window=*/4);
  f.settle();
  EXPECT_EQ(f.transport->calls(),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 20}, {4, 40}}));
  EXPECT_EQ(fetcher->next_server_fetch_index(), 6);
  EXPECT_FALSE(fetcher->prefetch_in_progress());
  // The consumer moves on: the run resumes from where it stopped.
  auto page = f.run(fetcher->get_links(3, 0));
  ASSERT_TRUE(page);
  f.settle();
  EXPECT_EQ(f.transport->calls().size(), 3u);
  EXPECT_EQ(f.transport->calls().back().first, 6);
}

TEST(LinkFetcher, PrefetchClaimIsReleasedWhenAheadOfTheWindow) {
  Fixture f;
  // next_server_fetch 11 > consumer 0 + window 10: no run.
  auto fetcher = f.make(links(0, 10, 11), std::nullopt, /*window=*/10);
  f.settle();
  EXPECT_TRUE(f.transport->calls().empty());
  EXPECT_FALSE(fetcher->prefetch_in_progress());
  // Exactly at the target a run starts.
  Fixture g;
  auto at_target = g.make(links(0, 9, 10), std::nullopt, /*window=*/10);
  g.settle();
  ASSERT_EQ(g.transport->calls().size(), 1u);
  EXPECT_EQ(g.transport->calls()[0].first, 10);
}

TEST(LinkFetcher, APageThatDoesNotAdvanceEndsThePrefetchRun) {
  Fixture f;
  // The server answers the request from 2 with links that end before 2 and
  // no continuation past it, again and again.
  for (int i = 0; i < 5; ++i) f.transport->push(body(0, 1, 2));
  auto fetcher = f.make(links(0, 1, 2), std::nullopt, /*window=*/10);
  f.settle();
  EXPECT_EQ(f.transport->calls().size(), 1u);
  EXPECT_EQ(fetcher->next_server_fetch_index(), 2);
  EXPECT_FALSE(fetcher->prefetch_in_progress());
}

// The result's gate closes while a prefetch links request is on its way,
// and the fetcher hears of the close only through the gate (a statement
// close closes the result's gate before the fetcher). What the request meets
// then is the caller's doing, logged at debug only, and the fetcher is
// closed: nothing more is asked for.
TEST(LinkFetcher, AResultClosedThroughItsGateIsClosedForTheFetcher) {
  QuarnError gone = QuarnError::from_http_status(404);
  gone.message = "HTTP 404: Statement was closed.";
  const struct {
    const char* name;
    QuarnError answer;
  } cases[] = {
      {"the gate refuses the request", client::RequestGate::refused_error()},
      {"the closed statement answers the request", gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::EventCapture capture;
    Fixture f;
    f.transport->set_delay(100ms);
    f.transport->push(c.answer);
    auto gate = std::make_shared<client::RequestGate>();
    auto fetcher = f.make(links(0, 1, 2), std::nullopt, /*window=*/10, std::nullopt, gate);
    // One handler at a time until the prefetch run's request is out; its
    // answer waits for the delay, which runs only after the close.
    while (f.transport->calls().empty() && f.io.run_one() > 0) {
    }
    ASSERT_EQ(f.transport->calls().size(), 1u);
    gate->close();
    f.settle();
    EXPECT_FALSE(fetcher->prefetch_in_progress());
    const auto failed = capture.containing("Prefetch loop: failed to fetch links");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, logging::Level::Debug) << failed[0].message;
    for (const auto& event : capture.events()) {
      EXPECT_EQ(event.level, logging::Level::Debug) << event.message;
    }
    auto page = f.run(fetcher->get_links(2, 20));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind, ErrorKind::Cancelled);
    EXPECT_FALSE(f.run(fetcher->refresh_links(0, 0)));
    EXPECT_FALSE(f.run(fetcher->fetch_link(0)));
    EXPECT_EQ(f.transport->calls().size(), 1u);
  }
}

TEST(LinkFetcher, RefreshReplacesCachedLinks) {
  Fixture f;
  auto fetcher = f.make(links(0, 3, std::nullopt), 4, /*window=*/0);
  f.transport->push(body(1, 2, 3));
  auto fresh = f.run(fetcher->refresh_links(1, 10));
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->size(), 2u);
  EXPECT_EQ(fetcher->cached_link(1)->url, "https://store.example/c1?sig=x");
  EXPECT_EQ(fetcher->cached_link(3)->url, "https://store.example/c3?sig=secret");
  EXPECT_EQ(f.transport->calls().back(), std::make_pair(std::int64_t{1}, std::int64_t{10}));
}

TEST(LinkFetcher, ExpiryCountsThirtySecondsEarly) {
  const auto now = std::chrono::system_clock::now();
  SkyHaulLink l = link(0);
  l.expiration.utc = std::chrono::time_point_cast<std::chrono::nanoseconds>(now + 30s);
  EXPECT_TRUE(is_expired(l, now));
  l.expiration.utc += 1ms;
  EXPECT_FALSE(is_expired(l, now));
}

}  // namespace
}  // namespace quarn::reader::skyhaul
