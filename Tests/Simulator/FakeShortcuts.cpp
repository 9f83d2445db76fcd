// fake-shortcuts: plays the Shortcuts command-line tool, the user's Agent Bridge shortcut and the app behind it.
#include "SimulatorHome.h"
#include "TalliskAppSimulator.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <iostream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tallisk::simulator {
namespace {

using Value = TalliskAgentJSONValue;

constexpr std::string_view kUsage =
    "Usage: fake-shortcuts run NAME --input-path PATH --output-path PATH\n"
    "       fake-shortcuts list\n"
    "       fake-shortcuts simulator issue-key|install|uninstall|reset\n";

/// A failure that the real tool would report: its message on standard error and a non-zero status.
struct ToolFailure {
    std::string message;
    int status = 1;
};

Value fileMode(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return Value::null();
    }
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return Value::string(text);
}

std::string parentDirectory(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

/// Thrown when SIGTERM arrived while the app was taking its time.
struct Terminated {};

volatile std::sig_atomic_t terminationRequested = 0;

void noteTermination(int) {
    terminationRequested = 1;
}

// Sleeps in short slices so that a termination request is noticed, logged and then obeyed, unless the
// shortcut is one that ignores it.
void sleepForDelay(bool obeyTermination) {
    std::string delay = environmentValue("TALLISK_SIMULATOR_DELAY");
    if (delay.empty()) return;
    char* end = nullptr;
    double seconds = std::strtod(delay.c_str(), &end);
    if (end == delay.c_str() || *end != '\0' || !(seconds >= 0)) {
        throw ToolFailure{"Error: TALLISK_SIMULATOR_DELAY is not a number of seconds: " + delay, 2};
    }
    std::signal(SIGTERM, obeyTermination ? noteTermination : SIG_IGN);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (terminationRequested == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (terminationRequested != 0) {
        throw Terminated{};
    }
}

// The Shortcuts tool writes the shortcut's output to the output path, creating or replacing the file.
void writeOutputFile(const std::string& path, const std::function<void(const TextSink&)>& produce) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw ToolFailure{"Error: The file “" + path + "” couldn’t be saved."};
    }
    try {
        produce([&](std::string_view piece) { writeAll(fd, piece, path); });
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

// `run NAME --input-path P --output-path Q`: the shortcut's one action hands the request to the app and
// the tool writes what the app returned to Q. TALLISK_SIMULATOR_ACT bends what comes back.
int runShortcut(const std::vector<std::string>& words, InvocationRecord& record) {
    if (words.size() < 2) {
        throw ToolFailure{std::string(kUsage), 64};
    }
    const std::string& name = words[1];
    std::string inputPath, outputPath;
    for (std::size_t i = 2; i < words.size(); i += 2) {
        if (i + 1 >= words.size()) throw ToolFailure{"Error: " + words[i] + " needs a value", 64};
        if (words[i] == "--input-path") {
            inputPath = words[i + 1];
        } else if (words[i] == "--output-path") {
            outputPath = words[i + 1];
        } else {
            throw ToolFailure{"Error: Unknown option " + words[i], 64};
        }
    }
    if (inputPath.empty() || outputPath.empty()) {
        throw ToolFailure{"Error: the Agent Bridge shortcut needs --input-path and --output-path", 64};
    }
    record.set("requestMode", fileMode(inputPath));
    record.set("directoryMode", fileMode(parentDirectory(inputPath)));

    static const std::set<std::string, std::less<>> acts = {
        "answer", "bad-json", "empty-file", "no-file-stdout", "no-output", "exit", "not-installed",
        "wrong-version", "wrong-id", "no-id", "ok-without-result", "fail-without-error", "ignore-termination"};
    std::string act = environmentValue("TALLISK_SIMULATOR_ACT", "answer");
    if (!acts.contains(act)) {
        throw ToolFailure{"Error: unknown TALLISK_SIMULATOR_ACT " + act, 2};
    }
    record.set("act", Value::string(act));

    SimulatorHome home = SimulatorHome::fromEnvironment();
    if (act == "not-installed" || !home.hasShortcut(name)) {
        throw ToolFailure{"Error: Couldn’t find shortcut “" + name + "”"};
    }
    if (act == "exit") {
        std::string text = environmentValue("TALLISK_SIMULATOR_STDERR");
        writeAll(2, text, "standard error");
        return std::atoi(environmentValue("TALLISK_SIMULATOR_EXIT_CODE", "1").c_str());
    }
    std::string request;
    try {
        request = readFile(inputPath);
    } catch (const std::system_error&) {
        throw ToolFailure{"Error: The file “" + inputPath + "” couldn’t be opened."};
    }
    sleepForDelay(act != "ignore-termination");

    AppAnswer answer = answerRequest(request, home);
    record.set("tool", Value::string(answer.tool));
    record.set("hadAccessKey", Value::boolean(answer.hadAccessKey));
    record.set("code", answer.error ? Value::string(answer.error->code) : Value::null());

    if (std::string result = environmentValue("TALLISK_SIMULATOR_RESULT"); !result.empty()) {
        answer.ok = true;
        answer.error.reset();
        answer.result = [result](const TextSink& sink) { sink(result); };
    }
    if (std::string path = environmentValue("TALLISK_SIMULATOR_RESULT_FILE"); !path.empty()) {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            throw ToolFailure{"Error: TALLISK_SIMULATOR_RESULT_FILE " + path + " cannot be read.", 2};
        }
        auto result = std::make_shared<const std::string>(std::istreambuf_iterator<char>(file),
                                                          std::istreambuf_iterator<char>());
        answer.ok = true;
        answer.error.reset();
        answer.result = [result](const TextSink& sink) { sink(*result); };
    }
    std::int64_t version = TalliskAgentProtocol::currentVersion;
    if (act == "wrong-version") version = 2;
    if (act == "wrong-id") answer.requestId = "00000000-0000-4000-8000-000000000000";
    if (act == "no-id") answer.requestId.reset();
    if (act == "ok-without-result" || act == "fail-without-error") {
        answer.ok = act == "ok-without-result";
        answer.result = nullptr;
        answer.error.reset();
    }

    if (act == "no-output") return 0;
    if (act == "bad-json") {
        writeOutputFile(outputPath, [](const TextSink& sink) { sink("{\"ok\": tru"); });
    } else if (act == "empty-file") {
        writeOutputFile(outputPath, [](const TextSink&) {});
    } else if (act == "no-file-stdout") {
        writeResponse(answer, version, [](std::string_view piece) { writeAll(1, piece, "standard output"); });
    } else {
        writeOutputFile(outputPath, [&](const TextSink& sink) { writeResponse(answer, version, sink); });
    }
    return 0;
}

int listLibrary() {
    if (environmentValue("TALLISK_SIMULATOR_LIST") == "fail") {
        throw ToolFailure{environmentValue("TALLISK_SIMULATOR_STDERR", "Error: The library couldn’t be loaded.")};
    }
    std::string text;
    for (const auto& name : SimulatorHome::fromEnvironment().library()) {
        text += name + "\n";
    }
    writeAll(1, text, "standard output");
    return 0;
}

int simulatorCommand(const std::vector<std::string>& words) {
    SimulatorHome home = SimulatorHome::fromEnvironment();
    std::string command = words.size() == 2 ? words[1] : "";
    if (command == "issue-key") {
        writeAll(1, home.issueAccessKey() + "\n", "standard output");
    } else if (command == "install") {
        home.addShortcut(kBridgeShortcutName);
    } else if (command == "uninstall") {
        home.removeShortcut(kBridgeShortcutName);
    } else if (command == "reset") {
        home.reset();
    } else {
        throw ToolFailure{std::string(kUsage), 64};
    }
    return 0;
}

int dispatch(const std::vector<std::string>& words, InvocationRecord& record) {
    if (!words.empty() && words[0] == "run") return runShortcut(words, record);
    if (words.size() == 1 && words[0] == "list") return listLibrary();
    if (!words.empty() && words[0] == "simulator") return simulatorCommand(words);
    throw ToolFailure{std::string(kUsage), 64};
}

} // namespace
} // namespace tallisk::simulator

int main(int argc, char** argv) {
    using namespace tallisk::simulator;
    InvocationRecord record("fake-shortcuts", argc, argv);
    int status = 0;
    try {
        status = dispatch(std::vector<std::string>(argv + 1, argv + argc), record);
    } catch (const Terminated&) {
        record.set("terminated", tallisk::TalliskAgentJSONValue::boolean(true));
        int terminatedStatus = record.finish(128 + SIGTERM);
        std::signal(SIGTERM, SIG_DFL);
        std::raise(SIGTERM);
        return terminatedStatus;
    } catch (const ToolFailure& failure) {
        std::string text = failure.message;
        if (!text.empty() && text.back() != '\n') text += '\n';
        std::cerr << text << std::flush;
        status = failure.status;
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << std::endl;
        status = 1;
    }
    return record.finish(status);
}
