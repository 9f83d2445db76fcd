// A program started for a test with pipes on its standard streams.
#include "PipedProcess.h"

#include "CloseOnExecPipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tallisk::test {
namespace {

std::vector<std::string> environmentFor(const PipedProcessOptions& options) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        auto equals = text.find('=');
        bool dropped = std::any_of(options.droppedVariables.begin(), options.droppedVariables.end(),
                                   [&](const std::string& prefix) { return text.rfind(prefix, 0) == 0; });
        if (equals != std::string::npos && !dropped) {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : options.environment) {
        variables[name] = value;
    }
    std::vector<std::string> texts;
    for (const auto& [name, value] : variables) {
        texts.push_back(name + "=" + value);
    }
    return texts;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

int waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

} // namespace

PipedProcess::PipedProcess(const std::vector<std::string>& arguments, const PipedProcessOptions& options) {
    // A program that has gone must show as a failed write, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> environment = environmentFor(options);
    std::vector<char*> envp = pointersTo(environment);
    std::vector<std::string> words = arguments;
    std::vector<char*> argv = pointersTo(words);

    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    if ((options.pipeInput && makeCloseOnExecPipe(toChild) != 0) ||
        (options.pipeOutput && makeCloseOnExecPipe(fromChild) != 0)) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        for (int fd : {toChild[0], toChild[1]}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.pipeInput) {
        posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (options.pipeOutput) {
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {toChild[0], fromChild[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    input_ = toChild[1];
    output_ = fromChild[0];
    if (error != 0) {
        ADD_FAILURE() << "could not start " << arguments.at(0) << ": " << std::strerror(error);
        return;
    }
    pid_ = pid;
}

PipedProcess::~PipedProcess() {
    closeInput();
    closeOutput();
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitForExit(pid_);
    }
}

bool PipedProcess::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t count = ::write(input_, bytes.data(), bytes.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

std::optional<std::string> PipedProcess::readLine(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (auto lineFeed = buffer_.find('\n', scanned_); lineFeed != std::string::npos) {
            std::string line = buffer_.substr(0, lineFeed);
            buffer_.erase(0, lineFeed + 1);
            scanned_ = 0;
            return line;
        }
        // Lines can be megabytes long: look only at what came since the last search.
        scanned_ = buffer_.size();
        if (ended_ || std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        fill(deadline);
    }
}

std::string PipedProcess::readRest(std::chrono::steady_clock::time_point deadline) {
    while (!ended_ && std::chrono::steady_clock::now() < deadline) {
        fill(deadline);
    }
    std::string rest;
    rest.swap(buffer_);
    scanned_ = 0;
    return rest;
}

void PipedProcess::fill(std::chrono::steady_clock::time_point deadline) {
    if (output_ < 0) {
        ended_ = true;
        return;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{output_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 1000))) <= 0) {
        return;
    }
    char chunk[65536];
    ssize_t count = ::read(output_, chunk, sizeof chunk);
    if (count > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
        ended_ = true;
    }
}

void PipedProcess::closeInput() {
    if (input_ >= 0) {
        ::close(input_);
        input_ = -1;
    }
}

void PipedProcess::closeOutput() {
    if (output_ >= 0) {
        ::close(output_);
        output_ = -1;
    }
}

int PipedProcess::wait() {
    if (pid_ <= 0) {
        ADD_FAILURE() << "waited for a program that is not running";
        return -1;
    }
    int status = waitForExit(pid_);
    pid_ = -1;
    return status;
}

int PipedProcess::finish() {
    closeInput();
    return wait();
}

} // namespace tallisk::test
