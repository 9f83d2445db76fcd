// Runs the built program: help, version and the error reporter.
#include "ProcessRunner.h"

#include "TalliskCLIKit/CommandLine/CLIConfiguration.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

TEST(EntryTest, PrintsHelpAndVersion) {
    struct Case {
        std::vector<std::string> arguments;
        std::string out;
    };
    const std::string help = CLIConfiguration::helpText() + "\n";
    const Case cases[] = {
        {{TALLISK_TEST_CLI}, help},
        {{TALLISK_TEST_CLI, "help"}, help},
        {{TALLISK_TEST_CLI, "-h", "--bogus"}, help},
        {{TALLISK_TEST_CLI, "version"}, "tallisk 1.2.0\n"},
        {{TALLISK_TEST_CLI, "--version", "x"}, "tallisk 1.2.0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.size());
        auto result = test::runProcess(c.arguments);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
}

TEST(EntryTest, ReportsACommandLineErrorAsOneLine) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{TALLISK_TEST_CLI, "foo"}, "Error: Unknown command: foo\n"},
        {{TALLISK_TEST_CLI, "call", "t", "--arguments"}, "Error: --arguments requires a value\n"},
        {{TALLISK_TEST_CLI, "auth"}, "Error: Usage: tallisk auth configure|status|clear\n"},
    };
    for (const auto& [arguments, err] : cases) {
        SCOPED_TRACE(err);
        auto result = test::runProcess(arguments);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, err);
        EXPECT_EQ(result.status, 1);
    }
}

} // namespace
} // namespace tallisk
