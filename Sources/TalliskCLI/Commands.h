// The command flows of tallisk and the output helpers they share.
#pragma once

#include "TalliskCLIKit/CommandLine/CLIConfiguration.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace tallisk::cli {

/// Standard output's reader went away (EPIPE): the command ends with status 1 and says nothing.
struct StandardOutputClosed : std::exception {
    const char* what() const noexcept override { return "Standard output was closed."; }
};

/// Ends the program with status 1 for `failure`: quietly when standard output was closed, otherwise with its
/// sentence after "Error: " on standard error. An interrupt that came meanwhile decides the status instead.
[[noreturn]] void endWithFailure(std::exception_ptr failure) noexcept;

/// Writes `bytes` to standard output, whole; every standard-output text goes through it. Throws
/// StandardOutputClosed when the reader went away, CLIError.unableToWriteOutput on any other failure.
void writeToStandardOutput(std::string_view bytes);
/// Writes `text` and one line feed to standard output, whole, in one go; throws as writeToStandardOutput.
void printLine(std::string_view text);

/// `tools` and `capabilities`: prints the app's capability document.
void runCapabilities();
/// `guide`: prints the app's guide text.
void runGuide(std::optional<CLIConfiguration::Activity> activity);
/// `call`: runs one tool and prints its result.
void runCall(const std::string& tool, const std::optional<CLIConfiguration::ArgumentsSource>& arguments);
/// `auth configure|status|clear`.
void runAuth(CLIConfiguration::AuthenticationCommand command);
/// `setup`: installs the packaged shortcut when missing, then reports on the access key.
void runSetup();
/// `install-shortcut [--download]`.
void runInstallShortcut(CLIConfiguration::ShortcutInstallationSource source);
/// `mcp`: serves the app's tools over standard input and output until input ends.
void runMCP();

} // namespace tallisk::cli
