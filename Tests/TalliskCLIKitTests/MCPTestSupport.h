// Fixtures for the MCP server tests: an app answering from memory and a server driven through pipes.
#pragma once

#include "TalliskCLIKit/CommandLine/CLIError.h"
#include "TalliskCLIKit/MCP/TalliskMCPBridgeGate.h"
#include "TalliskCLIKit/MCP/TalliskMCPServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tallisk::test {

/// The app behind the bridge, answering from memory. Tools marked held wait for a release each, so that a
/// test decides when a call ends; every call is recorded as "tool {arguments}".
class FakeApp {
public:
    using Tool = std::function<TalliskAgentJSONValue(const TalliskAgentArguments&)>;

    FakeApp() {
        tools_["get_capabilities"] = [this](const TalliskAgentArguments&) {
            return TalliskAgentJSONValue::parse(capabilities);
        };
        tools_["echo"] = [](const TalliskAgentArguments& arguments) {
            return TalliskAgentJSONValue::object({{"arguments", TalliskAgentJSONValue::object(arguments)}});
        };
        tools_["done"] = [](const TalliskAgentArguments&) { return TalliskAgentJSONValue::string("done"); };
        tools_["refuse"] = [](const TalliskAgentArguments&) -> TalliskAgentJSONValue {
            throw CLIError::agentRequestFailed("not_allowed", "Writing is off.");
        };
        tools_["slow"] = [](const TalliskAgentArguments&) -> TalliskAgentJSONValue {
            throw CLIError::shortcutTimedOut(120);
        };
    }

    /// The capability document that "get_capabilities" returns.
    std::string capabilities = R"({"tools":[
        {"name":"get_guide","description":"Guide","enabled":true,"available":true,"access":"read",
         "arguments":{"activity":{"type":"string","enum":["running","cycling"]}}},
        {"name":"create_workout","description":"Create","enabled":true,"available":true,
         "arguments":{"title":{"type":"string","required":true}}},
        {"name":"hidden","description":"Off","enabled":false,"available":true}]})";

    void setTool(const std::string& name, Tool tool) { tools_[name] = std::move(tool); }

    /// Calls of `tool` wait until `release` lets them go, one per release.
    void hold(const std::string& tool) {
        std::lock_guard lock(mutex_);
        held_[tool];
    }
    void release(const std::string& tool) {
        {
            std::lock_guard lock(mutex_);
            ++held_[tool];
        }
        changed_.notify_all();
    }

    /// Waits until `count` calls have begun.
    void waitForCalls(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return calls_.size() >= count; });
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int mostAtOnce() const {
        std::lock_guard lock(mutex_);
        return mostAtOnce_;
    }

    TalliskAgentSender sender() {
        return [this](std::string_view tool, const TalliskAgentArguments& arguments, JSONReadingMemory*) {
            return answer(tool, arguments);
        };
    }

private:
    TalliskAgentResponse answer(std::string_view tool, const TalliskAgentArguments& arguments) {
        std::string name(tool);
        {
            std::unique_lock lock(mutex_);
            calls_.push_back(name + " " + TalliskAgentJSONValue::object(arguments).compactJSON());
            mostAtOnce_ = std::max(mostAtOnce_, ++running_);
            changed_.notify_all();
            if (auto held = held_.find(name); held != held_.end()) {
                changed_.wait(lock, [&] { return held->second > 0; });
                --held->second;
            }
        }
        struct Leaving {
            FakeApp& app;
            ~Leaving() {
                std::lock_guard lock(app.mutex_);
                --app.running_;
            }
        } leaving{*this};
        auto found = tools_.find(name);
        if (found == tools_.end()) {
            throw CLIError::agentRequestFailed("unknown_tool", "There is no tool " + name + ".");
        }
        TalliskAgentResponse response;
        response.requestId = "request";
        response.ok = true;
        response.result = found->second(arguments);
        return response;
    }

    std::map<std::string, Tool> tools_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int> held_;
    std::vector<std::string> calls_;
    int running_ = 0;
    int mostAtOnce_ = 0;
};

/// A TalliskMCPServer, or any server that returns when its input ends, running on its own thread, fed and
/// read through two pipes.
class ServerOnPipes {
public:
    explicit ServerOnPipes(TalliskAgentSender sender) : server_(std::make_unique<TalliskMCPServer>(std::move(sender))) {
        start([server = server_.get()](int input, int output) { server->run(input, output); });
    }
    /// Runs `serve` with the server's ends of the pipes.
    explicit ServerOnPipes(std::function<void(int input, int output)> serve) { start(std::move(serve)); }
    ServerOnPipes(const ServerOnPipes&) = delete;
    ServerOnPipes& operator=(const ServerOnPipes&) = delete;
    ~ServerOnPipes() {
        finish();
        for (int fd : {input_[0], output_[0], output_[1]}) {
            ::close(fd);
        }
    }

    /// The server's ends of the pipes.
    int serverInput() const { return input_[0]; }
    int serverOutput() const { return output_[1]; }

    /// Writes bytes as they are.
    void write(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t written = ::write(input_[1], bytes.data(), bytes.size());
            ASSERT_GT(written, 0) << "errno " << errno;
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    /// Writes one message and its line feed.
    void send(std::string_view line) { write(std::string(line) + "\n"); }

    /// The next line the server wrote, without its line feed; nothing at the end of output. Fails the test
    /// rather than hang when nothing comes for a minute.
    std::optional<std::string> receive() {
        for (;;) {
            if (auto lineFeed = buffer_.find('\n'); lineFeed != std::string::npos) {
                std::string line = buffer_.substr(0, lineFeed);
                buffer_.erase(0, lineFeed + 1);
                return line;
            }
            pollfd entry{output_[0], POLLIN, 0};
            if (::poll(&entry, 1, 60'000) != 1) {
                ADD_FAILURE() << "the server did not answer";
                return std::nullopt;
            }
            char chunk[4096];
            ssize_t count = ::read(output_[0], chunk, sizeof chunk);
            if (count <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(count));
        }
    }

    /// Ends the input and waits for `run` to return.
    void endInput() {
        if (input_[1] >= 0) {
            ::close(input_[1]);
            input_[1] = -1;
        }
        if (thread_.joinable()) {
            thread_.join();
        }
        if (failure_) {
            std::rethrow_exception(std::exchange(failure_, nullptr));
        }
    }

    /// Ends the input, waits for `run` to return and for the requests still in flight (which must be able to
    /// end), and gives back everything written after the last line read.
    std::string finish() {
        endInput();
        server_.reset();
        if (output_[1] >= 0) {
            ::close(output_[1]);
            output_[1] = -1;
        }
        std::string rest = buffer_;
        buffer_.clear();
        char chunk[4096];
        ssize_t count;
        while ((count = ::read(output_[0], chunk, sizeof chunk)) > 0) {
            rest.append(chunk, static_cast<std::size_t>(count));
        }
        return rest;
    }

    /// Stops reading the server's output, as a client that went away.
    void closeOutputReader() {
        ::close(output_[0]);
        output_[0] = -1;
    }

private:
    void start(std::function<void(int input, int output)> serve) {
        EXPECT_EQ(::pipe(input_), 0);
        EXPECT_EQ(::pipe(output_), 0);
        thread_ = std::thread([this, serve = std::move(serve)] {
            try {
                serve(input_[0], output_[1]);
            } catch (...) {
                failure_ = std::current_exception();
            }
        });
    }

    std::unique_ptr<TalliskMCPServer> server_;
    int input_[2] = {-1, -1};
    int output_[2] = {-1, -1};
    std::thread thread_;
    std::exception_ptr failure_;
    std::string buffer_;
};

/// `line` with every UUID replaced by "UUID".
inline std::string withoutUUIDs(const std::string& line) {
    static const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    return std::regex_replace(line, uuid, "UUID");
}

} // namespace tallisk::test
