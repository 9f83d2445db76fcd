// The simulated Mac's state on disk: the Shortcuts library, the app's access key and its workout log.
#pragma once

#include "TalliskCLIKit/JSON/TalliskAgentJSONValue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallisk::simulator {

/// The shortcut that the CLI runs and the import sheet adds.
inline constexpr std::string_view kBridgeShortcutName = "Tallisk Agent Bridge";

/// The folder that holds the simulator's state; every read goes to disk and every write is atomic.
class SimulatorHome {
public:
    /// TALLISK_SIMULATOR_HOME, else ${TMPDIR:-/tmp}/tallisk-simulator-<uid>; created with mode 0700.
    /// Throws std::system_error.
    static SimulatorHome fromEnvironment();
    /// A home in `path`, created with mode 0700 when missing; throws std::system_error.
    explicit SimulatorHome(std::string path);

    const std::string& path() const noexcept { return path_; }

    /// The names in the Shortcuts library, in the order they were added.
    std::vector<std::string> library() const;
    /// Whether the library holds a shortcut with exactly this name.
    bool hasShortcut(std::string_view name) const;
    /// Adds the shortcut unless it is there already.
    void addShortcut(std::string_view name) const;
    /// Removes every shortcut with this name.
    void removeShortcut(std::string_view name) const;

    /// The key that the app currently accepts; nothing before one was issued.
    std::optional<std::string> accessKey() const;
    /// Makes a fresh random key the one the app accepts, and returns it.
    std::string issueAccessKey() const;

    /// The workout log: {"nextId": N, "workouts": [...]}; an empty log when none was saved.
    TalliskAgentJSONValue workoutLog() const;
    /// Replaces the workout log.
    void saveWorkoutLog(const TalliskAgentJSONValue& log) const;

    /// Forgets the library, the key and the workouts.
    void reset() const;

private:
    std::string file(std::string_view name) const;

    std::string path_;
};

/// Reads a whole file; throws std::system_error naming the path.
std::string readFile(const std::string& path);
/// Writes a file through a temporary file in the same folder and a rename; throws std::system_error.
void writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode = 0600);

/// Holds an exclusive lock on a file of the home while it lives, so that read-modify-write cycles of two
/// simultaneous runs do not lose each other's changes.
class HomeLock {
public:
    /// Blocks until the lock is held; throws std::system_error.
    explicit HomeLock(const SimulatorHome& home);
    HomeLock(const HomeLock&) = delete;
    HomeLock& operator=(const HomeLock&) = delete;
    ~HomeLock();

private:
    int fd_;
};

/// Writes all of `bytes` to `fd`; throws std::system_error naming `what`.
void writeAll(int fd, std::string_view bytes, const std::string& what);

/// Milliseconds since the Unix epoch on the wall clock, comparable across processes.
std::int64_t wallClockMilliseconds();

/// The value of an environment variable, or `fallback` when it is unset or empty.
std::string environmentValue(const char* name, std::string_view fallback = {});

/// One line of the simulator log (TALLISK_SIMULATOR_LOG): a JSON object with the program, its arguments,
/// start and end times in wall-clock milliseconds, the exit status and what the program adds.
class InvocationRecord {
public:
    /// Stamps the start time.
    InvocationRecord(std::string_view program, int argc, char** argv);
    /// Adds or replaces one member of the line.
    void set(std::string key, TalliskAgentJSONValue value);
    /// Stamps the end time and the status, appends the line (nothing when no log is asked for) and returns
    /// `status`; a log that cannot be written is reported on standard error and turns the status into 70.
    int finish(int status);

private:
    JSONObject entry_;
};

} // namespace tallisk::simulator
