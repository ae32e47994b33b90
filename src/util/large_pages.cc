#include "util/large_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <arrow/memory_pool.h>
#include <arrow/status.h>

namespace quarn::util {

void advise_huge_pages(void* data, std::size_t size) noexcept {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  if (size < kHugePageBytes || begin > UINTPTR_MAX - size) return;
  const std::uintptr_t first = (begin + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  const std::uintptr_t last = (begin + size) / kHugePageBytes * kHugePageBytes;
  if (first >= last) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

namespace {

// Allocations at least this large start on a huge-page boundary; below it
// they would hold no whole huge page.
constexpr std::int64_t kAlignedBytes = static_cast<std::int64_t>(kHugePageBytes);

// The C library's allocator (through Arrow's system pool), which reuses
// freed memory, so a consumer that lets go of each batch as it reads the
// next decodes into memory that is already faulted in. Which alignment an
// allocation got is told by its size: Arrow frees and reallocates with the
// size it allocated.
class LargePagePool final : public arrow::MemoryPool {
 public:
  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    ARROW_RETURN_NOT_OK(system()->Allocate(size, alignment_for(size, alignment), out));
    if (size >= kAlignedBytes) advise_huge_pages(*out, static_cast<std::size_t>(size));
    return arrow::Status::OK();
  }

  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) override {
    if (alignment_for(old_size, alignment) == alignment_for(new_size, alignment)) {
      ARROW_RETURN_NOT_OK(system()->Reallocate(old_size, new_size, alignment_for(new_size, alignment), ptr));
      if (new_size >= kAlignedBytes) advise_huge_pages(*ptr, static_cast<std::size_t>(new_size));
      return arrow::Status::OK();
    }
    uint8_t* fresh = nullptr;
    ARROW_RETURN_NOT_OK(Allocate(new_size, alignment, &fresh));
    const int64_t kept = std::min(old_size, new_size);
    if (kept > 0) std::memcpy(fresh, *ptr, static_cast<std::size_t>(kept));
    Free(*ptr, old_size, alignment);
    *ptr = fresh;
    return arrow::Status::OK();
  }

  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override {
    system()->Free(buffer, size, alignment_for(size, alignment));
  }

  int64_t bytes_allocated() const override { return system()->bytes_allocated(); }
  int64_t max_memory() const override { return system()->max_memory(); }
  int64_t total_bytes_allocated() const override { return system()->total_bytes_allocated(); }
  int64_t num_allocations() const override { return system()->num_allocations(); }
  std::string backend_name() const override { return system()->backend_name(); }

 private:
  static arrow::MemoryPool* system() { return arrow::system_memory_pool(); }

  static int64_t alignment_for(int64_t size, int64_t alignment) {
    return size >= kAlignedBytes ? std::max(alignment, kAlignedBytes) : alignment;
  }
};

}  // namespace

arrow::MemoryPool* large_page_memory_pool() {
  static LargePagePool pool;
  return &pool;
}

}  // namespace quarn::util
