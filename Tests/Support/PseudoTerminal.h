// Runs code in a child process whose standard streams are a pseudo-terminal, and types at it.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tallisk::test {

/// What the child showed on its terminal and how it ended.
struct TerminalResult {
    /// Everything written to the terminal: the child's output and whatever the terminal echoed.
    std::string transcript;
    /// The exit status, or 128 + the signal number when a signal ended it.
    int status = -1;
};

/// Keystrokes sent once the terminal shows a text.
struct TerminalStep {
    std::string waitFor;
    std::string typed;
};

/// One run on a pseudo-terminal.
struct TerminalRun {
    /// Runs in the child, which then ends with the returned status. Only async-signal-safe work and
    /// exec belong here, since the test process may have threads.
    std::function<int()> child;
    /// Whether the terminal becomes the child's controlling terminal (/dev/tty); without it the child
    /// still has the terminal on descriptors 0, 1 and 2, but in a session of its own with no terminal.
    bool controllingTerminal = true;
    /// Typing waits until the terminal shows this text; empty types nothing.
    std::string waitFor;
    /// The keystrokes, sent once `waitFor` has appeared.
    std::string typed;
    /// Further keystrokes, in order, each sent once its text has appeared after where the previous one's did.
    std::vector<TerminalStep> then;
    /// Seconds before the child is killed and the test fails.
    double timeoutSeconds = 60;
};

/// Forks, runs `run.child` on a new pseudo-terminal, types as told and collects the transcript until the
/// child ends.
TerminalResult runOnTerminal(const TerminalRun& run);

} // namespace tallisk::test
