// Runs a program for a test and collects what it wrote and how it ended.
#include "ProcessRunner.h"

#include "CloseOnExecPipe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tallisk::test {

RunResult runProcess(const std::vector<std::string>& arguments, const RunOptions& options) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        if (equals != std::string::npos) {
            environment[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : options.environment) {
        if (value == kUnsetVariable) {
            environment.erase(name);
        } else {
            environment[name] = value;
        }
    }
    std::vector<std::string> environmentTexts;
    for (const auto& [name, value] : environment) {
        environmentTexts.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& text : environmentTexts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::vector<std::string> argumentCopies = arguments;
    std::vector<char*> argv;
    for (auto& text : argumentCopies) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    int inPipe[2], outPipe[2], errPipe[2];
    if (makeCloseOnExecPipe(inPipe) != 0 || makeCloseOnExecPipe(outPipe) != 0 || makeCloseOnExecPipe(errPipe) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    pid_t pid = -1;
    int spawnError = 0;
    if (options.workingDirectory.empty()) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
        spawnError = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
    } else {
        // posix_spawn has no portable change of directory (the _np action is deprecated on macOS), so fork: the
        // child makes only async-signal-safe calls before exec, as a process with threads requires.
        const char* directory = options.workingDirectory.c_str();
        pid = ::fork();
        if (pid == 0) {
            if (::dup2(inPipe[0], 0) < 0 || ::dup2(outPipe[1], 1) < 0 || ::dup2(errPipe[1], 2) < 0 ||
                ::chdir(directory) != 0) {
                ::_exit(127);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (pid < 0) {
            spawnError = errno;
        }
    }
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    RunResult result;
    if (spawnError != 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        ADD_FAILURE() << "could not start " << arguments[0] << ": " << std::strerror(spawnError);
        return result;
    }
    std::signal(SIGPIPE, SIG_IGN);
    fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
    std::size_t inputOffset = 0;
    int inFd = inPipe[1];
    if (options.input.empty()) {
        close(inFd);
        inFd = -1;
    }
    int outFd = outPipe[0], errFd = errPipe[0];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.timeoutSeconds);
    bool killed = false;
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[3];
        int count = 0;
        if (outFd >= 0) fds[count++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[count++] = {errFd, POLLIN, 0};
        if (inFd >= 0) fds[count++] = {inFd, POLLOUT, 0};
        auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (remaining.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        int ready = poll(fds, static_cast<nfds_t>(count), static_cast<int>(remaining.count()));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == inFd) {
                ssize_t written = write(inFd, options.input.data() + inputOffset, options.input.size() - inputOffset);
                if (written > 0) inputOffset += static_cast<std::size_t>(written);
                if (written < 0 && errno != EAGAIN) inputOffset = options.input.size();
                if (inputOffset == options.input.size()) {
                    close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buffer[65536];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                (fds[i].fd == outFd ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                (fds[i].fd == outFd ? outFd : errFd) = -1;
            }
        }
    }
    for (int fd : {inFd, outFd, errFd}) {
        if (fd >= 0) close(fd);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (killed) {
        ADD_FAILURE() << arguments[0] << " did not finish within " << options.timeoutSeconds << " seconds";
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

} // namespace tallisk::test
