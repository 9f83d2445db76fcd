// The built program's auth configure, status and clear against a private Secret Service.
#include "PseudoTerminal.h"
#include "ProcessRunner.h"
#include "SecretServiceSession.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tallisk {
namespace {

constexpr const char* kService = "com.orrowfen.TalliskCLI.agent-access";
constexpr const char* kAccount = "default";
constexpr const char* kPrompt = "Tallisk access key: ";
constexpr const char* kSaved = "Tallisk access key saved in the macOS Keychain.\n";
constexpr const char* kStoredKey = "tlk_stored_before_the_test";

test::RunResult tallisk(const std::string& command, const std::string& input = {}) {
    test::RunOptions options;
    options.input = input;
    return test::runProcess({TALLISK_TEST_CLI, "auth", command}, options);
}

class AuthCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string skipReason;
        session_ = test::SecretServiceSession::shared(skipReason);
        if (session_ == nullptr) {
            GTEST_SKIP() << skipReason;
        }
        ASSERT_EQ(tallisk("clear").status, 0);
    }
    void TearDown() override {
        if (session_ != nullptr) {
            tallisk("clear");
        }
    }

    std::optional<std::string> storedKey() const { return session_->lookUp(kService, kAccount); }

    test::SecretServiceSession* session_ = nullptr;
};

TEST_F(AuthCommandsTest, ConfigureSavesTheTrimmedKeyReadFromStandardInput) {
    struct Case {
        const char* name;
        std::string input;
        std::string saved;
    };
    const std::string key21 = "tlk_" + std::string(17, 'a');
    const Case cases[] = {
        {"exactly 21 characters", key21 + "\n", key21},
        {"spaces and tab around the key", "  \t" + key21 + " \t\n", key21},
        {"Unicode spaces and CR LF around the key", "\xC2\xA0" + key21 + "\xE3\x80\x80\r\n", key21},
        {"last line without a line feed", key21, key21},
        {"only the first line", key21 + "\ntlk_second_line_ignored_here\n", key21},
        {"characters beyond ASCII", "tlk_\xC3\xA9t\xC3\xA9_\xE2\x9C\x93_01234567890\n",
         "tlk_\xC3\xA9t\xC3\xA9_\xE2\x9C\x93_01234567890"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = tallisk("configure", c.input);
        EXPECT_EQ(result.out, kSaved);
        EXPECT_EQ(result.err, kPrompt);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(storedKey(), c.saved);
    }
    EXPECT_EQ(session_->itemCount(kService, kAccount), 1u);
}

TEST_F(AuthCommandsTest, ConfigureRejectsWhatIsNotAKeyAndKeepsTheStoredOne) {
    struct Case {
        const char* name;
        std::string input;
        std::string error;
    };
    const std::string formatError = "Error: The access key is not in the expected Tallisk format.\n";
    const std::string readError = "Error: Could not read an access key from standard input.\n";
    const Case cases[] = {
        {"20 characters", "tlk_" + std::string(16, 'a') + "\n", formatError},
        {"prefix in capitals", "TLK_" + std::string(17, 'a') + "\n", formatError},
        {"prefix after other text", "key=tlk_" + std::string(17, 'a') + "\n", formatError},
        {"one empty line", "\n", formatError},
        {"white space only", " \t\r\n", formatError},
        {"empty input", "", readError},
        {"a line longer than 64 KiB", std::string(65537, 'a') + "\n", readError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(tallisk("configure", std::string(kStoredKey) + "\n").status, 0);

        auto result = tallisk("configure", c.input);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, kPrompt + c.error);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(storedKey(), kStoredKey);
    }
}

TEST_F(AuthCommandsTest, StatusAndClearReportTheStoredKeyEitherWay) {
    const std::string none = "No Tallisk access key is configured.\n";
    const std::string some = "A Tallisk access key is configured in the macOS Keychain.\n";
    const std::string removed = "Tallisk access key removed from the macOS Keychain.\n";

    auto before = tallisk("status");
    EXPECT_EQ(before.out, none);
    EXPECT_EQ(before.status, 0);

    ASSERT_EQ(tallisk("configure", std::string(kStoredKey) + "\n").status, 0);
    auto after = tallisk("status");
    EXPECT_EQ(after.out, some);
    EXPECT_EQ(after.err, "");
    EXPECT_EQ(after.status, 0);

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        auto cleared = tallisk("clear");
        EXPECT_EQ(cleared.out, removed);
        EXPECT_EQ(cleared.err, "");
        EXPECT_EQ(cleared.status, 0);
        EXPECT_EQ(storedKey(), std::nullopt);
    }
    EXPECT_EQ(tallisk("status").out, none);
}

TEST_F(AuthCommandsTest, ConfigureOnATerminalReadsTheKeyWithoutEchoingIt) {
    const std::string key = "tlk_typed_without_echo_0123";
    test::TerminalRun run;
    run.waitFor = kPrompt;
    run.typed = key + "\r";
    run.child = [] {
        char* argv[] = {const_cast<char*>(TALLISK_TEST_CLI), const_cast<char*>("auth"),
                        const_cast<char*>("configure"), nullptr};
        ::execve(argv[0], argv, environ);
        return 127;
    };

    test::TerminalResult result = test::runOnTerminal(run);

    EXPECT_EQ(result.status, 0) << result.transcript;
    EXPECT_EQ(result.transcript.find(key), std::string::npos) << result.transcript;
    EXPECT_EQ(result.transcript.find("tlk_"), std::string::npos) << result.transcript;
    EXPECT_NE(result.transcript.find("Tallisk access key saved in the macOS Keychain.\r\n"), std::string::npos)
        << result.transcript;
    EXPECT_EQ(storedKey(), key);
}

TEST(AuthCommandsUnreachableStoreTest, ReportsAnUnreachableSecretStoreAsOneLine) {
#ifdef __APPLE__
    GTEST_SKIP() << "the Secret Service is a Linux facility; macOS keeps the key in the Keychain";
#endif
    test::RunOptions options;
    options.environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/tallisk-test-bus";
    const std::string prefix = "Error: Could not access the Tallisk key in the macOS Keychain: ";
    for (const char* command : {"status", "clear"}) {
        SCOPED_TRACE(command);
        auto result = test::runProcess({TALLISK_TEST_CLI, "auth", command}, options);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
        EXPECT_GT(result.err.size(), prefix.size() + 1) << result.err;
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        EXPECT_EQ(result.status, 1);
    }
}

} // namespace
} // namespace tallisk
