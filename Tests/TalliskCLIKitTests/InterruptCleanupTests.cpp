// Tests that an interrupted bridge run leaves no request file, no running shortcut and ends with the signal.
#include "Platform/POSIX/InterruptCleanup.h"

#include "ProcessProbe.h"
#include "ScratchFiles.h"
#include "ScriptedShortcut.h"

#include "Platform/POSIX/ChildProcess.h"
#include "Platform/POSIX/TemporaryDirectory.h"
#include "InMemorySecretStoreBackend.h"
#include "TalliskCLIKit/Bridge/TalliskAgentBridge.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace tallisk::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InterruptCleanupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Not a TemporaryDirectory: interrupt cleanup would remove it, and the evidence with it.
        char pattern[] = "/tmp/InterruptCleanupTests-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    std::string root_;
};

TEST_F(InterruptCleanupTest, InterruptedBridgeRunRemovesItsFilesStopsTheRunAndEndsWithTheSignal) {
    GTEST_FLAG_SET(death_test_style, "fast");
    struct Case {
        const char* name;
        int signal;
    };
    const Case cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string temporary = root_ + "/" + c.name;
        std::string fake = root_ + "/fake-" + c.name;
        // The stand-in notes where its request is and who it is, then interrupts the process that runs it.
        test::writeShellScript(fake, "dirname \"$4\" > '" + root_ + "/directory'\n"
                                     "echo $$ > '" + root_ + "/pid'\n"
                                     "kill -s " + std::string(c.name + 3) + " $PPID\n"
                                     "exec sleep 30");

        EXPECT_EXIT(
            {
                ::setenv("TMPDIR", temporary.c_str(), 1);
                installInterruptCleanup();
                auto backend = std::make_shared<InMemorySecretStoreBackend>();
                backend->setItem("service", "account", "tlk_secret");
                TalliskAgentBridge(fake, 60, TalliskAgentCredentialStore("service", "account", backend))
                    .send("t", {});
                std::_Exit(0);
            },
            ::testing::KilledBySignal(c.signal), "");

        std::string directory = test::readFile(root_ + "/directory");
        ASSERT_FALSE(directory.empty()) << "the run started";
        directory.pop_back();
        EXPECT_EQ(directory.rfind(temporary + "/TalliskCLI-", 0), 0u) << directory;
        EXPECT_FALSE(fs::exists(directory)) << "the request file with the key is gone";
        EXPECT_TRUE(fs::is_empty(temporary));
        EXPECT_TRUE(test::eventuallyStops(std::stoi(test::readFile(root_ + "/pid")))) << "the shortcut run was terminated";
    }
}

// An interrupt that came before the check at the end decides how the process ends, however its signal thread is
// scheduled: here it is still pending, beside the check's own signal, when the signal thread wakes.
TEST_F(InterruptCleanupTest, AnInterruptBeforeTheCheckAtTheEndAlwaysDecidesTheStatus) {
    GTEST_FLAG_SET(death_test_style, "fast");
    for (int run = 0; run < 300; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EXIT(
            {
                installInterruptCleanup();
                ::kill(::getpid(), SIGTERM);
                awaitInterruptHandling();
                std::_Exit(0);
            },
            ::testing::KilledBySignal(SIGTERM), "");
    }
}

TEST_F(InterruptCleanupTest, CleansUpOnRequestWithoutEndingTheProcess) {
    test::TemporaryDirectoryVariable temporaryVariable(root_);
    auto directory = TemporaryDirectory::create("Cleanup-");
    std::ofstream(directory.path() + "/request.json") << "{}";
    auto child = ChildProcess::start("/bin/sh", {"-c", "exec sleep 30"});

    cleanUpRegisteredResources();

    EXPECT_FALSE(fs::exists(directory.path()));
    EXPECT_TRUE(child.waitUntil(std::chrono::steady_clock::now() + 30s));
    EXPECT_EQ(child.exitStatus(), 128 + SIGTERM);
}

} // namespace
} // namespace tallisk::platform
