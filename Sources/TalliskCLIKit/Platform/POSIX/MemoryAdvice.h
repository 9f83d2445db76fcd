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

} // namespace tallisk::platform
