// Runs code in a child process whose standard streams are a pseudo-terminal, and types at it.
#include "PseudoTerminal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#ifdef __APPLE__
#include <util.h>
#else
#include <pty.h>
#endif

namespace tallisk::test {

TerminalResult runOnTerminal(const TerminalRun& run) {
    TerminalResult result;
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return result;
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        ::close(master);
        ::close(slave);
        return result;
    }
    if (pid == 0) {
        ::setsid();
        if (run.controllingTerminal) {
            ::ioctl(slave, TIOCSCTTY, 0);
        }
        ::dup2(slave, 0);
        ::dup2(slave, 1);
        ::dup2(slave, 2);
        ::_exit(run.child());
    }
    ::close(slave);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(run.timeoutSeconds);
    std::vector<TerminalStep> steps;
    if (!run.waitFor.empty()) {
        steps.push_back({run.waitFor, run.typed});
    }
    steps.insert(steps.end(), run.then.begin(), run.then.end());
    std::size_t nextStep = 0;
    std::size_t searchFrom = 0;
    bool killed = false;
    for (;;) {
        while (nextStep < steps.size()) {
            const std::size_t found = result.transcript.find(steps[nextStep].waitFor, searchFrom);
            if (found == std::string::npos) {
                break;
            }
            searchFrom = found + steps[nextStep].waitFor.size();
            std::string_view keys = steps[nextStep].typed;
            ++nextStep;
            while (!keys.empty()) {
                ssize_t written = ::write(master, keys.data(), keys.size());
                if (written < 0 && errno == EINTR) {
                    continue;
                }
                if (written <= 0) {
                    break;
                }
                keys.remove_prefix(static_cast<std::size_t>(written));
            }
        }
        auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // select, not poll: macOS's poll does not serve terminal devices.
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(master, &readable);
        timeval timeout{};
        timeout.tv_sec = static_cast<decltype(timeout.tv_sec)>(remaining.count() / 1000);
        timeout.tv_usec = static_cast<decltype(timeout.tv_usec)>((remaining.count() % 1000) * 1000);
        int ready = ::select(master + 1, &readable, nullptr, nullptr, &timeout);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;
        }
        char buffer[4096];
        ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Linux reports the closing of the last slave descriptor as EIO, macOS as end of file.
        if (got <= 0) {
            break;
        }
        result.transcript.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(master);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (killed) {
        ADD_FAILURE() << "the terminal child did not finish within " << run.timeoutSeconds
                      << " seconds; transcript so far: " << result.transcript;
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

} // namespace tallisk::test
