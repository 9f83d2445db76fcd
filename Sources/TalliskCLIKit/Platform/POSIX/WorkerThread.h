// Threads of the program's own, all started with one stack size chosen here rather than left to the system.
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

} // namespace tallisk::platform
