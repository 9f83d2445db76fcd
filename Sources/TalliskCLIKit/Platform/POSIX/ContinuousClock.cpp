// Pauses on a monotonic clock that counts through system sleep.
#include "Platform/POSIX/ContinuousClock.h"

#include <cerrno>
#include <ctime>

namespace tallisk::platform {
namespace {

#if defined(__linux__)
constexpr clockid_t kContinuousClock = CLOCK_BOOTTIME;
#else
// macOS: CLOCK_MONOTONIC keeps counting while asleep (CLOCK_UPTIME_RAW is the one that stops).
constexpr clockid_t kContinuousClock = CLOCK_MONOTONIC;
#endif

timespec now() {
    timespec value{};
    clock_gettime(kContinuousClock, &value);
    return value;
}

timespec add(timespec base, std::chrono::nanoseconds duration) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    base.tv_sec += static_cast<time_t>(seconds.count());
    base.tv_nsec += static_cast<long>((duration - seconds).count());
    if (base.tv_nsec >= 1'000'000'000L) {
        base.tv_sec += 1;
        base.tv_nsec -= 1'000'000'000L;
    }
    return base;
}

bool isBefore(const timespec& left, const timespec& right) {
    return left.tv_sec < right.tv_sec || (left.tv_sec == right.tv_sec && left.tv_nsec < right.tv_nsec);
}

} // namespace

void sleepOnContinuousClock(std::chrono::nanoseconds duration) {
    if (duration <= std::chrono::nanoseconds::zero()) {
        return;
    }
    const timespec end = add(now(), duration);
#if defined(__linux__)
    // An absolute wake-up time needs no bookkeeping across EINTR.
    int result = 0;
    while ((result = clock_nanosleep(kContinuousClock, TIMER_ABSTIME, &end, nullptr)) == EINTR) {
    }
    if (result == 0) {
        return;
    }
#endif
    // A plain relative sleep would stop counting while the machine sleeps, so wake in short steps and look at
    // the clock; this is also the way on a kernel that cannot sleep on the clock directly.
    for (timespec current = now(); isBefore(current, end); current = now()) {
        long remaining = static_cast<long>(end.tv_sec - current.tv_sec) * 1'000'000'000L + (end.tv_nsec - current.tv_nsec);
        timespec step{0, remaining < 50'000'000L ? remaining : 50'000'000L};
        nanosleep(&step, nullptr);
    }
}

} // namespace tallisk::platform
