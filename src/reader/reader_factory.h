// The reader factory of a session: picks the reader for a finished statement
// response. Statements hold it (through the session) and call it with the
// answers the transport returns.
#pragma once

#include <memory>
#include <string_view>

#include "client/vesk/transport.h"
#include "quarn_error.h"
#include "reader/result_reader.h"

namespace quarn::reader {

class ReaderFactory {
 public:
  virtual ~ReaderFactory() = default;
  // Fails with "Statement is still executing. Poll for completion first."
  // for a response that is not finished.
  virtual Result<std::unique_ptr<ResultReader>> create_reader(
      std::string_view statement_id, const client::StatementResponse& response) = 0;
  // The same, allowed to take the response's attachment over instead of
  // copying it (an uncompressed result's batches then point into it).
  virtual Result<std::unique_ptr<ResultReader>> create_reader(std::string_view statement_id,
                                                              client::StatementResponse&& response) {
    return create_reader(statement_id, static_cast<const client::StatementResponse&>(response));
  }
};

}  // namespace quarn::reader
