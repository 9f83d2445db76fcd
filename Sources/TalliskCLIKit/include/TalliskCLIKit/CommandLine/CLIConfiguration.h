// The parsed command line of tallisk, its parser and the program's fixed texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tallisk {

/// One command line, parsed into exactly one command.
struct CLIConfiguration {
    /// Where `call` takes its tool arguments from.
    struct ArgumentsSource {
        enum class Kind { inlineText, file };
        Kind kind;
        /// The text given to --arguments, or the path given to --arguments-file.
        std::string value;

        static ArgumentsSource inlineText(std::string text) { return {Kind::inlineText, std::move(text)}; }
        static ArgumentsSource file(std::string path) { return {Kind::file, std::move(path)}; }
        bool operator==(const ArgumentsSource&) const = default;
    };

    enum class AuthenticationCommand { configure, status, clear };
    enum class Activity { running, cycling };
    enum class ShortcutInstallationSource { packaged, download };

    struct Help { bool operator==(const Help&) const = default; };
    struct Version { bool operator==(const Version&) const = default; };
    struct Setup { bool operator==(const Setup&) const = default; };
    struct InstallShortcut {
        ShortcutInstallationSource source;
        bool operator==(const InstallShortcut&) const = default;
    };
    struct Capabilities { bool operator==(const Capabilities&) const = default; };
    struct Guide {
        std::optional<Activity> activity;
        bool operator==(const Guide&) const = default;
    };
    struct Call {
        std::string tool;
        std::optional<ArgumentsSource> arguments;
        bool operator==(const Call&) const = default;
    };
    struct MCP { bool operator==(const MCP&) const = default; };
    struct Auth {
        AuthenticationCommand command;
        bool operator==(const Auth&) const = default;
    };

    using Command = std::variant<Help, Version, Setup, InstallShortcut, Capabilities, Guide, Call, MCP, Auth>;

    Command command;

    bool operator==(const CLIConfiguration&) const = default;

    /// Parses the whole argument vector (element 0 is skipped); throws CLIError::invalidArguments.
    static CLIConfiguration parse(const std::vector<std::string>& arguments);

    /// The program's version, "1.2.0".
    static constexpr std::string_view version = "1.2.0";
    /// The name of the Agent Bridge shortcut.
    static constexpr std::string_view defaultShortcutName = "Tallisk Agent Bridge";
    /// The usage text, without a final line feed.
    static const std::string& helpText();
};

/// The raw value of an activity: "running" or "cycling".
std::string_view rawValue(CLIConfiguration::Activity activity);

} // namespace tallisk
