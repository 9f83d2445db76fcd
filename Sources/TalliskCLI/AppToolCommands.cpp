// The tools, capabilities, guide and call commands: one app tool run each, its result printed.
#include "BuildConfiguration.h"
#include "Commands.h"

#include "Platform/POSIX/FileReading.h"
#include "TalliskCLIKit/CommandLine/CLIError.h"
#include "TalliskCLIKit/CommandLine/SafeText.h"
#include "TalliskCLIKit/Bridge/TalliskAgentBridge.h"
#include "TalliskCLIKit/Bridge/TalliskAgentCredentialStore.h"
#include "TalliskCLIKit/JSON/TalliskAgentJSONValue.h"

#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace tallisk::cli {
namespace {

TalliskAgentBridge makeBridge() {
    return TalliskAgentBridge(std::string(kShortcutsExecutable), kBridgeTimeout,
                              TalliskAgentCredentialStore(std::string(kCredentialService),
                                                          std::string(kCredentialAccount)));
}

// Far above any real argument object (a workout with its notes is a few kilobytes) and above the 64 MB of
// parameters an MCP client may send, yet a bound on what input without an end, such as /dev/zero, can take.
constexpr std::size_t kLargestArguments = std::size_t{64} << 20;

CLIError unreadableArgumentsFile(const std::string& description) {
    return CLIError::invalidArguments("Could not read --arguments-file: " + description);
}


TalliskAgentArguments loadArguments(const std::optional<CLIConfiguration::ArgumentsSource>& source) {
    if (!source) {
        return {};
    }
    std::string bytes;
    if (source->kind == CLIConfiguration::ArgumentsSource::Kind::file) {
        // A relative path is taken from the current directory.
        try {
            bytes = platform::readWholeFile(source->value, kJSONReadPadding, kLargestArguments);
        } catch (const platform::UnacceptableFile& error) {
            throw unreadableArgumentsFile(error.what());
        } catch (const std::system_error& error) {
            throw unreadableArgumentsFile(error.code().message());
        }
    } else {
        bytes.reserve(source->value.size() + kJSONReadPadding);
        bytes = source->value;
    }
    TalliskAgentJSONValue value;
    try {
        value = TalliskAgentJSONValue::parse(bytes);
    } catch (const JSONReadError& error) {
        throw CLIError::invalidArguments("Tool arguments are not valid JSON: " + std::string(error.what()));
    } catch (const std::bad_alloc&) {
        throw CLIError::invalidArguments("There was not enough memory to read the tool arguments' " +
                                         std::to_string(bytes.size()) + " bytes.");
    }
    if (auto* members = value.objectValue()) {
        return std::move(*members);
    }
    throw CLIError::invalidArguments("Tool arguments must be a JSON object.");
}

// Pieces of printed text are this large: few writes, and a piece still fits the processor's cache.
constexpr std::size_t kPrintPieceSize = 1 << 18;

// Printed as it is written, so that a result of hundreds of megabytes never sits whole in memory as text.
// The value is checked before the first piece, so a result that cannot be printed prints nothing; a small
// result still goes out in one write with its line feed.
void printResult(const TalliskAgentResponseDocument& response) {
    std::string pending;
    pending.reserve(2 * kPrintPieceSize);
    response.result->writePrettyPrinted(
        [&](std::string_view piece) {
            pending.append(piece);
            if (pending.size() >= kPrintPieceSize) {
                writeToStandardOutput(pending);
                pending.clear();
            }
        },
        kPrintPieceSize);
    pending.push_back('\n');
    writeToStandardOutput(pending);
}

} // namespace

void runCapabilities() { printResult(makeBridge().exchange(TalliskAgentTool::getCapabilities, {})); }

void runGuide(std::optional<CLIConfiguration::Activity> activity) {
    TalliskAgentArguments arguments;
    if (activity) {
        arguments.set("activity", TalliskAgentJSONValue::string(std::string(rawValue(*activity))));
    }
    const auto response = makeBridge().exchange(TalliskAgentTool::getGuide, arguments);
    if (const std::optional<JSONElement> guide = response.result->member("guide")) {
        if (const std::optional<std::string_view> text = guide->stringValue()) {
            // The app's text as it is, but a terminal is shown its control characters rather than made to obey
            // them: a sequence in the guide must not write the clipboard or clear the screen.
            if (::isatty(STDOUT_FILENO) != 0) {
                printLine(visibleControlCharacters(repairedUTF8(*text)));
            } else {
                printLine(*text);
            }
            return;
        }
    }
    throw CLIError::invalidResponse("Tallisk returned no guide text.");
}

void runCall(const std::string& tool, const std::optional<CLIConfiguration::ArgumentsSource>& arguments) {
    auto loaded = loadArguments(arguments);
    printResult(makeBridge().exchange(tool, loaded));
}

} // namespace tallisk::cli
