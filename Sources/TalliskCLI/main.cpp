// Entry point of tallisk: parses the command line, runs its flow and reports any error.
#include "Commands.h"

#include "Platform/POSIX/FileWriting.h"
#include "Platform/POSIX/InterruptCleanup.h"
#include "TalliskCLIKit/CommandLine/CLIConfiguration.h"
#include "TalliskCLIKit/CommandLine/CLIError.h"
#include "TalliskCLIKit/CommandLine/SafeText.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

namespace tallisk::cli {
namespace {

[[noreturn]] void reportAndExit(std::string_view description) {
    // An interrupted command ends with the signal's status, not with the error its interruption caused.
    tallisk::platform::awaitInterruptHandling();
    // The sentence may quote the app, a child or the system: on a terminal it is shown, never obeyed. Its line
    // feeds are kept, as the shortcut's own failure text may have several lines.
    std::string line = "Error: " + visibleControlCharacters(repairedUTF8(description));
    line.push_back('\n');
    try {
        platform::writeAll(STDERR_FILENO, line);
    } catch (const std::system_error&) {
        // Nowhere is left to say it; the status still tells.
    }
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

// A closed 0, 1 or 2 would be handed to the next descriptor anything opens, and what we print would go into
// that file or socket. Opened read-only, the null device makes our writes fail as writes to a closed
// descriptor do (EBADF), so the failure is still reported, and standard input reads as empty.
void holdStandardDescriptors() noexcept {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // open() returns the lowest free descriptor, which is this one while those below are open.
            int held = ::open("/dev/null", O_RDONLY);
            if (held >= 0 && held != fd) {
                ::dup2(held, fd);
                ::close(held);
            }
        }
    }
}

} // namespace

void endWithFailure(std::exception_ptr failure) noexcept {
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const StandardOutputClosed&) {
        // As filters do when their reader has gone: nothing to tell it, and no one else asked.
        platform::awaitInterruptHandling();
        std::_Exit(1);
    } catch (const CLIError& error) {
        // The whole sentence: a text from the app may hold a NUL, where what() would end it.
        reportAndExit(error.errorDescription());
    } catch (const std::exception& error) {
        reportAndExit(error.what());
    } catch (...) {
        reportAndExit("An unknown error occurred.");
    }
}

void writeToStandardOutput(std::string_view bytes) {
    try {
        platform::writeAll(STDOUT_FILENO, bytes);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::broken_pipe) {
            throw StandardOutputClosed();
        }
        throw CLIError::unableToWriteOutput(error.code().message());
    }
}

void printLine(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    writeToStandardOutput(line);
}

} // namespace tallisk::cli

int main(int argc, char** argv) {
    tallisk::cli::holdStandardDescriptors();
    // A reader that goes away must show up as a failed write (EPIPE), so that the command can end with
    // status 1 rather than die of the signal. Children get the disposition we were given.
    tallisk::platform::ignorePipeSignal();
    try {
        std::vector<std::string> arguments(argv, argv + argc);
        tallisk::cli::run(tallisk::CLIConfiguration::parse(arguments));
    } catch (...) {
        tallisk::cli::endWithFailure(std::current_exception());
    }
    tallisk::platform::awaitInterruptHandling();
    std::exit(0);
}
