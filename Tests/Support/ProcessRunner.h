// Runs a program for a test and collects what it wrote and how it ended.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tallisk::test {

/// What a finished program left behind.
struct RunResult {
    std::string out;
    std::string err;
    /// The exit status, or 128 + the signal number when a signal ended it.
    int status = -1;
};

/// Options of one run.
struct RunOptions {
    /// Bytes fed to standard input, which is then closed.
    std::string input;
    /// Variables set (or, with an empty optional-like value "\x01unset", removed) on top of the test's environment.
    std::map<std::string, std::string> environment;
    /// The working directory; empty keeps the test's own.
    std::string workingDirectory;
    /// Seconds before the program is killed and the test fails.
    double timeoutSeconds = 60;
};

/// Marks a variable to be removed from the environment in RunOptions::environment.
inline const std::string kUnsetVariable = "\x01unset";

/// Runs `arguments[0]` with the arguments and waits for it.
RunResult runProcess(const std::vector<std::string>& arguments, const RunOptions& options = {});

} // namespace tallisk::test
