// Tests of starting children, collecting their output, time-outs and reaping.
#include "Platform/POSIX/ChildProcess.h"

#include "Platform/POSIX/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>

namespace tallisk::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ChildProcessTest : public ::testing::Test {
protected:
    std::string writeScript(const std::string& name, const std::string& body, mode_t mode = 0755) {
        std::string path = directory_.path() + "/" + name;
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), mode);
        return path;
    }

    // True once the process is gone, neither running nor a zombie; waits a generous while for the reaper.
    static bool eventuallyGone(pid_t pid) {
        for (int attempt = 0; attempt < 1000; ++attempt) {
            if (::kill(pid, 0) != 0 && errno == ESRCH) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    TemporaryDirectory directory_ = TemporaryDirectory::create("ChildProcessTests-");
};

TEST_F(ChildProcessTest, CollectsOutputAndExitStatus) {
    struct Case {
        const char* name;
        std::string script;
        int status;
        std::string out;
        std::string err;
        std::size_t outSize;
        std::size_t errSize;
    };
    const Case cases[] = {
        {"success with both streams", "printf 'hello'; printf 'oops' >&2", 0, "hello", "oops", 5, 4},
        {"exit code", "echo partial; exit 3", 3, "partial\n", "", 8, 0},
        {"signal death is 128 + N", "kill -KILL $$", 128 + SIGKILL, "", "", 0, 0},
        {"termination signal", "kill -TERM $$", 128 + SIGTERM, "", "", 0, 0},
        // More than any pipe buffer on both streams at once: a reader that drained one stream at a time stalls.
        // Each is read to its end, and its start kept with the mark.
        {"megabytes on both streams",
         "head -c 3000000 /dev/zero | tr '\\0' o & head -c 2000000 /dev/zero | tr '\\0' e >&2; wait", 0, "", "",
         ChildProcess::kKeptOutput + ChildProcess::cutMark().size(), ChildProcess::kKeptOutput + ChildProcess::cutMark().size()},
        // Closes its pipes and lives on: the exit must still be seen, and its status kept.
        {"closes its pipes early", "echo early; exec >&- 2>&-; sleep 0.3; exit 4", 4, "early\n", "", 6, 0},
        // A grandchild keeps the pipes open after the child has gone: the child's exit ends the wait.
        {"grandchild holds the pipes", "sleep 3 & echo done", 0, "done\n", "", 5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto child = ChildProcess::start("/bin/sh", {"-c", c.script});
        EXPECT_TRUE(child.waitUntil(Clock::now() + 30s));
        ASSERT_TRUE(child.hasExited());
        EXPECT_EQ(child.exitStatus(), c.status);
        EXPECT_EQ(child.standardOutput().size(), c.outSize);
        EXPECT_EQ(child.standardError().size(), c.errSize);
        if (c.outSize < 100) {
            EXPECT_EQ(child.standardOutput(), c.out);
            EXPECT_EQ(child.standardError(), c.err);
        } else {
            EXPECT_TRUE(child.standardOutput().ends_with(" [\u2026 cut at 64 KiB]"));
        }
        EXPECT_TRUE(eventuallyGone(child.pid()));
    }
}

TEST_F(ChildProcessTest, RunsTheExecutableWithExactArgumentsAndNoShell) {
    std::string script = writeScript("args.sh", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; printf '%s' \"$0\"");
    auto child = ChildProcess::start(script, {"two words", "", "$HOME", "*"});
    child.wait();
    EXPECT_EQ(child.standardOutput(), "[two words][][$HOME][*]" + script);
}

TEST_F(ChildProcessTest, SendsDiscardedStreamsToTheNullDevice) {
    auto child = ChildProcess::start("/bin/sh", {"-c", "echo out; echo err >&2"}, ChildProcess::Stream::null,
                                     ChildProcess::Stream::null);
    child.wait();
    EXPECT_EQ(child.exitStatus(), 0);
    EXPECT_EQ(child.standardOutput(), "");
    EXPECT_EQ(child.standardError(), "");
}

TEST_F(ChildProcessTest, StopsWaitingAtTheDeadlineAndTerminatesOnRequest) {
    // Our process blocks the interrupt signals for its cleanup thread; the child must still start with the
    // default disposition and an empty mask, or terminate() would do nothing.
    sigset_t interrupts;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGTERM);
    sigaddset(&interrupts, SIGINT);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
    auto child = ChildProcess::start("/bin/sh", {"-c", "echo started; exec sleep 30"});
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    EXPECT_FALSE(child.waitUntil(Clock::now() + 200ms));
    EXPECT_FALSE(child.hasExited());
    EXPECT_EQ(child.standardOutput(), "started\n");
    child.terminate();
    EXPECT_TRUE(child.waitUntil(Clock::now() + 30s));
    EXPECT_EQ(child.exitStatus(), 128 + SIGTERM);
}

// A child that ignores the request to terminate is killed once the grace period has passed, by the background
// reaper that collects it.
TEST_F(ChildProcessTest, KillsAChildThatIgnoresTerminationAfterTheGracePeriod) {
    std::string marker = directory_.path() + "/ready";
    pid_t pid = -1;
    {
        auto child = ChildProcess::start("/bin/sh", {"-c", "trap '' TERM; touch '" + marker + "'; exec sleep 60"});
        pid = child.pid();
        while (::access(marker.c_str(), F_OK) != 0 && !child.hasExited()) {
            child.waitUntil(Clock::now() + 10ms);
        }
        child.terminate();
        EXPECT_FALSE(child.waitUntil(Clock::now() + 50ms));
    }
    // The child outlived its owner; once it is killed, the reaper collects it and no zombie remains.
    EXPECT_TRUE(eventuallyGone(pid));
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

// A signal that whoever started us ignored (nohup, a shell's background job) stays ignored in our children.
TEST_F(ChildProcessTest, LeavesSignalsIgnoredThatWereIgnoredWhenWeStarted) {
    for (int signalNumber : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(signalNumber);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        struct sigaction previous {};
        ASSERT_EQ(::sigaction(signalNumber, &ignore, &previous), 0);
        std::optional<ChildProcess> child;
        try {
            child.emplace(ChildProcess::start(
                "/bin/sh", {"-c", "kill -" + std::to_string(signalNumber) + " $$; echo alive"}));
        } catch (const std::system_error& error) {
            ADD_FAILURE() << error.what();
        }
        ::sigaction(signalNumber, &previous, nullptr);
        ASSERT_TRUE(child);
        child->wait();
        EXPECT_EQ(child->exitStatus(), 0);
        EXPECT_EQ(child->standardOutput(), "alive\n");
    }
}

TEST_F(ChildProcessTest, ThrowsWhenTheExecutableCannotStart) {
    struct Case {
        const char* name;
        std::string executable;
        int error;
    };
    const Case cases[] = {
        {"missing", directory_.path() + "/missing", ENOENT},
        {"not executable", writeScript("plain.sh", "exit 0", 0644), EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ChildProcess::start(c.executable, {});
            ADD_FAILURE() << "started";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code().value(), c.error);
            EXPECT_NE(std::string(error.what()).find(c.executable), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace tallisk::platform
