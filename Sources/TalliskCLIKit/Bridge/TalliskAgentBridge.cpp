// Runs one app tool through the "Tallisk Agent Bridge" shortcut: request file out, response file back.
#include "TalliskCLIKit/Bridge/TalliskAgentBridge.h"

#include "CommandLine/UnicodeWhiteSpace.h"
#include "Platform/POSIX/ChildProcess.h"
#include "Platform/POSIX/FileReading.h"
#include "Platform/POSIX/FileWriting.h"
#include "Platform/POSIX/TemporaryDirectory.h"
#include "Platform/POSIX/UUID.h"
#include "Platform/POSIX/UniqueFd.h"
#include "TalliskCLIKit/CommandLine/CLIConfiguration.h"
#include "TalliskCLIKit/CommandLine/CLIError.h"
#include "TalliskCLIKit/JSON/JSONDocument.h"

#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tallisk {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDirectoryPrefix = "TalliskCLI-";
constexpr const char* kRequestName = "request.json";
constexpr const char* kResponseName = "response.json";
// Waits longer than this are clamped: beyond it the clock arithmetic could overflow, and no run lasts decades.
constexpr double kLongestWaitSeconds = 1e9;

std::system_error fileError(int error, const std::string& path) {
    return std::system_error(error, std::generic_category(), path);
}

// The request holds the access key, so the file is private from the moment it exists: created exclusively
// with mode 0600 under a name of its own, then renamed over "request.json" so no reader sees half of it. All
// of it happens relative to the directory's descriptor, so that a folder renamed meanwhile by someone who can
// write to its parent still gets the file, and its removal, rather than whatever took its place.
void writeRequestFile(const platform::TemporaryDirectory& directory, std::string_view bytes) {
    const std::string temporaryName = ".request.json." + platform::makeUUID();
    const std::string temporaryPath = directory.path() + "/" + temporaryName;
    platform::UniqueFd file(::openat(directory.descriptor(), temporaryName.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        throw fileError(errno, temporaryPath);
    }
    // The umask may have taken bits from the creation mode; the file ends with exactly 0600.
    if (::fchmod(file.get(), 0600) != 0) {
        throw fileError(errno, temporaryPath);
    }
    try {
        platform::writeAll(file.get(), bytes);
    } catch (const std::system_error& error) {
        throw fileError(error.code().value(), temporaryPath);
    }
    if (::close(file.release()) != 0) {
        throw fileError(errno, temporaryPath);
    }
    if (::renameat(directory.descriptor(), temporaryName.c_str(), directory.descriptor(), kRequestName) != 0) {
        throw fileError(errno, directory.path() + "/" + kRequestName);
    }
}

// The standard-error text: empty when the bytes are not UTF-8, otherwise without whitespace and line breaks
// (Unicode's, not only ASCII's) at either end.
std::string trimmedStandardError(const std::string& bytes) {
    const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
    auto size = static_cast<utf8proc_ssize_t>(bytes.size());
    utf8proc_ssize_t begin = -1;
    utf8proc_ssize_t end = 0;
    for (utf8proc_ssize_t position = 0; position < size;) {
        utf8proc_int32_t codePoint = 0;
        utf8proc_ssize_t length = utf8proc_iterate(data + position, size - position, &codePoint);
        if (length <= 0) {
            return {};
        }
        if (!isUnicodeWhiteSpace(codePoint)) {
            if (begin < 0) {
                begin = position;
            }
            end = position + length;
        }
        position += length;
    }
    if (begin < 0) {
        return {};
    }
    return bytes.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool namesMissingShortcut(const std::string& text) {
    return text.find("Couldn\xE2\x80\x99t find shortcut") != std::string::npos ||
           text.find("Couldn't find shortcut") != std::string::npos;
}

std::int64_t wholeSeconds(double seconds) {
    if (std::isnan(seconds)) {
        return 0;
    }
    double truncated = std::trunc(seconds);
    if (truncated >= 9.2e18) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (truncated <= -9.2e18) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(truncated);
}

// A monotonic deadline: a wall-clock one would move with clock changes and system sleep.
Clock::time_point deadlineAfter(double seconds) {
    double wait = std::isnan(seconds) ? 0.0 : std::clamp(seconds, 0.0, kLongestWaitSeconds);
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait));
}

// Runs the shortcut once with the request bytes and returns the response bytes.
// The app's answer was there, but memory ran out before it could be read: that, and not a fault of the answer.
CLIError outOfMemory(std::size_t answerSize) {
    return CLIError::unreadableOutput("there was not enough memory to read its " + std::to_string(answerSize) +
                                      " bytes.");
}

std::string invokeShortcut(const std::string& shortcutsExecutable, double timeout, std::string_view requestData,
                           JSONReadingMemory* memory) {
    std::optional<platform::TemporaryDirectory> directory;
    std::string requestPath;
    std::string responsePath;
    try {
        directory.emplace(platform::TemporaryDirectory::create(kDirectoryPrefix));
        requestPath = directory->path() + "/" + kRequestName;
        responsePath = directory->path() + "/" + kResponseName;
        writeRequestFile(*directory, requestData);
    } catch (const std::system_error& error) {
        throw CLIError::unreadableOutput(error.what());
    }

    std::optional<platform::ChildProcess> child;
    try {
        child.emplace(platform::ChildProcess::start(
            shortcutsExecutable, {"run", std::string(CLIConfiguration::defaultShortcutName), "--input-path",
                                  requestPath, "--output-path", responsePath}));
    } catch (const std::system_error& error) {
        throw CLIError::unableToStartShortcuts(shortcutsExecutable + ": " + error.code().message());
    }

    if (!child->waitUntil(deadlineAfter(timeout))) {
        child->terminate();
        throw CLIError::shortcutTimedOut(wholeSeconds(timeout));
    }

    if (child->exitStatus() != 0) {
        std::string message = trimmedStandardError(child->standardError());
        if (namesMissingShortcut(message)) {
            throw CLIError::shortcutNotInstalled(std::string(CLIConfiguration::defaultShortcutName));
        }
        throw CLIError::shortcutFailed(static_cast<std::int32_t>(child->exitStatus()), std::move(message));
    }

    std::optional<std::string> response;
    try {
        // The run has ended, so only a FIFO or device could make this read wait: those are refused unopened.
        // A caller that keeps the reader's memory between answers has it read into the room the last one took.
        response = platform::readRegularFileAt(directory->descriptor(), kResponseName, kJSONReadPadding,
                                               TalliskAgentBridge::kLargestResponse,
                                               memory != nullptr ? memory->takeText() : std::string());
    } catch (const platform::UnacceptableFile& error) {
        throw CLIError::unreadableOutput(error.what());
    } catch (const std::system_error& error) {
        throw CLIError::unreadableOutput(error.what());
    } catch (const std::bad_alloc&) {
        struct stat status {};
        const bool sized = ::fstatat(directory->descriptor(), kResponseName, &status, AT_SYMLINK_NOFOLLOW) == 0;
        throw outOfMemory(sized ? static_cast<std::size_t>(status.st_size) : 0);
    }
    if (response) {
        return std::move(*response);
    }
    const std::string& output = child->standardOutput();
    if (output.empty()) {
        throw CLIError::missingOutput();
    }
    // Only its start was kept: an answer cut short is refused as too long, not read as broken JSON.
    if (child->standardOutputWasCut()) {
        throw CLIError::unreadableOutput("the answer on standard output is longer than " +
                                         platform::describeByteCount(platform::ChildProcess::kKeptOutput) +
                                         ", the most tallisk keeps of it; larger answers go to response.json.");
    }
    // A copy with room for the reader's padding; answers on standard output are the rare, small case.
    std::string padded;
    padded.reserve(output.size() + kJSONReadPadding);
    padded.append(output);
    return padded;
}

} // namespace

TalliskAgentBridge::TalliskAgentBridge(std::string shortcutsExecutable, double timeout,
                                       TalliskAgentCredentialStore credentialStore)
    : shortcutsExecutable_(std::move(shortcutsExecutable)),
      timeout_(timeout),
      credentialStore_(std::move(credentialStore)) {}

TalliskAgentResponse TalliskAgentBridge::send(TalliskAgentTool tool, const TalliskAgentArguments& arguments) const {
    return exchange(rawValue(tool), arguments).response();
}

TalliskAgentResponse TalliskAgentBridge::send(std::string_view tool, const TalliskAgentArguments& arguments) const {
    return exchange(tool, arguments).response();
}

TalliskAgentResponse TalliskAgentBridge::send(const TalliskAgentRequest& request) const {
    return exchange(request).response();
}

TalliskAgentResponseDocument TalliskAgentBridge::exchange(TalliskAgentTool tool, const TalliskAgentArguments& arguments,
                                                          JSONReadingMemory* memory) const {
    return exchange(rawValue(tool), arguments, memory);
}

TalliskAgentResponseDocument TalliskAgentBridge::exchange(std::string_view tool, const TalliskAgentArguments& arguments,
                                                          JSONReadingMemory* memory) const {
    TalliskAgentRequest request;
    request.accessKey = credentialStore_.loadAccessKey();
    request.protocolVersion = TalliskAgentProtocol::currentVersion;
    request.requestId = platform::makeUUID();
    request.tool = std::string(tool);
    request.arguments = arguments;
    return exchange(request, memory);
}

TalliskAgentResponseDocument TalliskAgentBridge::exchange(const TalliskAgentRequest& request,
                                                          JSONReadingMemory* memory) const {
    std::optional<TalliskAgentRequest> keyed;
    if (!request.accessKey) {
        if (auto key = credentialStore_.loadAccessKey()) {
            keyed = request;
            keyed->accessKey = std::move(key);
        }
    }
    const TalliskAgentRequest& sent = keyed ? *keyed : request;

    std::string responseData = invokeShortcut(shortcutsExecutable_, timeout_, sent.compactJSON(), memory);

    std::optional<TalliskAgentResponseDocument> read;
    const std::size_t responseSize = responseData.size();
    try {
        read.emplace(TalliskAgentResponseDocument::parse(std::move(responseData), memory));
    } catch (const std::bad_alloc&) {
        throw outOfMemory(responseSize);
    } catch (const std::exception&) {
        throw CLIError::invalidResponse("Tallisk returned malformed JSON.");
    }
    const TalliskAgentResponse& response = read->envelope;
    if (response.protocolVersion != TalliskAgentProtocol::currentVersion) {
        throw CLIError::invalidResponse("Tallisk returned unsupported protocol version " +
                                        std::to_string(response.protocolVersion) + ".");
    }
    if ((response.requestId && *response.requestId != sent.requestId) || (!response.requestId && response.ok)) {
        throw CLIError::invalidResponse("The response requestId does not match the request.");
    }
    if (!response.ok) {
        if (response.error) {
            throw CLIError::agentRequestFailed(response.error->code, response.error->message);
        }
        throw CLIError::agentRequestFailed("unknown_error", "Tallisk did not provide error details.");
    }
    if (!read->result) {
        throw CLIError::invalidResponse("Tallisk returned no result.");
    }
    return std::move(*read);
}

} // namespace tallisk
