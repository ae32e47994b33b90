// JSON records of the statement execution REST interface.
//
// Request records (`ExecuteStatementRequest`, `CreateSessionRequest`) are
// written as compact JSON: keys in declared order, absent optional members
// left out, no white space.
//
// Response records are read strictly by type, in one pass over the body with
// no intermediate document: unrecognised members are skipped (but must be
// well-formed JSON), a repeated member of the record is an error, integers
// never come from strings, and every reading error names the body position
// where reading stopped ("... at line L column C"). A record may also be
// given as a JSON array of its members in declared order.
//
// Every record is a plain value; reading has no shared state and may run on
// any thread. Texts read from a body (error messages in particular) come from
// the server and can echo the caller's SQL.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/service_error.h"  // ServiceError: the status's `error` member

namespace quarn::client {

using TextMap = std::unordered_map<std::string, std::string>;

// ---- Request bodies ---------------------------------------------------------

struct StatementParameter {
  std::optional<std::string> name;
  // 1-based position for positional binding; 0 is present and written.
  std::optional<std::int32_t> ordinal;
  std::string type;
  // Absent is written as JSON null (the key is always written).
  std::optional<std::string> value;

  bool operator==(const StatementParameter&) const = default;
};

struct QueryTag {
  std::string key;
  std::optional<std::string> value;

  bool operator==(const QueryTag&) const = default;
};

inline constexpr std::string_view kDispositionInline = "INLINE";
inline constexpr std::string_view kDispositionInlineOrExternalLinks = "INLINE_OR_EXTERNAL_LINKS";
inline constexpr std::string_view kFormatArrowStream = "ARROW_STREAM";
inline constexpr std::string_view kCompressionLz4Frame = "LZ4_FRAME";

// The body of POST "/statements".
struct ExecuteStatementRequest {
  std::string warehouse_id;
  std::string statement;
  std::optional<std::string> session_id;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::string disposition;
  std::string format;
  std::optional<std::string> wait_timeout;
  std::optional<std::string> on_wait_timeout;
  std::optional<std::int64_t> row_limit;
  std::optional<std::string> result_compression;
  // Left out of the body when empty.
  std::vector<StatementParameter> parameters;
  std::vector<QueryTag> query_tags;

  // Never fails.
  std::string to_json() const;

  bool operator==(const ExecuteStatementRequest&) const = default;
};

// The body of POST "/sessions".
struct CreateSessionRequest {
  std::string warehouse_id;
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  // Left out when empty; members are written in the map's iteration order.
  TextMap session_confs;

  std::string to_json() const;
};

// ---- Response bodies --------------------------------------------------------

// A reading failure: the complete message, position included.
struct RecordReadError {
  std::string message;
};

template <class T>
using ReadResult = std::expected<T, RecordReadError>;

enum class StatementState : std::uint8_t { Pending, Running, Succeeded, Failed, Canceled, Closed };

// "PENDING", "RUNNING", ... : the only form accepted when reading.
std::string_view wire_name(StatementState state) noexcept;
// "Pending", "Running", ... : the form written into logs.
std::string_view to_string(StatementState state) noexcept;

struct StatementStatus {
  StatementState state = StatementState::Pending;  // required
  std::optional<ServiceError> error;
  std::optional<std::string> sql_state;
  std::optional<std::int64_t> num_modified_rows;
  std::optional<std::string> display_message;
  std::optional<std::string> diagnostic_info;
  // A JSON document carried as a JSON string.
  std::optional<std::string> error_details_json;
};

struct ColumnInfo {
  std::string name;       // required
  std::string type_name;  // required
  std::string type_text;  // required
  std::int32_t position = 0;  // required
  std::optional<std::int64_t> type_precision{};
  std::optional<std::int64_t> type_scale{};
  std::optional<std::string> type_interval_type{};

  bool operator==(const ColumnInfo&) const = default;
};

struct ResultSchema {
  std::int32_t column_count = 0;  // required
  std::vector<ColumnInfo> columns;  // default: empty

  bool operator==(const ResultSchema&) const = default;
};

struct ChunkInfo {
  std::int64_t chunk_index = 0;  // required
  std::int64_t row_offset = 0;   // required
  std::int64_t row_count = 0;    // required
  std::optional<std::int64_t> byte_count;

  bool operator==(const ChunkInfo&) const = default;
};

struct ResultManifest {
  std::string format;   // required
  ResultSchema schema;  // required
  std::optional<std::int64_t> total_chunk_count;
  std::optional<std::int64_t> total_row_count;
  std::optional<std::int64_t> total_byte_count;
  bool truncated = false;  // default: false
  std::optional<std::vector<ChunkInfo>> chunks;
  // "LZ4_FRAME" (exactly) means the result bytes are LZ4 frames.
  std::optional<std::string> result_compression;

  bool operator==(const ResultManifest&) const = default;
};

struct ExternalLink {
  std::string external_link;  // required; a presigned URL: a bearer credential
  std::string expiration;     // required; RFC 3339 text, parsed by the link cache
  std::int64_t chunk_index = 0;  // required
  std::int64_t row_offset = 0;   // required
  std::int64_t row_count = 0;    // required
  std::int64_t byte_count = 0;   // required
  std::optional<TextMap> http_headers;
  std::optional<std::int64_t> next_chunk_index;

  bool operator==(const ExternalLink&) const = default;
};

struct ResultData {
  std::optional<std::int64_t> chunk_index;
  std::optional<std::int64_t> row_offset;
  std::optional<std::int64_t> row_count;
  std::optional<std::int64_t> byte_count;
  std::optional<std::int64_t> next_chunk_index;
  std::optional<std::string> next_chunk_internal_link;
  std::optional<std::vector<ExternalLink>> external_links;
  std::optional<std::vector<std::vector<std::string>>> data_array;
  // Decoded bytes of the base64 text: an Arrow IPC stream, LZ4 frames when
  // the manifest says "LZ4_FRAME". Null and "" both read as absent, so a
  // present attachment is never empty.
  std::optional<std::string> attachment;

  bool operator==(const ResultData&) const = default;
};

// The answer to POST "/statements" and GET "/statements/{id}".
struct StatementExecutionResponse {
  std::string statement_id;  // default: empty
  StatementStatus status;    // required
  std::optional<ResultManifest> manifest;
  std::optional<ResultData> result;

  static ReadResult<StatementExecutionResponse> from_json(std::string_view body);
};

// The answer to POST "/sessions".
struct CreateSessionResponse {
  std::string session_id;  // required

  static ReadResult<CreateSessionResponse> from_json(std::string_view body);
};

// An attachment whose base64 text was located but not decoded, so that the
// decoding of a chunk's megabytes can run where the chunk is consumed rather
// than on the path that sends the next request. Keeps the whole response body
// alive (it points into it). Copies share the body; any thread may decode.
class DeferredAttachment {
 public:
  DeferredAttachment(std::shared_ptr<const std::string> body, std::size_t offset, std::size_t size)
      : body_(std::move(body)), offset_(offset), size_(size) {}

  // The decoded bytes, or exactly the error `GetChunksResponse::from_json`
  // gives for the same body (which may then be about the JSON text of the
  // attachment rather than its base64).
  ReadResult<std::string> decode() const;
  const std::string& body() const noexcept { return *body_; }
  std::size_t text_size() const noexcept { return size_; }

 private:
  std::shared_ptr<const std::string> body_;  // never null
  std::size_t offset_ = 0;  // the text's first byte in *body_ (after the quote)
  std::size_t size_ = 0;    // never 0
};

// The answer to GET "/statements/{id}/result/chunks/{n}".
struct GetChunksResponse {
  std::optional<std::string> statement_id;
  std::optional<std::int64_t> chunk_index;
  std::optional<std::int64_t> row_offset;
  std::optional<std::int64_t> row_count;
  std::optional<std::int64_t> next_chunk_index;
  std::optional<std::vector<ExternalLink>> external_links;
  std::optional<std::string> attachment;  // as ResultData::attachment
  // Set by `from_json_deferred` instead of `attachment` when the attachment
  // is a plain (escape-free) string; never both.
  std::optional<DeferredAttachment> deferred_attachment;

  static ReadResult<GetChunksResponse> from_json(std::string_view body);
  // As `from_json`, except that a present attachment written without escapes
  // is only located: `deferred_attachment` decodes it later. Every other
  // error is the one `from_json` gives, and the attachment's own errors come
  // from `decode`; so reading then decoding fails exactly when `from_json`
  // fails, with the same message. The rarer escaped form is decoded here.
  static ReadResult<GetChunksResponse> from_json_deferred(std::shared_ptr<const std::string> body);
};

// Standard-alphabet base64 with canonical padding, as the attachment is
// read. Exposed for tests and for the readers' own fixtures.
ReadResult<std::string> decode_base64_strict(std::string_view text);

}  // namespace quarn::client
