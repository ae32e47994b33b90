// BodyPool: received chunk bodies of one result, kept for its next
// downloads. A body received into memory that was written before costs the
// thread that drives every transfer no page faults: the kernel zeroes each
// fresh page on its first touch, and a large result's compressed bodies
// would otherwise be fresh memory, chunk after chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <arrow/type_fwd.h>

namespace quarn::reader::skyhaul {

class BodyPool : public std::enable_shared_from_this<BodyPool> {
 public:
  // At most `max_kept` idle bodies are kept; more are freed.
  explicit BodyPool(std::size_t max_kept) : max_kept_(max_kept) {}

  // An empty string whose capacity holds `expected` bytes, from a kept body
  // of at most twice that (a larger one would pin memory the chunk does not
  // need), else an empty string without memory.
  std::string take(std::uint64_t expected);

  // `body` as a Buffer that gives it back to this pool when the last
  // reference to the buffer goes (or frees it, once the pool is gone).
  std::shared_ptr<arrow::Buffer> wrap(std::string body);

  std::size_t kept() const;

 private:
  void give_back(std::string body);
  friend class PooledBody;

  const std::size_t max_kept_;
  mutable std::mutex mu_;
  std::vector<std::string> kept_;
};

}  // namespace quarn::reader::skyhaul
