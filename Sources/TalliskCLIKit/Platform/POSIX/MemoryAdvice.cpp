// Hints to the kernel about how large buffers will be used.
#include "Platform/POSIX/MemoryAdvice.h"

#include <cstdint>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <unistd.h>

namespace tallisk::platform {

void adviseHugePages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
    if (data == nullptr || size < kHugePageWorthy) {
        return;
    }
    const auto pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + pageSize - 1) / pageSize * pageSize;
    const std::uintptr_t last = (begin + size) / pageSize * pageSize;
    if (last > first) {
        // Refused advice (no transparent huge pages in this kernel) leaves the buffer as it was.
        (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
}

void returnLargeBlocksWhenFreed() noexcept {
#if defined(__GLIBC__)
    // Setting the threshold also turns off glibc's raising of it (and of the heap trim threshold).
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kSeparatelyMappedBlock));
#endif
}

} // namespace tallisk::platform
