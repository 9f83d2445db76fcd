// Writing bytes whole to a file descriptor.
#include "Platform/POSIX/FileWriting.h"

#include <cerrno>
#include <cstddef>
#include <system_error>
#include <unistd.h>

namespace tallisk::platform {

void writeAll(int fd, std::string_view bytes) { writeAll(fd, bytes, {}); }

void writeAll(int fd, std::string_view bytes, const std::function<bool()>& waitWritable) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable) {
                if (!waitWritable()) {
                    throw std::system_error(EPIPE, std::generic_category(), "write");
                }
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "write");
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

} // namespace tallisk::platform
