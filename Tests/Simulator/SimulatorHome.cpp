// The simulated Mac's state on disk: the Shortcuts library, the app's access key and its workout log.
#include "SimulatorHome.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tallisk::simulator {
namespace {

[[noreturn]] void throwErrno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void makePrivateDirectory(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throwErrno("Could not create " + path);
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throwErrno("Could not inspect " + path);
    }
    if (!S_ISDIR(info.st_mode)) {
        throw std::system_error(ENOTDIR, std::generic_category(), path);
    }
}

bool fileExists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

void writeLibrary(const std::string& path, const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) {
        text += name;
        text += '\n';
    }
    writeFileAtomically(path, text);
}

} // namespace

SimulatorHome SimulatorHome::fromEnvironment() {
    std::string home = environmentValue("TALLISK_SIMULATOR_HOME");
    if (home.empty()) {
        home = environmentValue("TMPDIR", "/tmp") + "/tallisk-simulator-" + std::to_string(::getuid());
    }
    return SimulatorHome(home);
}

SimulatorHome::SimulatorHome(std::string path) : path_(std::move(path)) {
    makePrivateDirectory(path_);
}

std::string SimulatorHome::file(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

std::vector<std::string> SimulatorHome::library() const {
    std::vector<std::string> names;
    if (!fileExists(file("library.txt"))) {
        return names;
    }
    std::istringstream lines(readFile(file("library.txt")));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) names.push_back(line);
    }
    return names;
}

bool SimulatorHome::hasShortcut(std::string_view name) const {
    for (const auto& entry : library()) {
        if (entry == name) return true;
    }
    return false;
}

void SimulatorHome::addShortcut(std::string_view name) const {
    HomeLock lock(*this);
    auto names = library();
    for (const auto& entry : names) {
        if (entry == name) return;
    }
    names.emplace_back(name);
    writeLibrary(file("library.txt"), names);
}

void SimulatorHome::removeShortcut(std::string_view name) const {
    HomeLock lock(*this);
    auto names = library();
    std::erase(names, std::string(name));
    writeLibrary(file("library.txt"), names);
}

std::optional<std::string> SimulatorHome::accessKey() const {
    if (!fileExists(file("access-key"))) {
        return std::nullopt;
    }
    std::string key = readFile(file("access-key"));
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    return key;
}

std::string SimulatorHome::issueAccessKey() const {
    static constexpr std::string_view alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::random_device entropy;
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string key = "tlk_";
    for (int i = 0; i < 32; ++i) {
        key += alphabet[pick(entropy)];
    }
    writeFileAtomically(file("access-key"), key + "\n");
    return key;
}

TalliskAgentJSONValue SimulatorHome::workoutLog() const {
    if (!fileExists(file("workouts.json"))) {
        return TalliskAgentJSONValue::object({{"nextId", TalliskAgentJSONValue::number(1)},
                                              {"workouts", TalliskAgentJSONValue::array({})}});
    }
    return TalliskAgentJSONValue::parse(readFile(file("workouts.json")));
}

void SimulatorHome::saveWorkoutLog(const TalliskAgentJSONValue& log) const {
    writeFileAtomically(file("workouts.json"), log.prettyPrinted() + "\n");
}

void SimulatorHome::reset() const {
    HomeLock lock(*this);
    for (const char* name : {"library.txt", "access-key", "workouts.json"}) {
        if (::unlink(file(name).c_str()) != 0 && errno != ENOENT) {
            throwErrno("Could not remove " + file(name));
        }
    }
}

void writeAll(int fd, std::string_view bytes, const std::string& what) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throwErrno("Could not write " + what);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throwErrno("Could not open " + path);
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "Could not read " + path);
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return bytes;
}

void writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode) {
    std::string temporary = path + ".XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        throwErrno("Could not create a file next to " + path);
    }
    try {
        writeAll(fd, bytes, temporary);
        if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) throwErrno("Could not protect " + temporary);
        if (::close(fd) != 0) {
            fd = -1;
            throwErrno("Could not write " + temporary);
        }
        fd = -1;
        if (::rename(temporary.c_str(), path.c_str()) != 0) throwErrno("Could not replace " + path);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
}

HomeLock::HomeLock(const SimulatorHome& home) {
    std::string path = home.path() + "/.lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        throwErrno("Could not open " + path);
    }
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int error = errno;
            ::close(fd_);
            throw std::system_error(error, std::generic_category(), "Could not lock " + path);
        }
    }
}

HomeLock::~HomeLock() {
    ::close(fd_);
}

std::int64_t wallClockMilliseconds() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string environmentValue(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::string(fallback);
    }
    return value;
}

InvocationRecord::InvocationRecord(std::string_view program, int argc, char** argv) {
    TalliskAgentJSONValue::Array arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.push_back(TalliskAgentJSONValue::string(argv[i]));
    }
    entry_.set("program", TalliskAgentJSONValue::string(std::string(program)));
    entry_.set("argv", TalliskAgentJSONValue::array(std::move(arguments)));
    entry_.set("startMs", TalliskAgentJSONValue::number(static_cast<double>(wallClockMilliseconds())));
}

void InvocationRecord::set(std::string key, TalliskAgentJSONValue value) {
    entry_.set(std::move(key), std::move(value));
}

int InvocationRecord::finish(int status) {
    std::string path = environmentValue("TALLISK_SIMULATOR_LOG");
    if (path.empty()) {
        return status;
    }
    entry_.set("endMs", TalliskAgentJSONValue::number(static_cast<double>(wallClockMilliseconds())));
    entry_.set("status", TalliskAgentJSONValue::number(status));
    std::string line = TalliskAgentJSONValue::object(entry_).compactJSON() + "\n";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // One write with O_APPEND keeps the lines of simultaneous runs whole.
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::string message = "Error: could not write the simulator log " + path + "\n";
        if (::write(2, message.data(), message.size()) < 0) {
            // Nothing more can be said when standard error is gone too.
        }
        status = 70;
    }
    if (fd >= 0) ::close(fd);
    return status;
}

} // namespace tallisk::simulator
