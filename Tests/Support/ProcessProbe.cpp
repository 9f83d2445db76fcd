// Looks at other processes through kill(2) and /proc.
#include "ProcessProbe.h"

#include "ScratchFiles.h"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

namespace tallisk::test {

std::optional<ProcessState> processState(pid_t pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself hold spaces and parentheses; only the last ')' ends it.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) {
        return std::nullopt;
    }
    std::istringstream fields(stat.substr(close + 2));
    ProcessState state;
    fields >> state.state >> state.parent;
    return state;
}

bool isRunning(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) {
        return false;
    }
    // A zombie still answers kill(2), though it no longer runs. Without /proc, kill(2) alone decides.
    auto state = processState(pid);
    return !(state && state->state == 'Z');
}

bool eventuallyStops(pid_t pid, std::chrono::milliseconds patience) {
    constexpr std::chrono::milliseconds kTick(10);
    for (auto attempts = patience / kTick; attempts > 0 && isRunning(pid); --attempts) {
        std::this_thread::sleep_for(kTick);
    }
    return !isRunning(pid);
}

std::set<pid_t> childrenOf(pid_t parent) {
    std::set<pid_t> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        pid_t pid = std::stoi(name);
        if (auto state = processState(pid); state && state->parent == parent) {
            children.insert(pid);
        }
    }
    return children;
}

} // namespace tallisk::test
