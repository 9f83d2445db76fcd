// The built program's mcp command: its end when the client closes its input, with and without a tool call
// in flight.
#include "ProcessProbe.h"
#include "ProcessRunner.h"
#include "ScriptedInstallerTools.h"
#include "SecretServiceSession.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MCPCommandTest, EndsWithStatusZeroAndWritesNothingWhenInputEnds) {
    // A message that input ends before its line feed is never handled.
    for (const char* input : {"", "\n\n", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"}) {
        SCOPED_TRACE(input);
        test::RunOptions options;
        options.input = input;
        test::RunResult result = test::runProcess({TALLISK_TEST_CLI, "mcp"}, options);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
    }
}

#ifdef TALLISK_TEST_SIMULATED_CLI

// `tallisk mcp` with a pipe on each of its standard streams, against an app that is slow to answer.
class MCPInFlightTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/proc/self/stat")) {
            GTEST_SKIP() << "needs /proc to find the shortcut run";
        }
        std::string skipReason;
        if (test::SecretServiceSession::shared(skipReason) == nullptr) {
            GTEST_SKIP() << skipReason;
        }
        root_ = test::makeScratchFolder("tallisk-mcp-");
        fs::create_directory(root_ + "/tmp");
        test::RunOptions options;
        options.environment["TALLISK_SIMULATOR_HOME"] = root_ + "/home";
        ASSERT_EQ(test::runProcess({TALLISK_TEST_FAKE_SHORTCUTS, "simulator", "install"}, options).status, 0);
    }
    void TearDown() override {
        for (int fd : {input_, output_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        if (!root_.empty()) {
            test::removeTree(root_);
        }
    }

    pid_t start() {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string text(*entry);
            if (text.rfind("TMPDIR=", 0) != 0 && text.rfind("TALLISK_SIMULATOR_", 0) != 0) {
                environment.push_back(text);
            }
        }
        environment.push_back("TMPDIR=" + root_ + "/tmp");
        environment.push_back("TALLISK_SIMULATOR_HOME=" + root_ + "/home");
        environment.push_back("TALLISK_SIMULATOR_DELAY=60");
        std::vector<char*> envp;
        for (auto& text : environment) {
            envp.push_back(text.data());
        }
        envp.push_back(nullptr);
        std::string program = TALLISK_TEST_SIMULATED_CLI;
        std::string command = "mcp";
        char* argv[] = {program.data(), command.data(), nullptr};

        int toServer[2];
        int fromServer[2];
        EXPECT_EQ(::pipe2(toServer, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(fromServer, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toServer[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromServer[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(toServer[0]);
        ::close(fromServer[1]);
        input_ = toServer[1];
        output_ = fromServer[0];
        return pid;
    }

    void send(const std::string& line) {
        std::string bytes = line + "\n";
        ASSERT_EQ(::write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    std::string root_;
    int input_ = -1;
    int output_ = -1;
};

TEST_F(MCPInFlightTest, EndOfInputEndsTheShortcutRunRemovesItsRequestAndExitsWithZero) {
    pid_t pid = start();
    ASSERT_GT(pid, 0);
    send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_guide","arguments":{}}})");
    send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_workouts"}})");

    std::set<pid_t> runs;
    for (int attempt = 0; attempt < 3000 && runs.empty(); ++attempt) {
        std::this_thread::sleep_for(10ms);
        runs = test::childrenOf(pid);
    }
    ASSERT_FALSE(runs.empty()) << "the shortcut never started";
    ASSERT_FALSE(fs::is_empty(root_ + "/tmp"));
    ::close(input_);
    input_ = -1;

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::string written;
    char chunk[4096];
    for (ssize_t count; (count = ::read(output_, chunk, sizeof chunk)) > 0;) {
        written.append(chunk, static_cast<std::size_t>(count));
    }
    EXPECT_EQ(written, "") << "no answer for the abandoned calls";
    EXPECT_TRUE(fs::is_empty(root_ + "/tmp")) << "no TalliskCLI- directory is left";
    for (pid_t run : runs) {
        EXPECT_TRUE(test::eventuallyStops(run, 30s)) << "the shortcut run was terminated";
    }
}

#endif

} // namespace
} // namespace tallisk
