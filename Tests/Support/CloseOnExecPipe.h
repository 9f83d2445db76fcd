// Pipes for tests whose both ends close on exec.
#pragma once

namespace tallisk::test {

/// Creates a pipe whose both ends close on exec: atomically with pipe2 where the system has it, else (macOS)
/// flagged right after pipe. Returns 0, or -1 with errno set.
int makeCloseOnExecPipe(int fds[2]);

} // namespace tallisk::test
