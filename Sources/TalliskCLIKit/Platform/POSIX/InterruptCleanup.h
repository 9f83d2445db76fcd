// What happens to our children and private directories when the process is interrupted or ends early.
#pragma once

#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tallisk::platform {

/// How long a child asked to terminate (SIGTERM) has before it is killed (SIGKILL).
inline constexpr std::chrono::seconds kTerminationGrace{2};

/// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in threads it starts later) and starts a
/// thread that, on any of them, removes every registered directory, terminates every registered child and then
/// ends the process with the signal's conventional status (128 + N as the shell reports it). A signal that the
/// process was started with ignored stays ignored. Call it first, before starting any thread; later calls do
/// nothing. Throws std::system_error when the thread cannot start.
void installInterruptCleanup();

/// Terminates every registered child, killing any still running after kTerminationGrace, and removes every
/// registered directory now (used when a server ends with work still in flight). Children stay registered
/// until their owners reap them.
void cleanUpRegisteredResources() noexcept;

/// Waits until each of `children` (asked to terminate already, and not reaped) has exited or `deadline` has
/// passed, then kills (SIGKILL) those still running. Whoever reaps them must not do so meanwhile.
void killAfter(std::vector<pid_t> children, std::chrono::steady_clock::time_point deadline) noexcept;

/// Cleans up as cleanUpRegisteredResources does, then refuses every later registration (std::system_error),
/// so that no child or directory made by a thread still running can outlive the process. For the end of a
/// program, before it waits for anything else.
void cleanUpForExit() noexcept;

/// Ignores SIGPIPE, so that a write to a reader that has gone fails with EPIPE instead of ending the process,
/// and remembers whether it was ignored already by whoever started us.
void ignorePipeSignal() noexcept;

/// The signals whose disposition this process changed from the one it was started with, which its children
/// get back as the default: SIGPIPE, unless it came ignored.
sigset_t signalsToResetInChildren() noexcept;

/// Holds off interrupt cleanup while the returned lock lives, so that a resource and its registration
/// appear together (start a child or make a directory, then register it, under the lock).
std::unique_lock<std::recursive_mutex> deferInterruptCleanup();

/// Returns at once unless an interrupt has arrived; then it never returns: the signal thread or, when it has not
/// got that far, this call cleans up and ends the process by the signal. Called before a normal exit so that a
/// command interrupted mid-way ends with the signal's status; it may be called with the deferral lock held.
void awaitInterruptHandling() noexcept;

/// Registration used by ChildProcess and TemporaryDirectory; safe to call from any thread. Throws
/// std::system_error (ECANCELED) once cleanUpForExit has run.
void registerChild(pid_t pid);
/// Forgets a child; call it before reaping so that a reused process id is never signalled.
void unregisterChild(pid_t pid) noexcept;
/// Registers a directory to remove when the process is interrupted: its contents through `descriptor`, which
/// must stay open until the directory is unregistered, and the directory itself while `path` still names it.
/// Throws as registerChild.
void registerDirectory(const std::string& path, int descriptor);
/// Forgets a directory.
void unregisterDirectory(const std::string& path) noexcept;

} // namespace tallisk::platform
