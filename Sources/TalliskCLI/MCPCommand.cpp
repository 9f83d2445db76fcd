// The mcp command: serves the app's tools to an MCP client on standard input and output.
#include "BuildConfiguration.h"
#include "Commands.h"

#include "TalliskCLIKit/Bridge/TalliskAgentBridge.h"
#include "TalliskCLIKit/Bridge/TalliskAgentCredentialStore.h"
#include "TalliskCLIKit/MCP/TalliskMCPServer.h"

#include "Platform/POSIX/InterruptCleanup.h"

#include <cstdlib>
#include <string>
#include <utility>

namespace tallisk::cli {

void runMCP() {
    TalliskAgentCredentialStore credentialStore{std::string(kCredentialService), std::string(kCredentialAccount)};
    TalliskAgentBridge bridge(std::string(kShortcutsExecutable), kBridgeTimeout, std::move(credentialStore));
    TalliskMCPServer server(std::move(bridge));
    server.run();
    // Requests still in flight are abandoned, not awaited: the server has ended their shortcut runs and writes
    // nothing more. Children and private directories are made under this lock, so holding it to the end
    // leaves no moment in which a request still in flight could start one that would outlive us. Output is
    // unbuffered, so nothing is lost by ending here rather than joining the request tasks.
    auto noNewChildren = platform::deferInterruptCleanup();
    platform::cleanUpRegisteredResources();
    std::_Exit(0);
}

} // namespace tallisk::cli
