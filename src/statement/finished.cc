/*
 * Turns a finished statement's server response into a result reader, first classifying the result
 * format and compression for telemetry. It also reads a status record and fills in its
 * modified-row count.
 */
#include "statement/finished.h"

#include "statement/dml_count.h"

namespace quarn::statement {

telemetry::TelemetryExecutionResultFormat result_format_of(const client::StatementResponse& response) {
  using F = telemetry::TelemetryExecutionResultFormat;
  if (!response.result) return F::FORMAT_UNSPECIFIED;
  // External links win over an attachment only when the list is non-empty. An empty list falls
  // through to the attachment check.
  if (response.result->external_links && !response.result->external_links->empty()) {
    return F::EXTERNAL_LINKS;
  }
  if (response.result->attachment) return F::INLINE_ARROW;
  return F::FORMAT_UNSPECIFIED;
}

Result<FinishedResult> read_finished(reader::ReaderFactory& factory,
                                     client::StatementResponse response) {
  FinishedResult out;
  // Classified before the reader takes the attachment over.
  out.result_format = result_format_of(response);
  // True only when the manifest names LZ4 frame compression. A missing manifest or field means
  // uncompressed.
  out.compressed = response.manifest && response.manifest->result_compression &&
                   *response.manifest->result_compression == client::kCompressionLz4Frame;
  // The id is copied before the response is moved into the factory. A reader error is made the
  // statement's only when that id is non-empty.
  const std::string statement_id = response.statement_id;
  Result<std::unique_ptr<reader::ResultReader>> reader =
      factory.create_reader(statement_id, std::move(response));
  if (!reader) {
    if (statement_id.empty()) return fail(std::move(reader).error());
    return fail(std::move(reader).error().of_statement(statement_id));
  }
  out.reader = std::move(*reader);
  out.response = std::move(response);
  return out;
}

boost::asio::awaitable<Result<client::StatementResponse>> read_status(const SessionShared& session,
                                                                      std::string statement_id) {
  QUARN_CO_ASSIGN_OR_RETURN(client::StatementResponse response,
                            co_await session.transport->get_statement_status(std::move(statement_id)));
  // Runs after every successful status read, so status and await_result both see the completed
  // count in the record they return.
  co_await complete_modified_row_count(*session.reader_factory, response);
  co_return response;
}

}  // namespace quarn::statement
