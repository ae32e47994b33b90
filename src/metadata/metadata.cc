/*
 * Implements the catalog metadata operations of a session. Each public method takes the session's
 * shared state and opens a telemetry recorder. It then either builds a local answer (an empty
 * result, static type info or table types) or sends one listing request through the transport.
 * answer_stream is the common path for server answers: it reads the finished result, wraps its
 * reader in a reshaping reader, and builds a stream that closes the statement in the background
 * unless the server already closed it. finish then hands the recorder to that stream or emits the
 * failure to it. A table listing whose catalog argument holds an unescaped wildcard instead lists
 * every catalog, matches the names with the LIKE matcher, and queries each match through a bounded
 * pool of workers sharing one FanOut state, merging and sorting their batches into one in-memory
 * result.
 */
#include "metadata/metadata.h"

#include <atomic>
#include <mutex>
#include <utility>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/log.h"
#include "logging/span.h"
#include "metadata/like.h"
#include "metadata/schemas.h"
#include "metadata/static_data.h"
#include "metadata/thrift_shape.h"
#include "statement/finished.h"
#include "telemetry/statement_telemetry.h"

namespace quarn::metadata {

namespace asio = boost::asio;

namespace {

using Stream = Metadata::Stream;
using Op = telemetry::TelemetryOperationType;
using Format = telemetry::TelemetryExecutionResultFormat;
using Recorder = std::shared_ptr<telemetry::StatementTelemetry>;
using Shared = std::shared_ptr<SessionShared>;

// Module name given to this file's log events: the warning of a failed background close, and the
// module field of the fan-out's debug event.
constexpr std::string_view kModule = "metadata_v0";
// The fan-out's debug event alone is emitted under the Python module's path
// instead of the library target, so that it reaches the `vantrel_sql_quarn`
// logger tree of Python's logging (and filters on that target).
constexpr std::string_view kFanOutTarget = "vantrel_sql_quarn::metadata_v0";

// Builds an error of the kind produced by the factory `make`, then replaces its message. Callers
// pass static factories such as QuarnError::invalid_argument and QuarnError::data_loss.
std::unexpected<QuarnError> error_with(QuarnError (*make)(), std::string message) {
  QuarnError e = make();
  e.message = std::move(message);
  return std::unexpected(std::move(e));
}

// Borrows the contained text without copying. The view is valid only while the optional lives,
// which is why the reshaping lambdas capture their optional by value and call this once per batch.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// A fresh recorder per call, tagged as a metadata statement with the given operation. Each public
// method makes one and hands it to finish.
Recorder recorder_for(const Shared& shared, Op op) {
  return telemetry::statement_telemetry_for(shared->telemetry, telemetry::TelemetryStatementType::METADATA,
                                            op);
}

// The stream over a local answer: nothing to close on the server.
asio::awaitable<Result<Stream>> local_stream(const Recorder& recorder,
                                             std::unique_ptr<reader::ResultReader> reader) {
  // Local answers have no server result format, so they are reported as inline Arrow with the
  // compressed flag off.
  recorder->set_result_format(Format::INLINE_ARROW, false);
  co_return co_await reader::ResultStream::from_reader(std::move(reader));
}

asio::awaitable<Result<Stream>> empty_stream(const Recorder& recorder,
                                             const std::shared_ptr<arrow::Schema>& schema) {
  // The empty reader carries the operation's schema, so callers still see the right columns with
  // zero rows.
  std::unique_ptr<reader::ResultReader> empty = std::make_unique<reader::EmptyReader>(schema);
  co_return co_await local_stream(recorder, std::move(empty));
}

asio::awaitable<Result<Stream>> empty_on_not_found(QuarnError error,
                                                   const std::shared_ptr<arrow::Schema>& schema,
                                                   const Recorder& recorder) {
  // Only errors accepted by counts_as_not_found become an empty result. Every other error is
  // returned unchanged.
  if (!counts_as_not_found(error)) co_return std::unexpected(std::move(error));
  co_return co_await empty_stream(recorder, schema);
}

// The close of a dropped stream's statement: holds only the transport and
// the span, so it never keeps the session alive by itself.
asio::awaitable<void> close_in_background(std::shared_ptr<client::VeskTransport> transport,
                                          std::string statement_id, logging::Span span) {
  // A failed close is only logged and never retried.
  Status closed = co_await transport->close_statement(statement_id);
  if (!closed) {
    QUARN_LOG_IN(span, logging::Level::Warn, kModule,
                 "fire-and-forget close_statement for metadata stream {} failed: {} (server reclaims on "
                 "session close)",
                 statement_id, closed.error().to_string());
  }
}

// The closer copies the shared pointer, so the session state lives as long as the stream holds the
// closer. Each call spawns close_in_background with just the transport and the span, and returns
// without waiting for it.
reader::ResultStream::CloseStatementFn closer(Shared shared) {
  return [shared = std::move(shared)](std::string statement_id) {
    try {
      (void)shared->runtime.spawn(close_in_background(shared->transport, std::move(statement_id), shared->span));
    } catch (...) {
      // Allocation failure while starting the task: the server reclaims the
      // statement with the session.
    }
  };
}

// Steps common to every server-backed operation once the query is chosen:
// the answer (or its failure), its reader, the reshaping reader and the
// stream that closes the statement.
asio::awaitable<Result<Stream>> answer_stream(Shared shared, const Recorder& recorder,
                                              Result<client::StatementResponse> answered,
                                              const std::shared_ptr<arrow::Schema>& schema,
                                              ReshapeFn reshape, bool empty_when_not_found) {
  // For listings that allow it, a failed request turns a not-found error into an empty stream. The
  // error is moved out first because empty_on_not_found takes it by value.
  if (!answered) {
    if (empty_when_not_found) {
      QuarnError error = std::move(answered).error();
      co_return co_await empty_on_not_found(std::move(error), schema, recorder);
    }
    co_return std::unexpected(std::move(answered).error());
  }
  // The id is copied before *answered is moved into read_finished, because telemetry, the stream
  // and any orphan close still need it.
  const std::string statement_id = answered->statement_id;
  // A Closed state means there is nothing left to close on the server, so neither the orphan close
  // nor the closing stream is used.
  const bool closed = answered->status.state == client::StatementState::Closed;
  Result<statement::FinishedResult> finished =
      statement::read_finished(*shared->reader_factory, std::move(*answered));
  if (!finished) {
    // If the reader cannot be built for a statement that is still open, the statement is closed on
    // this coroutine's executor, tagged "create_reader", before the error is returned.
    if (!closed) {
      client::close_orphaned_statement(co_await asio::this_coro::executor, shared->transport,
                                       statement_id, "create_reader");
    }
    co_return std::unexpected(std::move(finished).error());
  }
  // Telemetry receives the statement id and the real result format only once the reader exists.
  recorder->set_statement_id(statement_id);
  recorder->set_result_format(finished->result_format, finished->compressed);
  std::unique_ptr<reader::ResultReader> shaped =
      std::make_unique<ThriftShapeReader>(std::move(finished->reader), schema, std::move(reshape));
  // Named, not built inside the co_await expression: the compiler's handling
  // of temporaries there is not to be trusted across the suspension.
  if (closed) {
    // Nothing left to close, but its errors are still the statement's.
    std::string id = statement_id;
    co_return co_await reader::ResultStream::from_reader(std::move(shaped), std::move(id));
  }
  // The open path gives the stream both the id and the closer, so a stream dropped before its end
  // still gets its statement closed in the background.
  std::string to_close = statement_id;
  reader::ResultStream::CloseStatementFn close = closer(shared);
  co_return co_await reader::ResultStream::open(std::move(to_close), std::move(shaped), std::move(close));
}

// The finish of every operation: the recorder moves into the stream on
// success and reports the failure otherwise.
Result<Stream> finish(Result<Stream> outcome, const Recorder& recorder) {
  // The outcome is returned unchanged either way; only the recorder's destination differs.
  if (outcome) {
    (*outcome)->attach_recorder(recorder);
  } else {
    recorder->emit(&outcome.error());
  }
  return outcome;
}

// Kept apart from list_catalogs so that fan_out can run the same listing with a no-op recorder.
// Unlike the other listings, a not-found error here is never softened into an empty result.
asio::awaitable<Result<Stream>> catalogs_body(Shared shared, Recorder recorder) {
  Result<client::StatementResponse> answered = co_await shared->transport->list_catalogs(shared->session_id);
  ReshapeFn reshape = [](const arrow::RecordBatch& b) { return reshape_catalogs(b); };
  co_return co_await answer_stream(shared, recorder, std::move(answered), catalogs_schema(),
                                   std::move(reshape),
                                   /*empty_when_not_found=*/false);
}

// Catalog and table types are captured by value because the lambda outlives this call and runs
// once per batch.
ReshapeFn tables_reshaper(std::optional<std::string> catalog,
                          std::optional<std::vector<std::string>> table_types) {
  return [catalog = std::move(catalog), table_types = std::move(table_types)](const arrow::RecordBatch& b) {
    return reshape_tables(b, view_of(catalog), table_types);
  };
}

// --- The table listing's fan-out --------------------------------------------

struct TableFilters {
  // These filters go unchanged to every per-catalog request; table_types is also applied again by
  // the reshaper.
  std::optional<std::string> schema_pattern;
  std::optional<std::string> table_pattern;
  std::optional<std::vector<std::string>> table_types;
};

// One catalog of the fan-out: its answer read to the end and reshaped, then
// its statement closed (the outcome of the close does not matter).
asio::awaitable<Result<std::vector<BatchPtr>>> list_tables_for_catalog(Shared shared, std::string catalog,
                                                                       TableFilters filters) {
  // Any error that counts_as_not_found accepts yields no batches for this catalog instead of
  // failing the whole fan-out. For example, a catalog dropped between the catalog listing and this
  // query simply contributes nothing.
  Result<client::StatementResponse> answered = co_await shared->transport->list_tables(
      shared->session_id, catalog, filters.schema_pattern, filters.table_pattern, filters.table_types);
  if (!answered) {
    if (counts_as_not_found(answered.error())) co_return std::vector<BatchPtr>{};
    co_return std::unexpected(std::move(answered).error());
  }
  const std::string statement_id = answered->statement_id;
  // An empty to_close marks a statement the server already closed, so the final close is skipped.
  std::string to_close =
      answered->status.state == client::StatementState::Closed ? std::string() : statement_id;
  // kept starts as an empty list and becomes the first error met. Reading stops at that error, but
  // the statement is still closed below.
  Result<std::vector<BatchPtr>> kept = std::vector<BatchPtr>{};
  const ReshapeFn reshape = tables_reshaper(catalog, filters.table_types);
  Result<statement::FinishedResult> finished =
      statement::read_finished(*shared->reader_factory, std::move(*answered));
  if (!finished) {
    kept = std::unexpected(std::move(finished).error());
  } else {
    for (;;) {
      // A null batch marks the end of the result.
      Result<BatchPtr> batch = co_await finished->reader->next_batch();
      if (!batch) {
        // of_statement tags the error with this catalog's statement id.
        kept = std::unexpected(std::move(batch).error().of_statement(statement_id));
        break;
      }
      if (!*batch) break;
      // The reshape runs through reshape_guarded; a failure there also ends reading.
      Result<BatchPtr> shaped = reshape_guarded(reshape, **batch);
      if (!shaped) {
        kept = std::unexpected(std::move(shaped).error().of_statement(statement_id));
        break;
      }
      kept->push_back(std::move(*shaped));
    }
    // The reader is destroyed here, ahead of the close below, so it is gone before its statement
    // is closed.
    finished->reader.reset();
  }
  // The close's result is discarded and never changes kept.
  if (!to_close.empty()) (void)co_await shared->transport->close_statement(std::move(to_close));
  co_return kept;
}

// State shared by one fan-out's workers and by fan_out itself, held jointly through shared_ptr. It
// therefore outlives fan_out when fan_out returns early on the first error while workers are still
// running. The const members are set before any worker starts; next, stop, error and collected are
// touched only under mu.
struct FanOut {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  FanOut(asio::any_io_executor ex, std::size_t workers, Shared s, std::vector<std::string> cats, TableFilters f)
      : done(std::move(ex), workers), shared(std::move(s)), catalogs(std::move(cats)), filters(std::move(f)) {}

  // The channel's buffer holds one message per worker, so each worker's single try_send fits even
  // after fan_out has stopped receiving.
  Channel done;  // one message per worker that stopped
  const Shared shared;
  const std::vector<std::string> catalogs;
  const TableFilters filters;

  std::mutex mu;
  // Index of the next catalog to hand out. Workers claim one by incrementing it under the lock, so
  // each catalog is queried at most once.
  std::size_t next = 0;
  bool stop = false;
  // Holds the first failure only; a worker failing later finds stop already set and leaves this
  // untouched.
  std::optional<QuarnError> error;
  std::vector<BatchPtr> collected;
};

// Claims catalogs until none remain or a failure has set stop, and sends exactly one done message
// on exit. For example, with three workers and five catalogs, indices 0, 1 and 2 go out first, and
// whichever workers finish first take 3 and then 4.
asio::awaitable<void> fan_out_worker(std::shared_ptr<FanOut> st) {
  for (;;) {
    std::size_t index = 0;
    {
      std::lock_guard lock(st->mu);
      if (st->stop || st->next >= st->catalogs.size()) break;
      index = st->next++;
    }
    Result<std::vector<BatchPtr>> batches =
        co_await list_tables_for_catalog(st->shared, st->catalogs[index], st->filters);
    std::lock_guard lock(st->mu);
    if (!batches) {
      // Setting stop keeps the other workers from claiming new catalogs once their current query
      // ends.
      if (!st->stop) st->error = std::move(batches).error();
      st->stop = true;
      break;
    }
    // Batches from different catalogs land here in completion order; fan_out sorts the merged
    // batch afterwards.
    for (BatchPtr& b : *batches) st->collected.push_back(std::move(b));
  }
  st->done.try_send(boost::system::error_code{});
}

asio::awaitable<Result<Stream>> fan_out(Shared shared, const Recorder& recorder, std::string pattern,
                                        TableFilters filters) {
  // The pattern is compiled once and matched against every listed catalog name.
  const LikePattern compiled = like_compile(pattern);

  // The catalog listing, reported to nobody's telemetry.
  std::vector<std::string> matched;
  std::uint64_t enumerated = 0;
  {
    // A no-op recorder keeps the internal catalog listing out of telemetry; the caller's recorder
    // covers the whole table listing.
    Recorder unrecorded = std::make_shared<telemetry::NoopStatementTelemetry>();
    // Any error in the catalog listing fails the table listing, including not-found, which
    // catalogs_body does not soften.
    QUARN_CO_ASSIGN_OR_RETURN(Stream listing, co_await catalogs_body(shared, std::move(unrecorded)));
    for (;;) {
      QUARN_CO_ASSIGN_OR_RETURN(BatchPtr batch, co_await listing->next_batch());
      if (!batch) break;
      QUARN_CO_ASSIGN_OR_RETURN(std::shared_ptr<arrow::StringArray> names,
                                listed_catalog_names(*batch, listing->statement_id()));
      for (std::int64_t i = 0; i < names->length(); ++i) {
        // enumerated counts every row, nulls included, while matched skips null names. Both counts
        // go into the debug event.
        ++enumerated;
        if (names->IsNull(i)) continue;
        // Matched names are copied into std::string because the array only lives for this batch.
        if (like_match(compiled, names->GetView(i))) matched.emplace_back(names->GetView(i));
      }
    }
  }

  // Checking enabled first avoids building the event and its fields when debug logging is off for
  // this target.
  if (logging::enabled(logging::Level::Debug, kFanOutTarget)) {
    logging::dispatch(logging::Event{
        .level = logging::Level::Debug,
        .target = kFanOutTarget,
        .module = kModule,
        .message = "list_tables catalog wildcard fan-out",
        .fields = {logging::field("catalog_pattern", pattern),
                   logging::field("catalogs_enumerated", enumerated),
                   logging::field("catalogs_matched", matched.size())},
        .span = shared->span.get()});
  }

  // When no catalog matches, the result is an empty table listing with the tables schema, not an
  // error.
  if (matched.empty()) co_return co_await empty_stream(recorder, tables_schema());

  // The worker count is capped by kMaxCatalogQueriesInFlight and by the number of matches. For
  // example, 3 matches under a larger cap start 3 workers, so there are never more workers than
  // catalogs.
  const std::size_t workers = std::min(matched.size(), kMaxCatalogQueriesInFlight);
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<FanOut>(ex, workers, shared, std::move(matched), std::move(filters));
  // Workers are detached; fan_out learns they have ended only through done messages.
  for (std::size_t i = 0; i < workers; ++i) asio::co_spawn(ex, fan_out_worker(st), asio::detached);
  // Receives one done message per worker and checks for an error after each one. A failure is
  // therefore returned as soon as the worker that hit it stops, without waiting for the others.
  for (std::size_t stopped = 0; stopped < workers;) {
    (void)co_await st->done.async_receive(asio::as_tuple(asio::use_awaitable));
    ++stopped;
    std::lock_guard lock(st->mu);
    // The first failure ends the call; workers still querying finish in the
    // background and their answers are dropped.
    if (st->error) co_return std::unexpected(std::move(*st->error));
  }

  // Every worker has signalled by now; taking the lock keeps this read ordered after their writes
  // made under it.
  std::vector<BatchPtr> collected;
  {
    std::lock_guard lock(st->mu);
    collected = std::move(st->collected);
  }
  std::vector<BatchPtr> result;
  // Concatenation and sorting run only when some batch exists; otherwise the reader gets an empty
  // batch list.
  if (!collected.empty()) {
    // Concatenating everything into one batch lets the sort cover rows from every catalog. A
    // failed concatenation is reported as data loss.
    arrow::Result<BatchPtr> merged = arrow::ConcatenateRecordBatches(collected);
    if (!merged.ok()) {
      co_return error_with(&QuarnError::data_loss, fmt::format("merge tables: {}", merged.status().ToString()));
    }
    QUARN_CO_ASSIGN_OR_RETURN(BatchPtr sorted, sort_tables(*merged));
    result.push_back(std::move(sorted));
  }
  std::unique_ptr<reader::ResultReader> merged_reader =
      std::make_unique<reader::MemoryBatchReader>(tables_schema(), std::move(result));
  co_return co_await local_stream(recorder, std::move(merged_reader));
}

// The checks run in a fixed order: an empty catalog, then match-all, then wildcard, then exact
// name. Match-all must come before the wildcard test, or "%" would fan out. For example, "%%"
// lists every catalog in one request, "ma_n" fans out, and "ma\_n" is sent as the exact name
// "ma_n".
asio::awaitable<Result<Stream>> tables_body(Shared shared, Recorder recorder, std::optional<std::string> catalog,
                                            TableFilters filters) {
  // An empty catalog string matches nothing, so no request is sent.
  if (catalog && catalog->empty()) co_return co_await empty_stream(recorder, tables_schema());
  // A pattern made only of "%" matches every catalog, so it becomes an unrestricted request
  // instead of a fan-out.
  if (catalog && is_match_all_pattern(*catalog)) catalog.reset();
  if (catalog && has_unescaped_wildcard(*catalog)) {
    co_return co_await fan_out(std::move(shared), recorder, std::move(*catalog), std::move(filters));
  }
  // The catalog has no unescaped wildcard at this point, so its escapes are dropped and the
  // request and the reshaper both get the plain name.
  if (catalog) catalog = unescape_like_pattern(*catalog);
  Result<client::StatementResponse> answered = co_await shared->transport->list_tables(
      shared->session_id, catalog, filters.schema_pattern, filters.table_pattern, filters.table_types);
  // table_types is moved only after the request above has used it.
  ReshapeFn reshape = tables_reshaper(catalog, std::move(filters.table_types));
  co_return co_await answer_stream(shared, recorder, std::move(answered), tables_schema(), std::move(reshape),
                                   /*empty_when_not_found=*/true);
}

// Present but empty, as opposed to absent, which means no filter. Callers answer this case with an
// empty result and send no request.
bool present_and_empty(const std::optional<std::string>& s) { return s && s->empty(); }

}  // namespace

// Recognizes a not-found answer by its SQL state, or by any of the listed words appearing anywhere
// in the message as a case-sensitive substring.
bool is_not_found_error(const QuarnError& error) {
  if (error.sql_state && *error.sql_state == "42704") return true;
  for (std::string_view word :
       {"NO_SUCH_CATALOG_EXCEPTION", "TABLE_OR_VIEW_NOT_FOUND", "SCHEMA_NOT_FOUND", "INVALID_PARAMETER_VALUE"}) {
    if (error.message.find(word) != std::string::npos) return true;
  }
  return false;
}

// Authentication, permission and connectivity failures are never treated as not-found, even when
// the message contains one of the words, so they still surface as errors instead of empty results.
bool counts_as_not_found(const QuarnError& error) {
  switch (error.kind) {
    case ErrorKind::Unauthenticated:
    case ErrorKind::PermissionDenied:
    case ErrorKind::NetworkError:
    case ErrorKind::Timeout:
    case ErrorKind::Unavailable:
      return false;
    default:
      return is_not_found_error(error);
  }
}

// The catalog listing passes not-found errors through; it has no empty fallback.
Metadata::Async<Stream> Metadata::list_catalogs() const {
  Shared shared = session_.shared();
  Recorder recorder = recorder_for(shared, Op::LIST_CATALOGS);
  co_return finish(co_await catalogs_body(shared, recorder), recorder);
}

Metadata::Async<Stream> Metadata::list_schemas(OptText catalog, OptText schema_pattern) const {
  Shared shared = session_.shared();
  Recorder recorder = recorder_for(shared, Op::LIST_SCHEMAS);
  // An empty schema pattern yields an empty result without a request; an absent pattern lists
  // every schema.
  if (present_and_empty(schema_pattern)) {
    co_return finish(co_await empty_stream(recorder, schemas_schema()), recorder);
  }
  Result<client::StatementResponse> answered =
      co_await shared->transport->list_schemas(shared->session_id, catalog, schema_pattern);
  // The catalog is captured by copy because the lambda runs once per batch after this call
  // returns.
  ReshapeFn reshape = [catalog](const arrow::RecordBatch& b) { return reshape_schemas(b, view_of(catalog)); };
  co_return finish(co_await answer_stream(shared, recorder, std::move(answered), schemas_schema(),
                                          std::move(reshape), true),
                   recorder);
}

Metadata::Async<Stream> Metadata::list_tables(OptText catalog, OptText schema_pattern, OptText table_pattern,
                                              std::optional<std::vector<std::string>> table_types) const {
  Shared shared = session_.shared();
  Recorder recorder = recorder_for(shared, Op::LIST_TABLES);
  TableFilters filters{std::move(schema_pattern), std::move(table_pattern), std::move(table_types)};
  co_return finish(co_await tables_body(shared, recorder, std::move(catalog), std::move(filters)), recorder);
}

Metadata::Async<Stream> Metadata::list_columns(OptText catalog, OptText schema_pattern, OptText table_pattern,
                                               OptText column_pattern) const {
  Shared shared = session_.shared();
  Recorder recorder = recorder_for(shared, Op::LIST_COLUMNS);
  // Any present but empty pattern short-circuits to an empty result.
  if (present_and_empty(schema_pattern) || present_and_empty(table_pattern) ||
      present_and_empty(column_pattern)) {
    co_return finish(co_await empty_stream(recorder, columns_schema()), recorder);
  }
  Result<client::StatementResponse> answered = co_await shared->transport->list_columns(
      shared->session_id, catalog, schema_pattern, table_pattern, column_pattern);
  ReshapeFn reshape = [catalog](const arrow::RecordBatch& b) { return reshape_columns(b, view_of(catalog)); };
  co_return finish(co_await answer_stream(shared, recorder, std::move(answered), columns_schema(),
                                          std::move(reshape), true),
                   recorder);
}

Metadata::Async<Stream> Metadata::primary_keys(OptText catalog, OptText schema, std::string table) const {
  Shared shared = session_.shared();
  Recorder recorder = recorder_for(shared, Op::LIST_PRIMARY_KEYS);
  // Missing identifiers still go through finish, so the failure is emitted to telemetry.
  if (!catalog) {
    co_return finish(error_with(&QuarnError::invalid_argument, "primary_keys requires a catalog identifier"),
                     recorder);
  }
  if (!schema) {
    co_return finish(error_with(&QuarnError::invalid_argument, "primary_keys requires a schema identifier"),
                     recorder);
  }
  Result<client::StatementResponse> answered = co_await shared->transport->list_primary_keys(
      shared->session_id, std::move(*catalog), std::move(*schema), std::move(table));
  ReshapeFn reshape = [](const arrow::RecordBatch& b) { return reshape_primary_keys(b); };
  co_return finish(co_await answer_stream(shared, recorder, std::move(answered), primary_keys_schema(),
                                          std::move(reshape),
                                          true),
                   recorder);
}

Metadata::Async<Stream> Metadata::foreign_keys(OptText parent_catalog, OptText parent_schema,
                                               OptText parent_table, OptText foreign_catalog,
                                               OptText foreign_schema, OptText foreign_table) const {
  Shared shared = session_.shared();
  Recorder recorder = recorder_for(shared, Op::LIST_CROSS_REFERENCES);
  // A missing foreign table yields an empty result. This is checked before the catalog and schema,
  // so a call naming none of them succeeds empty instead of failing.
  if (!foreign_table) co_return finish(co_await empty_stream(recorder, foreign_keys_schema()), recorder);
  if (!foreign_catalog) {
    co_return finish(error_with(&QuarnError::invalid_argument, "foreign_keys requires foreign_catalog"), recorder);
  }
  if (!foreign_schema) {
    co_return finish(error_with(&QuarnError::invalid_argument, "foreign_keys requires foreign_schema"), recorder);
  }
  // The query names the foreign table alone, so the parent side is applied
  // here, to each reshaped batch.
  ParentTable parent{parent_catalog, parent_schema, parent_table};
  // The parent arguments are moved only after parent has copied them on the line above.
  Result<client::StatementResponse> answered = co_await shared->transport->list_foreign_keys(
      shared->session_id, std::move(parent_catalog), std::move(parent_schema), std::move(parent_table),
      std::move(*foreign_catalog), std::move(*foreign_schema), std::move(*foreign_table));
  // Each batch is converted first and then filtered by parent; an error from either step ends the
  // stream.
  ReshapeFn reshape = [parent = std::move(parent)](const arrow::RecordBatch& b) -> Result<BatchPtr> {
    QUARN_ASSIGN_OR_RETURN(BatchPtr shaped, reshape_foreign_keys(b));
    return filter_foreign_keys_by_parent(shaped, parent);
  };
  co_return finish(co_await answer_stream(shared, recorder, std::move(answered), foreign_keys_schema(),
                                          std::move(reshape),
                                          true),
                   recorder);
}

Metadata::Async<Stream> Metadata::functions(OptText catalog, OptText schema_pattern, OptText name_pattern) const {
  Shared shared = session_.shared();
  Recorder recorder = recorder_for(shared, Op::LIST_FUNCTIONS);
  Result<client::StatementResponse> answered = co_await shared->transport->list_functions(
      shared->session_id, std::move(catalog), std::move(schema_pattern), std::move(name_pattern));
  ReshapeFn reshape = [](const arrow::RecordBatch& b) { return reshape_functions(b); };
  co_return finish(co_await answer_stream(shared, recorder, std::move(answered), functions_schema(),
                                          std::move(reshape), true),
                   recorder);
}

Metadata::Async<Stream> Metadata::procedures(OptText catalog, OptText schema_pattern, OptText name_pattern) const {
  Shared shared = session_.shared();
  // Procedures have no operation type of their own and are recorded as TYPE_UNSPECIFIED.
  Recorder recorder = recorder_for(shared, Op::TYPE_UNSPECIFIED);
  Result<client::StatementResponse> answered = co_await shared->transport->list_procedures(
      shared->session_id, std::move(catalog), std::move(schema_pattern), std::move(name_pattern));
  ReshapeFn reshape = [](const arrow::RecordBatch& b) { return reshape_procedures(b); };
  co_return finish(co_await answer_stream(shared, recorder, std::move(answered), procedures_schema(),
                                          std::move(reshape), true),
                   recorder);
}

Metadata::Async<Stream> Metadata::procedure_columns(OptText catalog, OptText schema_pattern,
                                                    OptText procedure_pattern, OptText column_pattern) const {
  Shared shared = session_.shared();
  // Procedure columns are recorded as TYPE_UNSPECIFIED as well.
  Recorder recorder = recorder_for(shared, Op::TYPE_UNSPECIFIED);
  Result<client::StatementResponse> answered = co_await shared->transport->list_procedure_columns(
      shared->session_id, std::move(catalog), std::move(schema_pattern), std::move(procedure_pattern),
      std::move(column_pattern));
  ReshapeFn reshape = [](const arrow::RecordBatch& b) { return reshape_procedure_columns(b); };
  co_return finish(
      co_await answer_stream(shared, recorder, std::move(answered), procedure_columns_schema(),
                             std::move(reshape), true),
      recorder);
}

Metadata::Async<Stream> Metadata::type_info() const {
  Shared shared = session_.shared();
  Recorder recorder = recorder_for(shared, Op::LIST_TYPE_INFO);
  // Type info is built locally and involves no server request.
  std::unique_ptr<reader::ResultReader> reader = build_type_info_batch();
  co_return finish(co_await local_stream(recorder, std::move(reader)), recorder);
}

Metadata::Async<Stream> Metadata::table_types() const {
  Shared shared = session_.shared();
  Recorder recorder = recorder_for(shared, Op::LIST_TABLE_TYPES);
  // list_table_types is called without co_await, and its answer builds the local batch directly.
  std::unique_ptr<reader::ResultReader> reader = build_table_types_batch(shared->transport->list_table_types());
  co_return finish(co_await local_stream(recorder, std::move(reader)), recorder);
}

}  // namespace quarn::metadata
