// An Arrow buffer over a copy of fuzz input in a heap block of exactly the
// input's size (plus an optional leading offset), so that a read past its
// end is seen by the address sanitizer and an alignment assumption by the
// undefined-behaviour sanitizer. Arrow's own allocations are padded to 64
// bytes and would hide both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include <arrow/buffer.h>

namespace quarn::fuzz {

namespace detail {
struct BlockOwner {
  std::unique_ptr<std::uint8_t[]> block;
};
}  // namespace detail

class ExactBuffer final : private detail::BlockOwner, public arrow::Buffer {
 public:
  // The bytes start `offset` bytes into the block (which is at least 8-byte
  // aligned): offsets 1 to 7 give misaligned data.
  static std::shared_ptr<arrow::Buffer> copy(std::string_view bytes, std::size_t offset = 0) {
    auto block = std::make_unique<std::uint8_t[]>(offset + bytes.size());
    if (!bytes.empty()) std::memcpy(block.get() + offset, bytes.data(), bytes.size());
    return std::make_shared<ExactBuffer>(std::move(block), offset, bytes.size());
  }

  ExactBuffer(std::unique_ptr<std::uint8_t[]> block, std::size_t offset, std::size_t size)
      : detail::BlockOwner{std::move(block)},
        arrow::Buffer(detail::BlockOwner::block.get() + offset, static_cast<std::int64_t>(size)) {}
};

}  // namespace quarn::fuzz
