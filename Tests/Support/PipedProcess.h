// A program started for a test with pipes on its standard streams: write to it, read its lines, wait for it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace tallisk::test {

/// How a PipedProcess starts.
struct PipedProcessOptions {
    /// Variables set on top of the test's environment.
    std::map<std::string, std::string> environment;
    /// Inherited variables whose "NAME=value" text starts with one of these are left out.
    std::vector<std::string> droppedVariables;
    /// A pipe to its standard input; without one it reads /dev/null.
    bool pipeInput = true;
    /// A pipe from its standard output; without one it writes to /dev/null. Standard error always goes there.
    bool pipeOutput = true;
};

/// A running program with pipes on its standard streams. Its end closes both pipes, then kills (SIGKILL) and
/// reaps a program not yet waited for.
class PipedProcess {
public:
    /// Starts `arguments[0]` (a path) with the arguments and ignores SIGPIPE in the test from then on; fails the
    /// test when it cannot, leaving pid() at -1.
    explicit PipedProcess(const std::vector<std::string>& arguments, const PipedProcessOptions& options = {});
    ~PipedProcess();
    PipedProcess(const PipedProcess&) = delete;
    PipedProcess& operator=(const PipedProcess&) = delete;

    /// Its process id; -1 once waited for, or when it did not start.
    pid_t pid() const { return pid_; }
    /// Our end of its standard output, for reads that bypass readLine(); -1 when there is none.
    int output() const { return output_; }

    /// Writes all of `bytes`, however slowly it takes them; false once its input has closed on either side.
    bool write(std::string_view bytes);
    /// The next line of its output without the line feed; nothing at the end of the output or once `deadline`
    /// has passed.
    std::optional<std::string> readLine(std::chrono::steady_clock::time_point deadline);
    /// All of its output not yet returned by readLine(), up to the end of the output or `deadline`.
    std::string readRest(std::chrono::steady_clock::time_point deadline);
    /// Closes our end of its standard input, which it then sees end.
    void closeInput();
    /// Closes our end of its standard output; its later writes there fail.
    void closeOutput();
    /// Waits until it has ended; the wait status (as WIFEXITED and its kin read it), or -1 and a failed test
    /// when it was not running.
    int wait();
    /// Closes its input, then waits until it has ended; the wait status.
    int finish();

private:
    // Reads once into buffer_, waiting at most a second and never past `deadline`.
    void fill(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
    std::size_t scanned_ = 0;
    bool ended_ = false;
};

} // namespace tallisk::test
