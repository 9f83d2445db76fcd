// Threads that the program starts for work and joins, all with one stack size chosen here rather than left to the
// system, and the one rule for running work beside the current thread. Threads that are left detached (the signal
// thread, the reaper of a child given up on, a secret-store lookup that may never end) are std::thread: never
// joined, they need neither this owner nor a deep stack.
#pragma once

#include <cstddef>
#include <functional>
#include <pthread.h>

namespace tallisk::platform {

/// Move-only owner of one running thread; joins it when destroyed or replaced, as a finished task should be.
class WorkerThread {
public:
    /// The stack of every worker: 8 MiB, what Linux gives the main thread by default. Left to the system, a
    /// new thread gets the stack limit on Linux but only 512 KiB on macOS, and JSON values are walked
    /// recursively up to the reader's depth limit; with this size, whatever the reading thread can handle,
    /// a worker can too. Only the pages a thread touches take memory.
    static constexpr std::size_t kStackSize = std::size_t{8} << 20;

    /// Runs `body` on a new thread with the calling thread's signal mask; an exception escaping `body` ends the
    /// process, as with std::thread. Throws std::system_error when the system cannot start the thread.
    static WorkerThread start(std::function<void()> body);

    /// Owns no thread.
    WorkerThread() noexcept = default;
    /// Takes over the thread of `other`.
    WorkerThread(WorkerThread&& other) noexcept;
    /// Joins the owned thread, then takes over the one of `other`.
    WorkerThread& operator=(WorkerThread&& other) noexcept;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    /// Joins the owned thread.
    ~WorkerThread();

    /// Whether a thread is owned and not yet joined.
    bool joinable() const noexcept { return running_; }
    /// Waits for the owned thread to end; does nothing when there is none. Never call it from that thread.
    void join() noexcept;

private:
    explicit WorkerThread(pthread_t thread) noexcept : thread_(thread), running_(true) {}

    pthread_t thread_{};
    bool running_ = false;
};

/// Work that runs beside the thread that needs it once it is large enough to pay for a second thread.
enum class WorkBeside {
    /// The second half of a regular file, read while the calling thread reads the first; sized by the file.
    fileHalf,
    /// A tool result's walk into its compact text, while its pretty text is made from it; sized by the
    /// response text that holds the result.
    toolResultWalk,
};

/// The size from which `kind` runs on a second thread.
std::size_t secondThreadFrom(WorkBeside kind) noexcept;

/// Runs `work` of `size` bytes beside the calling thread: on a thread of its own from secondThreadFrom(kind)
/// on, when one can be started; otherwise on the calling thread, before this returns. The returned owner,
/// which owns no thread in the second case, joins it. Throws only what `work` throws when it runs here.
WorkerThread runBeside(WorkBeside kind, std::size_t size, std::function<void()> work);

} // namespace tallisk::platform
