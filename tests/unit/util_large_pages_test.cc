#include "util/large_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace quarn::util {
namespace {

constexpr std::uintptr_t kHuge = kHugePageBytes;

// Whether the mapping holding `address` carries the huge-page advice ("hg"
// in its VmFlags); nullopt when no mapping holds it.
std::optional<bool> advised(std::uintptr_t address) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> start >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      inside = address >= start && address < end;
      continue;
    }
    if (inside && line.starts_with("VmFlags:")) return line.find(" hg") != std::string::npos;
  }
  return std::nullopt;
}

// A fresh mapping of five huge pages whose start is huge-page aligned.
class AlignedMapping {
 public:
  AlignedMapping() {
    raw_ = ::mmap(nullptr, kRawBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw_ == MAP_FAILED) return;
    base_ = (reinterpret_cast<std::uintptr_t>(raw_) + kHuge - 1) / kHuge * kHuge;
  }
  ~AlignedMapping() {
    if (raw_ != MAP_FAILED) ::munmap(raw_, kRawBytes);
  }
  AlignedMapping(const AlignedMapping&) = delete;
  AlignedMapping& operator=(const AlignedMapping&) = delete;

  bool ok() const { return raw_ != MAP_FAILED; }
  std::uintptr_t base() const { return base_; }
  static constexpr std::size_t kBytes = 5 * kHugePageBytes;

 private:
  static constexpr std::size_t kRawBytes = kBytes + kHugePageBytes;
  void* raw_ = MAP_FAILED;
  std::uintptr_t base_ = 0;
};

TEST(AdviseHugePages, AdvisesExactlyTheWholeAlignedPagesInsideTheRange) {
  if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
    GTEST_SKIP() << "kernel without transparent huge pages";
  }
  struct Case {
    const char* name;
    std::uintptr_t offset;  // of the range, from the aligned mapping start
    std::size_t size;
    // The advised part, as offsets; equal when nothing is advised.
    std::uintptr_t from;
    std::uintptr_t to;
  };
  const Case cases[] = {
      {"two aligned pages", 0, 2 * kHuge, 0, 2 * kHuge},
      {"unaligned start: the partial first page is left out", 1, 2 * kHuge, kHuge, 2 * kHuge},
      {"unaligned end: the partial last page is left out", 0, 2 * kHuge + kHuge / 2, 0, 2 * kHuge},
      {"one page size straddling a boundary", kHuge / 2, kHuge, 0, 0},
      {"just under one page", 0, kHuge - 1, 0, 0},
      {"empty", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AlignedMapping mapping;
    ASSERT_TRUE(mapping.ok());
    auto* bytes = reinterpret_cast<unsigned char*>(mapping.base());
    // A few written pages: the advice must leave their contents alone.
    for (std::uintptr_t at = 0; at < AlignedMapping::kBytes; at += kHuge / 2) bytes[at] = 0x5a;

    advise_huge_pages(bytes + c.offset, c.size);

    for (std::uintptr_t at = 0; at < AlignedMapping::kBytes; at += kHuge / 2) {
      ASSERT_EQ(bytes[at], 0x5a) << "byte at offset " << at;
      const bool inside = at >= c.from && at < c.to;
      EXPECT_EQ(advised(mapping.base() + at), std::optional<bool>(inside)) << "page at offset " << at;
    }
  }
}

}  // namespace
}  // namespace quarn::util
