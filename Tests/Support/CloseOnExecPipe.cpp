// Pipes for tests whose both ends close on exec.
#include "CloseOnExecPipe.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tallisk::test {

int makeCloseOnExecPipe(int fds[2]) {
#if defined(__APPLE__)
    if (::pipe(fds) != 0) {
        return -1;
    }
    for (int index = 0; index < 2; ++index) {
        if (::fcntl(fds[index], F_SETFD, FD_CLOEXEC) != 0) {
            // Closing may overwrite errno, so the error from fcntl is kept and put back. Both ends
            // are closed here, so after -1 the caller has no descriptors to release.
            const int error = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            errno = error;
            return -1;
        }
    }
    return 0;
#else
    return ::pipe2(fds, O_CLOEXEC);
#endif
}

} // namespace tallisk::test
