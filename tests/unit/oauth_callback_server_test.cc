// The loopback listener of the browser sign-in: the request rules as tables
// without I/O, then the same rules against real sockets on 127.0.0.1.
#include "auth/oauth/callback_server.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/capture.h"
#include "support/async_run.h"

namespace quarn::auth::oauth {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::run_bounded;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string describe(const std::optional<CallbackResult>& r) {
  if (!r) return "none";
  // get_if yields null unless the success alternative is held. Anything else is then read as
  // CallbackFailure, and std::get throws bad_variant_access if it is not one.
  if (auto* s = std::get_if<CallbackSuccess>(&*r)) return "Success{" + s->code + "," + s->state + "}";
  const auto& f = std::get<CallbackFailure>(*r);
  return "Error{" + f.error + "," + f.error_description.value_or("<none>") + "," +
         f.state.value_or("<none>") + "}";
}

// The rows show the decoding rules. '+' becomes a space, and hex escapes decode in either letter
// case. A '%' that is not followed by two hex digits makes the whole result nullopt: in "%%41" the
// first '%' is followed by "%4". Empty input decodes to empty, and decoded bytes that are not
// valid UTF-8 are replaced.
TEST(CallbackQuery, UrlDecode) {
  struct Row {
    const char* text;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"a+b", "a b"},
      {"a%2Fb", "a/b"},
      {"%3d%3D", "=="},
      {"50%", std::nullopt},
      {"%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%%41", std::nullopt},
      {"", ""},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},  // not UTF-8: replaced
  };
  for (const Row& row : rows) {
    // SCOPED_TRACE tags any failure with the row's input, so a failing row can be told apart
    // inside the loop.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(url_decode(row.text), row.want);
  }
}

// The rows show how parse_callback_query works. It splits on '&' and then on the first '=' only,
// so "code==v" gives "=v". A value that fails decoding is kept raw, as with "50%". A repeated key
// keeps its last value. Keys are decoded too, so "co%64e" becomes "code". A piece without '=' maps
// to an empty value, and an empty piece yields the key "", so the empty query produces one entry.
TEST(CallbackQuery, Parameters) {
  using Map = std::map<std::string, std::string>;
  struct Row {
    const char* query;
    Map want;
  };
  const Row rows[] = {
      {"code=a%2Fb&state=x%3Dy", {{"code", "a/b"}, {"state", "x=y"}}},
      {"code=50%&state=s", {{"code", "50%"}, {"state", "s"}}},
      {"code=1&code=2&state=s", {{"code", "2"}, {"state", "s"}}},
      {"code==v&state=s", {{"code", "=v"}, {"state", "s"}}},
      {"co%64e=c", {{"code", "c"}}},
      {"flag&&x=", {{"flag", ""}, {"", ""}, {"x", ""}}},
      {"", {{"", ""}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    EXPECT_EQ(parse_callback_query(row.query), row.want);
  }
}

// Each row gives the raw request text, the HTTP status to answer with, the outcome that would end
// the sign-in, and the failure text that is logged. The expected state passed in is always "s".
TEST(CallbackRequest, Rules) {
  struct Row {
    const char* name;
    std::string request;
    // nullopt means nothing is written back. The socket tests see that as an empty answer, for the
    // icon request and for a code without state.
    std::optional<std::uint16_t> status;
    // nullopt means this request does not end the sign-in, and the listener keeps waiting.
    std::optional<CallbackResult> outcome;
    // Empty when the request is accepted or carries a matching error; otherwise it is the reason
    // later logged by the socket tests.
    std::string failure;
  };
  // The expected state is "s" throughout.
  const Row rows[] = {
      {"success", "GET /?code=abc&state=s HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       CallbackSuccess{"abc", "s"}, ""},
      {"any path, any order", "GET /callback?state=s&code=c HTTP/1.1\r\n", 200,
       CallbackSuccess{"c", "s"}, ""},
      {"any method, runs of white space", "POST \t  /?code=c&state=s   HTTP/1.1\n", 200,
       CallbackSuccess{"c", "s"}, ""},
      {"state compared after decoding", "GET /?code=c&state=%73 HTTP/1.1\r\n", 200,
       CallbackSuccess{"c", "s"}, ""},
      {"error with description",
       "GET /?error=access_denied&error_description=User+denied+access&state=s HTTP/1.1\r\n", 400,
       CallbackFailure{"access_denied", "User denied access", "s"}, ""},
      {"error wins over code", "GET /?code=c&state=s&error=e HTTP/1.1\r\n", 400,
       CallbackFailure{"e", std::nullopt, "s"}, ""},
      // Requests that do not carry the sign-in's state get the error page
      // and no outcome: they cannot end the sign-in.
      {"error without state", "GET /?error=access_denied HTTP/1.1\r\n", 400, std::nullopt,
       "Missing 'state' parameter in OAuth callback"},
      {"error with another state", "GET /?error=access_denied&state=WRONG HTTP/1.1\r\n", 400,
       std::nullopt, "Mismatched 'state' parameter in OAuth callback"},
      {"code with another state", "GET /?code=x&state=WRONG HTTP/1.1\r\n", 400, std::nullopt,
       "Mismatched 'state' parameter in OAuth callback"},
      {"state differs in case", "GET /?code=x&state=S HTTP/1.1\r\n", 400, std::nullopt,
       "Mismatched 'state' parameter in OAuth callback"},
      {"empty state", "GET /?code=x&state= HTTP/1.1\r\n", 400, std::nullopt,
       "Mismatched 'state' parameter in OAuth callback"},
      {"a later state replaces the right one", "GET /?code=x&state=s&state=t HTTP/1.1\r\n", 400,
       std::nullopt, "Mismatched 'state' parameter in OAuth callback"},
      {"icon request", "GET /favicon.ico HTTP/1.1\r\n", std::nullopt, std::nullopt,
       "Missing 'code' parameter in OAuth callback"},
      {"code without state", "GET /?code=abc HTTP/1.1\r\n", std::nullopt, std::nullopt,
       "Missing 'state' parameter in OAuth callback"},
      {"method alone", "GET\r\n", 400, std::nullopt, "Invalid HTTP request format"},
      {"nothing", "", 400, std::nullopt, "Invalid HTTP request format"},
      {"request line after a line feed does not count", "GET\n/?code=c&state=s HTTP/1.1", 400,
       std::nullopt, "Invalid HTTP request format"},
      {"no line feed", "GET /?code=c&state=s", 200, CallbackSuccess{"c", "s"}, ""},
      {"query only after the first ?", "GET /a?state=s&code=c?x HTTP/1.1\r\n", 200,
       CallbackSuccess{"c?x", "s"}, ""},
      {"invalid UTF-8 is replaced", "GET /?code=\xFF&state=s HTTP/1.1\r\n", 200,
       CallbackSuccess{"\xEF\xBF\xBD", "s"}, ""},
  };
  // Taken together, the rows show the following. The state is compared exactly, case-sensitively
  // and after decoding. An error takes precedence over a code. An error without state is answered
  // with 400, but a code without state gets no answer. The method is ignored, and runs of spaces
  // or tabs separate the fields. Only text up to the first line feed counts as the request line,
  // and without a line feed the whole text counts. The query starts at the first '?', so later '?'
  // characters stay in the value.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // handle_callback_request does no I/O: it maps raw request bytes and the expected state to an
    // action. The socket tests below see the same results on live connections.
    CallbackRequestAction got = handle_callback_request(row.request, "s");
    EXPECT_EQ(got.response_status, row.status);
    // Outcomes are compared through describe so that a mismatch prints both variants readably.
    EXPECT_EQ(describe(got.outcome), describe(row.outcome));
    EXPECT_EQ(got.failure, row.failure);
  }
}

// The header order is fixed. Content-Length counts the body bytes, so "hi" gives 2. The connection
// is always announced as closed. A status without a known reason phrase, like 500 here, gets
// "Unknown".
TEST(CallbackRequest, ResponseForm) {
  EXPECT_EQ(callback_response(200, "hi"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\nhi");
  EXPECT_THAT(callback_response(400, kCallbackErrorPage),
              StartsWith("HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\n"
                         "Content-Length: 210\r\n"));
  EXPECT_THAT(callback_response(500, ""), StartsWith("HTTP/1.1 500 Unknown\r\n"));
}

// --- Real sockets -----------------------------------------------------------

// A browser stand-in: connects, sends `request` (nothing when empty, or
// keeps silent when `silent`), and reads the answer until the server closes.
asio::awaitable<std::string> browse(std::uint16_t port, std::string request) {
  // The socket uses the coroutine's own executor, so client and server run on the same io_context
  // inside run_bounded.
  tcp::socket s(co_await asio::this_coro::executor);
  // as_tuple turns errors into values instead of exceptions. A refused connection therefore
  // becomes the "connect failed: " string that the one-shot test checks for.
  auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return "connect failed: " + ec.message();
  // An empty request writes nothing: the connection stays silent and only reads.
  if (!request.empty()) {
    co_await asio::async_write(s, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  }
  std::string answer;
  // Reading into a dynamic buffer continues until the server closes its side, which ends the read
  // with an error code that is ignored here. The answer is whatever arrived, and it is empty when
  // the server closed without writing.
  auto [rec, n] = co_await asio::async_read(s, asio::dynamic_buffer(answer),
                                            asio::as_tuple(asio::use_awaitable));
  (void)rec;
  (void)n;
  co_return answer;
}

// Holds a connection open without sending anything until the server closes it.
asio::awaitable<std::string> stay_silent(std::uint16_t port) {
  co_return co_await browse(port, "");
}

// Port 0: the system picks a free one. (A named list: an initializer list
// inside a co_await expression is not kept alive by every compiler.)
std::vector<std::uint16_t> any_port() { return {0}; }

// 300 ms lets silent connections be dropped quickly; the warning test expects exactly "no request
// within 300 ms".
CallbackServerOptions short_limit() {
  return CallbackServerOptions{.connection_time_limit = std::chrono::milliseconds(300)};
}

// Whether a new listener could take the port (connections the server
// closed may linger in TIME_WAIT, which address reuse allows).
bool port_is_free(std::uint16_t port) {
  // A separate io_context suffices because only synchronous calls are made. The error_code
  // overloads keep failures from throwing. The acceptor closes when it goes out of scope, so the
  // check itself does not hold the port.
  asio::io_context ioc;
  tcp::acceptor a(ioc);
  boost::system::error_code ec;
  a.open(tcp::v4(), ec);
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  // Each call overwrites ec, so the result reflects the last step, the bind.
  return !ec;
}

// The state every server of these tests expects.
constexpr const char* kState = "s";

// Holds the answers in request order. The outcome starts as a "not run" failure, so a run that
// never reached the wait reads as a failure.
struct Exchange {
  std::vector<std::string> answers;
  Result<CallbackResult> outcome = fail(QuarnError::create("not run"));
};

// Starts a server on a free port, lets the browser stand-ins run in order
// (each after the previous one's connection closed), then waits for the
// outcome.
Exchange run_exchange(std::vector<std::string> requests,
                      std::chrono::nanoseconds wait_limit = std::chrono::seconds(10)) {
  // The lambda takes its inputs as parameters rather than captures. Coroutine parameters are
  // copied into the coroutine frame, while captures live in the temporary lambda object, which is
  // gone before the coroutine resumes.
  auto op = [](std::vector<std::string> requests,
               std::chrono::nanoseconds wait_limit) -> asio::awaitable<Exchange> {
    Exchange out;
    // Passing the candidate list {0} lets the system choose the port. The Result is checked before
    // the server is used.
    auto server = CallbackServer::new_first_free(co_await asio::this_coro::executor, any_port(),
                                                 kState, short_limit());
    if (!server) {
      out.outcome = fail(server.error());
      co_return out;
    }
    // Each browse ends only when the server closes that connection, so the requests reach the
    // server strictly one after another, with strays handled before the redirect.
    for (std::string& r : requests) out.answers.push_back(co_await browse((*server)->port(), r));
    // The wait starts after every request was sent. The tables show it still returns the outcome
    // of a redirect that arrived earlier.
    out.outcome = co_await (*server)->wait_for_callback(wait_limit);
    // Stopping before returning closes the listener while the io_context is still running.
    co_await (*server)->stop();
    co_return out;
  };
  std::optional<Exchange> got = run_bounded(op(std::move(requests), wait_limit));
  // If run_bounded yields nullopt, a default Exchange is returned, whose outcome is the "not run"
  // failure.
  return got ? std::move(*got) : Exchange{};
}

// Each row runs a fresh server. Ignored requests (the icon, a code without state, a silent
// connection) get an empty answer. Rejected strays get the error page. Neither ends the wait, so
// the later redirect decides the outcome. In the last row only the error redirect carrying state
// "s" ends it.
TEST(CallbackServerSocket, Exchanges) {
  const std::string ok_page = callback_response(200, kCallbackSuccessPage);
  const std::string error_page = callback_response(400, kCallbackErrorPage);
  struct Row {
    const char* name;
    std::vector<std::string> requests;
    std::vector<std::string> answers;
    std::string outcome;
  };
  // A redirect with the expected state, used as the final request of most rows.
  const std::string redirect = "GET /?code=c&state=s HTTP/1.1\r\n\r\n";
  const Row rows[] = {
      {"good redirect", {"GET /?code=abc&state=s HTTP/1.1\r\n\r\n"}, {ok_page},
       "Success{abc,s}"},
      {"error redirect",
       {"GET /?error=access_denied&error_description=User+denied+access&state=s HTTP/1.1\r\n\r\n"},
       {error_page},
       "Error{access_denied,User denied access,s}"},
      {"icon first, then the redirect",
       {"GET /favicon.ico HTTP/1.1\r\n\r\n", redirect},
       {"", ok_page},
       "Success{c,s}"},
      {"code without state, then the redirect",
       {"GET /?code=c HTTP/1.1\r\n\r\n", redirect},
       {"", ok_page},
       "Success{c,s}"},
      {"malformed request line, then the redirect",
       {"GET\r\n\r\n", redirect},
       {error_page, ok_page},
       "Success{c,s}"},
      // A connection that sends nothing is dropped after the read limit, so
      // the real redirect behind it still gets through.
      {"silent connection, then the redirect",
       {"", redirect},
       {"", ok_page},
       "Success{c,s}"},
      // Stray requests (another local process, a page in the browser) get
      // the error page; the listener waits on for the sign-in's redirect.
      {"error without state, then the redirect",
       {"GET /?error=access_denied HTTP/1.1\r\n\r\n", redirect},
       {error_page, ok_page},
       "Success{c,s}"},
      {"error with another state, then the redirect",
       {"GET /?error=access_denied&state=WRONG HTTP/1.1\r\n\r\n", redirect},
       {error_page, ok_page},
       "Success{c,s}"},
      {"code with another state, then the redirect",
       {"GET /?code=x&state=WRONG HTTP/1.1\r\n\r\n", redirect},
       {error_page, ok_page},
       "Success{c,s}"},
      {"strays, then the sign-in's own error redirect",
       {"GET /?code=x&state=WRONG HTTP/1.1\r\n\r\n",
        "GET /?error=access_denied HTTP/1.1\r\n\r\n",
        "GET /?error=server_error&state=s HTTP/1.1\r\n\r\n"},
       {error_page, error_page, error_page},
       "Error{server_error,<none>,s}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Exchange got = run_exchange(row.requests);
    EXPECT_EQ(got.answers, row.answers);
    // ASSERT inside the loop returns from the whole test, so rows after a failed one are not run.
    ASSERT_TRUE(got.outcome.has_value()) << got.outcome.error().to_string();
    EXPECT_EQ(describe(*got.outcome), row.outcome);
  }
}

// No request carries state "s", so the wait runs to its 1500 ms limit. The message reports whole
// seconds, so 1500 ms reads "1 seconds". Each rejection is logged once with the failure text from
// handle_callback_request, after a fixed prefix.
TEST(CallbackServerSocket, StrayRequestsAloneEndOnlyAtTheTimeLimit) {
  // The capture is created before the exchange, so it is in place while the server logs.
  logging::EventCapture capture;
  Exchange got = run_exchange({"GET /?error=access_denied HTTP/1.1\r\n\r\n",
                               "GET /?code=x&state=WRONG HTTP/1.1\r\n\r\n"},
                              std::chrono::milliseconds(1500));
  const std::string error_page = callback_response(400, kCallbackErrorPage);
  EXPECT_EQ(got.answers, (std::vector<std::string>{error_page, error_page}));
  ASSERT_FALSE(got.outcome.has_value());
  EXPECT_EQ(got.outcome.error().message,
            "could not OAuth callback server: OAuth callback timeout after 1 seconds. No "
            "response received from browser.");
  EXPECT_EQ(capture
                .with_message("Failed to handle callback request: Internal: Mismatched 'state' "
                              "parameter in OAuth callback")
                .size(),
            1u);
  EXPECT_EQ(capture
                .with_message("Failed to handle callback request: Internal: Missing 'state' "
                              "parameter in OAuth callback")
                .size(),
            1u);
}

// Ignored requests write nothing but are still logged. The icon request logs a missing code. The
// silent connection logs a read failure once the 300 ms limit passes, and `containing` allows text
// after that message.
TEST(CallbackServerSocket, IgnoredRequestsAreLoggedAsWarnings) {
  logging::EventCapture capture;
  Exchange got = run_exchange({"GET /favicon.ico HTTP/1.1\r\n\r\n", "",
                               "GET /?code=c&state=s HTTP/1.1\r\n\r\n"});
  ASSERT_TRUE(got.outcome.has_value());
  EXPECT_EQ(capture
                .with_message("Failed to handle callback request: Internal: Missing 'code' "
                              "parameter in OAuth callback")
                .size(),
            1u);
  EXPECT_EQ(capture.containing("Failed to handle callback request: Internal: Failed to read "
                               "callback request: no request within 300 ms")
                .size(),
            1u);
}

// After its first outcome the listener closes the port. A second browse therefore fails to
// connect, and a second wait returns the "already consumed" error at once instead of waiting.
TEST(CallbackServerSocket, OneShotThenThePortIsFree) {
  auto op = []() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto server = CallbackServer::new_first_free(co_await asio::this_coro::executor, any_port(),
                                                 kState, short_limit());
    if (!server) {
      seen.push_back(server.error().to_string());
      co_return seen;
    }
    const std::uint16_t port = (*server)->port();
    seen.push_back(co_await browse(port, "GET /?code=a&state=s HTTP/1.1\r\n\r\n"));
    auto first = co_await (*server)->wait_for_callback(std::chrono::seconds(5));
    // Errors are turned into strings so the vector keeps every step in order.
    seen.push_back(first ? describe(*first) : first.error().to_string());
    // The listener ended with its one outcome: a second redirect finds no one.
    seen.push_back(co_await browse(port, "GET /?code=b&state=s HTTP/1.1\r\n\r\n"));
    auto second = co_await (*server)->wait_for_callback(std::chrono::seconds(5));
    seen.push_back(second ? describe(*second) : second.error().message);
    co_return seen;
  };
  auto seen = run_bounded(op());
  ASSERT_TRUE(seen);
  ASSERT_EQ(seen->size(), 4u);
  EXPECT_EQ((*seen)[0], callback_response(200, kCallbackSuccessPage));
  EXPECT_EQ((*seen)[1], "Success{a,s}");
  EXPECT_THAT((*seen)[2], StartsWith("connect failed: "));
  EXPECT_EQ((*seen)[3], "Callback receiver already consumed");
}

TEST(CallbackServerSocket, WaitEndsAtTheTimeLimitAndStopFreesThePort) {
  logging::EventCapture capture;
  auto op = []() -> asio::awaitable<std::pair<std::uint16_t, Result<CallbackResult>>> {
    // Default options suffice here because no connection is ever made.
    auto server =
        CallbackServer::new_first_free(co_await asio::this_coro::executor, any_port(), kState);
    if (!server) co_return std::pair{std::uint16_t{0}, Result<CallbackResult>(fail(server.error()))};
    // With no request at all, the wait ends at 1500 ms with a non-retryable Internal error.
    auto got = co_await (*server)->wait_for_callback(std::chrono::milliseconds(1500));
    const std::uint16_t port = (*server)->port();
    co_await (*server)->stop();
    co_return std::pair{port, std::move(got)};
  };
  auto got = run_bounded(op());
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->second.has_value());
  EXPECT_EQ(got->second.error().kind, ErrorKind::Internal);
  EXPECT_FALSE(got->second.error().retryable);
  EXPECT_EQ(got->second.error().message,
            "could not OAuth callback server: OAuth callback timeout after 1 seconds. No "
            "response received from browser.");
  // The port is read before stop, then checked after it: a new listener must be able to bind it
  // again.
  EXPECT_TRUE(port_is_free(got->first));
}

TEST(CallbackServerSocket, StopDuringASilentConnectionClosesIt) {
  // The listener is busy with a connection that never speaks (limit 10 s);
  // stopping the server closes that connection too.
  auto op = []() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto server = CallbackServer::new_first_free(ex, any_port(), kState);
    if (!server) co_return server.error().to_string();
    const std::uint16_t port = (*server)->port();
    // Shared so that the completion handler, which keeps its own copy of the pointer, and this
    // coroutine see the same slot, even if the handler runs later.
    auto answer = std::make_shared<std::optional<std::string>>();
    asio::co_spawn(ex, stay_silent(port), [answer](std::exception_ptr, std::string got) {
      *answer = std::move(got);
    });
    // The 200 ms pause lets the silent client connect and be accepted before stop is called.
    asio::steady_timer pause(ex, std::chrono::milliseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
    co_await (*server)->stop();
    // The client's read ends once the server closed its side; bounded.
    for (int i = 0; i < 500 && !answer->has_value(); ++i) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
    }
    if (!answer->has_value()) co_return "still open";
    // Any bytes mean the server wrote an answer; the expected result is a close without one.
    if (!(*answer)->empty()) co_return "answered: " + **answer;
    co_return port_is_free(port) ? "closed" : "port still bound";
  };
  auto got = run_bounded(op());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "closed");
}

// Connections that send nothing (a browser's speculative connections,
// another local process) are served side by side with the redirect: with the
// default 10 s read limit each, the redirect still ends the wait at once,
// and the silent ones are closed when the listener ends.
struct SilentThenRedirect {
  // What the redirect's browser read, or "no answer" if its read never ended.
  std::string answer;
  Result<CallbackResult> outcome = fail(QuarnError::create("not run"));
  // What each silent connection read before the server closed it; nullopt
  // when it was still open a while after the listener ended.
  std::vector<std::optional<std::string>> silent_reads;
  // Whether a new listener could bind the port after stop.
  bool port_free = false;
};

// Spawns silent_count silent clients, pauses 100 ms, then sends the redirect concurrently while
// waiting for the callback. It then polls until every client's read has ended, copies the reads,
// stops the server and checks the port.
SilentThenRedirect run_silent_then_redirect(std::size_t silent_count,
                                            CallbackServerOptions options,
                                            std::chrono::nanoseconds wait_limit) {
  auto op = [](std::size_t silent_count, CallbackServerOptions options,
               std::chrono::nanoseconds wait_limit) -> asio::awaitable<SilentThenRedirect> {
    SilentThenRedirect out;
    auto ex = co_await asio::this_coro::executor;
    auto server = CallbackServer::new_first_free(ex, any_port(), kState, options);
    if (!server) {
      out.outcome = fail(server.error());
      co_return out;
    }
    const std::uint16_t port = (*server)->port();
    // Pre-sized with nullopt entries. Each handler writes only its own index, so an entry left
    // nullopt marks a connection still open.
    auto reads = std::make_shared<std::vector<std::optional<std::string>>>(silent_count);
    for (std::size_t i = 0; i < silent_count; ++i) {
      asio::co_spawn(ex, stay_silent(port), [reads, i](std::exception_ptr, std::string got) {
        (*reads)[i] = std::move(got);
      });
    }
    // Let the listener accept the silent ones before the redirect comes.
    asio::steady_timer pause(ex, std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::use_awaitable);
    auto answer = std::make_shared<std::optional<std::string>>();
    asio::co_spawn(ex, browse(port, "GET /?code=c&state=s HTTP/1.1\r\n\r\n"),
                   [answer](std::exception_ptr, std::string got) { *answer = std::move(got); });
    // With the default 10 s limit, three silent connections served one at a time would hold the
    // redirect for 30 s, far beyond the 5 s wait. A success here therefore shows they are served
    // side by side.
    out.outcome = co_await (*server)->wait_for_callback(wait_limit);
    // Every connection ends once the server closed its side; bounded.
    auto all_done = [&] {
      return answer->has_value() &&
             std::all_of(reads->begin(), reads->end(), [](const auto& r) { return r.has_value(); });
    };
    // The loop polls up to 300 × 10 ms, that is 3 s, for all reads to end.
    for (int i = 0; i < 300 && !all_done(); ++i) {
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::use_awaitable);
    }
    out.answer = answer->value_or("no answer");
    // The reads are copied before stop. An empty read for every silent client thus shows the
    // listener closed them on its own once the outcome arrived.
    out.silent_reads = *reads;
    co_await (*server)->stop();
    out.port_free = port_is_free(port);
    co_return out;
  };
  std::optional<SilentThenRedirect> got =
      run_bounded(op(silent_count, options, wait_limit), std::chrono::seconds(20));
  return got ? std::move(*got) : SilentThenRedirect{};
}

TEST(CallbackServerSocket, SilentConnectionsDoNotHoldTheRedirect) {
  struct Row {
    const char* name;
    std::size_t silent;
    CallbackServerOptions options;
  };
  // The second row uses the 300 ms limit: the extra connection's redirect waits in the backlog
  // until one silent connection is dropped.
  const Row rows[] = {
      // Served one at a time, three would hold the redirect for 30 s.
      {"three silent connections, default read limit", 3, {}},
      // More than are served at once: the redirect waits in the backlog
      // until a silent one reaches its read limit.
      {"more silent connections than are served at once", kCallbackMaxOpenConnections + 1,
       short_limit()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logging::EventCapture capture;
    SilentThenRedirect got =
        run_silent_then_redirect(row.silent, row.options, std::chrono::seconds(5));
    EXPECT_EQ(got.answer, callback_response(200, kCallbackSuccessPage));
    ASSERT_TRUE(got.outcome.has_value()) << got.outcome.error().to_string();
    EXPECT_EQ(describe(*got.outcome), "Success{c,s}");
    ASSERT_EQ(got.silent_reads.size(), row.silent);
    for (const auto& read : got.silent_reads) {
      // An empty string means the connection was closed unanswered; nullopt would mean it was
      // still open.
      EXPECT_EQ(read, std::optional<std::string>("")) << "closed unanswered by the listener";
    }
    EXPECT_TRUE(got.port_free);
    // Closing the silent ones at the end is no failure of theirs.
    EXPECT_TRUE(capture.containing("Operation canceled").empty());
  }
}

// Two acceptors hold system-chosen ports for the whole test. new_first_free tries its candidates
// in order. A busy port logs a warning and moves on, and 0 then binds a free port.
TEST(CallbackServerBind, CandidatePorts) {
  asio::io_context ioc;
  // Two ports held by other listeners.
  tcp::acceptor taken1(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::acceptor taken2(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t p1 = taken1.local_endpoint().port();
  const std::uint16_t p2 = taken2.local_endpoint().port();
  {
    // The capture lives only in this block, so the count covers just this call.
    logging::EventCapture capture;
    auto server = CallbackServer::new_first_free(ioc.get_executor(), {p1, 0}, kState);
    ASSERT_TRUE(server.has_value()) << server.error().to_string();
    EXPECT_NE((*server)->port(), p1);
    EXPECT_NE((*server)->port(), 0);
    EXPECT_EQ(capture.with_message(fmt::format("Callback port {} is in use, trying next", p1)).size(),
              1u);
  }
  // When every candidate is taken, the error lists all of them and the last bind error.
  auto all_taken = CallbackServer::new_first_free(ioc.get_executor(), {p1, p2}, kState);
  ASSERT_FALSE(all_taken.has_value());
  EXPECT_EQ(all_taken.error().kind, ErrorKind::Internal);
  EXPECT_THAT(all_taken.error().message,
              StartsWith(fmt::format("could not OAuth callback server: All candidate callback "
                                     "ports are in use: [{}, {}] (last error: ",
                                     p1, p2)));
  EXPECT_THAT(all_taken.error().message, HasSubstr("in use)"));

  // An empty candidate list is refused as an invalid argument before any bind.
  auto none = CallbackServer::new_first_free(ioc.get_executor(), {}, kState);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(none.error().message,
            "CallbackServer::new_first_free requires at least one candidate port");
}

// An acceptor that was never opened has no local address. from_listener refuses it with an
// Internal error instead of building a server without a port.
TEST(CallbackServerBind, UnboundListenerIsRefused) {
  asio::io_context ioc;
  tcp::acceptor never_opened(ioc);
  auto server = CallbackServer::from_listener(std::move(never_opened), kState);
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error().kind, ErrorKind::Internal);
  EXPECT_THAT(server.error().message, StartsWith("Failed to get local address: "));
}

}  // namespace
}  // namespace quarn::auth::oauth
