// Hints to the kernel about how large buffers will be used.
#pragma once

#include <cstddef>

namespace tallisk::platform {

/// Buffers at least this large are worth backing with huge pages.
inline constexpr std::size_t kHugePageWorthy = std::size_t{4} << 20;

/// Asks the kernel to back the whole pages inside [data, data + size) with huge pages, so that filling a
/// large buffer takes a few hundred page faults instead of one per 4 KiB. Advice only: nothing happens
/// where the system has no such pages, and nothing is touched or allocated here.
void adviseHugePages(void* data, std::size_t size) noexcept;

/// The size from which blocks of memory are mapped for themselves, and so go back to the system when freed.
inline constexpr std::size_t kSeparatelyMappedBlock = std::size_t{128} << 10;

/// For a process that lives on while large buffers come and go with each request: blocks of at least
/// kSeparatelyMappedBlock bytes go back to the system as soon as they are freed, for the rest of its life.
/// glibc otherwise raises that size to the largest block freed so far, after which blocks that large come
/// from its heaps and stay there, unused, once freed. Elsewhere the allocator is left as it is.
void returnLargeBlocksWhenFreed() noexcept;

} // namespace tallisk::platform
