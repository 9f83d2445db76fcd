// Starts a child without a shell and collects its output while waiting for it.
#include "Platform/POSIX/ChildProcess.h"

#include "Platform/POSIX/FileReading.h"
#include "Platform/POSIX/InterruptCleanup.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tallisk::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The longest the wait loop sleeps between checks of a child whose pipes are already closed.
constexpr auto kLongestNap = std::chrono::milliseconds(50);
// The first nap after both pipes end: a child that has just exited becomes reapable within microseconds
// of closing its pipes, so the naps start short and double up to kLongestNap.
constexpr auto kFirstNap = std::chrono::microseconds(20);

[[noreturn]] void throwSystemError(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A pipe whose both ends close on exec, the read end non-blocking, and neither end one of the standard
// descriptors (so that dup2 onto 1 or 2 in the child never meets an end already sitting there).
void makePipe(UniqueFd& readEnd, UniqueFd& writeEnd, const std::string& executable) {
    int fds[2];
#if defined(__APPLE__)
    // macOS has no pipe2: between pipe() and fcntl() a child spawned by another thread could inherit these ends,
    // unless it is spawned as ours are, closing every descriptor not named (POSIX_SPAWN_CLOEXEC_DEFAULT).
    if (::pipe(fds) != 0) {
        throwSystemError(errno, "Could not start " + executable);
    }
    UniqueFd first(fds[0]);
    UniqueFd second(fds[1]);
    for (int fd : fds) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
            throwSystemError(errno, "Could not start " + executable);
        }
    }
#else
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throwSystemError(errno, "Could not start " + executable);
    }
    UniqueFd first(fds[0]);
    UniqueFd second(fds[1]);
#endif
    for (UniqueFd* end : {&first, &second}) {
        if (end->get() <= STDERR_FILENO) {
            int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
            if (moved < 0) {
                throwSystemError(errno, "Could not start " + executable);
            }
            end->reset(moved);
        }
    }
    int flags = ::fcntl(first.get(), F_GETFL);
    if (flags < 0 || ::fcntl(first.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        throwSystemError(errno, "Could not start " + executable);
    }
    readEnd = std::move(first);
    writeEnd = std::move(second);
}

class SpawnSettings {
public:
    SpawnSettings() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attributes_);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }
    posix_spawn_file_actions_t* actions() { return &actions_; }
    posix_spawnattr_t* attributes() { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
};

int exitStatusFrom(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        return WEXITSTATUS(waitStatus);
    }
    if (WIFSIGNALED(waitStatus)) {
        return 128 + WTERMSIG(waitStatus);
    }
    return -1;
}

// Reaps a child that its owner stopped waiting for, so that no zombie stays behind in a long-running process;
// one that was asked to terminate and still runs at `killDeadline` is killed.
void reapInBackground(pid_t pid, Clock::time_point killDeadline) {
    if (killDeadline != Clock::time_point::max()) {
        killAfter({pid}, killDeadline);
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    // Forget the pid before it can be reused, then reap.
    auto lock = deferInterruptCleanup();
    unregisterChild(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Keeps the start of a stream, up to kKeptOutput bytes, then the cut mark; later bytes are read and dropped, so
// that the child never blocks on a full pipe and a flood costs no memory. The cut falls between characters.
void keepOutput(std::string& into, bool& cut, std::string_view read) {
    if (cut) {
        return;
    }
    if (into.size() + read.size() <= ChildProcess::kKeptOutput) {
        into.append(read);
        return;
    }
    const std::size_t taken = ChildProcess::kKeptOutput - into.size();
    into.append(read.substr(0, taken));
    auto isContinuation = [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; };
    if (isContinuation(read[taken])) {
        for (int back = 0; back < 3 && !into.empty() && isContinuation(into.back()); ++back) {
            into.pop_back();
        }
        if (!into.empty() && static_cast<unsigned char>(into.back()) >= 0xC0) {
            into.pop_back();
        }
    }
    into.append(ChildProcess::cutMark());
    cut = true;
}

} // namespace

const std::string& ChildProcess::cutMark() {
    static const std::string mark = " [\u2026 cut at " + describeByteCount(kKeptOutput) + "]";
    return mark;
}

ChildProcess ChildProcess::start(const std::string& executable, const std::vector<std::string>& arguments,
                                 Stream standardOutput, Stream standardError) {
    ChildProcess child;
    UniqueFd outputWriteEnd;
    UniqueFd errorWriteEnd;
    SpawnSettings settings;
    auto connect = [&](Stream stream, int target, UniqueFd& readEnd, UniqueFd& writeEnd) {
        int error = 0;
        if (stream == Stream::pipe) {
            makePipe(readEnd, writeEnd, executable);
            error = posix_spawn_file_actions_adddup2(settings.actions(), writeEnd.get(), target);
        } else {
            error = posix_spawn_file_actions_addopen(settings.actions(), target, "/dev/null", O_WRONLY, 0);
        }
        if (error != 0) {
            throwSystemError(error, "Could not start " + executable);
        }
    };
    connect(standardOutput, STDOUT_FILENO, child.standardOutputPipe_, outputWriteEnd);
    connect(standardError, STDERR_FILENO, child.standardErrorPipe_, errorWriteEnd);
#if defined(__APPLE__)
    // Everything not named here closes in the child, whatever its close-on-exec flag: standard input is named to
    // be inherited (when we have one; naming a closed descriptor would fail the start), standard output and
    // error are set by the actions above.
    if (::fcntl(STDIN_FILENO, F_GETFD) >= 0) {
        if (int error = posix_spawn_file_actions_addinherit_np(settings.actions(), STDIN_FILENO); error != 0) {
            throwSystemError(error, "Could not start " + executable);
        }
    }
#endif

    // Our own process blocks the interrupt signals for its cleanup thread: the child starts with an empty mask.
    // Dispositions are the ones we were given (a signal our parent ignored stays ignored), but for those we
    // changed for ourselves.
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    sigset_t defaults = signalsToResetInChildren();
#if defined(__APPLE__)
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#endif
    if (int error = posix_spawnattr_setflags(settings.attributes(), flags); error != 0) {
        throwSystemError(error, "Could not start " + executable);
    }
    posix_spawnattr_setsigmask(settings.attributes(), &emptyMask);
    posix_spawnattr_setsigdefault(settings.attributes(), &defaults);

    std::vector<std::string> argumentCopies;
    argumentCopies.reserve(arguments.size() + 1);
    argumentCopies.push_back(executable);
    argumentCopies.insert(argumentCopies.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(argumentCopies.size() + 1);
    for (auto& argument : argumentCopies) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    // Start and register under one lock, so that an interrupt cannot fall between the two.
    auto lock = deferInterruptCleanup();
    pid_t pid = -1;
    int error = posix_spawn(&pid, executable.c_str(), settings.actions(), settings.attributes(), argv.data(), environ);
    if (error != 0) {
        throwSystemError(error, "Could not start " + executable);
    }
    child.pid_ = pid;
    try {
        registerChild(pid);
    } catch (...) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        child.pid_ = -1;
        throw;
    }
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exited_(other.exited_),
      exitStatus_(other.exitStatus_),
      killDeadline_(other.killDeadline_),
      standardOutputPipe_(std::move(other.standardOutputPipe_)),
      standardErrorPipe_(std::move(other.standardErrorPipe_)),
      standardOutput_(std::move(other.standardOutput_)),
      standardError_(std::move(other.standardError_)),
      standardOutputCut_(other.standardOutputCut_),
      standardErrorCut_(other.standardErrorCut_) {}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0 || exited_) {
        return;
    }
    try {
        std::thread(reapInBackground, pid_, killDeadline_).detach();
    } catch (const std::system_error&) {
        // Without a thread the child is left for the system to reap when we exit; nothing else can be done
        // without blocking here.
    }
}

bool ChildProcess::waitUntil(std::chrono::steady_clock::time_point deadline) {
    if (pid_ <= 0) {
        return exited_;
    }
    std::array<char, 65536> buffer{};
    auto nap = std::chrono::duration_cast<Clock::duration>(kFirstNap);

    // Reads what is available now; closes the pipe at its end or on an error other than "try again".
    auto drain = [&](UniqueFd& pipe, std::string& into, bool& cut) {
        while (pipe) {
            ssize_t count = ::read(pipe.get(), buffer.data(), buffer.size());
            if (count > 0) {
                keepOutput(into, cut, std::string_view(buffer.data(), static_cast<std::size_t>(count)));
                continue;
            }
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            }
            pipe.reset();
        }
    };
    auto checkExit = [&] {
        if (exited_) {
            return;
        }
        // Reap and forget under the registry lock, so that interrupt cleanup never signals a reused pid.
        auto lock = deferInterruptCleanup();
        int status = 0;
        pid_t result = 0;
        do {
            result = ::waitpid(pid_, &status, WNOHANG);
        } while (result < 0 && errno == EINTR);
        if (result == pid_) {
            unregisterChild(pid_);
            exited_ = true;
            exitStatus_ = exitStatusFrom(status);
        } else if (result < 0) {
            // Someone else reaped it (ECHILD): it has ended, and its status is lost.
            unregisterChild(pid_);
            exited_ = true;
            exitStatus_ = -1;
        }
    };

    for (;;) {
        checkExit();
        if (exited_) {
            // Whatever the child wrote is in the pipes already; a grandchild holding them open must not
            // keep us waiting.
            drain(standardOutputPipe_, standardOutput_, standardOutputCut_);
            drain(standardErrorPipe_, standardError_, standardErrorCut_);
            standardOutputPipe_.reset();
            standardErrorPipe_.reset();
            return true;
        }
        auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        auto remaining = deadline - now;
        std::array<pollfd, 2> fds{};
        nfds_t count = 0;
        for (UniqueFd* pipe : {&standardOutputPipe_, &standardErrorPipe_}) {
            if (*pipe) {
                fds[count++] = pollfd{pipe->get(), POLLIN, 0};
            }
        }
        if (count > 0) {
            auto wait = std::min<Clock::duration>(remaining, kLongestNap);
            auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
            int ready = ::poll(fds.data(), count, static_cast<int>(milliseconds));
            if (ready < 0 && errno != EINTR && errno != EAGAIN) {
                throwSystemError(errno, "Could not wait for the child process");
            }
            drain(standardOutputPipe_, standardOutput_, standardOutputCut_);
            drain(standardErrorPipe_, standardError_, standardErrorCut_);
        } else {
            // Both pipes have ended: the child is exiting, or it closed them and lives on.
            auto wait = std::min<Clock::duration>({remaining, nap, Clock::duration(kLongestNap)});
            std::this_thread::sleep_for(wait);
            nap = std::min<Clock::duration>(nap * 2, kLongestNap);
        }
    }
}

void ChildProcess::wait() { waitUntil(Clock::time_point::max()); }

void ChildProcess::terminate() noexcept {
    if (pid_ > 0 && !exited_) {
        ::kill(pid_, SIGTERM);
        killDeadline_ = std::min(killDeadline_, Clock::now() + kTerminationGrace);
    }
}

} // namespace tallisk::platform
