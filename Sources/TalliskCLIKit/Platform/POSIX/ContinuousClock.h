// Pauses measured on a clock that keeps counting while the computer sleeps.
#pragma once

#include <chrono>

namespace tallisk::platform {

/// Suspends the calling thread for `duration` as measured on a monotonic clock that counts through system
/// sleep (CLOCK_BOOTTIME on Linux, CLOCK_MONOTONIC on macOS), so a lid closed mid-wait still uses up the wait.
/// Interrupted pauses resume until the whole duration has passed.
void sleepOnContinuousClock(std::chrono::nanoseconds duration);

} // namespace tallisk::platform
