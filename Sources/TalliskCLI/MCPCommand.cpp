// The mcp command: serves the app's tools to an MCP client on standard input and output.
#include "BuildConfiguration.h"
#include "Commands.h"

#include "TalliskCLIKit/Bridge/TalliskAgentBridge.h"
#include "TalliskCLIKit/Bridge/TalliskAgentCredentialStore.h"
#include "TalliskCLIKit/CommandLine/CLIError.h"
#include "TalliskCLIKit/MCP/TalliskMCPServer.h"

#include "Platform/POSIX/InterruptCleanup.h"

#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

namespace tallisk::cli {

void runMCP() {
    TalliskAgentCredentialStore credentialStore{std::string(kCredentialService), std::string(kCredentialAccount)};
    TalliskAgentBridge bridge(std::string(kShortcutsExecutable), kBridgeTimeout, std::move(credentialStore));
    TalliskMCPServer server(std::move(bridge));
    std::exception_ptr failure;
    try {
        server.run();
    } catch (const TalliskMCPServer::OutputFailed& error) {
        failure = error.code() == std::errc::broken_pipe
                      ? std::make_exception_ptr(StandardOutputClosed())
                      : std::make_exception_ptr(CLIError::unableToWriteOutput(error.code().message()));
    } catch (...) {
        failure = std::current_exception();
    }
    // Every session ends here, whatever ended it, and never by unwinding: the server's end would wait for the
    // request still in flight, which may itself wait for what this thread holds. Requests in flight are
    // abandoned instead: their shortcut runs are ended, and no thread may start another one or make a
    // directory from now on, so nothing outlives us. Output is unbuffered, so nothing is lost by ending here.
    platform::cleanUpForExit();
    // A signal that came with the end of input still decides the status.
    platform::awaitInterruptHandling();
    if (failure) {
        endWithFailure(failure);
    }
    std::_Exit(0);
}

} // namespace tallisk::cli
