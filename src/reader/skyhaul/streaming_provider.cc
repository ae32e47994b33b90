#include "reader/skyhaul/streaming_provider.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <unordered_set>

#include <arrow/buffer.h>
#include <arrow/compute/api_vector.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "logging/log.h"
#include "reader/ipc/arrow_parser.h"
#include "reader/shortfall.h"
#include "util/saturating.h"
#include "util/text.h"

namespace quarn::reader::skyhaul {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kModule = "reader::skyhaul::streaming_provider";
constexpr std::size_t kRefreshLinkCap = 10000;
constexpr int kRefreshClaimAttempts = 3;
constexpr std::string_view kRefreshContention = "Concurrent refresh contention";
constexpr std::size_t kMaxListedHoles = 10;
// How often a consumer asks again for a chunk the server has not listed
// before it gives up on it, and the pause between those asks.
constexpr int kMissingChunkRounds = 3;
constexpr std::chrono::milliseconds kMissingChunkPause{200};

QuarnError error_of(QuarnError blank, std::string message) {
  blank.message = std::move(message);
  return blank;
}

// The level of a failure the result's background work meets: `level` while
// the caller reads, debug once the caller has let the result go (its close
// is what made the request fail or stop).
logging::Level failure_level(const DownloadContext& ctx, logging::Level level) {
  return ctx.cancellation.cancelled() || ctx.let_go() ? logging::Level::Debug : level;
}

// What a request of a result that was let go fails with, for its consumer:
// the statement was closed.
QuarnError closed_by_caller(const DownloadContext& ctx) { return statement_closed_by_caller(ctx.statement_id); }

std::int64_t whole_millis(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return util::saturating_cast<std::int64_t>(ms);
}

void atomic_max(std::atomic<std::int64_t>& target, std::int64_t value) {
  std::int64_t seen = target.load();
  while (seen < value && !target.compare_exchange_weak(seen, value)) {
  }
}

void atomic_max(std::atomic<std::uint64_t>& target, std::uint64_t value) {
  std::uint64_t seen = target.load();
  while (seen < value && !target.compare_exchange_weak(seen, value)) {
  }
}

std::string index_list(const std::vector<std::int64_t>& indices) {
  return fmt::format("[{}]", fmt::join(indices, ", "));
}

// Removes a cancellation callback when the scope ends.
class CancelRegistration {
 public:
  CancelRegistration(CancellationToken& token, std::function<void()> callback)
      : token_(token), id_(token.add(std::move(callback))) {}
  ~CancelRegistration() { token_.remove(id_); }
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;

 private:
  CancellationToken& token_;
  CancellationToken::Id id_;
};

std::function<void()> wake_callback(const std::shared_ptr<WakeChannel>& channel) {
  return [weak = std::weak_ptr<WakeChannel>(channel)] {
    if (auto c = weak.lock()) c->try_send(boost::system::error_code{});
  };
}

// Header names and values of a link go to the wire as they are: refuse the
// ones that could split or end the header block.
std::optional<std::string> bad_header(const std::unordered_map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty()) return std::string("empty header name");
    for (unsigned char ch : name) {
      if (ch <= 0x20 || ch >= 0x7f || ch == ':') return std::string("invalid header name");
    }
    for (unsigned char ch : value) {
      if (ch == '\r' || ch == '\n' || ch == '\0') return fmt::format("invalid value for header {}", name);
    }
  }
  return std::nullopt;
}

}  // namespace

// ---- synchronisation ---------------------------------------------------------

CancellationToken::Id CancellationToken::add(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  const Id id = next_id_++;
  callbacks_.emplace_back(id, std::move(callback));
  return id;
}

void CancellationToken::remove(Id id) {
  std::lock_guard lock(mu_);
  std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
}

void CancellationToken::cancel() {
  std::vector<std::pair<Id, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (cancelled_.exchange(true)) return;
    callbacks.swap(callbacks_);
  }
  for (auto& entry : callbacks) entry.second();
}

asio::awaitable<bool> ChunkReady::wait(std::chrono::milliseconds timeout) {
  // The timer posts a wake-up of its own into the channel; a wake-up it
  // leaves behind only costs the next waiter one more look.
  auto state = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timeout);
  timer.async_wait([channel = channel_, state](boost::system::error_code ec) {
    if (ec) return;
    state->store(true);
    channel->try_send(boost::system::error_code{});
  });
  std::tuple<boost::system::error_code> received =
      co_await channel_->async_receive(asio::as_tuple(asio::use_awaitable));
  (void)received;
  timer.cancel();
  co_return !state->load();
}

void RefreshState::register_waiter(const std::shared_ptr<WakeChannel>& waiter) {
  std::lock_guard lock(mu);
  std::erase_if(waiters, [](const auto& w) { return w.expired(); });
  waiters.push_back(waiter);
}

void RefreshState::signal_done() {
  std::vector<std::weak_ptr<WakeChannel>> woken;
  {
    std::lock_guard lock(mu);
    woken.swap(waiters);
  }
  for (auto& weak : woken) {
    if (auto c = weak.lock()) c->try_send(boost::system::error_code{});
  }
}

// ---- downloader ----------------------------------------------------------------

std::size_t transfer_slots_for(std::uint64_t max_chunks_in_memory) {
  const std::uint64_t third = util::saturating_add<std::uint64_t>(max_chunks_in_memory, 2) / 3;
  return static_cast<std::size_t>(std::max<std::uint64_t>(third, 1));
}

std::size_t default_decode_slots() {
  const std::size_t threads = std::thread::hardware_concurrency();
  return threads > 3 ? threads - 2 : 1;
}

ChunkDownloader::ChunkDownloader(std::shared_ptr<client::VantrelHttpClient> http_client,
                                 double slow_download_threshold_mbps, bool lz4_compressed,
                                 logging::Span span)
    : http_client_(std::move(http_client)),
      slow_download_threshold_mbps_(slow_download_threshold_mbps),
      lz4_compressed_(lz4_compressed),
      stall_timeout_(stall_window_for(http_client_ ? http_client_->config().read_timeout
                                                   : client::Duration(std::chrono::seconds(120)))),
      bodies_(std::make_shared<BodyPool>(kKeptBodies)),
      span_(std::move(span)) {}

std::chrono::seconds ChunkDownloader::stall_window_for(client::Duration request_timeout) {
  const auto quarter = std::chrono::duration_cast<std::chrono::seconds>(request_timeout / 4);
  return std::clamp<std::chrono::seconds>(quarter, std::chrono::seconds(1), std::chrono::seconds(30));
}

bool ChunkDownloader::is_slow_download(std::uint64_t bytes, double seconds, double threshold_mbps) {
  if (!(threshold_mbps > 0) || !(seconds > 0)) return false;
  const double size_mb = static_cast<double>(bytes) / 1024.0 / 1024.0;
  return size_mb >= threshold_mbps * kSlowJudgedSeconds && size_mb / seconds < threshold_mbps;
}

std::optional<QuarnError> ChunkDownloader::unusable(const client::SkyHaulLink& link) {
  std::optional<std::string> why = bad_header(link.http_headers);
  if (!why && !client::is_plain_http_url(link.url)) {
    auto parsed = boost::urls::parse_absolute_uri(link.url);
    if (!parsed ||
        (parsed->scheme_id() != boost::urls::scheme::http && parsed->scheme_id() != boost::urls::scheme::https) ||
        !parsed->has_authority() || parsed->encoded_host().empty()) {
      why = fmt::format("invalid URL {}", util::quoted(util::redact_url(link.url)));
    }
  }
  if (!why) return std::nullopt;
  return error_of(QuarnError::internal(), fmt::format("Failed to build download request: {}", *why));
}

asio::awaitable<Result<ChunkDownloader::Downloaded>> ChunkDownloader::download(
    const client::SkyHaulLink& link, std::shared_ptr<client::RequestGate> gate) const {
  auto body = co_await fetch(link, std::move(gate));
  if (!body) co_return fail(std::move(body).error());
  co_return decode(link, std::move(*body));
}

asio::awaitable<Result<std::shared_ptr<arrow::Buffer>>> ChunkDownloader::fetch(
    const client::SkyHaulLink& link, std::shared_ptr<client::RequestGate> gate) const {
  const auto start = std::chrono::steady_clock::now();
  QUARN_LOG_IN(span_, logging::Level::Debug, kModule, "Downloading chunk {} from {} ({} bytes expected)", link.chunk_index,
            util::redact_url(link.url), link.byte_count);
  if (auto bad = unusable(link)) co_return fail(std::move(*bad));
  client::HttpRequest request;
  request.method = client::HttpMethod::Get;
  request.url = link.url;
  request.stall_timeout = stall_timeout_;
  request.gate = std::move(gate);
  for (const auto& [name, value] : link.http_headers) request.headers.emplace_back(name, value);
  if (link.byte_count > 0) request.body_storage = bodies_->take(static_cast<std::uint64_t>(link.byte_count));
  auto response =
      co_await http_client_->execute(std::move(request), client::HttpRequestKind::SkyHaulDownload, false);
  if (!response) co_return fail(std::move(response).error());
  std::shared_ptr<arrow::Buffer> body = bodies_->wrap(std::move(response->body));
  const double size_mb = static_cast<double>(body->size()) / 1024.0 / 1024.0;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = seconds > 0 ? size_mb / seconds : std::numeric_limits<double>::infinity();
  QUARN_LOG_IN(span_, logging::Level::Debug, kModule, "Downloaded chunk {}: {:.2f} MB in {:.2f}s ({:.2f} MB/s)",
            link.chunk_index, size_mb, seconds, rate);
  if (is_slow_download(static_cast<std::uint64_t>(body->size()), seconds, slow_download_threshold_mbps_)) {
    QUARN_LOG_IN(span_, logging::Level::Warn, kModule, "SkyHaul download slower than threshold: {:.2f} MB/s (threshold: {:.2f} MB/s)",
              rate, slow_download_threshold_mbps_);
  }
  co_return body;
}

Result<ChunkDownloader::Downloaded> ChunkDownloader::decode(const client::SkyHaulLink& link,
                                                            std::shared_ptr<arrow::Buffer> body) const {
  auto parsed = ipc::parse_arrow_ipc_stream(std::move(body), lz4_compressed_);
  if (!parsed) return fail(std::move(parsed).error());
  std::int64_t rows = 0;
  for (const auto& b : parsed->batches) rows = util::saturating_add(rows, b->num_rows());
  QUARN_LOG_IN(span_, logging::Level::Debug, kModule, "Parsed chunk {}: {} batches, {} total rows", link.chunk_index,
            parsed->batches.size(), rows);
  if (link.row_count >= 0 && rows < link.row_count) {
    return fail(chunk_shortfall(link.chunk_index, rows, "its link", link.row_count));
  }
  Downloaded out;
  out.stream_schema = std::move(parsed->schema);
  out.batches = trim_to_row_count(std::move(parsed->batches), link.row_count, span_.get());
  return out;
}

RecordBatches ChunkDownloader::trim_to_row_count(RecordBatches batches, std::int64_t row_count,
                                                 const logging::SpanContext* span) {
  if (row_count < 0 || batches.empty()) return batches;
  std::int64_t total = 0;
  for (const auto& b : batches) total = util::saturating_add(total, b->num_rows());
  if (total <= row_count) return batches;
  RecordBatches out;
  std::int64_t remaining = row_count;
  for (auto& batch : batches) {
    if (remaining == 0) break;
    if (batch->num_rows() > remaining) {
      out.push_back(batch->Slice(0, remaining));
      remaining = 0;
    } else {
      remaining -= batch->num_rows();
      out.push_back(std::move(batch));
    }
  }
  QUARN_LOG_IN(span, logging::Level::Debug, kModule, "Trimmed SkyHaul chunk from {} to {} rows (link row_count={})", total,
            row_count, row_count);
  return out;
}

Result<RecordBatches> merge_batches(RecordBatches batches, std::uint64_t target_rows,
                                    const logging::SpanContext* span) {
  if (batches.size() <= 1) return batches;
  const auto schema = batches.front()->schema();
  RecordBatches out;
  RecordBatches group;
  std::uint64_t sum = 0;
  auto close_group = [&]() -> Status {
    if (group.size() == 1) {
      out.push_back(std::move(group.front()));
    } else {
      auto table = arrow::Table::FromRecordBatches(schema, group);
      arrow::Result<std::shared_ptr<arrow::RecordBatch>> merged =
          table.ok() ? (*table)->CombineChunksToBatch() : arrow::Result<std::shared_ptr<arrow::RecordBatch>>(table.status());
      if (!merged.ok()) {
        return fail(error_of(QuarnError::invalid_argument(),
                             fmt::format("Failed to merge batches: {}", merged.status().ToString())));
      }
      out.push_back(std::move(*merged));
    }
    group.clear();
    sum = 0;
    return ok();
  };
  for (auto& batch : batches) {
    sum += static_cast<std::uint64_t>(batch->num_rows());
    group.push_back(std::move(batch));
    if (sum >= target_rows) QUARN_RETURN_IF_ERROR(close_group());
  }
  if (!group.empty()) QUARN_RETURN_IF_ERROR(close_group());
  QUARN_LOG_IN(span, logging::Level::Debug, kModule, "Batch merge: produced {} batches (target {} rows/batch)", out.size(),
            target_rows);
  return out;
}

// ---- batched link refresh ---------------------------------------------------------

namespace {

// "new" when the chunk's link differs from `stale_url`, "fresh" when it does
// not expire soon; nothing while the chunk still needs a refresh. A link the
// storage refused as expired (`refused_url`) needs one however it looks.
std::optional<std::string_view> usable_link(const DownloadContext& ctx, std::int64_t chunk_index,
                                            const std::optional<std::string>& stale_url,
                                            const std::optional<std::string>& refused_url) {
  auto link = ctx.chunks.link(chunk_index);
  if (!link) return std::nullopt;
  if (refused_url && link->url == *refused_url) return std::nullopt;
  if (stale_url && link->url != *stale_url) return std::string_view("new");
  if (!is_expired(*link)) return std::string_view("fresh");
  return std::nullopt;
}

// The refresh request, raced against the provider's cancellation.
struct RefreshRace {
  explicit RefreshRace(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), wake(std::make_shared<WakeChannel>(executor, 2)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // touched only on `strand`
  std::shared_ptr<WakeChannel> wake;
  std::mutex mu;
  std::optional<Result<std::vector<SkyHaulLink>>> outcome;  // guarded by mu
};

// Clears the claim and wakes every waiter, however the claimed call ends.
class ClaimRelease {
 public:
  explicit ClaimRelease(RefreshState& state) : state_(state) {}
  ~ClaimRelease() {
    state_.in_progress.store(false);
    state_.signal_done();
  }
  ClaimRelease(const ClaimRelease&) = delete;
  ClaimRelease& operator=(const ClaimRelease&) = delete;

 private:
  RefreshState& state_;
};

}  // namespace

asio::awaitable<Status> refresh_links_batch(std::shared_ptr<DownloadContext> context, std::int64_t chunk_index,
                                            std::optional<std::string> refused_url) {
  DownloadContext& ctx = *context;
  const std::string& statement_id = ctx.statement_id;
  std::optional<std::string> stale_url;
  if (auto link = ctx.chunks.link(chunk_index)) stale_url = link->url;

  bool claimed = false;
  for (int attempt = 0; attempt < kRefreshClaimAttempts && !claimed; ++attempt) {
    // Registered before the claim attempt, so that the end of a refresh
    // between a lost claim and the wait below is not missed.
    auto waiter = std::make_shared<WakeChannel>(ctx.runtime, 1);
    ctx.refresh_state.register_waiter(waiter);
    CancelRegistration registration(ctx.cancellation, wake_callback(waiter));
    bool expected = false;
    if (ctx.refresh_state.in_progress.compare_exchange_strong(expected, true)) {
      claimed = true;
      break;
    }
    QUARN_LOG_FIELDS_IN(context->span, logging::Level::Debug, kModule,
                     fmt::format("Batched refresh for chunk {} deferred — another task is refreshing; waiting on "
                                 "done signal",
                                 chunk_index),
                     {logging::field("statement_id", statement_id), logging::field("claim_attempt", attempt)});
    if (!ctx.cancellation.cancelled()) {
      std::tuple<boost::system::error_code> woken =
          co_await waiter->async_receive(asio::as_tuple(asio::use_awaitable));
      (void)woken;
    }
    if (ctx.cancellation.cancelled()) {
      co_return fail(error_of(QuarnError::invalid_argument(), "Refresh wait cancelled"));
    }
    if (auto how = usable_link(ctx, chunk_index, stale_url, refused_url)) {
      QUARN_LOG_FIELDS_IN(context->span, logging::Level::Debug, kModule,
                       fmt::format("Concurrent refresh delivered a {} link for chunk {}; skipping our own RPC", *how,
                                   chunk_index),
                       {logging::field("statement_id", statement_id)});
      co_return ok();
    }
    if (attempt + 1 == kRefreshClaimAttempts) {
      co_return fail(error_of(
          QuarnError::unavailable(),
          fmt::format("{}: claim CAS lost {} times for chunk {} and each winning refresh covered a disjoint window. "
                      "Likely pathological concurrent expiry across very different chunk ranges; consider lowering "
                      "the per-task fan-out or filing a bug.",
                      kRefreshContention, kRefreshClaimAttempts, chunk_index)));
    }
  }

  ClaimRelease release(ctx.refresh_state);
  if (auto how = usable_link(ctx, chunk_index, stale_url, refused_url)) {
    QUARN_LOG_FIELDS_IN(context->span, logging::Level::Debug, kModule,
                     fmt::format("Batched refresh for chunk {} skipped after claim — link became {} between "
                                 "expired-check and claim",
                                 chunk_index, *how),
                     {logging::field("statement_id", statement_id)});
    co_return ok();
  }
  if (ctx.cancellation.cancelled() || ctx.let_go()) {
    co_return fail(error_of(QuarnError::invalid_argument(), "Refresh RPC cancelled"));
  }
  std::int64_t row_offset = 0;
  if (auto link = ctx.chunks.link(chunk_index)) row_offset = link->row_offset;
  // The caller may close the result at any moment; from then on nothing of
  // it is logged above debug.
  const logging::Level level = ctx.let_go() ? logging::Level::Debug : logging::Level::Info;
  QUARN_LOG_FIELDS_IN(context->span, level, kModule,
                   fmt::format("Issuing batched link refresh from chunk {} (row_offset={})", chunk_index, row_offset),
                   {logging::field("statement_id", statement_id)});
  ctx.refresh_state.requests.fetch_add(1);

  auto race = std::make_shared<RefreshRace>(ctx.runtime);
  CancelRegistration registration(ctx.cancellation, wake_callback(race->wake));
  std::shared_ptr<ChunkLinkFetcher> fetcher = ctx.link_fetcher;
  asio::post(race->strand, [race, fetcher, chunk_index, row_offset] {
    asio::co_spawn(race->strand, fetcher->refresh_links(chunk_index, row_offset),
                   asio::bind_cancellation_slot(
                       race->signal.slot(),
                       [race, fetcher](std::exception_ptr error, Result<std::vector<SkyHaulLink>> links) {
                         {
                           std::lock_guard lock(race->mu);
                           if (error) {
                             race->outcome = fail(error_of(QuarnError::internal(), "link refresh request failed"));
                           } else {
                             race->outcome = std::move(links);
                           }
                         }
                         race->wake->try_send(boost::system::error_code{});
                       }));
  });
  if (!ctx.cancellation.cancelled()) {
    std::tuple<boost::system::error_code> woken =
        co_await race->wake->async_receive(asio::as_tuple(asio::use_awaitable));
    (void)woken;
  }
  std::optional<Result<std::vector<SkyHaulLink>>> outcome;
  {
    std::lock_guard lock(race->mu);
    outcome.swap(race->outcome);
  }
  if (!outcome) {
    asio::post(race->strand, [race] { race->signal.emit(asio::cancellation_type::terminal); });
    co_return fail(error_of(QuarnError::invalid_argument(), "Refresh RPC cancelled"));
  }
  if (!*outcome) co_return fail(std::move(*outcome).error());
  const std::vector<SkyHaulLink>& links = **outcome;

  if (links.size() > kRefreshLinkCap) {
    co_return fail(error_of(QuarnError::invalid_argument(),
                            fmt::format("Refresh response is implausibly large: {} links exceeds cap of {} (likely a "
                                        "server bug or misconfigured page size)",
                                        links.size(), kRefreshLinkCap)));
  }
  std::unordered_set<std::int64_t> present;
  std::vector<std::int64_t> order;
  std::int64_t top = std::numeric_limits<std::int64_t>::min();
  for (const auto& link : links) {
    present.insert(link.chunk_index);
    order.push_back(link.chunk_index);
    top = std::max(top, link.chunk_index);
  }
  if (!present.contains(chunk_index)) {
    co_return fail(error_of(QuarnError::invalid_argument(),
                            fmt::format("Refresh response did not include chunk {} (server returned {} links: {}). "
                                        "Cannot proceed without a fresh link for the requested chunk.",
                                        chunk_index, links.size(), index_list(order))));
  }
  std::vector<std::int64_t> missing;
  for (std::int64_t i = chunk_index; i <= top && missing.size() < kMaxListedHoles; ++i) {
    if (!present.contains(i)) missing.push_back(i);
    if (i == std::numeric_limits<std::int64_t>::max()) break;
  }
  if (!missing.empty()) {
    co_return fail(error_of(
        QuarnError::invalid_argument(),
        fmt::format("Refresh response has interior holes in range [{}, {}]: missing chunks {}{}. Refusing to accept "
                    "a partial window — held-back chunks would loop refresh forever.",
                    chunk_index, top, index_list(missing), missing.size() == kMaxListedHoles ? " (truncated)" : "")));
  }
  for (const auto& link : links) ctx.chunks.replace_link(link);
  co_return ok();
}

// ---- chunk tasks -------------------------------------------------------------------

namespace {

struct ChunkTask {
  ChunkTask(std::shared_ptr<DownloadContext> c, std::int64_t i)
      : context(std::move(c)), index(i), strand(asio::make_strand(context->runtime)) {}
  std::shared_ptr<DownloadContext> context;
  std::int64_t index;
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // touched only on `strand`
  CancellationToken::Id cancel_id = 0;
};

using Downloaded = ChunkDownloader::Downloaded;

// A transfer slot held across a chunk's attempts, given back at the end.
class TransferTurn {
 public:
  explicit TransferTurn(AsyncSlots& slots) : slots_(slots) {}
  ~TransferTurn() { give_back(); }
  TransferTurn(const TransferTurn&) = delete;
  TransferTurn& operator=(const TransferTurn&) = delete;

  // False when the wait was cancelled.
  asio::awaitable<bool> take() {
    if (!held_) held_ = co_await slots_.acquire();
    co_return held_;
  }
  void give_back() {
    if (held_) slots_.release();
    held_ = false;
  }

 private:
  AsyncSlots& slots_;
  bool held_ = false;
};

// The storage refused the link as expired (its clock ahead of ours, or the
// link revoked), whatever the link's expiration says.
bool refused_as_expired(const QuarnError& e) {
  return e.http_status == 403 && e.message.find("Request has expired") != std::string::npos;
}

// A batched refresh that gave up waiting for its turn while refreshes of
// other chunks' windows ran; nothing was asked for this chunk.
bool lost_to_other_refreshes(const QuarnError& e) {
  return e.kind == ErrorKind::Unavailable && e.message.starts_with(kRefreshContention);
}

// The HTTP client refused to build the request: no retry can change that.
bool request_cannot_be_built(const QuarnError& e) {
  return e.kind == ErrorKind::InvalidArgument && !e.http_status;
}

// The HTTP client counts its own attempts in a transport failure ("HTTP
// request failed after 1 attempts: ..."), one per chunk GET; the chunk's
// attempts are the ones that were made.
QuarnError with_attempts(QuarnError e, std::uint32_t attempts) {
  constexpr std::string_view kHead = "HTTP request failed after ";
  constexpr std::string_view kTail = " attempts";
  if (!e.message.starts_with(kHead)) return e;
  const std::size_t digits = e.message.find_first_not_of("0123456789", kHead.size());
  if (digits == kHead.size() || digits == std::string::npos ||
      std::string_view(e.message).substr(digits, kTail.size()) != kTail) {
    return e;
  }
  e.message.replace(kHead.size(), digits - kHead.size(), std::to_string(attempts));
  return e;
}

asio::awaitable<Result<Downloaded>> download_chunk_with_retry(std::shared_ptr<DownloadContext> context,
                                                              std::int64_t chunk_index) {
  // A cancelled transfer or pause reports through its own result; this
  // coroutine then ends with "Download cancelled" instead of throwing.
  co_await asio::this_coro::throw_if_cancelled(false);
  DownloadContext& ctx = *context;
  const std::uint32_t max_attempts = std::max<std::uint32_t>(ctx.settings.max_download_attempts, 1);
  std::uint32_t attempts = 0;
  auto cancelled_error = [] { return error_of(QuarnError::invalid_argument(), "Download cancelled"); };
  // The chunk keeps its turn on the wire from its first transfer until a
  // body arrives: a retry goes out again at once instead of queueing behind
  // chunks that the consumer needs after this one. Against a storage that
  // never answers, the first chunk's attempts then cost attempts x the stall
  // window, not that again for every chunk queued ahead of each retry.
  TransferTurn turn(ctx.transfer_slots);
  // The URL the storage last refused as expired: the refresh before the
  // next attempt counts a link with that URL as spent.
  std::optional<std::string> refused_url;
  bool refresh_for_refusal = false;
  while (true) {
    if (ctx.cancellation.cancelled()) co_return fail(cancelled_error());
    // No attempt and no refresh start for a result that was let go.
    if (ctx.let_go()) co_return fail(closed_by_caller(ctx));
    std::optional<SkyHaulLink> link = ctx.chunks.link(chunk_index);
    if (!link || is_expired(*link) || refresh_for_refusal) {
      std::optional<std::string> previous_url;
      if (link) previous_url = link->url;
      QUARN_LOG_IN(context->span, logging::Level::Debug, kModule, "Link for chunk {} missing or expired; triggering batched refresh",
                chunk_index);
      // Not a conditional inside the co_await: GCC destroys the temporaries
      // of such an expression twice.
      std::optional<std::string> refused;
      if (refresh_for_refusal) refused = refused_url;
      refresh_for_refusal = false;
      auto refreshed = co_await refresh_links_batch(context, chunk_index, refused);
      // Every chunk refused in one burst needs a refresh. When the server's
      // link pages are narrower than the burst, the refreshes of the other
      // chunks' windows can take the claim more often than one refresh
      // waits for; this chunk's link request is still due, so it asks
      // again, a bounded number of times.
      for (std::uint32_t round = 1;
           !refreshed && refused && lost_to_other_refreshes(refreshed.error()) && round < max_attempts; ++round) {
        refreshed = co_await refresh_links_batch(context, chunk_index, refused);
      }
      if (!refreshed) {
        co_return fail(error_of(QuarnError::internal(), fmt::format("Link refresh RPC failed for chunk {}", chunk_index))
                           .with_cause(std::move(refreshed).error()));
      }
      link = ctx.chunks.link(chunk_index);
      if (!link) {
        co_return fail(error_of(QuarnError::invalid_argument(),
                                fmt::format("Invariant: link for chunk {} absent after successful batched refresh — "
                                            "refresh_links_batch should have errored before reaching here",
                                            chunk_index)));
      }
      if (is_expired(*link)) {
        if (!previous_url || *previous_url != link->url) {
          co_return fail(error_of(QuarnError::invalid_argument(),
                                  fmt::format("Link for chunk {} is still expired after refresh (URL changed but "
                                              "`is_expired()` still true — likely client/server clock skew or a "
                                              "server bug)",
                                              chunk_index)));
        }
        co_return fail(error_of(QuarnError::unavailable(),
                                fmt::format("Link for chunk {} not refreshed by the concurrent refresh window (URL "
                                            "unchanged); retry would help",
                                            chunk_index)));
      }
    }
    if (auto bad = ChunkDownloader::unusable(*link)) co_return fail(std::move(*bad));
    // The latency counts from the transfer's start, not from the wait for
    // its turn.
    auto start = std::chrono::steady_clock::now();
    Result<Downloaded> got = fail(cancelled_error());
    Result<std::shared_ptr<arrow::Buffer>> body = fail(cancelled_error());
    // The wait for a turn can outlast the result.
    if (co_await turn.take() && !ctx.cancellation.cancelled()) {
      start = std::chrono::steady_clock::now();
      body = co_await ctx.downloader->fetch(*link, ctx.gate);
    }
    if (!body) {
      got = fail(std::move(body).error());
    } else {
      turn.give_back();
      if (co_await ctx.decode_slots.acquire()) {
        SlotRelease release(ctx.decode_slots);
        got = ctx.downloader->decode(*link, std::move(*body));
      }
    }
    if (got) {
      const std::int64_t latency = whole_millis(std::chrono::steady_clock::now() - start);
      if (chunk_index == 0) ctx.metrics.initial_chunk_latency_ms.store(latency);
      atomic_max(ctx.metrics.slowest_chunk_latency_ms, latency);
      ctx.metrics.sum_chunk_download_ms.fetch_add(latency);
      ctx.metrics.chunks_downloaded.fetch_add(1);
      co_return got;
    }
    if (ctx.cancellation.cancelled()) co_return fail(cancelled_error());
    // What the transfer met once the caller let the result go (the closed
    // statement's 404, a request kept off the wire) is no fault: no retry.
    if (ctx.let_go()) {
      QUARN_LOG_IN(context->span, logging::Level::Debug, kModule,
                   "Chunk {} download ended after the result was let go: {}", chunk_index,
                   got.error().to_string());
      co_return fail(closed_by_caller(ctx));
    }
    QuarnError error = std::move(got).error();
    ++attempts;
    if (attempts >= max_attempts || request_cannot_be_built(error)) co_return fail(with_attempts(std::move(error), attempts));
    if (refused_as_expired(error)) {
      // Refused as expired, whatever the link's expiration says: that link is
      // spent, and so may be the next one (a storage that refuses a burst of
      // requests). Each refusal costs an attempt and brings a refresh, which
      // concurrent refusals of other chunks share; the next attempt goes out
      // at once with the link it delivers.
      QUARN_LOG_IN(context->span, logging::Level::Debug, kModule,
                "Chunk {} download refused as expired (attempt {}/{}); refreshing its link before retry: {}",
                chunk_index, attempts, max_attempts, error.to_string());
      refused_url = link->url;
      refresh_for_refusal = true;
      continue;
    }
    const auto now_link = ctx.chunks.link(chunk_index);
    const bool refreshed = now_link && now_link->url != link->url;
    const bool expired = is_expired(*link);
    if (refreshed || expired) {
      QUARN_LOG_IN(context->span, logging::Level::Debug, kModule,
                "Chunk {} download failed against a link the cache now considers stale ({}); refreshing before "
                "retry: {}",
                chunk_index, refreshed ? "refreshed concurrently" : "passively expired in-flight", error.to_string());
      continue;
    }
    QUARN_LOG_IN(context->span, logging::Level::Warn, kModule, "Chunk {} download failed (attempt {}/{}): {}, retrying...", chunk_index,
              attempts, max_attempts, error.to_string());
    const std::string text = error.to_string();
    ctx.chunks.with_entry(chunk_index, [&](ChunkEntry* entry) {
      if (!entry) return;
      entry->state = ChunkState{ChunkStateKind::Retrying, {}};
      entry->last_error = text;
    });
    asio::steady_timer pause(co_await asio::this_coro::executor);
    pause.expires_after(ctx.settings.retry_delay);
    std::tuple<boost::system::error_code> waited = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)waited;
  }
}

void finish_chunk(const std::shared_ptr<ChunkTask>& task, std::exception_ptr error, Result<Downloaded> outcome) {
  DownloadContext& ctx = *task->context;
  ctx.cancellation.remove(task->cancel_id);
  const std::int64_t index = task->index;
  if (error) {
    std::string text = "unknown failure";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
    QUARN_LOG_IN(ctx.span, logging::Level::Error, kModule, "SkyHaul download task panicked: {}", text);
    outcome = fail(error_of(QuarnError::internal(), fmt::format("download task panicked: {}", text)));
  }
  if (outcome) {
    RecordBatches batches = std::move(outcome->batches);
    std::optional<std::string> merge_failure;
    if (ctx.settings.merge_target_rows != 0) {
      auto merged = merge_batches(std::move(batches), ctx.settings.merge_target_rows, ctx.span.get());
      if (merged) {
        batches = std::move(*merged);
      } else {
        QUARN_LOG_IN(ctx.span, logging::Level::Error, kModule, "Failed to merge batches for chunk {}: {}", index,
                  merged.error().to_string());
        merge_failure = merged.error().to_string();
      }
    }
    ctx.chunks.with_entry(index, [&](ChunkEntry* entry) {
      if (!entry) return;
      if (merge_failure) {
        entry->state = ChunkState{ChunkStateKind::MergeFailed, *merge_failure};
        return;
      }
      entry->batches = std::move(batches);
      entry->stream_schema = std::move(outcome->stream_schema);
      entry->state = ChunkState{ChunkStateKind::Ready, {}};
    });
  } else {
    const logging::Level level = failure_level(ctx, logging::Level::Error);
    QUARN_LOG_IN(ctx.span, level, kModule, "Failed to download chunk {}: {}", index,
                 outcome.error().to_string());
    // The consumer of a result whose statement the caller closed learns
    // that, not what the transfer met because of it.
    if (ctx.let_go() && !ctx.cancellation.cancelled()) outcome = fail(closed_by_caller(ctx));
    const std::string text = outcome.error().to_string();
    ctx.chunks.with_entry(index, [&](ChunkEntry* entry) {
      if (!entry) return;
      entry->state = ChunkState{ChunkStateKind::Failed, text, outcome.error()};
      entry->last_error = text;
    });
  }
  ctx.chunk_ready.notify();
}

void spawn_chunk_task(const std::shared_ptr<DownloadContext>& context, std::int64_t index) {
  auto task = std::make_shared<ChunkTask>(context, index);
  // Cancelling the result aborts the transfer or pause the task awaits.
  task->cancel_id = context->cancellation.add([weak = std::weak_ptr<ChunkTask>(task)] {
    if (auto t = weak.lock()) {
      asio::post(t->strand, [t] { t->signal.emit(asio::cancellation_type::terminal); });
    }
  });
  asio::post(task->strand, [task] {
    asio::co_spawn(task->strand, download_chunk_with_retry(task->context, task->index),
                   asio::bind_cancellation_slot(task->signal.slot(),
                                                [task](std::exception_ptr error, Result<Downloaded> outcome) {
                                                  finish_chunk(task, error, std::move(outcome));
                                                }));
  });
}

}  // namespace

// ---- provider ----------------------------------------------------------------------

namespace {
ProviderSettings settings_in_force(ProviderSettings settings) {
  // A bound of 0 would never start a download.
  settings.max_chunks_in_memory = std::max<std::uint64_t>(settings.max_chunks_in_memory, 1);
  return settings;
}
}  // namespace

SkyHaulStreamingProvider::SkyHaulStreamingProvider(Options options)
    : total_chunk_count(options.total_chunk_count),
      total_row_count(options.total_row_count),
      fallback_schema(std::move(options.fallback_schema)),
      context_(std::make_shared<DownloadContext>(options.runtime, settings_in_force(options.settings))) {
  context_->link_fetcher = std::move(options.link_fetcher);
  context_->downloader = std::move(options.downloader);
  context_->statement_id = std::move(options.statement_id);
  context_->span = std::move(options.span);
  if (options.gate) context_->gate = std::move(options.gate);
  if (total_chunk_count && *total_chunk_count >= 0 &&
      *total_chunk_count <= std::numeric_limits<std::int32_t>::max()) {
    context_->metrics.total_chunks_present = static_cast<std::int32_t>(*total_chunk_count);
  }
}

std::shared_ptr<SkyHaulStreamingProvider> SkyHaulStreamingProvider::create(Options options) {
  return std::shared_ptr<SkyHaulStreamingProvider>(new SkyHaulStreamingProvider(std::move(options)));
}

SkyHaulStreamingProvider::~SkyHaulStreamingProvider() { abandon(); }

void SkyHaulStreamingProvider::abandon() noexcept {
  // The gate first: from here on nothing of the result goes on the wire,
  // whatever the work in flight does next.
  context_->gate->close();
  if (context_->link_fetcher) context_->link_fetcher->close();
  context_->cancellation.cancel();
}

void SkyHaulStreamingProvider::statement_closed() noexcept {
  context_->gate->close();
  if (context_->link_fetcher) context_->link_fetcher->close();
  // A consumer waiting for a chunk that can no longer come looks again.
  try {
    context_->chunk_ready.notify();
  } catch (...) {
  }
}

namespace {
asio::awaitable<void> run_initialize(std::shared_ptr<SkyHaulStreamingProvider> provider) {
  co_await provider->initialize();
}
asio::awaitable<void> run_schedule(std::shared_ptr<SkyHaulStreamingProvider> provider) {
  co_await provider->schedule_downloads();
}
}  // namespace

void SkyHaulStreamingProvider::schedule_in_background() {
  try {
    asio::co_spawn(context_->runtime, run_schedule(shared_from_this()), asio::detached);
  } catch (...) {
    // A runtime that no longer runs: the consumer's next wait schedules.
  }
}

void SkyHaulStreamingProvider::start() {
  try {
    asio::co_spawn(context_->runtime, run_initialize(shared_from_this()), asio::detached);
  } catch (...) {
    // A runtime that no longer runs: the consumer's first wait schedules.
  }
}

void SkyHaulStreamingProvider::cache_page(const ChunkLinkPage& page) {
  std::lock_guard lock(schedule_mu_);
  // Below the next index every chunk has been claimed by a pass already.
  const std::int64_t first_unclaimed = next_download_index.load();
  for (const auto& link : page.links) {
    if (link.chunk_index >= first_unclaimed) context_->chunks.insert_pending(link);
  }
  if (!page.has_more) end_of_stream.store(true);
}

void SkyHaulStreamingProvider::note_link_failure(std::optional<QuarnError> error) {
  std::lock_guard lock(link_failure_mu_);
  link_failure_ = std::move(error);
}

std::optional<QuarnError> SkyHaulStreamingProvider::link_failure() const {
  std::lock_guard lock(link_failure_mu_);
  return link_failure_;
}

asio::awaitable<void> SkyHaulStreamingProvider::initialize() {
  QUARN_LOG_IN(context_->span, logging::Level::Debug, kModule, "Initializing provider: fetching initial links");
  auto page = co_await context_->link_fetcher->get_links(0, 0);
  if (!page) {
    const logging::Level level = failure_level(*context_, logging::Level::Error);
    QUARN_LOG_IN(context_->span, level, kModule, "Failed to fetch initial links: {}", page.error().to_string());
    note_link_failure(context_->let_go() ? closed_by_caller(*context_) : page.error());
    context_->chunk_ready.notify();
    co_return;
  }
  note_link_failure(std::nullopt);
  cache_page(*page);
  QUARN_LOG_IN(context_->span, logging::Level::Debug, kModule, "Provider initialized: {} links cached, end_of_stream={}",
            context_->chunks.size(), !page->has_more);
  co_await schedule_downloads();
}

asio::awaitable<void> SkyHaulStreamingProvider::schedule_downloads() {
  DownloadContext& ctx = *context_;
  const std::uint64_t max = ctx.settings.max_chunks_in_memory;
  while (true) {
    if (ctx.cancellation.cancelled() || ctx.let_go()) co_return;
    const std::uint64_t n = chunks_in_memory.load();
    if (n >= max) {
      QUARN_LOG_IN(context_->span, logging::Level::Debug, kModule, "Memory limit reached: {}/{} chunks in memory, pausing downloads", n,
                max);
      co_return;
    }
    const std::int64_t i = next_download_index.load();
    auto state = ctx.chunks.state(i);
    if (!state || state->kind != ChunkStateKind::Pending) {
      if (end_of_stream.load()) co_return;
      auto page = co_await ctx.link_fetcher->get_links(i, 0);
      if (!page) {
        const logging::Level level = failure_level(ctx, logging::Level::Error);
        QUARN_LOG_IN(context_->span, level, kModule, "Failed to fetch links for chunk {}: {}", i,
                     page.error().to_string());
        note_link_failure(ctx.let_go() ? closed_by_caller(ctx) : page.error());
        ctx.chunk_ready.notify();
        co_return;
      }
      note_link_failure(std::nullopt);
      cache_page(*page);
      state = ctx.chunks.state(i);
      if (!state || state->kind != ChunkStateKind::Pending) co_return;
    }
    // The links may have come after the caller let the result go.
    if (ctx.cancellation.cancelled() || ctx.let_go()) co_return;
    if (auto link = ctx.chunks.link(i); link && is_expired(*link)) {
      QUARN_LOG_FIELDS_IN(context_->span, logging::Level::Debug, kModule,
                       fmt::format("Proactive refresh: cached link for chunk {} already expired", i),
                       {logging::field("statement_id", ctx.statement_id)});
      auto refreshed = co_await refresh_links_batch(context_, i);
      if (!refreshed) {
        const logging::Level level = failure_level(ctx, logging::Level::Warn);
        QUARN_LOG_FIELDS_IN(context_->span, level, kModule,
                         fmt::format("Proactive batched refresh failed for chunk {}: {}; will fall through to "
                                     "per-download retry path",
                                     i, refreshed.error().to_string()),
                         {logging::field("statement_id", ctx.statement_id)});
      }
    }
    if (ctx.cancellation.cancelled() || ctx.let_go()) co_return;
    // Reserve a slot first, so that overlapping passes never hold more than
    // the bound between them.
    std::uint64_t held = chunks_in_memory.load();
    bool reserved = false;
    while (held < max) {
      if (chunks_in_memory.compare_exchange_weak(held, held + 1)) {
        reserved = true;
        break;
      }
    }
    if (!reserved) continue;  // reports the limit at the top
    bool moved_on = false;
    bool claimed = false;
    {
      std::lock_guard lock(schedule_mu_);
      // Another pass claimed `i` while this one waited for links.
      moved_on = next_download_index.load() != i;
      if (!moved_on) {
        claimed = ctx.chunks.with_entry(i, [](ChunkEntry* entry) {
          if (!entry || entry->state.kind != ChunkStateKind::Pending) return false;
          entry->state = ChunkState{ChunkStateKind::Downloading, {}};
          return true;
        });
        if (claimed) next_download_index.store(i + 1);
      }
    }
    if (!claimed) {
      chunks_in_memory.fetch_sub(1);
      if (moved_on) continue;
      co_return;
    }
    const std::uint64_t now_held = held + 1;
    atomic_max(peak_chunks_in_memory, now_held);
    QUARN_LOG_IN(context_->span, logging::Level::Debug, kModule, "Scheduling download for chunk {}: chunks_in_memory={}/{}, consumer_at={}",
              i, now_held, max, consumer_chunk_index.load());
    spawn_chunk_task(context_, i);
  }
}

namespace {
// What a failed chunk reports to its consumer: a download that found rows
// missing (a body with fewer rows than its link declares) fails the read
// with that DataLoss error as it is; any other failure is Internal, with the
// chunk's stored text.
QuarnError chunk_failure(const ChunkState& state) {
  if (state.kind == ChunkStateKind::Failed && state.error &&
      (state.error->kind == ErrorKind::DataLoss || is_statement_closed_by_caller(*state.error))) {
    return *state.error;
  }
  return error_of(QuarnError::internal(), state.message);
}
}  // namespace

asio::awaitable<Status> SkyHaulStreamingProvider::wait_for_chunk(std::int64_t chunk_index) {
  DownloadContext& ctx = *context_;
  const std::chrono::milliseconds timeout = ctx.settings.chunk_wait_timeout.value_or(std::chrono::seconds(30));
  int missing_rounds = 0;
  while (true) {
    // Nothing starts for an abandoned result: a chunk not yet here never comes.
    if (ctx.cancellation.cancelled()) {
      co_return fail(error_of(QuarnError::cancelled(),
                              fmt::format("Chunk {} not available: the result was closed", chunk_index)));
    }
    auto state = ctx.chunks.state(chunk_index);
    if (state) {
      if (state->kind == ChunkStateKind::Ready) co_return ok();
      if (state->failed()) co_return fail(chunk_failure(*state));
      // The caller closed the statement: only a transfer already under way
      // can still bring the chunk (a Downloading chunk's task fails at once
      // if its transfer had not started). A chunk not started, or waiting
      // to retry, needs a request that is no longer made.
      if (ctx.let_go() && state->kind != ChunkStateKind::Downloading) {
        co_return fail(closed_by_caller(ctx));
      }
      if (state->kind == ChunkStateKind::Pending) {
        // Nothing runs for a chunk that is not started: start it.
        co_await schedule_downloads();
      }
      const bool woke = co_await ctx.chunk_ready.wait(timeout);
      if (!woke) {
        QUARN_LOG_IN(context_->span, logging::Level::Debug, kModule, "Timeout waiting for chunk {}, continuing...", chunk_index);
      }
      continue;
    }
    if (end_of_stream.load()) {
      co_return fail(error_of(QuarnError::invalid_argument(), fmt::format("Chunk {} not available", chunk_index)));
    }
    // Its links would need a request that is no longer made.
    if (ctx.let_go()) co_return fail(closed_by_caller(ctx));
    // No entry yet: ask for its links now rather than wait for a pass that
    // only the consumer would start.
    co_await schedule_downloads();
    if (ctx.chunks.contains(chunk_index) || end_of_stream.load()) continue;
    if (auto failure = link_failure()) co_return fail(std::move(*failure));
    if (++missing_rounds >= kMissingChunkRounds) {
      co_return fail(error_of(QuarnError::invalid_argument(), fmt::format("Chunk {} not available", chunk_index)));
    }
    (void)co_await ctx.chunk_ready.wait(std::min(timeout, kMissingChunkPause));
  }
}

}  // namespace quarn::reader::skyhaul
