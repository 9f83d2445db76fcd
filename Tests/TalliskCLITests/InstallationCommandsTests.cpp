// The built program's setup and install-shortcut against the simulated Shortcuts library and a private secret store.
#include "PrivateSecretStore.h"
#include "ProcessRunner.h"
#include "ScriptedInstallerTools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace tallisk {
namespace {

#ifdef TALLISK_TEST_SIMULATED_CLI

// Runs the simulated build of the program as a child process and checks its output, error text and
// exit status, mostly against exact texts. Each test has two scratch folders. One is the
// simulator's home, which the program and the fake Shortcuts tool share through
// TALLISK_SIMULATOR_HOME, so what one installs the other lists; the other is the child's TMPDIR.
// Keys go to a private secret store, which is cleared before and after a test.
constexpr const char* kPrompt = "The signed shortcut opened in Shortcuts. Review it and choose Add Shortcut.\n";
constexpr const char* kInstalled = "The Tallisk Agent Bridge shortcut is installed.\n";
constexpr const char* kAlreadyInstalled = "The Tallisk Agent Bridge shortcut is already installed.\n";
constexpr const char* kKeyConfigured = "An access key is already configured. Run `tallisk tools` to test the bridge.\n";
// Setup prints this line or kKeyConfigured after its shortcut line, depending on whether a key is
// stored. Both go to standard output, so the tests join the two strings.
constexpr const char* kNextGenerateKey =
    "Next, generate an access key in Tallisk > Settings > Agent Access, then run `tallisk auth configure`.\n";

class InstallationCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = test::PrivateSecretStore::forCurrentTest();
        if (store_ == nullptr) {
            return;
        }
        // Tests that expect kNextGenerateKey need a store without a key; one left behind would
        // give kKeyConfigured instead.
        ASSERT_EQ(tallisk({"auth", "clear"}).status, 0);
    }

    // The key is cleared before the folders go, because run hands both folders to the child. The
    // status is not checked here, so a failed clear does not fail the test.
    void TearDown() override {
        if (store_ != nullptr) {
            tallisk({"auth", "clear"});
        }
        test::removeTree(home_);
        test::removeTree(temporary_);
    }

    // The first argument is the program to start. The two folder variables are assigned after the
    // caller's environment is moved in, so a test cannot point a child at another home by passing
    // them.
    test::RunResult run(std::vector<std::string> arguments, std::map<std::string, std::string> environment = {},
                        std::string input = {}) const {
        test::RunOptions options;
        options.input = std::move(input);
        options.environment = std::move(environment);
        options.environment["TALLISK_SIMULATOR_HOME"] = home_;
        options.environment["TMPDIR"] = temporary_;
        return test::runProcess(arguments, options);
    }
    // Puts the program's path in front of the words, so {"setup"} runs as the built program with
    // the single argument setup.
    test::RunResult tallisk(std::vector<std::string> words, std::map<std::string, std::string> environment = {},
                            std::string input = {}) const {
        words.insert(words.begin(), TALLISK_TEST_SIMULATED_CLI);
        return run(std::move(words), std::move(environment), std::move(input));
    }
    test::RunResult simulator(const std::string& command) const {
        return run({TALLISK_TEST_FAKE_SHORTCUTS, "simulator", command});
    }
    // One name per line, each ended by a line feed, and an empty string when nothing is installed.
    // The exit status is dropped.
    std::string library() const { return run({TALLISK_TEST_FAKE_SHORTCUTS, "list"}).out; }

    test::PrivateSecretStore* store_ = nullptr;
    // Both folders are made when the fixture object is built, before SetUp, so its auth clear can
    // already use them. GoogleTest builds a new object for each test, so no test sees another's
    // library.
    std::string home_ = test::makeScratchFolder("tallisk-simulator-home-");
    std::string temporary_ = test::makeScratchFolder("tallisk-cli-tmp-");
};

TEST_F(InstallationCommandsTest, SetupInstallsOnceThenReportsTheShortcutAndTheKey) {
    test::RunResult first = tallisk({"setup"});
    EXPECT_EQ(first.out, std::string(kInstalled) + kNextGenerateKey);
    EXPECT_EQ(first.err, kPrompt);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(library(), "Tallisk Agent Bridge\n");

    test::RunResult issued = simulator("issue-key");
    ASSERT_EQ(issued.status, 0) << issued.err;
    // The key printed by the simulator is passed on through standard input, line feed included,
    // and not as an argument.
    ASSERT_EQ(tallisk({"auth", "configure"}, {}, issued.out).status, 0);

    // Opening is set to fail, so this run can succeed only if setup finds the shortcut in the
    // library and does not open it again.
    test::RunResult second = tallisk({"setup"}, {{"TALLISK_SIMULATOR_OPEN", "fail"}});
    EXPECT_EQ(second.out, std::string(kAlreadyInstalled) + kKeyConfigured);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.status, 0);
}

TEST_F(InstallationCommandsTest, SetupWithTheShortcutPresentAndNoKeySaysWhatIsNext) {
    ASSERT_EQ(simulator("install").status, 0);
    test::RunResult result = tallisk({"setup"}, {{"TALLISK_SIMULATOR_OPEN", "fail"}});
    EXPECT_EQ(result.out, std::string(kAlreadyInstalled) + kNextGenerateKey);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

TEST_F(InstallationCommandsTest, InstallShortcutOverThePresentOneOpensItForReplacementWithoutAKeyLine) {
    ASSERT_EQ(simulator("install").status, 0);
    // With the shortcut already present, the request to choose Replace is the whole result and
    // goes to standard output. In a first installation the prompt goes to standard error and
    // kInstalled follows on standard output.
    test::RunResult result = tallisk({"install-shortcut"}, {{"TALLISK_SIMULATOR_OPEN", "never"}});
    EXPECT_EQ(result.out, "The signed shortcut opened in Shortcuts. Review it and choose Replace to finish updating "
                          "the installed bridge.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
}

TEST_F(InstallationCommandsTest, InstallShortcutWaitsForTheAddedShortcut) {
    test::RunResult result = tallisk({"install-shortcut"});
    EXPECT_EQ(result.out, kInstalled);
    EXPECT_EQ(result.err, kPrompt);
    EXPECT_EQ(result.status, 0);
}

// A build from source runs from its build tree, where nothing is installed beside it: it takes the shortcut from
// the source tree. A build made to be shipped (TALLISK_PACKAGING) never searches the source tree: run from its
// tree, it finds no shortcut and names the shared folder. A copy of the simulated program in a folder of its own
// stands in for this configuration's program, which it follows, so this test fails if a configuration that makes
// no packages stops searching the source tree (as one given TALLISK_SOURCE_TREE_SHORTCUT=OFF does).
TEST_F(InstallationCommandsTest, ABuildRunFromItsTreeFindsTheShortcutInTheSourceTreeUnlessShipped) {
    if (::access("/usr/local/share/tallisk/Tallisk Agent Bridge.shortcut", F_OK) == 0) {
        GTEST_SKIP() << "/usr/local/share/tallisk holds a shortcut, which a program with no copy beside it takes "
                        "before the source tree's";
    }
    const std::string program = temporary_ + "/build/tallisk";
    // The folder must exist first, since copy_file creates no parent directories.
    std::filesystem::create_directories(temporary_ + "/build");
    std::filesystem::copy_file(std::filesystem::canonical(TALLISK_TEST_SIMULATED_CLI), program);

    // Called through run, because tallisk would put the path of the built program in front and the
    // copy would never be started.
    test::RunResult setup = run({program, "setup"});
    if (TALLISK_TEST_PACKAGING) {
        EXPECT_EQ(setup.out, "");
        EXPECT_EQ(setup.err, "Error: The signed Agent Bridge shortcut is missing from /usr/local/share/tallisk/Tallisk "
                             "Agent Bridge.shortcut. Reinstall the Tallisk CLI package or use `tallisk install-shortcut "
                             "--download`.\n");
        EXPECT_EQ(setup.status, 1);
        EXPECT_EQ(library(), "");
        return;
    }
    EXPECT_EQ(setup.out, std::string(kInstalled) + kNextGenerateKey);
    EXPECT_EQ(setup.err, kPrompt);
    EXPECT_EQ(setup.status, 0);
    EXPECT_EQ(library(), "Tallisk Agent Bridge\n");

    // Without this, install-shortcut would find the shortcut that setup has just added and print
    // the Replace text instead of kInstalled.
    ASSERT_EQ(simulator("uninstall").status, 0);
    test::RunResult installShortcut = run({program, "install-shortcut"});
    EXPECT_EQ(installShortcut.out, kInstalled);
    EXPECT_EQ(installShortcut.err, kPrompt);
    EXPECT_EQ(installShortcut.status, 0);
}

TEST_F(InstallationCommandsTest, FailuresEndWithOneErrorLine) {
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::map<std::string, std::string> environment;
        std::string out;
        std::string err;
    };
    // The second case also shows that the tool's error text is trimmed: it writes a leading space
    // and a line feed, and the expected message has one space after the colon and one line feed at
    // its end.
    const std::vector<Case> cases = {
        {"open fails",
         {"install-shortcut"},
         {{"TALLISK_SIMULATOR_OPEN", "fail"}},
         "",
         "Error: Could not open the Agent Bridge shortcut in Shortcuts: The file couldn\u2019t be opened.\n"},
        {"listing fails",
         {"setup"},
         {{"TALLISK_SIMULATOR_LIST", "fail"}, {"TALLISK_SIMULATOR_STDERR", " The library is locked.\n"}},
         "",
         "Error: Could not inspect installed shortcuts: The library is locked.\n"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        test::RunResult result = tallisk(testCase.words, testCase.environment);
        EXPECT_EQ(result.out, testCase.out);
        EXPECT_EQ(result.err, testCase.err);
        EXPECT_EQ(result.status, 1);
    }
}

TEST_F(InstallationCommandsTest, SetupKeepsItsShortcutLineWhenTheKeyLookupFails) {
    ASSERT_EQ(simulator("install").status, 0);
    // No socket exists at this path, so the key lookup cannot reach a session bus. Only this child
    // gets the address; the auth clear in TearDown still uses the usual one.
    test::RunResult result = tallisk({"setup"}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + temporary_ + "/no-bus"}});
    EXPECT_EQ(result.out, kAlreadyInstalled);
    // Searching back from position 0 matches only at the start, which leaves the cause after the
    // colon open.
    EXPECT_EQ(result.err.rfind("Error: Could not access the Tallisk key in the macOS Keychain: ", 0), 0u) << result.err;
    EXPECT_EQ(result.status, 1);
}

#endif

} // namespace
} // namespace tallisk
