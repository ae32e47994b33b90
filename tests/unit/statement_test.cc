// The statement lifecycle against the local test warehouse over real HTTP:
// execute with rows, parameters, query tags and DML counts; retirement of
// executed handles (one DELETE, from whichever side gets there first);
// cancellation from another thread and by abandoning a wait; submit with
// status, await_result, fetch_result, cancel and close; re-attached handles.
//
// Every operation runs on a two-thread runtime and is awaited from the test
// thread with a time limit. Background clean-up is awaited by nobody, so the
// tests wait (bounded) for its requests to show up in the warehouse's log.
#include "statement/mutable.h"

#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/vesk/rest_transport.h"
#include "logging/capture.h"
#include "support/inline_reader_factory.h"
#include "support/runtime_await.h"
#include "support/warehouse.h"
#include "telemetry/session_telemetry.h"
#include "runtime/runtime.h"

namespace quarn::statement {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::string_view kStatements = "/api/2.0/sql/statements";

using testing::await_on;

std::string method_of(const json::value& entry) { return std::string(entry.at("method").as_string()); }

std::string escape_regex(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    warehouse_ = testing::TestWarehouse::start({}, &error);
    ASSERT_NE(warehouse_, nullptr) << error;
    // The server answers a POST without wait_timeout after this long at the
    // latest; a short wait lets the tests see ids of held statements soon.
    warehouse_->patch_config({{"default_wait_timeout_seconds", 1}});
    session_ = open_session(std::nullopt);
    ASSERT_TRUE(session_.has_value());
  }

  std::optional<Session> open_session(std::optional<HttpOptions> http) {
    SessionBuilder b;
    b.http_path(warehouse_->info().url, warehouse_->info().http_path)
        .auth(AuthConfig::Pat{warehouse_->info().token, std::nullopt});
    if (http) b.http_options(*http);
    std::optional<Result<Session>> opened = await_on(rt_, Session::open(std::move(b)));
    EXPECT_TRUE(opened && opened->has_value()) << (opened ? opened->error().to_string() : "");
    if (!opened || !opened->has_value()) return std::nullopt;
    return std::move(**opened);
  }

  // Waits (bounded) until the statement's execute or submit has its id.
  static std::optional<std::string> wait_for_id(const StatementCanceller& canceller) {
    std::optional<std::string> id;
    for (int i = 0; i < 3000 && !(id = canceller.statement_id()); ++i) std::this_thread::sleep_for(10ms);
    return id;
  }

  Statement make(std::string sql) {
    Statement s = Statement::create(*session_);
    s.spec().set_sql(std::move(sql));
    return s;
  }

  std::unique_ptr<ExecutedStatement> execute(Statement& s) {
    std::optional<Result<std::unique_ptr<ExecutedStatement>>> out = await_on(rt_, s.execute());
    if (!out) return nullptr;
    EXPECT_TRUE(out->has_value()) << out->error().to_string();
    return out->has_value() ? std::move(**out) : nullptr;
  }

  // Every batch of the handle to its end; the total row count.
  std::int64_t drain(ExecutedStatement& h) {
    std::int64_t rows = 0;
    for (int i = 0; i < 1000; ++i) {
      auto next = await_on(rt_, h.next_batch());
      if (!next || !next->has_value()) {
        ADD_FAILURE() << (next ? next->error().to_string() : "no answer");
        return -1;
      }
      if (**next == nullptr) return rows;
      rows += (**next)->num_rows();
    }
    ADD_FAILURE() << "result did not end";
    return -1;
  }

  // Requests of `method` on the statement's own path (suffix "" for DELETE
  // and GET, "/cancel" for the cancel).
  std::size_t count(std::string_view method, const std::string& id, std::string_view suffix = "") {
    std::size_t n = 0;
    for (const json::value& e :
         warehouse_->requests(escape_regex(std::string(kStatements) + "/" + id + std::string(suffix)) + "$")) {
      if (method_of(e) == method) ++n;
    }
    return n;
  }

  // Waits (bounded) until at least `want` such requests arrived; returns the
  // count seen last.
  std::size_t wait_count(std::string_view method, const std::string& id, std::size_t want,
                         std::string_view suffix = "") {
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    std::size_t n = 0;
    while ((n = count(method, id, suffix)) < want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(30ms);
    }
    return n;
  }

  // Lets background tasks that should not exist get a chance to show up.
  void settle() {
    std::this_thread::sleep_for(300ms);
  }

  std::vector<json::value> statement_posts() {
    std::vector<json::value> out;
    for (const json::value& e : warehouse_->requests(escape_regex(std::string(kStatements)) + "$")) {
      if (method_of(e) == "POST") out.push_back(json::parse(std::string(e.at("body").as_string())));
    }
    return out;
  }

  std::unique_ptr<testing::TestWarehouse> warehouse_;
  runtime::Runtime rt_{"stmt-test", 2};
  std::optional<Session> session_;
};

// --- Execute -------------------------------------------------------------------

TEST_F(StatementTest, ExecuteReturnsRowsAndReadingToTheEndClosesOnce) {
  Statement stmt = make("SELECT range AS x FROM range(5)");
  auto h = execute(stmt);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->valid());
  EXPECT_EQ(h->num_modified_rows(), std::nullopt);
  EXPECT_EQ(h->schema()->num_fields(), 1);
  EXPECT_EQ(stmt.current_statement_id(), h->statement_id());
  EXPECT_EQ(stmt.canceller().statement_id(), h->statement_id());

  EXPECT_EQ(drain(*h), 5);
  EXPECT_EQ(wait_count("DELETE", h->statement_id(), 1), 1u);
  // Further reads and an explicit close send nothing.
  auto again = await_on(rt_, h->next_batch());
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(**again, nullptr);
  auto closed = await_on(rt_, h->close());
  ASSERT_TRUE(closed && closed->has_value());
  const std::string id = h->statement_id();
  h.reset();
  // A new execute does not close the drained statement again.
  ASSERT_NE(execute(stmt), nullptr);
  settle();
  EXPECT_EQ(count("DELETE", id), 1u);
}

TEST_F(StatementTest, ParametersQueryTagsAndDmlCounts) {
  Statement ddl = make("CREATE TABLE t (a INT, s VARCHAR)");
  ASSERT_NE(execute(ddl), nullptr);

  // Positional parameters; the count comes from the row-count result, whose
  // one batch the caller still receives.
  Statement insert = make("INSERT INTO t VALUES (?, ?), (?, ?)");
  ASSERT_TRUE(insert.spec().bind_positional(1, TypedValue::Int{1}));
  ASSERT_TRUE(insert.spec().bind_positional(2, TypedValue::String{"one"}));
  ASSERT_TRUE(insert.spec().bind_positional(3, TypedValue::Int{2}));
  ASSERT_TRUE(insert.spec().bind_positional(4, TypedValue::Null{}));
  ASSERT_TRUE(insert.spec().set_query_tags({{"team", "data,eng"}}));
  auto inserted = execute(insert);
  ASSERT_NE(inserted, nullptr);
  EXPECT_EQ(inserted->num_modified_rows(), 2);
  auto first = await_on(rt_, inserted->next_batch());
  ASSERT_TRUE(first && first->has_value() && **first != nullptr);
  EXPECT_EQ((**first)->schema()->field(0)->name(), "num_affected_rows");
  EXPECT_EQ((**first)->num_rows(), 1);

  const std::vector<json::value> posts = statement_posts();
  ASSERT_GE(posts.size(), 2u);
  const json::object& body = posts.back().as_object();
  EXPECT_EQ(json::serialize(body.at("parameters")),
            R"([{"ordinal":1,"type":"INT","value":"1"},{"ordinal":2,"type":"STRING","value":"one"},)"
            R"({"ordinal":3,"type":"INT","value":"2"},{"ordinal":4,"type":"STRING","value":null}])");
  EXPECT_EQ(json::serialize(body.at("query_tags")), R"([{"key":"team","value":"data,eng"}])");
  EXPECT_FALSE(body.contains("wait_timeout"));

  // Named parameters select what was inserted.
  Statement select = make("SELECT a, s FROM t WHERE a = :a");
  ASSERT_TRUE(select.spec().bind_named("a", TypedValue::BigInt{1}));
  auto selected = execute(select);
  ASSERT_NE(selected, nullptr);
  EXPECT_EQ(drain(*selected), 1);

  // A count the server puts into the status is taken as it is.
  warehouse_->patch_config({{"dml_num_modified_rows", true}});
  Statement update = make("UPDATE t SET a = a + 10");
  auto updated = execute(update);
  ASSERT_NE(updated, nullptr);
  EXPECT_EQ(updated->num_modified_rows(), 2);
  EXPECT_EQ(updated->status().num_modified_rows, 2);

  // A failing statement comes back as SqlError with its SQLSTATE.
  Statement bad = make("SELECT * FROM no_such_table");
  auto failed = await_on(rt_, bad.execute());
  ASSERT_TRUE(failed && !failed->has_value());
  EXPECT_EQ(failed->error().kind, ErrorKind::SqlError);
  EXPECT_EQ(failed->error().sql_state, "42P01");
}

TEST_F(StatementTest, ReExecuteInvalidatesTheEarlierHandleAndClosesItOnce) {
  Statement stmt = make("SELECT 1 AS x");
  auto h1 = execute(stmt);
  ASSERT_NE(h1, nullptr);
  const std::string id1 = h1->statement_id();
  auto h2 = execute(stmt);
  ASSERT_NE(h2, nullptr);
  EXPECT_NE(h2->statement_id(), id1);

  EXPECT_FALSE(h1->valid());
  EXPECT_TRUE(h1->closed());
  auto refused = await_on(rt_, h1->cancel());
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_EQ(refused->error().kind, ErrorKind::InvalidStatementHandle);
  EXPECT_EQ(refused->error().message,
            "executed-statement handle has been invalidated by a re-execute on its parent Statement");
  EXPECT_FALSE(refused->error().retryable);
  EXPECT_EQ(wait_count("DELETE", id1, 1), 1u);
  // The retired handle still reads its rows; neither its end, its close nor
  // its drop sends another DELETE.
  EXPECT_EQ(drain(*h1), 1);
  auto closed = await_on(rt_, h1->close());
  ASSERT_TRUE(closed && closed->has_value());
  h1.reset();

  // An execute refused by its StatementSpec sends nothing, yet retires the
  // tracked handle and closes its statement.
  const std::string id2 = h2->statement_id();
  ASSERT_TRUE(stmt.spec().bind_positional(1, TypedValue::Int{1}));
  ASSERT_TRUE(stmt.spec().bind_named("n", TypedValue::Int{1}));
  const std::size_t posts_before = statement_posts().size();
  auto invalid = await_on(rt_, stmt.execute());
  ASSERT_TRUE(invalid && !invalid->has_value());
  EXPECT_EQ(invalid->error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(invalid->error().message, "positional and named parameters are mutually exclusive; pass only one");
  EXPECT_FALSE(h2->valid());
  EXPECT_EQ(wait_count("DELETE", id2, 1), 1u);
  EXPECT_EQ(statement_posts().size(), posts_before);
  h2.reset();
  settle();
  EXPECT_EQ(count("DELETE", id1), 1u);
  EXPECT_EQ(count("DELETE", id2), 1u);
  EXPECT_EQ(count("POST", id1, "/cancel"), 0u);
}

TEST_F(StatementTest, HandleDropAndStatementCloseAndReleaseRules) {
  // An unread handle dropped: one background DELETE; the statement's next
  // execute sends none for it.
  Statement stmt = make("SELECT 1 AS x");
  auto dropped = execute(stmt);
  ASSERT_NE(dropped, nullptr);
  const std::string dropped_id = dropped->statement_id();
  dropped.reset();
  EXPECT_EQ(wait_count("DELETE", dropped_id, 1), 1u);

  // Statement::close with an unread tracked handle: one DELETE, and the
  // handle's later drop sends none.
  auto tracked = execute(stmt);
  ASSERT_NE(tracked, nullptr);
  const std::string tracked_id = tracked->statement_id();
  StatementCanceller canceller = stmt.canceller();
  auto closed = await_on(rt_, std::move(stmt).close());
  ASSERT_TRUE(closed && closed->has_value());
  EXPECT_FALSE(tracked->valid());
  EXPECT_EQ(wait_count("DELETE", tracked_id, 1), 1u);
  tracked.reset();

  // The canceller outlives the statement and still cancels the last id.
  auto cancelled = await_on(rt_, canceller.cancel());
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(wait_count("POST", tracked_id, 1, "/cancel"), 1u);

  settle();
  EXPECT_EQ(count("DELETE", tracked_id), 1u);

  // Closing a statement that never executed sends nothing.
  warehouse_->clear_requests();
  Statement idle = make("SELECT 1");
  auto idle_closed = await_on(rt_, std::move(idle).close());
  ASSERT_TRUE(idle_closed && idle_closed->has_value());

  // A statement released without close invalidates its handle but sends
  // nothing; the handle closes its own statement when dropped.
  std::unique_ptr<ExecutedStatement> orphan;
  {
    Statement released = make("SELECT 2 AS y");
    orphan = execute(released);
    ASSERT_NE(orphan, nullptr);
  }
  EXPECT_FALSE(orphan->valid());
  EXPECT_FALSE(orphan->closed());
  auto refused = await_on(rt_, orphan->cancel());
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_EQ(refused->error().kind, ErrorKind::InvalidStatementHandle);
  const std::string orphan_id = orphan->statement_id();
  settle();
  EXPECT_EQ(count("DELETE", orphan_id), 0u);
  orphan.reset();
  EXPECT_EQ(wait_count("DELETE", orphan_id, 1), 1u);
  settle();
  EXPECT_EQ(count("DELETE", orphan_id), 1u);
}

// --- Cancel --------------------------------------------------------------------

TEST_F(StatementTest, CancellerOnAnotherThreadStopsARunningExecute) {
  Statement stmt = make("/* warehouse:hold=c1 */ SELECT 1 AS x");
  StatementCanceller canceller = stmt.canceller();

  // Before anything ran there is nothing to cancel.
  auto nothing = await_on(rt_, canceller.cancel());
  ASSERT_TRUE(nothing && nothing->has_value());
  EXPECT_FALSE(**nothing);
  EXPECT_TRUE(warehouse_->requests("/cancel$").empty());

  std::optional<Result<std::unique_ptr<ExecutedStatement>>> executed;
  std::jthread caller([&] { executed = await_on(rt_, stmt.execute()); });
  warehouse_->wait_hold_arrived("c1", 1);
  std::optional<std::string> id;
  for (int i = 0; i < 3000 && !(id = canceller.statement_id()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(id.has_value()) << "the execute never published its statement id";

  // A plain thread (not a runtime worker) blocks on the cancel.
  std::optional<Result<bool>> sent;
  std::jthread other([&] { sent = await_on(rt_, canceller.cancel()); });
  other.join();
  caller.join();
  ASSERT_TRUE(sent && sent->has_value()) << (sent ? sent->error().to_string() : "");
  EXPECT_TRUE(**sent);
  ASSERT_TRUE(executed.has_value());
  ASSERT_FALSE(executed->has_value());
  EXPECT_EQ(executed->error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(executed->error().message, "Statement was canceled");
  // The canceller's POST, then the execute's guard sends a second one.
  EXPECT_EQ(wait_count("POST", *id, 2, "/cancel"), 2u);
  EXPECT_EQ(stmt.current_statement_id(), std::nullopt);
  EXPECT_EQ(canceller.statement_id(), id) << "the id stays until the next execute";
}

TEST_F(StatementTest, AbandonedExecuteCancelsOnceInTheBackground) {
  Statement stmt = make("/* warehouse:hold=a1 */ SELECT 1 AS x");
  StatementCanceller canceller = stmt.canceller();
  // Race the execute against the id showing up: the execute loses and is
  // abandoned while it polls.
  auto id_published = [](StatementCanceller c) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 3000 && !c.statement_id(); ++i) {
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  };
  auto race = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    auto winner = co_await (stmt.execute() || id_published(canceller));
    co_return winner.index() == 1;
  };
  auto abandoned = await_on(rt_, race());
  ASSERT_TRUE(abandoned.has_value());
  EXPECT_TRUE(*abandoned);
  const std::optional<std::string> id = canceller.statement_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(wait_count("POST", *id, 1, "/cancel"), 1u);
  EXPECT_EQ(stmt.current_statement_id(), std::nullopt);
  warehouse_->release_hold("a1");
  // The statement is not tracked, so closing the Statement closes nothing.
  auto closed = await_on(rt_, std::move(stmt).close());
  ASSERT_TRUE(closed && closed->has_value());
  settle();
  EXPECT_EQ(count("POST", *id, "/cancel"), 1u);
  EXPECT_EQ(count("DELETE", *id), 0u);
}

// A cancel that comes while the execute still waits for the server's first
// answer has no id to name: it is remembered and sent once the answer brings
// the id, however often it was asked for.
TEST_F(StatementTest, CancelBeforeTheFirstAnswerIsSentWhenTheIdArrives) {
  warehouse_->patch_config({{"default_wait_timeout_seconds", 3}});
  Statement stmt = make("/* warehouse:hold=e1 */ SELECT 1 AS x");
  StatementCanceller canceller = stmt.canceller();
  std::optional<Result<std::unique_ptr<ExecutedStatement>>> executed;
  std::jthread caller([&] { executed = await_on(rt_, stmt.execute()); });
  warehouse_->wait_hold_arrived("e1", 1);
  ASSERT_FALSE(canceller.statement_id().has_value()) << "the first answer came early";
  for (int i = 0; i < 2; ++i) {
    auto sent = await_on(rt_, canceller.cancel());
    ASSERT_TRUE(sent && sent->has_value()) << (sent ? sent->error().to_string() : "");
    EXPECT_FALSE(**sent) << "nothing can be sent before the id exists";
  }
  EXPECT_TRUE(warehouse_->requests("/cancel$").empty());
  caller.join();
  ASSERT_TRUE(executed.has_value());
  ASSERT_FALSE(executed->has_value());
  EXPECT_EQ(executed->error().kind, ErrorKind::Cancelled);
  const std::optional<std::string> id = canceller.statement_id();
  ASSERT_TRUE(id.has_value());
  // The remembered cancel, then the execute's guard, as after any cancel.
  EXPECT_EQ(wait_count("POST", *id, 2, "/cancel"), 2u);
  settle();
  EXPECT_EQ(count("POST", *id, "/cancel"), 2u);
  warehouse_->release_hold("e1");
}

// An execute abandoned before the first answer returns at once; the request
// in flight is left to finish, and the statement it started is cancelled once
// as soon as its id arrives.
TEST_F(StatementTest, ExecuteAbandonedBeforeTheFirstAnswerCancelsWhenTheIdArrives) {
  warehouse_->patch_config({{"default_wait_timeout_seconds", 3}});
  Statement stmt = make("/* warehouse:hold=e2 */ SELECT 1 AS x");
  StatementCanceller canceller = stmt.canceller();
  auto race = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    auto winner = co_await (stmt.execute() || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  };
  const auto start = std::chrono::steady_clock::now();
  auto abandoned = await_on(rt_, race());
  ASSERT_TRUE(abandoned.has_value());
  EXPECT_TRUE(*abandoned);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the caller waited for the answer";
  EXPECT_FALSE(canceller.statement_id().has_value());
  std::optional<std::string> id;
  for (int i = 0; i < 1000 && !(id = canceller.statement_id()); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(id.has_value()) << "the request in flight never brought its id";
  EXPECT_EQ(wait_count("POST", *id, 1, "/cancel"), 1u);
  warehouse_->release_hold("e2");
  settle();
  EXPECT_EQ(count("POST", *id, "/cancel"), 1u);
  EXPECT_EQ(stmt.current_statement_id(), std::nullopt);
}

// The server answers with a form the session's readers refuse (an internal
// link only): the statement is closed before the error returns, and the
// execute's guard cancels it in the background; the Statement tracks nothing.
TEST_F(StatementTest, AResultWithoutAReaderClosesAndCancelsTheStatement) {
  warehouse_->patch_config({{"internal_link_only", true}});
  Statement stmt = make("SELECT 1 AS x");
  StatementCanceller canceller = stmt.canceller();
  logging::EventCapture capture;
  std::optional<Result<std::unique_ptr<ExecutedStatement>>> out = await_on(rt_, stmt.execute());
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->has_value());
  EXPECT_EQ(out->error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(out->error().message, "SkyHaul not available. Internal links not supported.");
  const std::optional<std::string> id = canceller.statement_id();
  ASSERT_TRUE(id.has_value());
  EXPECT_FALSE(out->error().retryable);
  EXPECT_EQ(out->error().query_id, id);
  auto closing = capture.with_message("execute_and_read: closing orphaned statement after failure");
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(logging::field_value(closing[0], "statement_id"), *id);
  EXPECT_EQ(logging::field_value(closing[0], "phase"), "create_reader");
  // The close runs in the background: the error does not wait for it.
  EXPECT_EQ(wait_count("DELETE", *id, 1), 1u);
  EXPECT_EQ(wait_count("POST", *id, 1, "/cancel"), 1u);
  EXPECT_EQ(stmt.current_statement_id(), std::nullopt);
  settle();
  EXPECT_EQ(count("DELETE", *id), 1u);
}

// --- Submit ----------------------------------------------------------------------

TEST_F(StatementTest, SubmitThenStatusFetchAndAwait) {
  Statement stmt = make("/* warehouse:hold=s1 */ SELECT range AS x FROM range(3)");
  auto submitted = await_on(rt_, stmt.submit());
  ASSERT_TRUE(submitted && submitted->has_value()) << (submitted ? submitted->error().to_string() : "");
  ExecutedAsyncStatement& h = ***submitted;
  EXPECT_FALSE(h.attached());
  const json::object body = statement_posts().back().as_object();
  EXPECT_EQ(body.at("wait_timeout"), "0s");
  EXPECT_EQ(body.at("on_wait_timeout"), "CONTINUE");
  EXPECT_EQ(stmt.canceller().statement_id(), h.statement_id());
  warehouse_->wait_hold_arrived("s1", 1);

  auto running = await_on(rt_, h.status());
  ASSERT_TRUE(running && running->has_value());
  EXPECT_EQ((*running)->kind, StatementOutcome::Kind::Running);

  auto early = await_on(rt_, h.fetch_result());
  ASSERT_TRUE(early && !early->has_value());
  EXPECT_EQ(early->error().kind, ErrorKind::InvalidArgument);
  EXPECT_THAT(early->error().message, HasSubstr("is not terminal yet (status: Running)"));

  warehouse_->release_hold("s1");
  auto stream = await_on(rt_, h.await_result());
  ASSERT_TRUE(stream && stream->has_value()) << (stream ? stream->error().to_string() : "");
  std::int64_t rows = 0;
  for (int i = 0; i < 100; ++i) {
    auto next = await_on(rt_, (**stream)->next_batch());
    ASSERT_TRUE(next && next->has_value());
    if (**next == nullptr) break;
    rows += (**next)->num_rows();
  }
  EXPECT_EQ(rows, 3);
  auto done = await_on(rt_, h.status());
  ASSERT_TRUE(done && done->has_value());
  EXPECT_EQ((*done)->kind, StatementOutcome::Kind::Succeeded);

  // close twice: one DELETE; the drop sends nothing more.
  ASSERT_TRUE(await_on(rt_, h.close()).value().has_value());
  ASSERT_TRUE(await_on(rt_, h.close()).value().has_value());
  const std::string id = h.statement_id();
  submitted->value().reset();
  settle();
  EXPECT_EQ(count("DELETE", id), 1u);
  EXPECT_EQ(count("POST", id, "/cancel"), 0u);
}

TEST_F(StatementTest, SubmittedStatementsThatFailOrAreCancelled) {
  Statement bad = make("SELEKT 1");
  auto failed = await_on(rt_, bad.submit());
  ASSERT_TRUE(failed && failed->has_value());
  auto awaited = await_on(rt_, (**failed)->await_result());
  ASSERT_TRUE(awaited && !awaited->has_value());
  EXPECT_EQ(awaited->error().kind, ErrorKind::SqlError);
  EXPECT_EQ(awaited->error().sql_state, "42601");
  EXPECT_EQ(awaited->error().query_id, (**failed)->statement_id());
  auto outcome = await_on(rt_, (**failed)->status());
  ASSERT_TRUE(outcome && outcome->has_value()) << "a failed statement is an outcome, not an error";
  EXPECT_EQ((*outcome)->kind, StatementOutcome::Kind::Failed);
  ASSERT_TRUE((*outcome)->error.has_value());
  EXPECT_EQ((*outcome)->error->kind, ErrorKind::SqlError);

  Statement held = make("/* warehouse:hold=k1 */ SELECT 1");
  auto submitted = await_on(rt_, held.submit());
  ASSERT_TRUE(submitted && submitted->has_value());
  ExecutedAsyncStatement& h = ***submitted;
  warehouse_->wait_hold_arrived("k1", 1);
  ASSERT_TRUE(await_on(rt_, h.cancel()).value().has_value());
  auto cancelled = await_on(rt_, h.await_result());
  ASSERT_TRUE(cancelled && !cancelled->has_value());
  EXPECT_EQ(cancelled->error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(cancelled->error().message, "Statement " + h.statement_id() + " was cancelled");
  EXPECT_EQ(cancelled->error().query_id, h.statement_id());
  EXPECT_EQ(count("POST", h.statement_id(), "/cancel"), 1u) << "no background cancel after a terminal state";
}

TEST_F(StatementTest, RetiredAndAttachedSubmittedHandles) {
  Statement stmt = make("/* warehouse:hold=r1 */ SELECT 1");
  auto first = await_on(rt_, stmt.submit());
  ASSERT_TRUE(first && first->has_value());
  ExecutedAsyncStatement& owned = ***first;
  const std::string id = owned.statement_id();
  warehouse_->wait_hold_arrived("r1", 1);

  // A re-attached handle is read-only.
  auto attached = await_on(rt_, session_->attach_async_statement(id));
  ASSERT_TRUE(attached && attached->has_value());
  ExecutedAsyncStatement& reader = ***attached;
  EXPECT_TRUE(reader.attached());
  auto refused = await_on(rt_, reader.cancel());
  ASSERT_TRUE(refused && !refused->has_value());
  EXPECT_EQ(refused->error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(refused->error().message,
            "cancel() is not permitted on an attached (read-only) ExecutedAsyncStatement; the "
            "statement is owned by whoever submitted it");
  ASSERT_TRUE(await_on(rt_, reader.close()).value().has_value());

  // A new execute of the parent retires the submitted handle: status,
  // await_result, fetch_result and cancel are refused, close sends nothing.
  stmt.spec().set_sql("SELECT 2");
  ASSERT_NE(execute(stmt), nullptr);
  EXPECT_EQ(wait_count("DELETE", id, 1), 1u);
  auto status = await_on(rt_, owned.status());
  ASSERT_TRUE(status && !status->has_value());
  EXPECT_EQ(status->error().kind, ErrorKind::InvalidStatementHandle);
  auto awaited = await_on(rt_, owned.await_result());
  ASSERT_TRUE(awaited && !awaited->has_value());
  EXPECT_EQ(awaited->error().kind, ErrorKind::InvalidStatementHandle);
  auto fetched = await_on(rt_, owned.fetch_result());
  ASSERT_TRUE(fetched && !fetched->has_value());
  EXPECT_EQ(fetched->error().kind, ErrorKind::InvalidStatementHandle);
  auto cancel = await_on(rt_, owned.cancel());
  ASSERT_TRUE(cancel && !cancel->has_value());
  EXPECT_EQ(cancel->error().kind, ErrorKind::InvalidStatementHandle);
  ASSERT_TRUE(await_on(rt_, owned.close()).value().has_value());

  // The attached handle still reads the (now closed) statement.
  auto seen = await_on(rt_, reader.status());
  ASSERT_TRUE(seen && seen->has_value());
  attached->value().reset();
  first->value().reset();
  warehouse_->release_hold("r1");
  settle();
  EXPECT_EQ(count("DELETE", id), 1u);
  EXPECT_EQ(count("POST", id, "/cancel"), 0u);
}

TEST_F(StatementTest, FetchResultOfASubmittedDmlCarriesTheCount) {
  Statement ddl = make("CREATE TABLE d (a INT)");
  ASSERT_NE(execute(ddl), nullptr);
  Statement insert = make("INSERT INTO d VALUES (1), (2), (3)");
  auto submitted = await_on(rt_, insert.submit());
  ASSERT_TRUE(submitted && submitted->has_value());
  ExecutedAsyncStatement& h = ***submitted;
  std::optional<Result<ExecutedAsyncStatement::StreamPtr>> stream;
  for (int i = 0; i < 200; ++i) {
    stream = await_on(rt_, h.fetch_result());
    if (!stream || stream->has_value() || stream->error().kind != ErrorKind::InvalidArgument) break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(stream && stream->has_value()) << (stream ? stream->error().to_string() : "");
  EXPECT_EQ(h.last_status().num_modified_rows, 3);
  auto first = await_on(rt_, (**stream)->next_batch());
  ASSERT_TRUE(first && first->has_value() && **first != nullptr);
  EXPECT_EQ((**first)->num_rows(), 1);
}

// --- After the server issued the id ------------------------------------------------

// How a test reads the outcome of a statement it started.
enum class Road { Execute, SubmitThenStatus, SubmitThenFetch, SubmitThenAwait, Attach };

// Another client closes the statement (DELETE) while this one waits for it,
// so its result is gone. Each road to the result fails with NotFound, not
// retryable, instead of handing back an empty result; this client sends no
// DELETE of its own for a statement the server has closed.
TEST_F(StatementTest, AStatementClosedByAnotherClientBeforeItsResultWasReadIsAnError) {
  struct Row {
    const char* name;
    Road road;
  };
  const Row rows[] = {
      {"execute", Road::Execute},
      {"submit, then fetch_result", Road::SubmitThenFetch},
      {"submit, then await_result", Road::SubmitThenAwait},
  };
  auto other = client::VeskRestTransport::create(warehouse_->info().url, warehouse_->info().warehouse_id,
                                                 client::TransportConfig{},
                                                 testing::make_http_client(warehouse_->info()));
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string hold = "gone" + std::to_string(n++);
    Statement stmt = make("/* warehouse:hold=" + hold + " */ SELECT range AS x FROM range(1000)");
    StatementCanceller canceller = stmt.canceller();
    // Once the statement waits at the server, the other client closes it.
    auto close_elsewhere = [&]() -> std::string {
      warehouse_->wait_hold_arrived(hold, 1);
      std::optional<std::string> id = wait_for_id(canceller);
      if (!id) return "";
      auto closed = await_on(rt_, other->close_statement(*id));
      EXPECT_TRUE(closed && closed->has_value());
      return *id;
    };
    std::optional<QuarnError> failure;
    std::string id;
    std::unique_ptr<ExecutedAsyncStatement> handle;
    if (row.road == Road::Execute) {
      std::optional<Result<std::unique_ptr<ExecutedStatement>>> executed;
      std::jthread caller([&] { executed = await_on(rt_, stmt.execute()); });
      id = close_elsewhere();
      caller.join();
      ASSERT_TRUE(executed.has_value());
      ASSERT_FALSE(executed->has_value()) << "an empty result instead of an error";
      failure = executed->error();
    } else {
      auto submitted = await_on(rt_, stmt.submit());
      ASSERT_TRUE(submitted && submitted->has_value());
      handle = std::move(**submitted);
      id = close_elsewhere();
      auto result = await_on(rt_, row.road == Road::SubmitThenFetch ? handle->fetch_result()
                                                                    : handle->await_result());
      ASSERT_TRUE(result.has_value());
      ASSERT_FALSE(result->has_value()) << "an empty result instead of an error";
      failure = result->error();
    }
    ASSERT_FALSE(id.empty()) << "the statement never got its id";
    EXPECT_EQ(failure->kind, ErrorKind::NotFound);
    EXPECT_EQ(failure->message,
              "Statement " + id + " was closed on the server before its result was read");
    EXPECT_FALSE(failure->retryable);
    EXPECT_EQ(failure->query_id, id);
    // The other client's DELETE stays the only one, also once this client's
    // handle is gone.
    handle.reset();
    settle();
    EXPECT_EQ(count("DELETE", id), 1u);
    warehouse_->release_hold(hold);
  }
}

// Once the server has answered with the statement's id, no error of that
// statement says "retryable", on any road to its outcome: the statement
// exists there and may run on, so a caller that ran it again could run it
// twice. Here every status read fails with 503 after the session's (short)
// retries, and the statement's close and cancel fail too, so it is still
// held at the server when the error comes back. An error before the id
// keeps the flag it had.
TEST_F(StatementTest, ErrorsAfterTheServerIssuedTheIdAreNotRetryable) {
  std::optional<Session> quick = open_session(HttpOptions{.retry_min_wait = 10ms,
                                                          .retry_max_wait = 20ms,
                                                          .max_retries = 1});
  ASSERT_TRUE(quick.has_value());
  warehouse_->patch_config({{"default_wait_timeout_seconds", 0}});
  warehouse_->add_fault({{"path", "/statements/[^/]+$"}, {"method", "GET"}, {"action", "error"},
                         {"status", 503}, {"times", -1}});
  for (const char* method : {"DELETE", "POST"}) {
    warehouse_->add_fault({{"path", method == std::string_view("DELETE") ? "/statements/[^/]+$"
                                                                        : "/statements/[^/]+/cancel$"},
                           {"method", method}, {"action", "error"}, {"status", 400}, {"times", -1}});
  }
  struct Row {
    const char* name;
    Road road;
  };
  const Row rows[] = {
      {"execute: the status read of the wait", Road::Execute},
      {"submit, then status", Road::SubmitThenStatus},
      {"submit, then fetch_result", Road::SubmitThenFetch},
      {"submit, then await_result", Road::SubmitThenAwait},
      {"re-attach by id", Road::Attach},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string hold = "kept" + std::to_string(n++);
    Statement stmt = Statement::create(*quick);
    stmt.spec().set_sql("/* warehouse:hold=" + hold + " */ SELECT 1 AS x");
    StatementCanceller canceller = stmt.canceller();
    std::optional<QuarnError> failure;
    std::optional<std::string> id;
    if (row.road == Road::Execute) {
      auto executed = await_on(rt_, stmt.execute());
      ASSERT_TRUE(executed && !executed->has_value());
      failure = executed->error();
      id = canceller.statement_id();
    } else {
      auto submitted = await_on(rt_, stmt.submit());
      ASSERT_TRUE(submitted && submitted->has_value()) << (submitted ? submitted->error().to_string() : "");
      ExecutedAsyncStatement& h = ***submitted;
      id = h.statement_id();
      auto note = [&](const auto& outcome) {
        ASSERT_TRUE(outcome.has_value());
        ASSERT_FALSE(outcome->has_value());
        failure = outcome->error();
      };
      switch (row.road) {
        case Road::SubmitThenStatus: note(await_on(rt_, h.status())); break;
        case Road::SubmitThenFetch: note(await_on(rt_, h.fetch_result())); break;
        case Road::SubmitThenAwait: note(await_on(rt_, h.await_result())); break;
        default: note(await_on(rt_, quick->attach_async_statement(h.statement_id()))); break;
      }
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, ErrorKind::Unavailable) << failure->to_string();
    EXPECT_FALSE(failure->retryable) << failure->to_string();
    // The caller can look the statement up.
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(failure->query_id, id);
    warehouse_->release_hold(hold);
  }

  // The control: a POST the server refused before issuing an id (503 with
  // Retry-After says it did not take the statement) stays retryable.
  warehouse_->add_fault({{"path", "/statements$"}, {"method", "POST"}, {"action", "error"},
                         {"status", 503}, {"retry_after", "1"}, {"times", -1}});
  Statement refused = Statement::create(*quick);
  refused.spec().set_sql("SELECT 1");
  auto executed = await_on(rt_, refused.execute());
  ASSERT_TRUE(executed && !executed->has_value());
  EXPECT_EQ(executed->error().kind, ErrorKind::Unavailable);
  EXPECT_TRUE(executed->error().retryable);
}

// Reading the result of a statement the server has given an id fails the same
// way, whatever the result's form and wherever the failure shows (the
// execute or wait that reads the result's start, or a later batch): not
// retryable, even where the chunk request or download said it might succeed
// again, and naming the statement.
TEST_F(StatementTest, ResultReadErrorsAreTheStatementsErrors) {
  std::optional<Session> quick = open_session(HttpOptions{.retry_min_wait = 10ms,
                                                          .retry_max_wait = 20ms,
                                                          .max_retries = 1});
  ASSERT_TRUE(quick.has_value());
  const json::object inline_chunks{{"links_threshold_bytes", -1}, {"inline_chunk_rows", 2}};
  auto with = [](json::object knobs, json::object more) {
    for (const auto& [k, v] : more) knobs[k] = v;
    return knobs;
  };
  struct Row {
    const char* name;
    json::object knobs;
    std::optional<json::object> fault;
    ErrorKind kind;
  };
  const Row rows[] = {
      {"inline chunk request answers 503", inline_chunks,
       json::object{{"path", "/result/chunks/"}, {"method", "GET"}, {"action", "error"}, {"status", 503},
                    {"times", -1}},
       ErrorKind::Unavailable},
      {"inline chunk holds fewer rows than its record",
       with(inline_chunks, {{"inline_short_chunk", 2}, {"inline_short_chunk_rows", 1}}), std::nullopt,
       ErrorKind::DataLoss},
      {"link download answers 503", {{"links_threshold_bytes", 0}, {"link_chunk_rows", 2}},
       json::object{{"path", "^/__storage/"}, {"method", "GET"}, {"action", "error"}, {"status", 503},
                    {"times", -1}},
       ErrorKind::Internal},
  };
  const json::object defaults{{"links_threshold_bytes", 1 << 20}, {"inline_chunk_rows", 100000},
                              {"link_chunk_rows", 100000}, {"inline_short_chunk", -1},
                              {"inline_short_chunk_rows", 0}};
  for (const Row& row : rows) {
    for (Road road : {Road::Execute, Road::SubmitThenAwait}) {
      SCOPED_TRACE(std::string(row.name) + (road == Road::Execute ? ", execute" : ", await_result"));
      warehouse_->admin("DELETE", "/__admin/faults");
      warehouse_->patch_config(with(defaults, row.knobs));
      if (row.fault) warehouse_->add_fault(*row.fault);
      Statement stmt = Statement::create(*quick);
      stmt.spec().set_sql("SELECT range AS x FROM range(10)");
      StatementCanceller canceller = stmt.canceller();
      std::optional<QuarnError> failure;
      // Where the result's reading fails: while the start of the result is
      // read, or at a later batch.
      auto drain_stream = [&](auto& next) {
        for (int i = 0; i < 100 && !failure; ++i) {
          auto batch = await_on(rt_, next());
          ASSERT_TRUE(batch.has_value());
          if (!batch->has_value()) failure = batch->error();
          else if (**batch == nullptr) break;
        }
      };
      if (road == Road::Execute) {
        auto executed = await_on(rt_, stmt.execute());
        ASSERT_TRUE(executed.has_value());
        if (!executed->has_value()) {
          failure = executed->error();
        } else {
          ExecutedStatement& h = ***executed;
          auto next = [&] { return h.next_batch(); };
          drain_stream(next);
        }
      } else {
        auto submitted = await_on(rt_, stmt.submit());
        ASSERT_TRUE(submitted && submitted->has_value()) << (submitted ? submitted->error().to_string() : "");
        auto awaited = await_on(rt_, (**submitted)->await_result());
        ASSERT_TRUE(awaited.has_value());
        if (!awaited->has_value()) {
          failure = awaited->error();
        } else {
          reader::ResultStream& stream = ***awaited;
          auto next = [&] { return stream.next_batch(); };
          drain_stream(next);
        }
      }
      ASSERT_TRUE(failure.has_value()) << "the result was read whole";
      EXPECT_EQ(failure->kind, row.kind) << failure->to_string();
      EXPECT_FALSE(failure->retryable) << failure->to_string();
      ASSERT_TRUE(canceller.statement_id().has_value());
      EXPECT_EQ(failure->query_id, canceller.statement_id());
    }
  }
}

// --- Bounded waits ---------------------------------------------------------------

// A session with a short poll timeout, built by hand (session open always
// uses 600 s).
class ShortPollTest : public StatementTest {
 protected:
  std::shared_ptr<SessionShared> short_session() {
    auto transport = client::VeskRestTransport::create(
        warehouse_->info().url, warehouse_->info().warehouse_id,
        client::TransportConfig{.poll_timeout = 300ms, .poll_interval = 50ms, .skyhaul_enabled = false},
        testing::make_http_client(warehouse_->info()));
    auto id = await_on(rt_, transport->create_session(std::nullopt, std::nullopt, {}));
    EXPECT_TRUE(id && id->has_value());
    return std::make_shared<SessionShared>(std::make_shared<telemetry::NoopSessionTelemetry>(),
                                           logging::session_span(id->value_or("")),
                                           telemetry::RuntimeHandle(rt_.executor()), session_->settings(),
                                           id->value_or(""), transport,
                                           std::make_shared<testing::InlineReaderFactory>());
  }

  std::unique_ptr<ExecutedAsyncStatement> submit(const std::shared_ptr<SessionShared>& s, std::string sql) {
    client::ExecuteStatementRequest request;
    request.statement = std::move(sql);
    request.session_id = s->session_id;
    auto response = await_on(rt_, s->transport->submit_statement(std::move(request)));
    EXPECT_TRUE(response && response->has_value());
    return ExecutedAsyncStatement::from_submit(
        s, (*response)->statement_id, std::make_shared<std::atomic<bool>>(true),
        std::make_shared<std::atomic<bool>>(false), (*response)->status,
        std::make_shared<telemetry::NoopStatementTelemetry>());
  }
};

TEST_F(ShortPollTest, AwaitResultTimesOutAndCancelsOnlyAnOwnedStatement) {
  auto s = short_session();
  auto owned = submit(s, "/* warehouse:hold=t1 */ SELECT 1");
  ASSERT_NE(owned, nullptr);
  auto timed_out = await_on(rt_, owned->await_result());
  ASSERT_TRUE(timed_out && !timed_out->has_value());
  EXPECT_EQ(timed_out->error().kind, ErrorKind::Timeout);
  // The statement exists on the server: waiting again is the caller's way.
  EXPECT_FALSE(timed_out->error().retryable);
  EXPECT_EQ(timed_out->error().message,
            "Statement " + owned->statement_id() + " did not reach a terminal state within 300ms");
  EXPECT_EQ(timed_out->error().query_id, owned->statement_id());
  EXPECT_EQ(wait_count("POST", owned->statement_id(), 1, "/cancel"), 1u);

  // The same wait on a re-attached handle cancels nothing.
  auto other = submit(s, "/* warehouse:hold=t2 */ SELECT 1");
  ASSERT_NE(other, nullptr);
  auto attached = ExecutedAsyncStatement::create(s, other->statement_id(), other->last_status());
  auto attached_wait = await_on(rt_, attached->await_result());
  ASSERT_TRUE(attached_wait && !attached_wait->has_value());
  EXPECT_EQ(attached_wait->error().kind, ErrorKind::Timeout);

  // Abandoning an owned wait cancels in the background.
  auto race = [&]() -> asio::awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 120ms);
    auto winner = co_await (other->await_result() || timer.async_wait(asio::use_awaitable));
    co_return winner.index();
  };
  auto abandoned = await_on(rt_, race());
  ASSERT_TRUE(abandoned.has_value());
  EXPECT_EQ(*abandoned, 1u);
  EXPECT_EQ(wait_count("POST", other->statement_id(), 1, "/cancel"), 1u);

  // Dropping the handles closes each owned statement once; the attached one
  // sends nothing of its own.
  const std::string a = owned->statement_id();
  const std::string b = other->statement_id();
  attached.reset();
  owned.reset();
  other.reset();
  EXPECT_EQ(wait_count("DELETE", a, 1), 1u);
  EXPECT_EQ(wait_count("DELETE", b, 1), 1u);
  settle();
  EXPECT_EQ(count("DELETE", b), 1u);
  EXPECT_EQ(count("POST", b, "/cancel"), 1u);
  warehouse_->release_hold("t1");
  warehouse_->release_hold("t2");
}

}  // namespace
}  // namespace quarn::statement
