// Looks at other processes through kill(2) and /proc: whether one still runs, its parent, its children.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <sys/types.h>

namespace tallisk::test {

/// The fields of /proc/PID/stat after the command name.
struct ProcessState {
    /// One letter: R running, S sleeping, Z zombie, ...
    char state = '?';
    /// The parent's process id.
    pid_t parent = -1;
};

/// The state and parent of `pid`, or nothing when /proc no longer lists it.
std::optional<ProcessState> processState(pid_t pid);

/// Whether `pid` still runs; gone, or a zombie waiting to be reaped, counts as ended (the zombie only where
/// /proc shows it).
bool isRunning(pid_t pid);

/// Checks every 10 ms, for about `patience`, until `pid` no longer runs (as isRunning says); whether it stopped.
bool eventuallyStops(pid_t pid, std::chrono::milliseconds patience = std::chrono::seconds(10));

/// The processes whose parent is `parent`, found by reading every /proc/PID/stat.
std::set<pid_t> childrenOf(pid_t parent);

} // namespace tallisk::test
