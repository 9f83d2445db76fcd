// The Agent Bridge shortcut installer: library listing, the packaged and downloaded copies, opening and waiting.
#include "TalliskCLIKit/Installer/TalliskShortcutInstaller.h"

#include "CommandLine/UnicodeWhiteSpace.h"
#include "Platform/POSIX/ChildProcess.h"
#include "Platform/POSIX/ContinuousClock.h"
#include "Platform/POSIX/ExecutablePath.h"
#include "Platform/POSIX/FileWriting.h"
#include "Platform/POSIX/HTTPSClient.h"
#include "Platform/POSIX/SHA256.h"
#include "Platform/POSIX/TemporaryDirectory.h"
#include "Platform/POSIX/UniqueFd.h"
#include "TalliskCLIKit/CommandLine/CLIError.h"

#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#ifndef TALLISK_PACKAGED_SHORTCUT_SHA256
#error "TALLISK_PACKAGED_SHORTCUT_SHA256 must be defined by the build"
#endif

namespace tallisk {

const std::string_view TalliskShortcutInstaller::expectedPackagedSHA256 = TALLISK_PACKAGED_SHORTCUT_SHA256;

namespace {

using platform::ChildProcess;

constexpr std::string_view kPrompt = "The signed shortcut opened in Shortcuts. Review it and choose Add Shortcut.\n";
constexpr std::string_view kUnknownError = "Unknown error.";
constexpr std::string_view kPrivateDirectoryPrefix = "TalliskShortcut-";
constexpr char32_t kReplacementCharacter = 0xFFFD;

struct CodePoint {
    char32_t value;
    std::size_t offset;
    std::size_t length;
};

// Invalid sequences become U+FFFD one byte at a time; `valid` tells whether any were met.
std::vector<CodePoint> decodeUTF8(std::string_view bytes, bool& valid) {
    std::vector<CodePoint> points;
    points.reserve(bytes.size());
    valid = true;
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        utf8proc_int32_t value = 0;
        utf8proc_ssize_t length =
            utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data() + offset),
                             static_cast<utf8proc_ssize_t>(bytes.size() - offset), &value);
        if (length <= 0) {
            valid = false;
            points.push_back({kReplacementCharacter, offset, 1});
            offset += 1;
            continue;
        }
        points.push_back({static_cast<char32_t>(value), offset, static_cast<std::size_t>(length)});
        offset += static_cast<std::size_t>(length);
    }
    return points;
}

std::string encodeUTF8(const CodePoint* begin, const CodePoint* end) {
    std::string text;
    utf8proc_uint8_t buffer[4];
    for (const CodePoint* point = begin; point != end; ++point) {
        utf8proc_ssize_t length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(point->value), buffer);
        text.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
    }
    return text;
}

bool isLineBreak(char32_t value) {
    return (value >= 0x0A && value <= 0x0D) || value == 0x85 || value == 0x2028 || value == 0x2029;
}

void trim(const CodePoint*& begin, const CodePoint*& end) {
    while (begin != end && isUnicodeWhiteSpace(static_cast<utf8proc_int32_t>(begin->value))) {
        ++begin;
    }
    while (end != begin && isUnicodeWhiteSpace(static_cast<utf8proc_int32_t>((end - 1)->value))) {
        --end;
    }
}

// Canonical composition makes canonically equivalent texts byte-equal.
std::string canonicalForm(const std::string& utf8) {
    utf8proc_uint8_t* mapped = nullptr;
    utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(utf8.data()), static_cast<utf8proc_ssize_t>(utf8.size()),
                     &mapped, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (length < 0) {
        return utf8;
    }
    std::string result(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
    std::free(mapped);
    return result;
}

std::string errorDetail(std::string_view standardError) {
    bool valid = true;
    std::vector<CodePoint> points = decodeUTF8(standardError, valid);
    if (!valid) {
        return std::string(kUnknownError);
    }
    const CodePoint* begin = points.data();
    const CodePoint* end = points.data() + points.size();
    trim(begin, end);
    if (begin == end) {
        return {};
    }
    return std::string(standardError.substr(begin->offset, (end - 1)->offset + (end - 1)->length - begin->offset));
}

void writeToStandardError(std::string_view bytes) {
    try {
        platform::writeAll(STDERR_FILENO, bytes);
    } catch (const std::system_error&) {
        // The progress line is a courtesy: the installation goes on without it.
    }
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

[[noreturn]] void throwSystemError(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

std::string readWholeFile(const std::string& path) {
    platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        throwSystemError(errno, "Could not read " + path);
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwSystemError(errno, "Could not read " + path);
        }
        if (count == 0) {
            return bytes;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

// Created 0600 from the start, so the copy is never readable by others even for a moment.
void copyFile(const std::string& source, const std::string& destination) {
    platform::UniqueFd input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input) {
        throwSystemError(errno, "Could not read " + source);
    }
    platform::UniqueFd output(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!output) {
        throwSystemError(errno, "Could not create " + destination);
    }
    char buffer[65536];
    for (;;) {
        ssize_t count = ::read(input.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throwSystemError(errno, "Could not read " + source);
        }
        if (count == 0) {
            break;
        }
        try {
            platform::writeAll(output.get(), std::string_view(buffer, static_cast<std::size_t>(count)));
        } catch (const std::system_error& error) {
            throwSystemError(error.code().value(), "Could not write " + destination);
        }
    }
    if (::close(output.release()) != 0) {
        throwSystemError(errno, "Could not write " + destination);
    }
}

std::string lowercasedASCII(std::string text) {
    for (char& character : text) {
        if (character >= 'A' && character <= 'Z') {
            character = static_cast<char>(character - 'A' + 'a');
        }
    }
    return text;
}

bool isAllowedDownloadHost(const std::string& host) {
    const std::string lowered = lowercasedASCII(host);
    return lowered == "tallisk.app" || lowered == "www.tallisk.app";
}

} // namespace

void PreparedShortcut::cleanup() noexcept {
    if (cleanup_) {
        std::function<void()> action = std::exchange(cleanup_, nullptr);
        action();
    }
}

std::vector<std::string> TalliskShortcutInstaller::packagedShortcutPaths(std::string_view executablePath,
                                                                        std::string_view sourceRoot,
                                                                        std::string_view sharedPath) {
    std::vector<std::string> paths;
    const auto add = [&paths](std::string path) {
        if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
            paths.push_back(std::move(path));
        }
    };
    // The prefix that holds the program's folder (a Homebrew keg, /usr for the Debian package, wherever an
    // archive was unpacked) keeps the copy that came with this very program in its share/tallisk. It comes
    // first, so that an older or damaged copy left in /usr/local by another installation cannot shadow it.
    const std::size_t folderEnd = executablePath.rfind('/');
    if (!executablePath.empty() && folderEnd != std::string_view::npos) {
        const std::string_view folder = executablePath.substr(0, folderEnd);
        const std::size_t prefixEnd = folder.rfind('/');
        const std::string_view prefix =
            prefixEnd == std::string_view::npos ? std::string_view() : folder.substr(0, prefixEnd);
        add(std::string(prefix) + "/share/tallisk/" + std::string(shortcutFileName));
    }
    add(std::string(sharedPath));
    if (!sourceRoot.empty()) {
        add(std::string(sourceRoot) + "/Resources/" + std::string(shortcutFileName));
    }
    return paths;
}

std::vector<std::string> TalliskShortcutInstaller::defaultPackagedShortcutPaths(std::string_view sourceRoot) {
    return packagedShortcutPaths(platform::executablePath(), sourceRoot);
}

TalliskShortcutInstaller::TalliskShortcutInstaller(std::string shortcutsExecutable, std::string openExecutable,
                                                   double installationTimeout, std::string_view sourceRoot)
    : TalliskShortcutInstaller(std::move(shortcutsExecutable), std::move(openExecutable), installationTimeout,
                               defaultPackagedShortcutPaths(sourceRoot), std::string(packagedShortcutPath),
                               DownloadTransport{}) {}

TalliskShortcutInstaller::TalliskShortcutInstaller(std::string shortcutsExecutable, std::string openExecutable,
                                                   double installationTimeout,
                                                   std::vector<std::string> packagedShortcutPaths,
                                                   std::string missingShortcutPath,
                                                   DownloadTransport downloadTransport)
    : shortcutsExecutable_(std::move(shortcutsExecutable)), openExecutable_(std::move(openExecutable)),
      installationTimeout_(installationTimeout), packagedShortcutPaths_(std::move(packagedShortcutPaths)),
      missingShortcutPath_(std::move(missingShortcutPath)), downloadTransport_(std::move(downloadTransport)) {
    // The time-out is reported as a whole number of seconds, which must fit in 64 bits.
    if (!std::isfinite(installationTimeout) || installationTimeout >= 9223372036854775808.0 ||
        installationTimeout <= -9223372036854775808.0) {
        throw std::invalid_argument("The installation time-out must be a finite number of seconds.");
    }
}

bool TalliskShortcutInstaller::shortcutList(std::string_view listing, std::string_view name) {
    bool valid = true;
    const std::vector<CodePoint> wantedPoints = decodeUTF8(name, valid);
    const std::string wanted = canonicalForm(encodeUTF8(wantedPoints.data(), wantedPoints.data() + wantedPoints.size()));

    const std::vector<CodePoint> points = decodeUTF8(listing, valid);
    const CodePoint* pieceBegin = points.data();
    const CodePoint* const listingEnd = points.data() + points.size();
    for (const CodePoint* cursor = pieceBegin;; ++cursor) {
        if (cursor != listingEnd && !isLineBreak(cursor->value)) {
            continue;
        }
        if (cursor != pieceBegin) {
            const CodePoint* begin = pieceBegin;
            const CodePoint* end = cursor;
            trim(begin, end);
            if (canonicalForm(encodeUTF8(begin, end)) == wanted) {
                return true;
            }
        }
        if (cursor == listingEnd) {
            return false;
        }
        pieceBegin = cursor + 1;
    }
}

bool TalliskShortcutInstaller::isShortcutInstalled() const {
    try {
        ChildProcess child = ChildProcess::start(shortcutsExecutable_, {"list"});
        child.wait();
        if (child.exitStatus() != 0) {
            throw CLIError::shortcutListingFailed(errorDetail(child.standardError()));
        }
        return shortcutList(child.standardOutput(), CLIConfiguration::defaultShortcutName);
    } catch (const std::system_error& error) {
        throw CLIError::shortcutListingFailed(error.what());
    }
}

InstallationResult TalliskShortcutInstaller::installPackagedShortcutIfNeeded() const {
    if (isShortcutInstalled()) {
        return InstallationResult::alreadyInstalled;
    }
    return install(CLIConfiguration::ShortcutInstallationSource::packaged);
}

InstallationResult TalliskShortcutInstaller::install(CLIConfiguration::ShortcutInstallationSource source) const {
    const bool wasInstalled = isShortcutInstalled();
    // From here on the prepared file is cleaned up exactly once on every path; PreparedShortcut's destructor
    // covers the error paths.
    PreparedShortcut prepared = prepareShortcut(source);
    openShortcut(prepared.url());
    if (wasInstalled) {
        prepared.cleanup();
        return InstallationResult::openedForReplacement;
    }

    writeToStandardError(kPrompt);
    // The deadline is kept on the steady clock, so a change of the wall clock cannot stretch or cut the wait.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed.count() >= installationTimeout_) {
            prepared.cleanup();
            throw CLIError::shortcutInstallTimedOut(static_cast<std::int64_t>(installationTimeout_));
        }
        platform::sleepOnContinuousClock(std::chrono::seconds(1));
        if (isShortcutInstalled()) {
            prepared.cleanup();
            return InstallationResult::installed;
        }
    }
}

void TalliskShortcutInstaller::openShortcut(const std::string& path) const {
    try {
        ChildProcess child =
            ChildProcess::start(openExecutable_, {path}, ChildProcess::Stream::null, ChildProcess::Stream::pipe);
        child.wait();
        if (child.exitStatus() != 0) {
            throw CLIError::unableToOpenShortcut(errorDetail(child.standardError()));
        }
    } catch (const std::system_error& error) {
        throw CLIError::unableToOpenShortcut(error.what());
    }
}

PreparedShortcut TalliskShortcutInstaller::prepareShortcut(CLIConfiguration::ShortcutInstallationSource source) const {
    if (source == CLIConfiguration::ShortcutInstallationSource::download) {
        return downloadShortcut();
    }
    std::string path = packagedShortcutURL();
    if (sha256(readWholeFile(path)) != expectedPackagedSHA256) {
        throw CLIError::shortcutIntegrityCheckFailed();
    }
    return PreparedShortcut(std::move(path));
}

std::string TalliskShortcutInstaller::packagedShortcutURL() const {
    for (const auto& path : packagedShortcutPaths_) {
        if (exists(path)) {
            return path;
        }
    }
    throw CLIError::shortcutResourceMissing(missingShortcutPath_);
}

PreparedShortcut TalliskShortcutInstaller::downloadShortcut() const {
    platform::HTTPSClient client(platform::HTTPSClient::Options{downloadTransport_.caFile, downloadTransport_.connectTo});
    platform::HTTPSClient::Response response;
    try {
        response = client.get(std::string(downloadURL), maximumDownloadSize);
    } catch (const platform::HTTPSClient::TransferError& error) {
        throw CLIError::shortcutDownloadFailed(error.what());
    }

    // The checks keep their order even when receiving stopped early at the size limit, so the reason shown is
    // the first one that fails.
    if (response.status < 200 || response.status > 299) {
        throw CLIError::shortcutDownloadRejected("The server returned HTTP " + std::to_string(response.status) + ".");
    }
    if (response.finalScheme != "https" || !isAllowedDownloadHost(response.finalHost)) {
        throw CLIError::shortcutDownloadRejected("The response came from an unexpected location.");
    }
    struct stat info {};
    if (::stat(response.body.path().c_str(), &info) != 0) {
        throwSystemError(errno, "Could not read the size of " + response.body.path());
    }
    if (response.bodyExceededLimit || info.st_size < 1 ||
        static_cast<std::uint64_t>(info.st_size) > maximumDownloadSize) {
        throw CLIError::shortcutDownloadRejected("The file size is outside the allowed range.");
    }

    std::shared_ptr<platform::TemporaryDirectory> directory;
    std::string copyPath;
    try {
        directory = std::make_shared<platform::TemporaryDirectory>(
            platform::TemporaryDirectory::create(kPrivateDirectoryPrefix));
        copyPath = directory->path() + "/" + std::string(shortcutFileName);
        copyFile(response.body.path(), copyPath);
        if (::chmod(copyPath.c_str(), 0600) != 0) {
            throwSystemError(errno, "Could not set the permissions of " + copyPath);
        }
    } catch (const std::system_error& error) {
        if (directory) {
            directory->remove();
        }
        throw CLIError::shortcutDownloadFailed(error.what());
    }
    response.body.remove();
    return PreparedShortcut(std::move(copyPath), [directory]() { directory->remove(); });
}

std::string TalliskShortcutInstaller::sha256(std::string_view bytes) { return platform::sha256Hex(bytes); }

} // namespace tallisk
