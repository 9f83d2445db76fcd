// The built program interrupted during a bridge call: no request file, no shortcut run, the signal's status.
#include "ProcessProbe.h"
#include "ProcessRunner.h"
#include "SecretServiceSession.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tallisk {
namespace {

#ifdef TALLISK_TEST_SIMULATED_CLI

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class InterruptTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/proc/self/stat")) {
            GTEST_SKIP() << "needs /proc to find the shortcut run";
        }
        std::string skipReason;
        if (test::SecretServiceSession::shared(skipReason) == nullptr) {
            GTEST_SKIP() << skipReason;
        }
        char pattern[] = "/tmp/InterruptTests-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directory(temporary());
        test::RunOptions options;
        options.environment["TALLISK_SIMULATOR_HOME"] = root_ + "/home";
        ASSERT_EQ(test::runProcess({TALLISK_TEST_FAKE_SHORTCUTS, "simulator", "install"}, options).status, 0);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    std::string temporary() const { return root_ + "/tmp"; }

    // Starts `tallisk call list_workouts` against an app that takes its time to answer.
    pid_t startSlowCall() const {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string text(*entry);
            if (text.rfind("TMPDIR=", 0) != 0 && text.rfind("TALLISK_SIMULATOR_", 0) != 0) {
                environment.push_back(text);
            }
        }
        environment.push_back("TMPDIR=" + temporary());
        environment.push_back("TALLISK_SIMULATOR_HOME=" + root_ + "/home");
        environment.push_back("TALLISK_SIMULATOR_DELAY=60");
        std::vector<char*> envp;
        for (auto& text : environment) {
            envp.push_back(text.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> words = {TALLISK_TEST_SIMULATED_CLI, "call", "list_workouts"};
        std::vector<char*> argv;
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(error, 0);
        return pid;
    }

    std::string root_;
};

TEST_F(InterruptTest, InterruptedCallRemovesItsRequestStopsTheShortcutAndEndsWithTheSignal) {
    struct Case {
        const char* name;
        int signal;
    };
    const Case cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t pid = startSlowCall();
        ASSERT_GT(pid, 0);
        // Interrupt once the request file is written and the shortcut runs.
        std::set<pid_t> runs;
        for (int attempt = 0; attempt < 3000 && runs.empty(); ++attempt) {
            std::this_thread::sleep_for(10ms);
            bool requestWritten = false;
            for (const auto& entry : fs::directory_iterator(temporary())) {
                requestWritten = requestWritten || fs::exists(entry.path() / "request.json");
            }
            if (requestWritten) {
                runs = test::childrenOf(pid);
            }
        }
        ASSERT_FALSE(runs.empty()) << "the shortcut never started";
        ASSERT_EQ(::kill(pid, c.signal), 0);

        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), c.signal) << "the shell reports 128 + N";
        }
        EXPECT_TRUE(fs::is_empty(temporary())) << "no TalliskCLI- directory is left";
        for (pid_t run : runs) {
            EXPECT_TRUE(test::eventuallyStops(run)) << "the shortcut run was terminated";
        }
    }
}

#endif

} // namespace
} // namespace tallisk
