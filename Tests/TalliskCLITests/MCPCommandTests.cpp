// The built program's mcp command: its end when the client closes its input, with and without a tool call
// in flight.
#include "PipedProcess.h"
#include "ProcessProbe.h"
#include "ProcessRunner.h"
#include "PrivateSecretStore.h"
#include "Sanitizers.h"
#include "ScriptedInstallerTools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <regex>
#include <filesystem>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace tallisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The longest MCP line the server reads.
constexpr std::size_t kMCPLineLimit = std::size_t{128} << 20;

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

// A line longer than any message may be is read and thrown away as it comes, answered as invalid JSON, and the
// server goes on with the next line.
TEST(MCPCommandTest, AnswersALineOverTheLimitAsInvalidAndGoesOn) {
    test::PipedProcess server({TALLISK_TEST_CLI, "mcp"});
    ASSERT_GT(server.pid(), 0);
    std::thread client([&] {
        const std::string block(std::size_t{1} << 20, '[');
        for (std::size_t written = 0; written <= kMCPLineLimit; written += block.size()) {
            if (!server.write(block)) {
                return;
            }
        }
        server.write("\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n");
    });
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::optional<std::string> refusal = server.readLine(deadline);
    client.join();
    ASSERT_TRUE(refusal);
    EXPECT_NE(refusal->find(R"("code":-32700)"), std::string::npos) << *refusal;
    EXPECT_NE(refusal->find(R"("message":"Parse error: Invalid JSON: Invalid message format")"), std::string::npos);
    EXPECT_EQ(server.readLine(deadline), R"({"id":2,"jsonrpc":"2.0","result":{}})");
    int status = server.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

#if defined(__linux__)
// One message takes memory in proportion to its text, whatever its shape: 16 MiB of small numbers as tool
// arguments once took the server past 1.9 GB. Under an address-space limit (which only Linux enforces) of about
// 290 MiB, threads and libraries included, the call is answered; the data URL in it makes the app refuse it
// before any shortcut runs. Below what reading the line needs, the line is answered as unreadable and the server
// lives on.
TEST(MCPCommandTest, ReadsALargeMessageOfSmallValuesInMemoryBoundedByItsSize) {
    if (test::kSanitized) {
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
    }
    std::string numbers = "1";
    while (numbers.size() < (std::size_t{16} << 20)) {
        numbers += ",1";
    }
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"create_workout",)"
                             R"("arguments":{"a":[)" + numbers + R"(],"f":"data:,x"}}})" "\n";
    const struct {
        const char* limit;
        const char* answer;
    } cases[] = {
        {"ulimit -v 300000", R"(^\{"id":1,"jsonrpc":"2.0","result":\{"content":\[\{"text":"Tallisk could not complete )"
                             R"(the tool call \(invalid_arguments\): Tallisk tools do not accept binary MCP arguments\.")"},
        {"ulimit -v 100000", R"(^\{"error":\{"code":-32700,"data":\{"detail":"Invalid message format"\},.*"jsonrpc":"2.0"\}$)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        test::PipedProcess server({"/bin/sh", "-c", std::string(c.limit) + "; exec \"$@\"", "sh", TALLISK_TEST_CLI, "mcp"});
        ASSERT_GT(server.pid(), 0);
        std::thread client([&] { server.write(line); });
        std::optional<std::string> answer = server.readLine(std::chrono::steady_clock::now() + 60s);
        client.join();
        ASSERT_TRUE(answer);
        EXPECT_TRUE(std::regex_search(*answer, std::regex(c.answer))) << answer->substr(0, 300);
        server.finish();
    }
}
#endif

// A terminating signal that comes with the end of input still decides how the server ends, however the two
// threads that see them are scheduled: both cores are kept busy meanwhile, which widens every gap between them.
TEST(MCPCommandTest, EndsWithTheSignalThatCameWithTheEndOfInput) {
    std::atomic<bool> loading{true};
    std::vector<std::thread> load;
    for (unsigned core = 0; core < 2 * std::max(2u, std::thread::hardware_concurrency()); ++core) {
        load.emplace_back([&loading] {
            while (loading.load(std::memory_order_relaxed)) {
            }
        });
    }
    struct StopLoad {
        std::atomic<bool>& loading;
        std::vector<std::thread>& load;
        ~StopLoad() {
            loading = false;
            for (std::thread& thread : load) {
                thread.join();
            }
        }
    } stopLoad{loading, load};
    for (int run = 0; run < 300; ++run) {
        SCOPED_TRACE(run);
        test::PipedProcess server({TALLISK_TEST_CLI, "mcp"});
        ASSERT_GT(server.pid(), 0);
        ASSERT_TRUE(server.write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"));
        ASSERT_TRUE(server.readLine(std::chrono::steady_clock::now() + 60s));
        ::kill(server.pid(), SIGTERM);
        server.closeInput();
        int status = server.wait();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
}

#ifdef TALLISK_TEST_SIMULATED_CLI

// `tallisk mcp` with a pipe on each of its standard streams, against an app that is slow to answer.
class MCPInFlightTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::PrivateSecretStore::forCurrentTest() == nullptr) {
            return;
        }
        root_ = test::makeScratchFolder("tallisk-mcp-");
        fs::create_directory(root_ + "/tmp");
        test::RunOptions options;
        options.environment["TALLISK_SIMULATOR_HOME"] = root_ + "/home";
        ASSERT_EQ(test::runProcess({TALLISK_TEST_FAKE_SHORTCUTS, "simulator", "install"}, options).status, 0);
    }
    void TearDown() override {
        if (!root_.empty()) {
            test::removeTree(root_);
        }
    }

    // The server, whose app takes `delay` seconds to answer; `ignoring` names signals ignored before it starts,
    // as nohup or a shell's background job leaves them.
    test::PipedProcess start(const char* act = "answer", const char* delay = "60", const char* ignoring = "") const {
        test::PipedProcessOptions options;
        options.droppedVariables = {"TMPDIR=", "TALLISK_SIMULATOR_"};
        options.environment = {{"TMPDIR", root_ + "/tmp"},
                               {"TALLISK_SIMULATOR_HOME", root_ + "/home"},
                               {"TALLISK_SIMULATOR_DELAY", delay},
                               {"TALLISK_SIMULATOR_ACT", act}};
        if (*ignoring != '\0') {
            return test::PipedProcess({"/bin/sh", "-c", std::string("trap '' ") + ignoring + "; exec \"$0\" mcp",
                                       TALLISK_TEST_SIMULATED_CLI},
                                      options);
        }
        return test::PipedProcess({TALLISK_TEST_SIMULATED_CLI, "mcp"}, options);
    }

    // The shortcut runs of the server `pid` once one has started; none when none starts within half a minute.
    static std::set<pid_t> shortcutRuns(pid_t pid) {
        std::set<pid_t> runs;
        for (int attempt = 0; attempt < 3000 && runs.empty(); ++attempt) {
            std::this_thread::sleep_for(10ms);
            runs = test::childrenOf(pid);
        }
        return runs;
    }

    static constexpr const char* kSlowCall =
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_guide","arguments":{}}})" "\n";

    std::string root_;
};

TEST_F(MCPInFlightTest, EndOfInputWithABacklogEndsTheShortcutRunRemovesItsRequestAndExitsWithZero) {
    constexpr int kWaitingCalls = 2000;
    test::PipedProcess server = start();
    pid_t pid = server.pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(server.write(kSlowCall));
    std::string backlog;
    for (int id = 2; id < 2 + kWaitingCalls; ++id) {
        backlog += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                   R"(,"method":"tools/call","params":{"name":"create_workout","arguments":{"title":"t"}}})" "\n";
    }
    ASSERT_TRUE(server.write(backlog + R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n"));
    // Answered while the calls wait, once all of them have been read.
    EXPECT_EQ(server.readLine(std::chrono::steady_clock::now() + 120s), R"({"id":"p","jsonrpc":"2.0","result":{}})");

    std::set<pid_t> runs = shortcutRuns(pid);
    ASSERT_FALSE(runs.empty()) << "the shortcut never started";
    ASSERT_FALSE(fs::is_empty(root_ + "/tmp"));
    // A few threads of its own and of the secret store's library, not one per waiting call.
    long threads = test::footprintOf(pid).threads;
    EXPECT_GT(threads, 0);
    EXPECT_LT(threads, 16);
    int status = server.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // All it wrote, up to the end of its output, however long that takes.
    std::string written = server.readRest(std::chrono::steady_clock::time_point::max());
    EXPECT_EQ(written, "") << "no answer for the abandoned calls";
    EXPECT_TRUE(fs::is_empty(root_ + "/tmp")) << "no TalliskCLI- directory is left";
    for (pid_t run : runs) {
        EXPECT_TRUE(test::eventuallyStops(run, 30s)) << "the shortcut run was terminated";
    }
}

// A host that crashes or is force-quit closes both of its pipe ends while a call runs: the next answer fails,
// and the server ends by itself with status 1, its shortcut run ended and its request removed.
TEST_F(MCPInFlightTest, AHostThatDiesDuringACallLeavesNoServerBehind) {
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        test::PipedProcess server = start();
        pid_t pid = server.pid();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(server.write(kSlowCall));
        std::set<pid_t> runs = shortcutRuns(pid);
        ASSERT_FALSE(runs.empty()) << "the shortcut never started";
        server.closeOutput();
        server.write(R"({"jsonrpc":"2.0","id":"p","method":"ping"})" "\n");
        server.closeInput();
        ASSERT_TRUE(test::eventuallyStops(pid, 30s)) << "the server is stuck";
        int status = server.wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
        EXPECT_TRUE(fs::is_empty(root_ + "/tmp")) << "no TalliskCLI- directory is left";
        for (pid_t shortcutRun : runs) {
            EXPECT_TRUE(test::eventuallyStops(shortcutRun)) << "the shortcut run was terminated";
        }
    }
}

// Started with SIGHUP, SIGINT and SIGTERM ignored, the server and its shortcut run leave them ignored: sent during
// a call, they end neither; the call is answered, and the server ends when its input does. (The simulated
// shortcut sets its own SIGTERM handler, so only SIGHUP and SIGINT show what it inherited.)
TEST_F(MCPInFlightTest, SignalsIgnoredWhenItStartedStayIgnored) {
    test::PipedProcess server = start("answer", "2", "HUP INT TERM");
    pid_t pid = server.pid();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(server.write(kSlowCall));
    std::set<pid_t> runs = shortcutRuns(pid);
    ASSERT_FALSE(runs.empty()) << "the shortcut never started";
    for (int signal : {SIGHUP, SIGINT, SIGTERM}) {
        ASSERT_EQ(::kill(pid, signal), 0);
        for (pid_t shortcutRun : runs) {
            if (signal != SIGTERM) {
                ::kill(shortcutRun, signal);
            }
        }
    }
    std::optional<std::string> answer = server.readLine(std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(answer) << "the call in flight was never answered";
    EXPECT_NE(answer->find(R"("id":1,)"), std::string::npos) << *answer;
    // No key is stored here: the app's own refusal shows that the shortcut run lived to hand the request over.
    EXPECT_NE(answer->find(R"("code":"authentication_required")"), std::string::npos) << *answer;
    server.closeInput();
    int status = server.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A shortcut run that ignores the request to terminate is killed after the grace period, however the server ends.
TEST_F(MCPInFlightTest, KillsAShortcutRunThatIgnoresTermination) {
    struct Case {
        const char* name;
        // Sent to the server; none ends its input instead.
        int signal;
    };
    const Case cases[] = {{"end of input", 0}, {"SIGTERM", SIGTERM}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::PipedProcess server = start("ignore-termination");
        pid_t pid = server.pid();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(server.write(kSlowCall));
        std::set<pid_t> runs = shortcutRuns(pid);
        ASSERT_FALSE(runs.empty()) << "the shortcut never started";
        if (c.signal != 0) {
            ASSERT_EQ(::kill(pid, c.signal), 0);
        } else {
            server.closeInput();
        }
        int status = server.wait();
        if (c.signal != 0) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }
        EXPECT_TRUE(fs::is_empty(root_ + "/tmp")) << "no TalliskCLI- directory is left";
        for (pid_t shortcutRun : runs) {
            EXPECT_TRUE(test::eventuallyStops(shortcutRun, 20s)) << "the shortcut run was killed";
        }
    }
}

#endif

} // namespace
} // namespace tallisk
