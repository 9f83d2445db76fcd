// The mcp command: serves the app's tools to an MCP client on standard input and output.
#include "BuildConfiguration.h"
#include "Commands.h"

#include "TalliskCLIKit/TalliskAgentBridge.h"
#include "TalliskCLIKit/TalliskAgentCredentialStore.h"
#include "TalliskCLIKit/TalliskMCPServer.h"

#include <cstdlib>
#include <string>
#include <utility>

namespace tallisk::cli {

void runMCP() {
    TalliskAgentCredentialStore credentialStore{std::string(kCredentialService), std::string(kCredentialAccount)};
    TalliskAgentBridge bridge(std::string(kShortcutsExecutable), kBridgeTimeout, std::move(credentialStore));
    TalliskMCPServer server(std::move(bridge));
    server.run();
    // Requests still in flight are abandoned, not awaited: their shortcut runs have been ended and nothing
    // more is written, so the process ends here rather than joining their tasks. Output goes out unbuffered.
    std::_Exit(0);
}

} // namespace tallisk::cli
