// Hints to the kernel about how large buffers will be used.
#pragma once

#include <cstddef>
#include <functional>

namespace tallisk::platform {

/// Buffers at least this large are worth backing with huge pages.
inline constexpr std::size_t kHugePageWorthy = std::size_t{4} << 20;

/// Asks the kernel to back the whole pages inside [data, data + size) with huge pages, so that filling a
/// large buffer takes a few hundred page faults instead of one per 4 KiB. Advice only: nothing happens
/// where the system has no such pages, and nothing is touched or allocated here.
void adviseHugePages(void* data, std::size_t size) noexcept;

/// Runs `allocate` and asks for huge pages, as above, for the anonymous memory it mapped that is at least
/// kHugePageWorthy large: for buffers that a library allocates for an object of ours without naming them
/// (a JSON parser's). Only `allocate` runs where the system has no such pages; throws what it throws.
void adviseHugePagesForAllocation(const std::function<void()>& allocate);

} // namespace tallisk::platform
