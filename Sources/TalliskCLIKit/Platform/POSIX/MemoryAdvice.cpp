// Hints to the kernel about how large buffers will be used.
#include "Platform/POSIX/MemoryAdvice.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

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

#if defined(__linux__) && defined(MADV_HUGEPAGE)
namespace {

using Range = std::pair<std::uintptr_t, std::uintptr_t>;

// The address ranges of the process's memory mappings; empty when they cannot be read.
std::vector<Range> mappedRanges() {
    std::vector<Range> ranges;
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) {
        return ranges;
    }
    char line[512];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        unsigned long long begin = 0;
        unsigned long long end = 0;
        if (std::sscanf(line, "%llx-%llx", &begin, &end) == 2) {
            ranges.emplace_back(static_cast<std::uintptr_t>(begin), static_cast<std::uintptr_t>(end));
        }
    }
    std::fclose(maps);
    return ranges;
}

} // namespace

void adviseHugePagesForAllocation(const std::function<void()>& allocate) {
    const std::vector<Range> before = mappedRanges();
    allocate();
    if (before.empty()) {
        return;
    }
    // What was mapped (or a mapping grew by) during the allocation: the parts of the new ranges that no
    // old range covers. Both lists are in address order.
    std::size_t old = 0;
    for (const auto& [begin, end] : mappedRanges()) {
        std::uintptr_t from = begin;
        while (old < before.size() && before[old].second <= from) {
            ++old;
        }
        for (std::size_t next = old; next < before.size() && before[next].first < end && from < end; ++next) {
            if (before[next].first > from) {
                adviseHugePages(reinterpret_cast<void*>(from), before[next].first - from);
            }
            from = std::max(from, before[next].second);
        }
        if (from < end) {
            adviseHugePages(reinterpret_cast<void*>(from), end - from);
        }
    }
}
#else
void adviseHugePagesForAllocation(const std::function<void()>& allocate) { allocate(); }
#endif

} // namespace tallisk::platform
