#include "client/vesk/rest_transport.h"

#include <array>
#include <chrono>
#include <limits>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "logging/log.h"
#include "util/text.h"

namespace quarn::client {

namespace asio = boost::asio;
using logging::Level;

namespace {

constexpr std::string_view kModule = "client::vesk";
constexpr std::string_view kFullySyncHeader = "x-vantrel-vesk-can-run-fully-sync";
constexpr std::string_view kNotInitialized = "VeskRestTransport reader_factory not initialized";

constexpr std::array<std::string_view, 4> kDmlCountColumns = {
    "num_affected_rows", "num_inserted_rows", "num_updated_rows", "num_deleted_rows"};

// Ids go into a path segment or a query value: everything but the
// unreserved characters is percent-encoded, so an id can never add a
// segment, a query or a fragment.
std::string encode_component(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

std::string strip_trailing_slashes(std::string_view host) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return std::string(host);
}

Result<HttpRequest> build_request(HttpMethod method, std::string url, HttpHeaders headers = {},
                                  std::optional<std::string> body = std::nullopt) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) {
    auto err = QuarnError::invalid_argument();
    err.message = fmt::format("Failed to build request: invalid URL {}: {}",
                              util::quoted(util::redact_url(url)), parsed.error().message());
    return fail(std::move(err));
  }
  HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return request;
}

// The error for a 2xx body that does not read; the body is quoted, so the
// client masks the session's secrets in it.
QuarnError parse_failure(const VantrelHttpClient& client, std::string_view what,
                         const RecordReadError& error, std::string_view body) {
  auto err = QuarnError::data_loss();
  err.message = fmt::format("Failed to parse {} response: {} - body: {}", what, error.message,
                            util::truncate_for_message(body));
  return client.mask_secrets(std::move(err));
}

// The server's texts of a status record become the statement's error: the
// client masks the session's secrets in them once, where they are read.
void mask_status_texts(const VantrelHttpClient& client, StatementStatus& status) {
  auto mask = [&](std::optional<std::string>& text) {
    if (text) *text = client.mask_secrets(*text);
  };
  if (status.error) {
    mask(status.error->message);
    mask(status.error->error_code);
  }
  mask(status.display_message);
  mask(status.diagnostic_info);
  mask(status.error_details_json);
}

std::string optional_text(const std::optional<std::int64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

bool is_dml_count_name(std::string_view name) {
  for (auto c : kDmlCountColumns) {
    if (c == name) return true;
  }
  return false;
}

// A result made only of row-count columns, num_affected_rows among them.
bool is_dml_count_manifest(const ResultManifest& manifest) {
  const auto& columns = manifest.schema.columns;
  if (columns.empty()) return false;
  bool has_affected = false;
  for (const auto& column : columns) {
    if (!is_dml_count_name(column.name)) return false;
    if (column.name == kDmlCountColumns[0]) has_affected = true;
  }
  return has_affected;
}

std::optional<std::int64_t> signed_integer_at(const arrow::Array& array, std::int64_t row) {
  if (array.IsNull(row)) return std::nullopt;
  switch (array.type_id()) {
    case arrow::Type::INT8: return static_cast<const arrow::Int8Array&>(array).Value(row);
    case arrow::Type::INT16: return static_cast<const arrow::Int16Array&>(array).Value(row);
    case arrow::Type::INT32: return static_cast<const arrow::Int32Array&>(array).Value(row);
    case arrow::Type::INT64: return static_cast<const arrow::Int64Array&>(array).Value(row);
    default: return std::nullopt;
  }
}

telemetry::TelemetryExecutionResultFormat result_format_of(const StatementResponse& response) {
  using F = telemetry::TelemetryExecutionResultFormat;
  if (!response.result) return F::FORMAT_UNSPECIFIED;
  if (response.result->external_links && !response.result->external_links->empty()) {
    return F::EXTERNAL_LINKS;
  }
  if (response.result->attachment) return F::INLINE_ARROW;
  return F::FORMAT_UNSPECIFIED;
}

// True when the awaiting coroutine has been asked to stop: the operation is
// being abandoned, and nothing more (no orphan close, no event) may follow.
asio::awaitable<bool> abandoned() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

QuarnError abandoned_error() {
  auto err = QuarnError::cancelled();
  err.message = "operation abandoned";
  return err;
}

}  // namespace

// ---- Free building blocks ---------------------------------------------------

Result<StatementProgress> statement_state_to_result(const StatementResponse& response) {
  const auto& status = response.status;
  switch (status.state) {
    case StatementState::Pending:
    case StatementState::Running:
      return StatementProgress::Running;
    case StatementState::Succeeded:
    case StatementState::Closed:
      return StatementProgress::Finished;
    case StatementState::Failed: {
      auto err = QuarnError::sql_error();
      const bool has_message = status.error && status.error->message;
      err.message = has_message ? *status.error->message : std::string("Unknown error");
      if (status.sql_state && status.sql_state->size() == 5) {
        err.sql_state = *status.sql_state;
      } else if (has_message) {
        err.sql_state = extract_sqlstate(*status.error->message);
      }
      if (status.error && status.error->error_code) err.error_code = *status.error->error_code;
      return fail(std::move(err).with_server_details(status));
    }
    case StatementState::Canceled: {
      auto err = QuarnError::cancelled();
      err.message = "Statement was canceled";
      return fail(std::move(err).with_server_details(status));
    }
  }
  return fail(QuarnError::internal());
}

Result<StatementResponse> convert_statement_response(StatementExecutionResponse response) {
  StatementResponse out;
  out.statement_id = std::move(response.statement_id);
  out.status = std::move(response.status);
  out.manifest = std::move(response.manifest);
  if (response.result) {
    auto& in = *response.result;
    StatementResultData data;
    data.chunk_index = in.chunk_index;
    data.row_offset = in.row_offset;
    data.row_count = in.row_count;
    data.byte_count = in.byte_count;
    data.next_chunk_index = in.next_chunk_index;
    data.next_chunk_internal_link = std::move(in.next_chunk_internal_link);
    if (in.external_links) {
      std::vector<reader::skyhaul::SkyHaulLink> links;
      links.reserve(in.external_links->size());
      for (const auto& link : *in.external_links) {
        QUARN_ASSIGN_OR_RETURN(auto converted, reader::skyhaul::SkyHaulLink::from_external_link(link));
        links.push_back(std::move(converted));
      }
      data.external_links = std::move(links);
    }
    data.attachment = std::move(in.attachment);
    out.result = std::move(data);
  }
  return out;
}

// ---- Construction and cells -------------------------------------------------

VeskRestTransport::VeskRestTransport(std::string host, std::string warehouse_id,
                                     TransportConfig config,
                                     std::shared_ptr<VantrelHttpClient> http_client)
    : host_(std::move(host)),
      warehouse_id_(std::move(warehouse_id)),
      config_(config),
      http_client_(std::move(http_client)),
      base_url_(strip_trailing_slashes(host_) + "/api/2.0/sql") {}

std::shared_ptr<VeskRestTransport> VeskRestTransport::create(
    std::string host, std::string warehouse_id, TransportConfig config,
    std::shared_ptr<VantrelHttpClient> http_client) {
  return std::shared_ptr<VeskRestTransport>(new VeskRestTransport(
      std::move(host), std::move(warehouse_id), config, std::move(http_client)));
}

bool VeskRestTransport::set_reader_factory(std::shared_ptr<reader::ReaderFactory> factory) {
  return reader_factory_.set(std::move(factory));
}

bool VeskRestTransport::set_runtime_handle(asio::any_io_executor executor) {
  return runtime_handle_.set(std::move(executor));
}

Result<std::shared_ptr<reader::ReaderFactory>> VeskRestTransport::reader_factory() const {
  const auto* cell = reader_factory_.get();
  if (cell == nullptr || *cell == nullptr) {
    auto err = QuarnError::invalid_argument();
    err.message = std::string(kNotInitialized);
    return fail(std::move(err));
  }
  return *cell;
}

std::string VeskRestTransport::debug_string() const {
  return fmt::format(
      "VeskRestTransport {{ host: {}, warehouse_id: {}, config: {}, reader_factory: {} }}",
      util::quoted(host_), util::quoted(warehouse_id_), config_.debug_string(),
      reader_factory_.get() != nullptr ? "<set>" : "<not set>");
}

std::vector<std::string> VeskRestTransport::list_table_types() const {
  return {"SYSTEM TABLE", "TABLE", "VIEW", "METRIC_VIEW"};
}

std::string VeskRestTransport::statement_url(std::string_view statement_id) const {
  return base_url_ + "/statements/" + encode_component(statement_id);
}

// ---- Sessions ---------------------------------------------------------------

VeskTransport::Async<std::string> VeskRestTransport::create_session(OptText catalog, OptText schema,
                                                                    TextMap session_confs) {
  std::string url = base_url_ + "/sessions";
  CreateSessionRequest body;
  body.warehouse_id = warehouse_id_;
  body.catalog = std::move(catalog);
  body.schema = std::move(schema);
  body.session_confs = std::move(session_confs);
  QUARN_LOG(Level::Debug, kModule, "Creating session at {}", util::redact_url(url));
  QUARN_CO_ASSIGN_OR_RETURN(
      auto request,
      build_request(HttpMethod::Post, std::move(url), {{"Content-Type", "application/json"}},
                    body.to_json()));
  QUARN_CO_ASSIGN_OR_RETURN(
      auto response,
      co_await http_client_->execute(std::move(request), HttpRequestKind::CreateSession, true));
  auto parsed = CreateSessionResponse::from_json(response.body);
  if (!parsed) co_return fail(parse_failure(*http_client_, "session", parsed.error(), response.body));
  QUARN_LOG(Level::Debug, kModule, "Created session: {}", parsed->session_id);
  co_return std::move(parsed->session_id);
}

VeskTransport::Async<void> VeskRestTransport::delete_session(std::string session_id) {
  std::string url = base_url_ + "/sessions/" + encode_component(session_id) +
                    "?warehouse_id=" + encode_component(warehouse_id_);
  QUARN_LOG(Level::Debug, kModule, "Deleting session at {}", util::redact_url(url));
  QUARN_CO_ASSIGN_OR_RETURN(auto request, build_request(HttpMethod::Delete, std::move(url)));
  auto response =
      co_await http_client_->execute(std::move(request), HttpRequestKind::CloseSession, true);
  if (!response) {
    QUARN_LOG_FIELDS(Level::Warn, kModule, "delete_session failed after HTTP retries; server-side session will be "
                     "reclaimed by idle timeout",
                     {logging::field("session_id", session_id),
                      logging::field("error", response.error().to_string())});
    co_return ok();
  }
  QUARN_LOG(Level::Debug, kModule, "Deleted session: {}", session_id);
  co_return ok();
}

// ---- Statements -------------------------------------------------------------

VeskTransport::Async<StatementResponse> VeskRestTransport::post_statement(
    std::string session_id, std::string statement, StatementRequestOptions options,
    HttpRequestKind kind) {
  std::string url = base_url_ + "/statements";
  ExecuteStatementRequest body;
  body.warehouse_id = warehouse_id_;
  body.statement = std::move(statement);
  body.session_id = std::move(session_id);
  body.catalog = std::move(options.catalog);
  body.schema = std::move(options.schema);
  body.disposition = std::string(config_.skyhaul_enabled ? kDispositionInlineOrExternalLinks
                                                         : kDispositionInline);
  body.format = std::string(kFormatArrowStream);
  body.wait_timeout = std::move(options.wait_timeout);
  body.on_wait_timeout = std::move(options.on_wait_timeout);
  body.row_limit = options.row_limit;
  body.result_compression = std::string(kCompressionLz4Frame);
  body.parameters = std::move(options.parameters);
  body.query_tags = std::move(options.query_tags);
  QUARN_LOG(Level::Debug, kModule, "Executing statement at {}: {}", util::redact_url(url),
            body.statement);

  HttpHeaders headers{{"Content-Type", "application/json"}};
  if (kind == HttpRequestKind::ExecuteMetadataQuery) {
    QUARN_LOG(Level::Debug, kModule, "Adding {} for synchronous metadata query", kFullySyncHeader);
    headers.emplace_back(std::string(kFullySyncHeader), "true");
  }
  QUARN_CO_ASSIGN_OR_RETURN(
      auto request, build_request(HttpMethod::Post, std::move(url), std::move(headers), body.to_json()));
  QUARN_CO_ASSIGN_OR_RETURN(auto response,
                            co_await http_client_->execute(std::move(request), kind, true));
  auto parsed = StatementExecutionResponse::from_json(response.body);
  if (!parsed) co_return fail(parse_failure(*http_client_, "execute", parsed.error(), response.body));
  mask_status_texts(*http_client_, parsed->status);
  QUARN_LOG(Level::Debug, kModule, "Execute response: statement_id={}, status={}",
            parsed->statement_id, to_string(parsed->status.state));
  co_return convert_statement_response(std::move(*parsed));
}

VeskTransport::Async<StatementResult> VeskRestTransport::read_finished(
    StatementResponse response, std::optional<std::string_view> orphan_phase) {
  QUARN_CO_ASSIGN_OR_RETURN(auto factory, reader_factory());
  auto reader = factory->create_reader(response.statement_id, response);
  if (!reader) {
    if (orphan_phase) co_await close_orphaned_statement(response.statement_id, *orphan_phase);
    co_return fail(std::move(reader).error());
  }
  StatementResult result;
  result.result_format = result_format_of(response);
  result.compressed = response.manifest && response.manifest->result_compression &&
                      *response.manifest->result_compression == kCompressionLz4Frame;
  result.statement_id = std::move(response.statement_id);
  result.status = std::move(response.status);
  result.manifest = std::move(response.manifest);
  result.reader = std::move(*reader);
  co_return result;
}

VeskTransport::Async<StatementResult> VeskRestTransport::execute_and_read(
    std::string session_id, std::string statement, StatementRequestOptions options,
    HttpRequestKind kind) {
  auto slot = options.statement_id_slot;
  QUARN_CO_ASSIGN_OR_RETURN(
      auto current,
      co_await post_statement(std::move(session_id), std::move(statement), std::move(options), kind));
  const std::string statement_id = current.statement_id;
  if (slot) slot->set(statement_id);

  // The POST's own time does not count against the poll timeout.
  const auto start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::optional<QuarnError> failure;
  while (true) {
    auto progress = statement_state_to_result(current);
    if (!progress) {
      failure = std::move(progress).error();
      break;
    }
    if (*progress == StatementProgress::Finished) {
      co_return co_await read_finished(std::move(current), "create_reader");
    }
    if (std::chrono::steady_clock::now() - start > config_.poll_timeout) {
      auto err = QuarnError::timeout();
      err.message = "Statement execution timed out";
      failure = std::move(err);
      break;
    }
    timer.expires_after(config_.poll_interval);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || co_await abandoned()) co_return fail(abandoned_error());
    QUARN_LOG_FIELDS(Level::Debug, kModule, "Polling statement status",
                     {logging::field("statement_id", statement_id),
                      logging::field("state", to_string(current.status.state))});
    auto next = co_await fetch_statement_status(statement_id);
    if (co_await abandoned()) co_return fail(abandoned_error());
    if (!next) {
      failure = std::move(next).error();
      break;
    }
    current = std::move(*next);
  }
  co_await close_orphaned_statement(statement_id, "wait_for_completion");
  co_return fail(std::move(*failure));
}

asio::awaitable<void> VeskRestTransport::close_orphaned_statement(std::string statement_id,
                                                                  std::string_view phase) {
  QUARN_LOG_FIELDS(Level::Debug, kModule, "execute_and_read: closing orphaned statement after failure",
                   {logging::field("statement_id", statement_id), logging::field("phase", phase)});
  auto closed = co_await close_statement(statement_id);
  if (!closed) {
    QUARN_LOG_FIELDS(Level::Warn, kModule, "execute_and_read: orphan-close failed; statement may linger until Pellor "
                     "CommandInactivityTimeout",
                     {logging::field("statement_id", statement_id), logging::field("phase", phase),
                      logging::field("error", closed.error().to_string())});
  }
}

VeskTransport::Async<StatementResult> VeskRestTransport::execute_statement(
    std::string session_id, std::string statement, StatementRequestOptions options) {
  co_return co_await execute_and_read(std::move(session_id), std::move(statement),
                                      std::move(options), HttpRequestKind::ExecuteStatement);
}

VeskTransport::Async<DirectOutcome> VeskRestTransport::execute_statement_direct(
    std::string session_id, std::string statement, StatementRequestOptions options) {
  auto slot = options.statement_id_slot;
  QUARN_CO_ASSIGN_OR_RETURN(
      auto response, co_await post_statement(std::move(session_id), std::move(statement),
                                             std::move(options), HttpRequestKind::ExecuteStatement));
  if (slot) slot->set(response.statement_id);
  auto progress = statement_state_to_result(response);
  if (!progress) {
    co_await close_orphaned_statement(response.statement_id, "execute_statement_direct");
    co_return fail(std::move(progress).error());
  }
  if (*progress == StatementProgress::Running) {
    co_return DirectOutcome{std::move(response)};
  }
  QUARN_CO_ASSIGN_OR_RETURN(auto result,
                            co_await read_finished(std::move(response), "create_reader (direct)"));
  co_return DirectOutcome{std::move(result)};
}

VeskTransport::Async<StatementResponse> VeskRestTransport::submit_statement(
    std::string session_id, std::string statement, StatementRequestOptions options) {
  options.wait_timeout = "0s";
  options.on_wait_timeout = "CONTINUE";
  co_return co_await post_statement(std::move(session_id), std::move(statement),
                                    std::move(options), HttpRequestKind::ExecuteStatement);
}

VeskTransport::Async<std::optional<StatementResult>> VeskRestTransport::get_statement_result(
    std::string statement_id) {
  QUARN_CO_ASSIGN_OR_RETURN(auto response, co_await fetch_statement_status(std::move(statement_id)));
  QUARN_CO_ASSIGN_OR_RETURN(auto progress, statement_state_to_result(response));
  if (progress == StatementProgress::Running) co_return std::optional<StatementResult>{};
  // The statement belongs to the caller: a reader failure closes nothing.
  QUARN_CO_ASSIGN_OR_RETURN(auto result, co_await read_finished(std::move(response), std::nullopt));
  co_return std::optional<StatementResult>(std::move(result));
}

VeskTransport::Async<StatementResponse> VeskRestTransport::get_statement_status(
    std::string statement_id) {
  co_return co_await fetch_statement_status(std::move(statement_id));
}

VeskTransport::Async<StatementResponse> VeskRestTransport::fetch_statement_status(
    std::string statement_id) {
  std::string url = statement_url(statement_id);
  QUARN_LOG(Level::Debug, kModule, "Getting statement status at {}", util::redact_url(url));
  QUARN_CO_ASSIGN_OR_RETURN(auto request, build_request(HttpMethod::Get, std::move(url)));
  QUARN_CO_ASSIGN_OR_RETURN(
      auto response,
      co_await http_client_->execute(std::move(request), HttpRequestKind::GetStatementStatus, true));
  auto parsed = StatementExecutionResponse::from_json(response.body);
  if (!parsed) co_return fail(parse_failure(*http_client_, "status", parsed.error(), response.body));
  mask_status_texts(*http_client_, parsed->status);
  QUARN_LOG(Level::Debug, kModule, "Status response: statement_id={}, status={}",
            parsed->statement_id, to_string(parsed->status.state));
  QUARN_CO_ASSIGN_OR_RETURN(auto converted, convert_statement_response(std::move(*parsed)));
  co_await fill_modified_row_count(converted);
  co_return converted;
}

asio::awaitable<void> VeskRestTransport::fill_modified_row_count(StatementResponse& response) {
  if (response.status.num_modified_rows || !response.manifest ||
      !is_dml_count_manifest(*response.manifest)) {
    co_return;
  }
  auto factory = reader_factory();
  if (!factory) co_return;
  auto reader = (*factory)->create_reader(response.statement_id, response);
  if (!reader) co_return;
  auto schema = co_await (*reader)->schema();
  if (!schema || *schema == nullptr) co_return;
  std::optional<int> count_column;
  for (int i = 0; i < (*schema)->num_fields(); ++i) {
    const auto& name = (*schema)->field(i)->name();
    if (!is_dml_count_name(name)) co_return;
    if (name == kDmlCountColumns[0]) count_column = i;
  }
  if (!count_column) co_return;
  auto batch = co_await (*reader)->next_batch();
  if (!batch || *batch == nullptr || (*batch)->num_rows() != 1 ||
      *count_column >= (*batch)->num_columns()) {
    co_return;
  }
  if (auto count = signed_integer_at(*(*batch)->column(*count_column), 0)) {
    response.status.num_modified_rows = *count;
  }
}

// ---- Cancel and close ---------------------------------------------------------

VeskTransport::Async<void> VeskRestTransport::cancel_statement(std::string statement_id) {
  std::string url = statement_url(statement_id) + "/cancel";
  QUARN_LOG(Level::Debug, kModule, "Canceling statement at {}", util::redact_url(url));
  // A present but empty body: on the wire the same empty POST, and it keeps
  // the HTTP layer from adding a form Content-Type to a body-less POST.
  QUARN_CO_ASSIGN_OR_RETURN(auto request,
                            build_request(HttpMethod::Post, std::move(url), {}, std::string()));
  QUARN_CO_RETURN_IF_ERROR(
      co_await http_client_->execute(std::move(request), HttpRequestKind::CancelStatement, true));
  QUARN_LOG(Level::Debug, kModule, "Canceled statement: {}", statement_id);
  co_return ok();
}

VeskTransport::Async<void> VeskRestTransport::close_statement(std::string statement_id) {
  std::string url = statement_url(statement_id);
  QUARN_LOG(Level::Debug, kModule, "Closing statement at {}", util::redact_url(url));
  QUARN_CO_ASSIGN_OR_RETURN(auto request, build_request(HttpMethod::Delete, std::move(url)));
  auto response =
      co_await http_client_->execute(std::move(request), HttpRequestKind::CloseStatement, true);
  if (!response) {
    QUARN_LOG_FIELDS(Level::Warn, kModule, "close_statement failed after HTTP retries; surfacing to caller (Drop "
                     "fallback close will run)",
                     {logging::field("statement_id", statement_id),
                      logging::field("error", response.error().to_string())});
    co_return fail(std::move(response).error());
  }
  QUARN_LOG(Level::Debug, kModule, "Closed statement: {}", statement_id);
  co_return ok();
}

// ---- Result chunks ------------------------------------------------------------

VeskTransport::Async<ChunkLinkBatch> VeskRestTransport::get_result_chunks(std::string statement_id,
                                                                         std::int64_t chunk_index,
                                                                         std::int64_t row_offset) {
  std::string url = fmt::format("{}/result/chunks/{}", statement_url(statement_id), chunk_index);
  if (row_offset >= 1) url += fmt::format("?row_offset={}", row_offset);
  QUARN_LOG(Level::Debug, kModule, "Getting result chunks at {}", util::redact_url(url));
  QUARN_CO_ASSIGN_OR_RETURN(auto request, build_request(HttpMethod::Get, std::move(url)));
  QUARN_CO_ASSIGN_OR_RETURN(
      auto response,
      co_await http_client_->execute(std::move(request), HttpRequestKind::GetResultChunks, true));
  auto parsed = GetChunksResponse::from_json(response.body);
  if (!parsed) co_return fail(parse_failure(*http_client_, "chunks", parsed.error(), response.body));

  ChunkLinkBatch batch;
  if (parsed->external_links) {
    batch.links.reserve(parsed->external_links->size());
    for (const auto& link : *parsed->external_links) {
      QUARN_CO_ASSIGN_OR_RETURN(auto converted,
                                reader::skyhaul::SkyHaulLink::from_external_link(link));
      batch.links.push_back(std::move(converted));
    }
  }
  if (parsed->next_chunk_index) {
    batch.next_chunk_index = parsed->next_chunk_index;
  } else if (!batch.links.empty()) {
    batch.next_chunk_index = batch.links.back().next_chunk_index;
  }
  batch.has_more = batch.next_chunk_index.has_value();
  if (batch.has_more && !batch.links.empty()) {
    batch.next_row_offset = saturating_add(batch.links.back().row_offset, batch.links.back().row_count);
  }
  QUARN_LOG(Level::Debug, kModule, "Chunks response: {} links, next_chunk_index={}, next_row_offset={}, has_more={}",
            batch.links.size(), optional_text(batch.next_chunk_index),
            optional_text(batch.next_row_offset), batch.has_more);
  co_return batch;
}

VeskTransport::Async<InlineChunk> VeskRestTransport::get_inline_chunk(std::string statement_id,
                                                                     std::int64_t chunk_index,
                                                                     std::int64_t row_offset) {
  const std::int64_t offset = std::max<std::int64_t>(row_offset, 0);
  std::string url = fmt::format("{}/result/chunks/{}?row_offset={}", statement_url(statement_id),
                                chunk_index, offset);
  QUARN_LOG(Level::Debug, kModule, "Getting inline chunk {} at {} (row_offset={})", chunk_index,
            util::redact_url(url), offset);
  QUARN_CO_ASSIGN_OR_RETURN(auto request, build_request(HttpMethod::Get, std::move(url)));
  QUARN_CO_ASSIGN_OR_RETURN(
      auto response,
      co_await http_client_->execute(std::move(request), HttpRequestKind::GetResultChunks, true));
  // The body is kept (shared) by a deferred attachment, which points into it.
  auto body = std::make_shared<const std::string>(std::move(response.body));
  auto parsed = GetChunksResponse::from_json_deferred(body);
  if (!parsed) co_return fail(parse_failure(*http_client_, "inline chunk", parsed.error(), *body));
  // The error a deferred attachment fails with (the eager reading failed
  // there before looking at anything below), or none.
  auto attachment_error = [&]() -> std::optional<QuarnError> {
    if (!parsed->deferred_attachment) return std::nullopt;
    auto decoded = parsed->deferred_attachment->decode();
    if (decoded) return std::nullopt;
    return parse_failure(*http_client_, "inline chunk", decoded.error(), *body);
  };
  if (!parsed->attachment && !parsed->deferred_attachment) {
    auto err = QuarnError::data_loss();
    err.message = fmt::format(
        "Inline chunk {} response missing `attachment` field — server may have ignored the INLINE "
        "disposition and returned a SkyHaul response. Body: {}",
        chunk_index, util::truncate_for_message(*body));
    co_return fail(http_client_->mask_secrets(std::move(err)));
  }
  InlineChunk chunk;
  chunk.chunk_index = parsed->chunk_index.value_or(chunk_index);
  chunk.row_offset = parsed->row_offset.value_or(offset);
  if (!parsed->row_count) {
    // Only on this failure path: the decoding is not worth doing early.
    if (auto e = attachment_error()) co_return fail(std::move(*e));
    auto err = QuarnError::data_loss();
    err.message = fmt::format(
        "Inline chunk {} response carries `attachment` but no `row_count` — cannot derive "
        "next-fetch row_offset safely. Body: {}",
        chunk.chunk_index, util::truncate_for_message(*body));
    co_return fail(http_client_->mask_secrets(std::move(err)));
  }
  chunk.row_count = *parsed->row_count;
  chunk.next_chunk_index = parsed->next_chunk_index;
  if (parsed->deferred_attachment) {
    chunk.attachment_text_bytes = parsed->deferred_attachment->text_size();
    chunk.decode_attachment = [attachment = std::move(*parsed->deferred_attachment),
                               client = http_client_]() -> Result<std::string> {
      auto decoded = attachment.decode();
      if (!decoded) return fail(parse_failure(*client, "inline chunk", decoded.error(), attachment.body()));
      return std::move(*decoded);
    };
  } else {
    chunk.attachment_text_bytes = parsed->attachment->size();
    chunk.decode_attachment = [bytes = std::move(*parsed->attachment)]() mutable -> Result<std::string> {
      return std::move(bytes);
    };
  }
  QUARN_LOG(Level::Debug, kModule,
            "Inline chunk {} response: row_offset={}, row_count={}, next_chunk_index={}, text bytes={}",
            chunk.chunk_index, chunk.row_offset, chunk.row_count,
            optional_text(chunk.next_chunk_index), chunk.attachment_text_bytes);
  co_return chunk;
}

// ---- Catalog queries ----------------------------------------------------------

VeskTransport::Async<StatementResult> VeskRestTransport::run_catalog_query(
    std::string_view operation, std::string session_id, std::string sql) {
  QUARN_LOG(Level::Debug, kModule, "{}: {}", operation, sql);
  co_return co_await execute_and_read(std::move(session_id), std::move(sql),
                                      StatementRequestOptions{},
                                      HttpRequestKind::ExecuteMetadataQuery);
}

namespace {
std::optional<std::string> rewritten(const std::optional<std::string>& pattern) {
  if (!pattern) return std::nullopt;
  return escape_like_literal(*pattern);
}
}  // namespace

VeskTransport::Async<StatementResult> VeskRestTransport::list_catalogs(std::string session_id) {
  co_return co_await run_catalog_query("list_catalogs", std::move(session_id), "SHOW CATALOGS");
}

VeskTransport::Async<StatementResult> VeskRestTransport::list_schemas(std::string session_id,
                                                                      OptText catalog,
                                                                      OptText schema_pattern) {
  CatalogQueryFilter filter{std::move(catalog), rewritten(schema_pattern), std::nullopt,
                            std::nullopt};
  co_return co_await run_catalog_query("list_schemas", std::move(session_id),
                                       build_show_schemas_sql(filter));
}

VeskTransport::Async<StatementResult> VeskRestTransport::list_tables(
    std::string session_id, OptText catalog, OptText schema_pattern, OptText table_pattern,
    std::optional<std::vector<std::string>> /*table_types: filtered by the caller*/) {
  CatalogQueryFilter filter{std::move(catalog), rewritten(schema_pattern), rewritten(table_pattern),
                            std::nullopt};
  co_return co_await run_catalog_query("list_tables", std::move(session_id),
                                       build_show_tables_sql(filter));
}

VeskTransport::Async<StatementResult> VeskRestTransport::list_columns(
    std::string session_id, OptText catalog, OptText schema_pattern, OptText table_pattern,
    OptText column_pattern) {
  CatalogQueryFilter filter{std::nullopt, rewritten(schema_pattern), rewritten(table_pattern),
                            rewritten(column_pattern)};
  co_return co_await run_catalog_query("list_columns", std::move(session_id),
                                       build_show_columns_sql(filter, catalog));
}

VeskTransport::Async<StatementResult> VeskRestTransport::list_procedures(
    std::string session_id, OptText catalog, OptText schema_pattern, OptText procedure_pattern) {
  co_return co_await run_catalog_query(
      "list_procedures", std::move(session_id),
      build_procedures_sql(catalog, schema_pattern, procedure_pattern));
}

VeskTransport::Async<StatementResult> VeskRestTransport::list_functions(
    std::string session_id, OptText catalog, OptText schema_pattern, OptText function_pattern) {
  co_return co_await run_catalog_query(
      "list_functions", std::move(session_id),
      build_functions_sql(catalog, schema_pattern, function_pattern));
}

VeskTransport::Async<StatementResult> VeskRestTransport::list_procedure_columns(
    std::string session_id, OptText catalog, OptText schema_pattern, OptText procedure_pattern,
    OptText column_pattern) {
  co_return co_await run_catalog_query(
      "list_procedure_columns", std::move(session_id),
      build_procedure_columns_sql(catalog, schema_pattern, procedure_pattern, column_pattern));
}

VeskTransport::Async<StatementResult> VeskRestTransport::list_primary_keys(std::string session_id,
                                                                           std::string catalog,
                                                                           std::string schema,
                                                                           std::string table) {
  co_return co_await run_catalog_query("list_primary_keys", std::move(session_id),
                                       build_show_keys_sql(catalog, schema, table));
}

VeskTransport::Async<StatementResult> VeskRestTransport::list_foreign_keys(
    std::string session_id, OptText /*parent_catalog*/, OptText /*parent_schema*/,
    OptText /*parent_table*/, std::string foreign_catalog, std::string foreign_schema,
    std::string foreign_table) {
  co_return co_await run_catalog_query(
      "list_foreign_keys", std::move(session_id),
      build_show_foreign_keys_sql(foreign_catalog, foreign_schema, foreign_table));
}

}  // namespace quarn::client
