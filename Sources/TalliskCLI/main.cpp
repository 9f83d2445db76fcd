// Entry point of tallisk: parses the command line, runs its flow and reports any error.
#include "Commands.h"

#include "Platform/POSIX/InterruptCleanup.h"
#include "TalliskCLIKit/CLIConfiguration.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string>
#include <variant>
#include <unistd.h>
#include <vector>

namespace tallisk::cli {
namespace {

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

[[noreturn]] void reportAndExit(const std::string& description) {
    // An interrupted command ends with the signal's status, not with the error its interruption caused.
    tallisk::platform::awaitInterruptHandling();
    writeAll(STDERR_FILENO, "Error: " + description + "\n");
    std::_Exit(1);
}

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// Commands that start children or make private directories clean them up when interrupted. help and version
// have nothing to clean; auth reads the key with a terminal reader that must see the signals itself to
// restore echo before the process ends.
bool needsInterruptCleanup(const CLIConfiguration& configuration) {
    return !std::holds_alternative<CLIConfiguration::Help>(configuration.command) &&
           !std::holds_alternative<CLIConfiguration::Version>(configuration.command) &&
           !std::holds_alternative<CLIConfiguration::Auth>(configuration.command);
}

void run(const CLIConfiguration& configuration) {
    if (needsInterruptCleanup(configuration)) {
        platform::installInterruptCleanup();
    }
    std::visit(Overloaded{
                   [](const CLIConfiguration::Help&) { printLine(CLIConfiguration::helpText()); },
                   [](const CLIConfiguration::Version&) {
                       printLine("tallisk " + std::string(CLIConfiguration::version));
                   },
                   [](const CLIConfiguration::Setup&) { runSetup(); },
                   [](const CLIConfiguration::InstallShortcut& command) { runInstallShortcut(command.source); },
                   [](const CLIConfiguration::Capabilities&) { runCapabilities(); },
                   [](const CLIConfiguration::Guide& command) { runGuide(command.activity); },
                   [](const CLIConfiguration::Call& command) { runCall(command.tool, command.arguments); },
                   [](const CLIConfiguration::MCP&) { runMCP(); },
                   [](const CLIConfiguration::Auth& command) { runAuth(command.command); },
               },
               configuration.command);
}

} // namespace

void printLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    writeAll(STDOUT_FILENO, line);
}

} // namespace tallisk::cli

int main(int argc, char** argv) {
    try {
        std::vector<std::string> arguments(argv, argv + argc);
        tallisk::cli::run(tallisk::CLIConfiguration::parse(arguments));
    } catch (const std::exception& error) {
        tallisk::cli::reportAndExit(error.what());
    } catch (...) {
        tallisk::cli::reportAndExit("An unknown error occurred.");
    }
    tallisk::platform::awaitInterruptHandling();
    std::exit(0);
}
