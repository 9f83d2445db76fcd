// A child process started without a shell, with its output collected while it runs.
#pragma once

#include "Platform/POSIX/UniqueFd.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tallisk::platform {

/// One started child: argv without a shell; standard input, environment and working directory inherited;
/// standard output and standard error on pipes (or the null device) drained while it runs.
class ChildProcess {
public:
    /// Where the child's standard output or standard error goes: a pipe that we drain, or the null device.
    enum class Stream { pipe, null };
    /// The most kept of what the child writes on each stream: its start, then cutMark(); the rest is read
    /// and dropped.
    static constexpr std::size_t kKeptOutput = 65536;
    /// Follows what is kept of a stream that was longer: " [\u2026 cut at 64 KiB]", naming kKeptOutput.
    static const std::string& cutMark();

    /// Starts `executable` with `arguments` (not counting argv[0], which is the executable's path);
    /// throws std::system_error when it cannot be started.
    static ChildProcess start(const std::string& executable, const std::vector<std::string>& arguments,
                              Stream standardOutput = Stream::pipe, Stream standardError = Stream::pipe);

    /// Takes over the child; the moved-from object owns nothing.
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    /// Never blocks: a child still running is left to a background reaper, which kills it (SIGKILL) when it was
    /// asked to terminate and still runs kTerminationGrace later.
    ~ChildProcess();

    /// The child's process id.
    pid_t pid() const noexcept { return pid_; }

    /// Drains both pipes until the child has exited, or until the deadline; returns whether the child has
    /// exited. Wakes as soon as the child exits (its pipes' end announces it; without pipes, or after the child
    /// closed them, it is checked at least every 50 ms), then collects what is left in the pipes without
    /// waiting for a grandchild that holds them open. Throws std::system_error when poll fails.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    /// Waits without a deadline.
    void wait();
    /// Asks the child to terminate (SIGTERM); does not wait.
    void terminate() noexcept;

    /// Whether the child has exited and been reaped.
    bool hasExited() const noexcept { return exited_; }
    /// The exit code, or 128 + the signal number when a signal ended the child. Valid once it has exited.
    int exitStatus() const noexcept { return exitStatus_; }
    /// What the child wrote so far to standard output (at most kKeptOutput bytes, and the mark when cut).
    const std::string& standardOutput() const noexcept { return standardOutput_; }
    /// What the child wrote so far to standard error, kept as standard output is.
    const std::string& standardError() const noexcept { return standardError_; }
    /// Whether the child wrote more to standard output than was kept.
    bool standardOutputWasCut() const noexcept { return standardOutputCut_; }
    /// Hands over what the child wrote to standard output, leaving it empty here.
    std::string takeStandardOutput() noexcept { return std::move(standardOutput_); }

private:
    ChildProcess() = default;

    pid_t pid_ = -1;
    bool exited_ = false;
    int exitStatus_ = -1;
    // When a child asked to terminate is killed if it still runs; max when it was not asked.
    std::chrono::steady_clock::time_point killDeadline_ = std::chrono::steady_clock::time_point::max();
    UniqueFd standardOutputPipe_;
    UniqueFd standardErrorPipe_;
    std::string standardOutput_;
    std::string standardError_;
    bool standardOutputCut_ = false;
    bool standardErrorCut_ = false;
};

} // namespace tallisk::platform
