/*
 * Tests the personal access token provider through its AuthProvider interface: the header value,
 * extra headers, many concurrent callers, and the redacted diagnostic form. Each coroutine is
 * driven by the local run helper, which runs a fresh io_context for at most ten seconds and then
 * takes the future's value.
 */
#include "auth/pat.h"

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quarn::auth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `aw` to completion on a fresh io_context, bounded in time.
template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.run_for(10s);
  // Records a failure when the coroutine did not finish within the bound.
  EXPECT_EQ(fut.wait_for(0s), std::future_status::ready);
  return fut.get();
}

TEST(PersonalAccessToken, HeaderIsBearerAndTheTokenByteForByte) {
  struct Row {
    std::string_view name;
    std::string token;
  };
  const Row rows[] = {
      {"plain", "dapi0123456789abcdef"},
      {"blanks kept, nothing trimmed", "  tok en  "},
      {"non-ASCII bytes", "t\xc3\xb6k\xff"},
      {"empty", ""},
      // Header-value checks (CR, LF, NUL) belong to the HTTP client, which
      // refuses such a value; the provider passes it on untouched.
      {"CR LF and NUL passed on", std::string("a\r\nb\0c", 6)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto pat = PersonalAccessToken::create(row.token);
    std::shared_ptr<client::AuthProvider> provider = pat;
    const Result<std::string> header = run(provider->authorization_header());
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(*header, "Bearer " + row.token);
    // Seven is the length of "Bearer ", so this check proves nothing was added or trimmed. The NUL
    // row relies on the explicit length 6 passed to its std::string constructor.
    EXPECT_EQ(header->size(), 7 + row.token.size());
    EXPECT_EQ(pat->header_value(), *header);
    const Result<client::HeaderList> extra = run(provider->extra_headers());
    ASSERT_TRUE(extra.has_value());
    EXPECT_TRUE(extra->empty());
  }
}

TEST(PersonalAccessToken, ConcurrentCallersGetTheSameValue) {
  auto provider = PersonalAccessToken::create("tok");
  asio::io_context io;
  constexpr int kCalls = 200;
  std::atomic<int> ok{0};
  for (int i = 0; i < kCalls; ++i) {
    asio::co_spawn(
        io,
        [provider, &ok]() -> asio::awaitable<void> {
          auto header = co_await provider->authorization_header();
          if (header && *header == "Bearer tok") ++ok;
        },
        asio::detached);
  }
  std::vector<std::jthread> threads;
  // Eight threads run the same io_context, so the 200 coroutines may resume concurrently. Each
  // thread returns once the context runs out of work.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { io.run_for(10s); });
  // Clearing the vector joins every jthread, so all coroutines have finished before ok is read.
  threads.clear();
  EXPECT_EQ(ok.load(), kCalls);
}

TEST(PersonalAccessToken, DiagnosticFormRedactsTheToken) {
  PersonalAccessToken pat("dapiSECRET\"");
  // The token includes a quote to show that neither it nor an escaped form reaches the output.
  EXPECT_EQ(pat.debug_string(), R"(PersonalAccessToken { token: "<redacted>" })");
  EXPECT_EQ(pat.debug_string(FormLayout::Alternate),
            "PersonalAccessToken {\n    token: \"<redacted>\",\n}");
  const client::AuthProvider& as_provider = pat;
  EXPECT_THAT(as_provider.debug_string(), ::testing::Not(::testing::HasSubstr("SECRET")));
}

}  // namespace
}  // namespace quarn::auth
