// The one error type of tallisk: every failure the program detects, with its user-facing sentence.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <variant>

namespace tallisk {

/// A failure that tallisk detected. `what()` and `errorDescription()` give the whole sentence.
class CLIError : public std::exception {
public:
    struct InvalidArguments { std::string message; bool operator==(const InvalidArguments&) const = default; };
    struct UnableToStartShortcuts { std::string detail; bool operator==(const UnableToStartShortcuts&) const = default; };
    struct ShortcutNotInstalled { std::string name; bool operator==(const ShortcutNotInstalled&) const = default; };
    struct ShortcutFailed {
        std::int32_t exitCode;
        std::string message;
        bool operator==(const ShortcutFailed&) const = default;
    };
    struct ShortcutTimedOut { std::int64_t seconds; bool operator==(const ShortcutTimedOut&) const = default; };
    struct UnreadableOutput { std::string detail; bool operator==(const UnreadableOutput&) const = default; };
    struct InvalidResponse { std::string detail; bool operator==(const InvalidResponse&) const = default; };
    struct AgentRequestFailed {
        std::string code;
        std::string message;
        bool operator==(const AgentRequestFailed&) const = default;
    };
    struct CredentialStorage { std::string detail; bool operator==(const CredentialStorage&) const = default; };
    struct ShortcutResourceMissing { std::string path; bool operator==(const ShortcutResourceMissing&) const = default; };
    struct ShortcutDownloadFailed { std::string detail; bool operator==(const ShortcutDownloadFailed&) const = default; };
    struct ShortcutDownloadRejected { std::string detail; bool operator==(const ShortcutDownloadRejected&) const = default; };
    struct ShortcutListingFailed { std::string detail; bool operator==(const ShortcutListingFailed&) const = default; };
    struct UnableToOpenShortcut { std::string detail; bool operator==(const UnableToOpenShortcut&) const = default; };
    struct ShortcutInstallTimedOut { std::int64_t seconds; bool operator==(const ShortcutInstallTimedOut&) const = default; };
    struct UnableToWriteOutput { std::string detail; bool operator==(const UnableToWriteOutput&) const = default; };
    struct MissingOutput { bool operator==(const MissingOutput&) const = default; };
    struct UnableToReadAccessKey { bool operator==(const UnableToReadAccessKey&) const = default; };
    struct InvalidAccessKey { bool operator==(const InvalidAccessKey&) const = default; };
    struct ShortcutIntegrityCheckFailed { bool operator==(const ShortcutIntegrityCheckFailed&) const = default; };

    using Case = std::variant<InvalidArguments, UnableToStartShortcuts, ShortcutNotInstalled, ShortcutFailed,
                              ShortcutTimedOut, UnreadableOutput, InvalidResponse, AgentRequestFailed,
                              CredentialStorage, ShortcutResourceMissing, ShortcutDownloadFailed,
                              ShortcutDownloadRejected, ShortcutListingFailed, UnableToOpenShortcut,
                              ShortcutInstallTimedOut, UnableToWriteOutput, MissingOutput, UnableToReadAccessKey,
                              InvalidAccessKey, ShortcutIntegrityCheckFailed>;

    /// The command line or the tool arguments were not usable; `message` is the whole sentence.
    static CLIError invalidArguments(std::string message);
    /// The Shortcuts tool could not be started.
    static CLIError unableToStartShortcuts(std::string detail);
    /// The named shortcut is not in the user's library.
    static CLIError shortcutNotInstalled(std::string name);
    /// The shortcut run ended with a non-zero status.
    static CLIError shortcutFailed(std::int32_t exitCode, std::string message);
    /// The shortcut run outlived the bridge's time-out.
    static CLIError shortcutTimedOut(std::int64_t seconds);
    /// The request or response files could not be made or read.
    static CLIError unreadableOutput(std::string detail);
    /// The app's answer did not hold up.
    static CLIError invalidResponse(std::string detail);
    /// The app refused the request with its own code and message.
    static CLIError agentRequestFailed(std::string code, std::string message);
    /// The secret store failed.
    static CLIError credentialStorage(std::string detail);
    /// Neither copy of the packaged shortcut file exists.
    static CLIError shortcutResourceMissing(std::string path);
    /// The shortcut download or its private copy failed.
    static CLIError shortcutDownloadFailed(std::string detail);
    /// The downloaded shortcut failed a check.
    static CLIError shortcutDownloadRejected(std::string detail);
    /// The Shortcuts library could not be listed.
    static CLIError shortcutListingFailed(std::string detail);
    /// The shortcut file could not be handed to Shortcuts.
    static CLIError unableToOpenShortcut(std::string detail);
    /// The shortcut did not appear in the library in time.
    static CLIError shortcutInstallTimedOut(std::int64_t seconds);
    /// A result or confirmation could not be written to standard output.
    static CLIError unableToWriteOutput(std::string detail);
    /// The shortcut succeeded but returned nothing.
    static CLIError missingOutput();
    /// No access key could be read from the user.
    static CLIError unableToReadAccessKey();
    /// The access key does not have the app's form.
    static CLIError invalidAccessKey();
    /// The packaged shortcut file's digest is not the built-in one.
    static CLIError shortcutIntegrityCheckFailed();

    /// The case and what it carries.
    const Case& value() const noexcept { return case_; }
    /// The whole user-facing sentence.
    const std::string& errorDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    /// Same case with equal associated values.
    bool operator==(const CLIError& other) const { return case_ == other.case_; }

private:
    explicit CLIError(Case value);

    Case case_;
    std::string description_;
};

} // namespace tallisk
