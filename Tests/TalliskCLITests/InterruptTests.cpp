// The built program interrupted during a bridge call: no request file, no shortcut run, the signal's status.
#include "PipedProcess.h"
#include "ProcessProbe.h"
#include "PrivateSecretStore.h"
#include "ProcessRunner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>

namespace tallisk {
namespace {

#ifdef TALLISK_TEST_SIMULATED_CLI

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Signals a running `tallisk call` while the simulated app delays its answer, then checks how the
// program and its child processes end. One test expects the signal to end the call and its request
// to be removed; the other starts the program with the signals ignored and expects a normal
// answer. Everything lives under root_: home holds the library into which SetUp installs the
// shortcut, and tmp is the program's TMPDIR, where the tests look for its request. SetUp leaves
// root_ empty when there is no secret store.
class InterruptTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::PrivateSecretStore::forCurrentTest() == nullptr) {
            return;
        }
        // A writable array, because mkdtemp replaces the X characters in place; root_ takes the
        // finished name.
        char pattern[] = "/tmp/InterruptTests-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directory(temporary());
        test::RunOptions options;
        options.environment["TALLISK_SIMULATOR_HOME"] = root_ + "/home";
        ASSERT_EQ(test::runProcess({TALLISK_TEST_FAKE_SHORTCUTS, "simulator", "install"}, options).status, 0);
    }
    void TearDown() override {
        // Removal errors land here instead of being thrown out of TearDown.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    std::string temporary() const { return root_ + "/tmp"; }

    // Starts `tallisk call list_workouts` against an app that takes its time to answer.
    test::PipedProcess startSlowCall() const {
        test::PipedProcessOptions options;
        options.droppedVariables = {"TMPDIR=", "TALLISK_SIMULATOR_"};
        // The delay of 60 seconds outlasts the wait for the shortcut run, about 30 seconds, so the
        // call is still unanswered when the signal arrives.
        options.environment = {{"TMPDIR", temporary()},
                               {"TALLISK_SIMULATOR_HOME", root_ + "/home"},
                               {"TALLISK_SIMULATOR_DELAY", "60"}};
        options.pipeInput = false;
        options.pipeOutput = false;
        return test::PipedProcess({TALLISK_TEST_SIMULATED_CLI, "call", "list_workouts"}, options);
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
        test::PipedProcess call = startSlowCall();
        pid_t pid = call.pid();
        ASSERT_GT(pid, 0);
        // Interrupt once the request file is written and the shortcut runs.
        std::set<pid_t> runs;
        // At most 3000 rounds of 10 ms, so at least 30 seconds pass before the test gives up.
        for (int attempt = 0; attempt < 3000 && runs.empty(); ++attempt) {
            std::this_thread::sleep_for(10ms);
            bool requestWritten = false;
            // The request file lies one level down, in a directory the call makes inside TMPDIR.
            for (const auto& entry : fs::directory_iterator(temporary())) {
                requestWritten = requestWritten || fs::exists(entry.path() / "request.json");
            }
            // Children count only once the file exists, so the signal finds both a file to remove
            // and a run to stop.
            if (requestWritten) {
                runs = test::childrenOf(pid);
            }
        }
        ASSERT_FALSE(runs.empty()) << "the shortcut never started";
        ASSERT_EQ(::kill(pid, c.signal), 0);

        int status = call.wait();
        // The program must die of the signal itself, not exit with a code that imitates it. For
        // SIGINT, signal 2, a shell then reports 130.
        EXPECT_TRUE(WIFSIGNALED(status)) << "status " << status;
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), c.signal) << "the shell reports 128 + N";
        }
        EXPECT_TRUE(fs::is_empty(temporary())) << "no TalliskCLI- directory is left";
        // These are children of the program, not of the test, so the test cannot wait for them and
        // watches their process ids instead.
        for (pid_t run : runs) {
            EXPECT_TRUE(test::eventuallyStops(run)) << "the shortcut run was terminated";
        }
    }
}

// Started as nohup or a shell's background job starts it, with the interrupts ignored: they stay ignored, and the
// call ends as it would have without them.
TEST_F(InterruptTest, InterruptsIgnoredWhenItStartedStayIgnored) {
    test::RunOptions setup;
    // The same home as the call below, so that the key issued here belongs to the simulated app
    // that answers it.
    setup.environment["TALLISK_SIMULATOR_HOME"] = root_ + "/home";
    test::RunResult issued = test::runProcess({TALLISK_TEST_FAKE_SHORTCUTS, "simulator", "issue-key"}, setup);
    ASSERT_EQ(issued.status, 0) << issued.err;
    setup.input = issued.out;
    test::RunResult saved = test::runProcess({TALLISK_TEST_SIMULATED_CLI, "auth", "configure"}, setup);
    ASSERT_EQ(saved.status, 0) << saved.err;

    test::PipedProcessOptions options;
    options.droppedVariables = {"TMPDIR=", "TALLISK_SIMULATOR_"};
    // Two seconds leave time to send the signals during the call, yet the answer comes well within
    // the 60 seconds allowed for reading.
    options.environment = {{"TMPDIR", temporary()},
                           {"TALLISK_SIMULATOR_HOME", root_ + "/home"},
                           {"TALLISK_SIMULATOR_DELAY", "2"}};
    options.pipeInput = false;
    // An empty trap makes the shell ignore the signals, and ignored signals stay ignored across
    // exec. The exec also keeps the process id, so call.pid() is the program itself; $0 is the
    // path given after the script.
    test::PipedProcess call({"/bin/sh", "-c", "trap '' HUP INT TERM; exec \"$0\" call list_workouts",
                             TALLISK_TEST_SIMULATED_CLI},
                            options);
    pid_t pid = call.pid();
    ASSERT_GT(pid, 0);
    std::set<pid_t> runs;
    for (int attempt = 0; attempt < 3000 && runs.empty(); ++attempt) {
        std::this_thread::sleep_for(10ms);
        runs = test::childrenOf(pid);
    }
    ASSERT_FALSE(runs.empty()) << "the shortcut never started";
    for (int signal : {SIGHUP, SIGINT, SIGTERM}) {
        ASSERT_EQ(::kill(pid, signal), 0);
    }
    // The output is read to its end before the wait, so the program cannot be stuck on a full
    // pipe.
    std::string output = call.readRest(std::chrono::steady_clock::now() + 60s);
    int status = call.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_NE(output.find("\"workouts\""), std::string::npos) << output;
    // The options still carry the key as input from auth configure. TearDown clears no key, so the
    // test does it here; the checks above use EXPECT, so a wrong answer does not skip this.
    setup.input.clear();
    test::runProcess({TALLISK_TEST_SIMULATED_CLI, "auth", "clear"}, setup);
}

#endif

} // namespace
} // namespace tallisk
