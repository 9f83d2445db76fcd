// The command grammar of tallisk and its usage text.
#include "TalliskCLIKit/CommandLine/CLIConfiguration.h"

#include "TalliskCLIKit/CommandLine/CLIError.h"
#include "TalliskCLIKit/CommandLine/SecureTerminalInput.h"

#include <algorithm>
#include <map>
#include <set>

namespace tallisk {
namespace {

using Words = std::vector<std::string>;

// The option words of one command, scanned left to right; the first error ends the scan.
class Options {
public:
    Options(Words::const_iterator begin, Words::const_iterator end, const std::set<std::string_view>& values,
            const std::set<std::string_view>& flags) {
        for (auto word = begin; word != end; ++word) {
            if (values.count(*word) != 0) {
                if (values_.count(*word) != 0) {
                    throw CLIError::invalidArguments("Duplicate option: " + *word);
                }
                if (std::next(word) == end) {
                    throw CLIError::invalidArguments(*word + " requires a value");
                }
                values_.emplace(*word, *std::next(word));
                ++word;
            } else if (flags.count(*word) != 0) {
                if (!flags_.insert(*word).second) {
                    throw CLIError::invalidArguments("Duplicate option: " + *word);
                }
            } else if (*word == "--help" || *word == "-h") {
                throw CLIError::invalidArguments("Run tallisk help for usage.");
            } else {
                throw CLIError::invalidArguments("Unknown argument: " + *word);
            }
        }
    }

    const std::string* value(std::string_view name) const {
        auto found = values_.find(name);
        return found == values_.end() ? nullptr : &found->second;
    }

    bool flag(std::string_view name) const { return flags_.count(name) != 0; }

    std::optional<CLIConfiguration::Activity> activity(std::optional<CLIConfiguration::Activity> fallback) const {
        const std::string* given = value("--activity");
        if (given == nullptr) {
            return fallback;
        }
        if (*given == "running") {
            return CLIConfiguration::Activity::running;
        }
        if (*given == "cycling") {
            return CLIConfiguration::Activity::cycling;
        }
        throw CLIError::invalidArguments("--activity must be running or cycling");
    }

private:
    std::map<std::string, std::string, std::less<>> values_;
    std::set<std::string, std::less<>> flags_;
};

CLIConfiguration::Command parseAuthentication(Words::const_iterator begin, Words::const_iterator end) {
    if (std::distance(begin, end) != 1) {
        throw CLIError::invalidArguments("Usage: tallisk auth configure|status|clear");
    }
    const std::string& word = *begin;
    if (word == "configure") {
        return CLIConfiguration::Auth{CLIConfiguration::AuthenticationCommand::configure};
    }
    if (word == "status") {
        return CLIConfiguration::Auth{CLIConfiguration::AuthenticationCommand::status};
    }
    if (word == "clear") {
        return CLIConfiguration::Auth{CLIConfiguration::AuthenticationCommand::clear};
    }
    throw CLIError::invalidArguments("Unknown auth command: " + word);
}

CLIConfiguration::Command parseCall(Words::const_iterator begin, Words::const_iterator end) {
    if (begin == end || begin->empty() || begin->front() == '-') {
        throw CLIError::invalidArguments("Usage: tallisk call TOOL [--arguments JSON | --arguments-file PATH]");
    }
    const std::string& tool = *begin;
    Options options(std::next(begin), end, {"--arguments", "--arguments-file"}, {});
    const std::string* inlineText = options.value("--arguments");
    const std::string* file = options.value("--arguments-file");
    if (inlineText != nullptr && file != nullptr) {
        throw CLIError::invalidArguments("Use either --arguments or --arguments-file, not both.");
    }
    // The tool name and inline arguments end up in the request's JSON, which must be valid UTF-8 whatever
    // bytes the shell passed; the file path stays as typed, since it names a file and is never sent.
    CLIConfiguration::Call call{SecureTerminalInput::decodeUTF8(tool), std::nullopt};
    if (inlineText != nullptr) {
        call.arguments = CLIConfiguration::ArgumentsSource::inlineText(SecureTerminalInput::decodeUTF8(*inlineText));
    } else if (file != nullptr) {
        call.arguments = CLIConfiguration::ArgumentsSource::file(*file);
    }
    return call;
}

CLIConfiguration::Command parseCommand(const Words& arguments) {
    if (arguments.size() <= 1) {
        return CLIConfiguration::Help{};
    }
    const std::string& word = arguments[1];
    const auto rest = arguments.begin() + 2;
    const auto end = arguments.end();

    if (word == "--help" || word == "-h" || word == "help") {
        return CLIConfiguration::Help{};
    }
    if (word == "--version" || word == "version") {
        return CLIConfiguration::Version{};
    }
    if (word == "auth") {
        return parseAuthentication(rest, end);
    }
    if (word == "setup") {
        Options(rest, end, {}, {});
        return CLIConfiguration::Setup{};
    }
    if (word == "install-shortcut") {
        Options options(rest, end, {}, {"--download"});
        return CLIConfiguration::InstallShortcut{options.flag("--download")
                                                     ? CLIConfiguration::ShortcutInstallationSource::download
                                                     : CLIConfiguration::ShortcutInstallationSource::packaged};
    }
    if (word == "capabilities" || word == "tools") {
        Options(rest, end, {}, {});
        return CLIConfiguration::Capabilities{};
    }
    if (word == "guide") {
        Options options(rest, end, {"--activity"}, {});
        return CLIConfiguration::Guide{options.activity(std::nullopt)};
    }
    if (word == "call") {
        return parseCall(rest, end);
    }
    if (word == "mcp") {
        Options(rest, end, {}, {});
        return CLIConfiguration::MCP{};
    }
    throw CLIError::invalidArguments("Unknown command: " + word);
}

} // namespace

CLIConfiguration CLIConfiguration::parse(const std::vector<std::string>& arguments) {
    return CLIConfiguration{parseCommand(arguments)};
}

const std::string& CLIConfiguration::helpText() {
    static const std::string text = "Tallisk CLI " + std::string(version) +
                                    "\n"
                                    "\n"
                                    "Usage:\n"
                                    "  tallisk help\n"
                                    "  tallisk setup\n"
                                    "  tallisk install-shortcut [--download]\n"
                                    "  tallisk tools\n"
                                    "  tallisk capabilities\n"
                                    "  tallisk guide [--activity running|cycling]\n"
                                    "  tallisk call TOOL [--arguments JSON | --arguments-file PATH]\n"
                                    "  tallisk mcp\n"
                                    "  tallisk auth configure|status|clear\n"
                                    "  tallisk version\n"
                                    "\n"
                                    "Run `tallisk tools` to discover the available agent tools, their\n"
                                    "argument schemas, permissions, and availability.\n"
                                    "\n"
                                    "Run `tallisk setup` to install the signed Agent Bridge shortcut\n"
                                    "included with the CLI package. Use `install-shortcut --download` to open\n"
                                    "the current signed copy published on the Tallisk website.\n"
                                    "\n"
                                    "Run `tallisk mcp` to expose the enabled Tallisk tools to an\n"
                                    "MCP client over standard input and output.\n"
                                    "\n"
                                    "Documentation:\n"
                                    "  https://tallisk.app/docs/agent-access/\n"
                                    "\n"
                                    "Authentication:\n"
                                    "  Generate an access key in Tallisk > Settings > Agent Access, then\n"
                                    "  run `tallisk auth configure`. The key is stored in your login\n"
                                    "  Keychain and added to bridge requests automatically.";
    return text;
}

std::string_view rawValue(CLIConfiguration::Activity activity) {
    return activity == CLIConfiguration::Activity::running ? "running" : "cycling";
}

} // namespace tallisk
