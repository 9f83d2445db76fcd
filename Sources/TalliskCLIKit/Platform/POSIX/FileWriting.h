// Writing bytes whole to a file descriptor.
#pragma once

#include <functional>
#include <string_view>

namespace tallisk::platform {

/// Writes all of `bytes` to `fd`, continuing after partial and interrupted writes; throws std::system_error
/// with the errno of the first write that fails (EPIPE when the reader went away and SIGPIPE is not fatal).
void writeAll(int fd, std::string_view bytes);

/// As above, for a descriptor in non-blocking mode: when a write would block, waits with `waitWritable`,
/// which returns false when the descriptor will never take more (then EPIPE is thrown).
void writeAll(int fd, std::string_view bytes, const std::function<bool()>& waitWritable);

} // namespace tallisk::platform
