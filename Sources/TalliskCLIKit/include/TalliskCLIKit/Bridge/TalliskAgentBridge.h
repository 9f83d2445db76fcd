// Runs one app tool through the "Tallisk Agent Bridge" shortcut and checks the answer.
#pragma once

#include "TalliskCLIKit/Bridge/TalliskAgentCredentialStore.h"
#include "TalliskCLIKit/Bridge/TalliskAgentProtocol.h"
#include "TalliskCLIKit/JSON/JSONDocument.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tallisk {

/// Sends requests to the app by running the Agent Bridge shortcut with the Shortcuts tool.
class TalliskAgentBridge {
public:
    /// The largest response file read back (1 GiB): ten times the largest result ever measured, and a bound
    /// on the memory that a response without an end can take before it is refused.
    static constexpr std::size_t kLargestResponse = std::size_t{1} << 30;

    /// `shortcutsExecutable` is the Shortcuts tool's path; `timeout` the longest wait for one run, in seconds.
    TalliskAgentBridge(std::string shortcutsExecutable, double timeout, TalliskAgentCredentialStore credentialStore);

    /// The Shortcuts tool's path.
    const std::string& shortcutsExecutable() const noexcept { return shortcutsExecutable_; }
    /// The longest wait for one run, in seconds; measured on the monotonic clock.
    double timeout() const noexcept { return timeout_; }
    /// The store that holds the access key.
    const TalliskAgentCredentialStore& credentialStore() const noexcept { return credentialStore_; }

    /// Runs one of the app tools that tallisk names; throws CLIError.
    TalliskAgentResponse send(TalliskAgentTool tool, const TalliskAgentArguments& arguments) const;
    /// Runs the named tool with the stored access key; returns a checked response with a result; throws CLIError.
    TalliskAgentResponse send(std::string_view tool, const TalliskAgentArguments& arguments) const;
    /// Sends a ready request (the stored key is added when it has none); throws CLIError.
    TalliskAgentResponse send(const TalliskAgentRequest& request) const;

    /// As send(), with the same checks and errors, leaving the result in the document the response was
    /// read into; for printing a result that may be large. With `memory`, the response is read into the room
    /// it keeps and parsed with its buffers (see JSONDocument::parse); the document must not outlive it.
    TalliskAgentResponseDocument exchange(TalliskAgentTool tool, const TalliskAgentArguments& arguments,
                                          JSONReadingMemory* memory = nullptr) const;
    /// As above, for the named tool.
    TalliskAgentResponseDocument exchange(std::string_view tool, const TalliskAgentArguments& arguments,
                                          JSONReadingMemory* memory = nullptr) const;
    /// As above, for a ready request.
    TalliskAgentResponseDocument exchange(const TalliskAgentRequest& request,
                                          JSONReadingMemory* memory = nullptr) const;

private:
    std::string shortcutsExecutable_;
    double timeout_;
    TalliskAgentCredentialStore credentialStore_;
};

} // namespace tallisk
