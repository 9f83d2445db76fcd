// Tests of the command grammar: every command word, option rule and message.
#include "TalliskCLIKit/CommandLine/CLIConfiguration.h"

#include "TalliskCLIKit/CommandLine/CLIError.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using C = CLIConfiguration;

std::vector<std::string> argv(std::initializer_list<const char*> words) {
    std::vector<std::string> result{"/some/where/tallisk-renamed"};
    result.insert(result.end(), words.begin(), words.end());
    return result;
}

TEST(CLIConfigurationTest, ParsesEveryCommandForm) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        C::Command command;
    };
    const Case cases[] = {
        {"only element 0", {"tallisk"}, C::Help{}},
        {"nothing at all", {}, C::Help{}},
        {"help word", argv({"help"}), C::Help{}},
        {"help ignores the rest", argv({"help", "extra", "words"}), C::Help{}},
        {"-h ignores unknown flags", argv({"-h", "--bogus"}), C::Help{}},
        {"--help", argv({"--help"}), C::Help{}},
        {"version", argv({"version"}), C::Version{}},
        {"--version ignores the rest", argv({"--version", "anything"}), C::Version{}},
        {"setup", argv({"setup"}), C::Setup{}},
        {"install-shortcut", argv({"install-shortcut"}), C::InstallShortcut{C::ShortcutInstallationSource::packaged}},
        {"install-shortcut --download", argv({"install-shortcut", "--download"}),
         C::InstallShortcut{C::ShortcutInstallationSource::download}},
        {"tools", argv({"tools"}), C::Capabilities{}},
        {"capabilities", argv({"capabilities"}), C::Capabilities{}},
        {"guide", argv({"guide"}), C::Guide{std::nullopt}},
        {"guide running", argv({"guide", "--activity", "running"}), C::Guide{C::Activity::running}},
        {"guide cycling", argv({"guide", "--activity", "cycling"}), C::Guide{C::Activity::cycling}},
        {"call without arguments", argv({"call", "t"}), C::Call{"t", std::nullopt}},
        {"call inline", argv({"call", "t", "--arguments", "{\"n\": 5}"}),
         C::Call{"t", C::ArgumentsSource::inlineText("{\"n\": 5}")}},
        {"call file", argv({"call", "t", "--arguments-file", "a.json"}), C::Call{"t", C::ArgumentsSource::file("a.json")}},
        {"option value may be another option", argv({"call", "t", "--arguments", "--arguments-file"}),
         C::Call{"t", C::ArgumentsSource::inlineText("--arguments-file")}},
        {"option value may be empty", argv({"call", "t", "--arguments", ""}), C::Call{"t", C::ArgumentsSource::inlineText("")}},
        // Text bound for the request's JSON is made valid UTF-8; a path names a file as typed.
        {"call with bytes that are not UTF-8", argv({"call", "\xFF\xFEt", "--arguments", "{\"n\": \"\xC3\"}"}),
         C::Call{"\uFFFD\uFFFDt", C::ArgumentsSource::inlineText("{\"n\": \"\uFFFD\"}")}},
        {"call file named with bytes that are not UTF-8", argv({"call", "t", "--arguments-file", "\xFF.json"}),
         C::Call{"t", C::ArgumentsSource::file("\xFF.json")}},
        {"mcp", argv({"mcp"}), C::MCP{}},
        {"auth configure", argv({"auth", "configure"}), C::Auth{C::AuthenticationCommand::configure}},
        {"auth status", argv({"auth", "status"}), C::Auth{C::AuthenticationCommand::status}},
        {"auth clear", argv({"auth", "clear"}), C::Auth{C::AuthenticationCommand::clear}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(C::parse(c.words), C{c.command});
    }
}

TEST(CLIConfigurationTest, RejectsWithTheExactMessage) {
    const std::string callUsage = "Usage: tallisk call TOOL [--arguments JSON | --arguments-file PATH]";
    const std::string authUsage = "Usage: tallisk auth configure|status|clear";
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    const Case cases[] = {
        {argv({"foo"}), "Unknown command: foo"},
        {argv({"Setup"}), "Unknown command: Setup"},
        {argv({"--download"}), "Unknown command: --download"},
        {argv({""}), "Unknown command: "},
        {argv({"setup", "--help"}), "Run tallisk help for usage."},
        {argv({"tools", "-h"}), "Run tallisk help for usage."},
        {argv({"setup", "extra"}), "Unknown argument: extra"},
        {argv({"mcp", "--download"}), "Unknown argument: --download"},
        {argv({"capabilities", "x"}), "Unknown argument: x"},
        {argv({"install-shortcut", "--download", "--download"}), "Duplicate option: --download"},
        {argv({"guide", "--activity"}), "--activity requires a value"},
        {argv({"guide", "--activity", "Running"}), "--activity must be running or cycling"},
        {argv({"guide", "--activity", "running", "--activity", "cycling"}), "Duplicate option: --activity"},
        {argv({"call"}), callUsage},
        {argv({"call", "--arguments", "x"}), callUsage},
        {argv({"call", ""}), callUsage},
        {argv({"call", "-t"}), callUsage},
        {argv({"call", "t", "--arguments", "x", "--bogus"}), "Unknown argument: --bogus"},
        {argv({"call", "t", "--arguments", "x", "--arguments-file", "y"}),
         "Use either --arguments or --arguments-file, not both."},
        {argv({"call", "t", "--arguments-file", "y", "--arguments"}), "--arguments requires a value"},
        {argv({"call", "t", "--arguments", "x", "--arguments", "y"}), "Duplicate option: --arguments"},
        {argv({"call", "t", "extra"}), "Unknown argument: extra"},
        {argv({"call", "t", "--arguments=x"}), "Unknown argument: --arguments=x"},
        {argv({"auth"}), authUsage},
        {argv({"auth", "status", "now"}), authUsage},
        {argv({"auth", "--help"}), "Unknown auth command: --help"},
        {argv({"auth", "Status"}), "Unknown auth command: Status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            C::parse(c.words);
            ADD_FAILURE() << "parsed without an error";
        } catch (const CLIError& error) {
            EXPECT_EQ(error, CLIError::invalidArguments(c.message));
            EXPECT_EQ(error.errorDescription(), c.message);
        }
    }
}

TEST(CLIConfigurationTest, HelpTextIsExact) {
    const std::string& text = C::helpText();
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    lines.push_back(text.substr(start));
    ASSERT_EQ(lines.size(), 31u);
    EXPECT_EQ(lines[0], "Tallisk CLI 1.2.0");
    EXPECT_EQ(lines[9], "  tallisk call TOOL [--arguments JSON | --arguments-file PATH]");
    EXPECT_EQ(lines[25], "  https://tallisk.app/docs/agent-access/");
    EXPECT_EQ(lines[30], "  Keychain and added to bridge requests automatically.");
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(C::version, "1.2.0");
    EXPECT_EQ(C::defaultShortcutName, "Tallisk Agent Bridge");
}

} // namespace
} // namespace tallisk
