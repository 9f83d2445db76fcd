// Removes our private directories and stops our children when the process is interrupted.
#include "Platform/POSIX/InterruptCleanup.h"

#include "Platform/POSIX/TemporaryDirectory.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <pthread.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <vector>

namespace tallisk::platform {
namespace {

struct Registry {
    std::recursive_mutex mutex;
    std::vector<pid_t> children;
    // Each directory's path and the descriptor its owner holds open (closed by the owner, after unregistering).
    std::map<std::string, int> directories;
    // Set once the process has begun to end: nothing may be started or made that would outlive it.
    bool closed = false;
    std::atomic<bool> installed{false};
    // The signal taken by the signal thread, set before it waits for the lock.
    std::atomic<int> arrived{0};
    // The signal thread, and how it answers a check before a normal exit (see awaitInterruptHandling).
    pthread_t signalThread{};
    std::mutex checkMutex;
    std::condition_variable checkAnswered;
    unsigned long checksAsked = 0;
    unsigned long checksAnswered = 0;
    unsigned long checksSettled = 0;
};

// Whether SIGPIPE was ignored by whoever started us, before this process ignored it for itself.
std::atomic<bool> pipeSignalInheritedIgnored{false};

// Sent by this process to its own signal thread only, to ask whether an interrupt is being handled.
constexpr int kCheckSignal = SIGUSR2;

// Never destroyed: the signal thread and background reapers may still use it while static objects are
// being torn down at exit.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

bool isIgnored(int signalNumber) noexcept {
    struct sigaction current {};
    return sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// The interrupts this process answers: a signal that whoever started us ignored (as nohup and a shell's
// background jobs do) stays ignored, so it is neither blocked nor waited for.
sigset_t interruptSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        if (!isIgnored(signalNumber)) {
            sigaddset(&signals, signalNumber);
        }
    }
    sigaddset(&signals, kCheckSignal);
    return signals;
}

bool hasExited(pid_t pid) noexcept {
    siginfo_t info{};
    // Looked at, not reaped: the child's owner reaps it, under the registry lock, after unregistering it.
    int result = 0;
    do {
        result = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (result != 0 && errno == EINTR);
    return result != 0 || info.si_pid == pid;
}

// Caller holds the registry lock, so no registered child is reaped (and its pid reused) meanwhile.
void stopChildren(const std::vector<pid_t>& children) noexcept {
    for (pid_t pid : children) {
        ::kill(pid, SIGTERM);
    }
    killAfter(children, std::chrono::steady_clock::now() + kTerminationGrace);
}

// Caller holds the registry lock.
void cleanUpLocked(Registry& state) noexcept {
    // Children are stopped first, so that they stop writing into the directories removed next; the
    // directories may hold the access key.
    stopChildren(state.children);
    for (const auto& [path, descriptor] : state.directories) {
        removeDirectory(descriptor, path);
    }
    state.directories.clear();
}

// Ends the process by `signalNumber` with its default action, whichever thread calls it.
[[noreturn]] void endBySignal(int signalNumber) noexcept {
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signalNumber, &defaultAction, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signalNumber);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signalNumber);
    std::_Exit(128 + signalNumber);
}

[[noreturn]] void handleInterrupts(sigset_t signals) {
    Registry& state = registry();
    int signalNumber = 0;
    for (;;) {
        if (sigwait(&signals, &signalNumber) != 0) {
            continue;
        }
        if (signalNumber != kCheckSignal) {
            break;
        }
        // Back from sigwait with nothing taken: any interrupt that came before the check is still pending, and
        // stays so until the asker has looked, as no signal is taken until then.
        std::unique_lock lock(state.checkMutex);
        state.checksAnswered = state.checksAsked;
        state.checkAnswered.notify_all();
        state.checkAnswered.wait(lock, [&state] { return state.checksSettled >= state.checksAnswered; });
    }
    {
        std::lock_guard lock(state.checkMutex);
        state.arrived = signalNumber;
        state.checkAnswered.notify_all();
    }
    // Taken and never released: registrations and normal exits wait here until the signal ends the process.
    state.mutex.lock();
    cleanUpLocked(state);
    endBySignal(signalNumber);
}

// The interrupt that has come, taken by the signal thread or still pending for it; 0 when none has.
int arrivedInterrupt(Registry& state) noexcept {
    if (int taken = state.arrived.load(); taken != 0) {
        return taken;
    }
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        return 0;
    }
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigismember(&pending, signalNumber)) {
            return signalNumber;
        }
    }
    return 0;
}

} // namespace

void installInterruptCleanup() {
    Registry& state = registry();
    std::lock_guard lock(state.mutex);
    if (state.installed) {
        return;
    }
    sigset_t signals = interruptSignals();
    int error = pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), "pthread_sigmask");
    }
    std::thread signalThread(handleInterrupts, signals);
    state.signalThread = signalThread.native_handle();
    signalThread.detach();
    state.installed = true;
}

void killAfter(std::vector<pid_t> children, std::chrono::steady_clock::time_point deadline) noexcept {
    for (;;) {
        children.erase(std::remove_if(children.begin(), children.end(), hasExited), children.end());
        if (children.empty() || std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (pid_t pid : children) {
        ::kill(pid, SIGKILL);
    }
}

void cleanUpRegisteredResources() noexcept {
    Registry& state = registry();
    std::lock_guard lock(state.mutex);
    cleanUpLocked(state);
}

void cleanUpForExit() noexcept {
    Registry& state = registry();
    std::lock_guard lock(state.mutex);
    cleanUpLocked(state);
    state.closed = true;
}

void ignorePipeSignal() noexcept {
    pipeSignalInheritedIgnored = isIgnored(SIGPIPE);
    ::signal(SIGPIPE, SIG_IGN);
}

sigset_t signalsToResetInChildren() noexcept {
    sigset_t signals;
    sigemptyset(&signals);
    if (!pipeSignalInheritedIgnored.load()) {
        sigaddset(&signals, SIGPIPE);
    }
    return signals;
}

std::unique_lock<std::recursive_mutex> deferInterruptCleanup() { return std::unique_lock(registry().mutex); }

void awaitInterruptHandling() noexcept {
    Registry& state = registry();
    // The signal thread may have taken an interrupt from the queue and not yet recorded it, and then neither
    // `arrived` nor the pending set shows it. So it is asked first: it answers only from sigwait, and by then an
    // interrupt taken before the question is recorded, and one not yet taken is still pending. The wait is
    // bounded, as the thread may be held up behind the deferral lock this thread can hold.
    if (state.installed) {
        std::unique_lock check(state.checkMutex);
        const unsigned long asked = ++state.checksAsked;
        if (pthread_kill(state.signalThread, kCheckSignal) == 0) {
            state.checkAnswered.wait_for(check, std::chrono::seconds(2), [&state, asked] {
                return state.checksAnswered >= asked || state.arrived.load() != 0;
            });
        }
    }
    {
        std::lock_guard lock(state.mutex);
        // The signal thread may not have reached the lock yet, or cannot reach it because this thread holds it:
        // whichever thread gets here first cleans up and ends the process with the signal.
        if (int signalNumber = state.installed ? arrivedInterrupt(state) : 0; signalNumber != 0) {
            cleanUpLocked(state);
            endBySignal(signalNumber);
        }
    }
    // Decided: the signal thread may take signals again.
    std::lock_guard check(state.checkMutex);
    state.checksSettled = std::max(state.checksSettled, state.checksAsked);
    state.checkAnswered.notify_all();
}

void registerChild(pid_t pid) {
    Registry& state = registry();
    std::lock_guard lock(state.mutex);
    if (state.closed) {
        throw std::system_error(ECANCELED, std::generic_category(), "The program is ending");
    }
    state.children.push_back(pid);
}

void unregisterChild(pid_t pid) noexcept {
    Registry& state = registry();
    std::lock_guard lock(state.mutex);
    auto found = std::find(state.children.begin(), state.children.end(), pid);
    if (found != state.children.end()) {
        state.children.erase(found);
    }
}

void registerDirectory(const std::string& path, int descriptor) {
    Registry& state = registry();
    std::lock_guard lock(state.mutex);
    if (state.closed) {
        throw std::system_error(ECANCELED, std::generic_category(), "The program is ending");
    }
    state.directories[path] = descriptor;
}

void unregisterDirectory(const std::string& path) noexcept {
    Registry& state = registry();
    std::lock_guard lock(state.mutex);
    state.directories.erase(path);
}

} // namespace tallisk::platform
