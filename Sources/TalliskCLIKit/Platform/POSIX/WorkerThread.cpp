// Starting and joining threads through pthreads, which, unlike std::thread, lets the stack size be set.
#include "Platform/POSIX/WorkerThread.h"

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace tallisk::platform {
namespace {

extern "C" void* runWorker(void* argument) {
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
    // Nothing may unwind into the C library's thread start.
    try {
        (*body)();
    } catch (...) {
        std::terminate();
    }
    return nullptr;
}

struct ThreadAttributes {
    pthread_attr_t attributes;
    ThreadAttributes() {
        if (int failure = ::pthread_attr_init(&attributes); failure != 0) {
            throw std::system_error(failure, std::generic_category(), "Could not start a thread");
        }
    }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;
    ~ThreadAttributes() { ::pthread_attr_destroy(&attributes); }
};

} // namespace

WorkerThread WorkerThread::start(std::function<void()> body) {
    ThreadAttributes settings;
    if (int failure = ::pthread_attr_setstacksize(&settings.attributes, kStackSize); failure != 0) {
        throw std::system_error(failure, std::generic_category(), "Could not start a thread");
    }
    auto task = std::make_unique<std::function<void()>>(std::move(body));
    pthread_t thread{};
    if (int failure = ::pthread_create(&thread, &settings.attributes, runWorker, task.get()); failure != 0) {
        throw std::system_error(failure, std::generic_category(), "Could not start a thread");
    }
    // The new thread owns the task now.
    task.release();
    return WorkerThread(thread);
}

WorkerThread::WorkerThread(WorkerThread&& other) noexcept
    : thread_(other.thread_), running_(std::exchange(other.running_, false)) {}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
    if (this != &other) {
        join();
        thread_ = other.thread_;
        running_ = std::exchange(other.running_, false);
    }
    return *this;
}

WorkerThread::~WorkerThread() { join(); }

void WorkerThread::join() noexcept {
    if (running_) {
        ::pthread_join(thread_, nullptr);
        running_ = false;
    }
}

} // namespace tallisk::platform
