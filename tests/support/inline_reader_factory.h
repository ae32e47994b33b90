// Test-only reader factory: reads the inline attachment of a finished
// response (an Arrow IPC stream, LZ4 frames when the manifest says so) and
// nothing else. Stands in for the session's factory in tests that run
// statements over the real transport.
#pragma once

#include <atomic>

#include "client/vesk/transport.h"
#include "reader/reader_factory.h"

namespace quarn::testing {

class InlineReaderFactory final : public reader::ReaderFactory {
 public:
  Result<std::unique_ptr<reader::ResultReader>> create_reader(
      std::string_view statement_id, const client::StatementResponse& response) override;

  // How many readers were asked for.
  int calls() const { return calls_.load(); }

 private:
  std::atomic<int> calls_{0};
};

}  // namespace quarn::testing
