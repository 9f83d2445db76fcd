// Reading a whole file into memory, ready for the JSON reader.
#pragma once

#include <cstddef>
#include <string>

namespace tallisk::platform {

/// The whole file at `path` (relative to the current directory when not absolute), with at least
/// `spareCapacity` bytes of unused capacity after it; throws std::system_error naming the path.
std::string readWholeFile(const std::string& path, std::size_t spareCapacity);

} // namespace tallisk::platform
