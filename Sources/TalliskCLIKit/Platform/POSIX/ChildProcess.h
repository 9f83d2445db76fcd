// A child process started without a shell, with its output collected while it runs.
#pragma once

#include "Platform/POSIX/UniqueFd.h"

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tallisk::platform {

/// One started child: argv without a shell; standard input, environment and working directory inherited;
/// standard output and standard error on pipes (or the null device) drained while it runs.
class ChildProcess {
public:
    enum class Stream { pipe, null };

    /// Starts `executable` with `arguments` (not counting argv[0], which is the executable's path);
    /// throws std::system_error when it cannot be started.
    static ChildProcess start(const std::string& executable, const std::vector<std::string>& arguments,
                              Stream standardOutput = Stream::pipe, Stream standardError = Stream::pipe);

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    /// Never blocks: a child still running is left to a background reaper.
    ~ChildProcess();

    pid_t pid() const noexcept { return pid_; }

    /// Drains both pipes until the child has exited and both pipes are at their end, or until the deadline;
    /// returns whether the child has exited. Wakes as soon as the child exits.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    /// Waits without a deadline.
    void wait();
    /// Asks the child to terminate (SIGTERM); does not wait.
    void terminate() noexcept;

    bool hasExited() const noexcept { return exited_; }
    /// The exit code, or 128 + the signal number when a signal ended the child. Valid once it has exited.
    int exitStatus() const noexcept { return exitStatus_; }
    /// What the child wrote so far to standard output and standard error.
    const std::string& standardOutput() const noexcept { return standardOutput_; }
    const std::string& standardError() const noexcept { return standardError_; }
    std::string takeStandardOutput() noexcept { return std::move(standardOutput_); }

private:
    ChildProcess() = default;

    pid_t pid_ = -1;
    bool exited_ = false;
    int exitStatus_ = -1;
    UniqueFd standardOutputPipe_;
    UniqueFd standardErrorPipe_;
    std::string standardOutput_;
    std::string standardError_;
};

} // namespace tallisk::platform
