// The command flows of tallisk and the output helpers they share.
#pragma once

#include "TalliskCLIKit/CLIConfiguration.h"

#include <optional>
#include <string>
#include <string_view>

namespace tallisk::cli {

/// Writes `text` and one line feed to standard output, whole.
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
