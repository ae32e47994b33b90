// What a statement makes of the transport's answers: the reader of a
// finished statement (built through the session's reader factory, with the
// result form telemetry reports), and status reads with the DML row count
// completed.
//
// The transport only answers; everything here that needs a reader lives at
// this layer, so the transport never reaches up to the readers.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/vesk/transport.h"
#include "quarn_error.h"
#include "reader/reader_factory.h"
#include "reader/result_reader.h"
#include "session.h"
#include "telemetry/enums.h"

namespace quarn::statement {

// A finished statement with its reader.
struct FinishedResult {
  // The answer as the transport returned it, except that the reader has
  // taken its attachment over.
  client::StatementResponse response;
  // Never null.
  std::unique_ptr<reader::ResultReader> reader;
  telemetry::TelemetryExecutionResultFormat result_format =
      telemetry::TelemetryExecutionResultFormat::FORMAT_UNSPECIFIED;
  // The manifest's result_compression is exactly "LZ4_FRAME".
  bool compressed = false;
};

// The form telemetry reports for an answer: EXTERNAL_LINKS when it carries
// at least one link, else INLINE_ARROW when it carries an attachment, else
// FORMAT_UNSPECIFIED.
telemetry::TelemetryExecutionResultFormat result_format_of(const client::StatementResponse& response);

// Builds the reader of a finished answer through `factory`, which takes the
// attachment over. The factory's error is returned as the statement's error
// (QuarnError::of_statement with the answer's id, when it has one); closing
// the statement on failure is the caller's decision.
Result<FinishedResult> read_finished(reader::ReaderFactory& factory,
                                     client::StatementResponse response);

// One status read (GET "/statements/{id}") with the modified-row count
// completed by complete_modified_row_count (dml_count.h). The transport's
// error is returned unchanged. The session state must outlive the
// operation.
boost::asio::awaitable<Result<client::StatementResponse>> read_status(const SessionShared& session,
                                                                      std::string statement_id);

}  // namespace quarn::statement
