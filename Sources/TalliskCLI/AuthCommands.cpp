// The auth configure, status and clear commands.
#include "BuildConfiguration.h"
#include "Commands.h"

#include "TalliskCLIKit/CommandLine/AccessKeyFormat.h"
#include "TalliskCLIKit/CommandLine/CLIError.h"
#include "TalliskCLIKit/CommandLine/SecureTerminalInput.h"
#include "TalliskCLIKit/Bridge/TalliskAgentCredentialStore.h"

#include <string>

namespace tallisk::cli {
namespace {

// Wipes a copy of the key when it goes out of scope, whichever way the command ends.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& text) : text_(text) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { SecureTerminalInput::wipe(text_); }

private:
    // A reference, so the caller's own string is wiped rather than another copy. Declare the wiper
    // after its string: locals are destroyed in reverse order, so the string is still alive when
    // the wipe runs.
    std::string& text_;
};

// Uses the same service and account constants as setup and mcp, so a key saved here is the one
// they load.
TalliskAgentCredentialStore makeStore() {
    return TalliskAgentCredentialStore(std::string(kCredentialService), std::string(kCredentialAccount));
}

void configure() {
    std::string entered = SecureTerminalInput::readAccessKey("Tallisk access key: ");
    WipeOnExit enteredWiper(entered);
    std::string key = AccessKeyFormat::trimmed(entered);
    WipeOnExit keyWiper(key);
    // Checked before the store is touched, so a rejected key leaves the saved one as it was. The
    // throw still runs both wipers.
    if (!AccessKeyFormat::isAccepted(key)) {
        throw CLIError::invalidAccessKey();
    }
    makeStore().saveAccessKey(key);
    printLine("Tallisk access key saved in the macOS Keychain.");
}

void status() {
    std::optional<std::string> key = makeStore().loadAccessKey();
    bool configured = key.has_value();
    // Only the key's presence matters here, so its text is wiped before printLine, which can
    // throw.
    if (key) {
        SecureTerminalInput::wipe(*key);
    }
    printLine(configured ? "A Tallisk access key is configured in the macOS Keychain."
                         : "No Tallisk access key is configured.");
}

void clear() {
    // If removal throws, the success line is skipped and main reports the error with status 1.
    makeStore().removeAccessKey();
    printLine("Tallisk access key removed from the macOS Keychain.");
}

} // namespace

void runAuth(CLIConfiguration::AuthenticationCommand command) {
    switch (command) {
    case CLIConfiguration::AuthenticationCommand::configure:
        configure();
        return;
    case CLIConfiguration::AuthenticationCommand::status:
        status();
        return;
    case CLIConfiguration::AuthenticationCommand::clear:
        clear();
        return;
    }
}

} // namespace tallisk::cli
