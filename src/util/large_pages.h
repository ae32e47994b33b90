// Huge pages for large buffers that are written right after they are
// allocated, such as received bodies of several MiB.
//
// Fresh anonymous memory costs a page fault (with a cgroup charge and a
// zeroed page) per 4 KiB on its first write. Where the kernel's transparent
// huge pages are enabled for advised ranges (`madvise` mode), a 2 MiB-aligned
// range advised with MADV_HUGEPAGE is faulted in 2 MiB at a time instead.
// Best effort: where the kernel gives no huge page, the memory stays
// ordinary memory.
#pragma once

#include <cstddef>

namespace quarn::util {

// Size and alignment of a transparent huge page (x86-64, 4 KiB-page arm64).
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Asks the kernel to back the kHugePageBytes-aligned pages that lie wholly
// inside [data, data + size) with huge pages on their first touch; memory
// beside them keeps its own advice. Does nothing for a range that holds no
// whole aligned huge page, or where the kernel refuses. Never changes the
// bytes; any thread.
void advise_huge_pages(void* data, std::size_t size) noexcept;

}  // namespace quarn::util
