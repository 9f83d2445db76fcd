// An owned file descriptor, closed when its owner goes away.
#include "Platform/POSIX/UniqueFd.h"

#include <unistd.h>

namespace tallisk::platform {

void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) {
        // Retrying close after EINTR could close a descriptor another thread just opened: the descriptor
        // is released either way on Linux and macOS.
        ::close(fd_);
    }
    fd_ = fd;
}

} // namespace tallisk::platform
