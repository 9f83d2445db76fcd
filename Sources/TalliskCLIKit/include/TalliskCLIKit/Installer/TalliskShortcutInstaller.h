// Puts the Agent Bridge shortcut into the Shortcuts library: finds or downloads the signed file, checks it,
// opens it in Shortcuts and waits for it to appear.
#pragma once

#include "TalliskCLIKit/CommandLine/CLIConfiguration.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallisk {

/// What an installation did.
enum class InstallationResult {
    /// The shortcut was in the library before anything was opened.
    alreadyInstalled,
    /// The signed file was opened and the shortcut then appeared within the time-out.
    installed,
    /// The shortcut was already there; the signed file was opened so the user can replace it, without waiting.
    openedForReplacement,
};

/// A signed shortcut file ready to open, and what undoes its preparation. Move-only: `cleanup` runs exactly
/// once, by an explicit call or else when the value goes away.
class PreparedShortcut {
public:
    /// A file that needs no cleanup (the packaged copy).
    explicit PreparedShortcut(std::string url) : url_(std::move(url)) {}
    /// A file whose preparation `cleanup` undoes; `cleanup` must not throw.
    PreparedShortcut(std::string url, std::function<void()> cleanup)
        : url_(std::move(url)), cleanup_(std::move(cleanup)) {}
    PreparedShortcut(PreparedShortcut&& other) noexcept
        : url_(std::move(other.url_)), cleanup_(std::exchange(other.cleanup_, nullptr)) {}
    PreparedShortcut& operator=(PreparedShortcut&&) = delete;
    PreparedShortcut(const PreparedShortcut&) = delete;
    PreparedShortcut& operator=(const PreparedShortcut&) = delete;
    ~PreparedShortcut() { cleanup(); }

    /// The file-system path of the file to open.
    const std::string& url() const noexcept { return url_; }
    /// Undoes the preparation the first time it is called; later calls do nothing. Never fails.
    void cleanup() noexcept;

private:
    std::string url_;
    std::function<void()> cleanup_;
};

/// The installer: immutable, built once with the tools' paths and the time-out, copies independent.
class TalliskShortcutInstaller {
public:
    /// How downloads reach the product web site. Only tests change it (a private certificate authority and
    /// connections aimed at a loopback server); the program always uses the default.
    struct DownloadTransport {
        /// A PEM file of certificate authorities to trust in place of the system's; empty for the system's.
        std::string caFile;
        /// Connection redirects in "HOST:PORT:CONNECT-HOST:CONNECT-PORT" form.
        std::vector<std::string> connectTo;
    };

    /// File name of the signed shortcut wherever the program places or expects it.
    static constexpr std::string_view shortcutFileName = "Tallisk Agent Bridge.shortcut";
    /// SHA-256 of the shortcut file that this build ships, as 64 lowercase hexadecimal digits.
    static const std::string_view expectedPackagedSHA256;
    /// Where the signed shortcut is published.
    static constexpr std::string_view downloadURL = "https://tallisk.app/downloads/Tallisk-Agent-Bridge.shortcut";
    /// The largest download accepted, in bytes (2^20).
    static constexpr std::uint64_t maximumDownloadSize = 1'048'576;
    /// The shared copy of the shortcut file under /usr/local, named when no copy is found anywhere.
    static constexpr std::string_view packagedShortcutPath = "/usr/local/share/tallisk/Tallisk Agent Bridge.shortcut";

    /// Where the packaged file is looked for, in order: `share/tallisk` of the install prefix that holds this
    /// program's folder (found from its own path, links resolved: the copy installed with this program), then
    /// `packagedShortcutPath`, then, when `sourceRoot` is not empty, the Resources folder of the source tree
    /// that a developer's build was made from.
    static std::vector<std::string> defaultPackagedShortcutPaths(std::string_view sourceRoot);
    /// The same search order for a program whose resolved path is `executablePath` (none when empty), built
    /// from the source tree at `sourceRoot` (none when empty), with `sharedPath` in place of
    /// `packagedShortcutPath`; a file already searched is not searched twice.
    static std::vector<std::string> packagedShortcutPaths(std::string_view executablePath, std::string_view sourceRoot,
                                                          std::string_view sharedPath = packagedShortcutPath);

    /// An installer running `shortcutsExecutable list` and `openExecutable FILE`, waiting at most
    /// `installationTimeout` seconds (finite, not negative) for an opened shortcut to appear, and also looking
    /// for the packaged file in the source tree at `sourceRoot` when it is not empty; throws
    /// std::invalid_argument for an unusable time-out.
    TalliskShortcutInstaller(std::string shortcutsExecutable, std::string openExecutable, double installationTimeout,
                             std::string_view sourceRoot = {});
    /// The same with the places searched for the packaged file, the one named when none holds it, and the
    /// download transport replaced; for tests.
    TalliskShortcutInstaller(std::string shortcutsExecutable, std::string openExecutable, double installationTimeout,
                             std::vector<std::string> packagedShortcutPaths, std::string missingShortcutPath,
                             DownloadTransport downloadTransport);

    const std::string& shortcutsExecutable() const noexcept { return shortcutsExecutable_; }
    const std::string& openExecutable() const noexcept { return openExecutable_; }
    double installationTimeout() const noexcept { return installationTimeout_; }

    /// Lists the library once and tells whether it holds the Agent Bridge shortcut; throws
    /// CLIError::shortcutListingFailed.
    bool isShortcutInstalled() const;

    /// Whether one line of `listing` (split at every Unicode line break, trimmed of white space) is `name`,
    /// compared case-sensitively up to canonical equivalence.
    static bool shortcutList(std::string_view listing, std::string_view name);

    /// `alreadyInstalled` when the library holds the shortcut (nothing opened), else `install(packaged)`.
    /// Throws what `isShortcutInstalled` and `install` throw.
    InstallationResult installPackagedShortcutIfNeeded() const;

    /// Opens a fresh signed copy from `source` in Shortcuts. Returns `openedForReplacement` at once when the
    /// shortcut was already there, otherwise waits for it to appear and returns `installed`. Throws
    /// CLIError (listing, preparation, opening, time-out) and the two file errors of `prepareShortcut`.
    InstallationResult install(CLIConfiguration::ShortcutInstallationSource source) const;

    /// The packaged copy, checked against `expectedPackagedSHA256`, or a checked download in a private
    /// directory that its cleanup removes. Throws CLIError::shortcutResourceMissing,
    /// shortcutIntegrityCheckFailed, shortcutDownloadFailed, shortcutDownloadRejected, and std::system_error
    /// when the packaged file cannot be read or the received file's size cannot be read.
    PreparedShortcut prepareShortcut(CLIConfiguration::ShortcutInstallationSource source) const;

    /// The SHA-256 digest of `bytes` as 64 lowercase hexadecimal digits.
    static std::string sha256(std::string_view bytes);

private:
    std::string packagedShortcutURL() const;
    PreparedShortcut downloadShortcut() const;
    void openShortcut(const std::string& path) const;

    std::string shortcutsExecutable_;
    std::string openExecutable_;
    double installationTimeout_;
    std::vector<std::string> packagedShortcutPaths_;
    std::string missingShortcutPath_;
    DownloadTransport downloadTransport_;
};

} // namespace tallisk
