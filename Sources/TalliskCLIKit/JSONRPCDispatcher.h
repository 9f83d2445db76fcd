// JSON-RPC 2.0 over the MCP transport: classifying messages, running each request in a task of its own,
// batches, cancellation and the error objects a client receives.
#pragma once

#include "MCPStdioTransport.h"
#include "TalliskCLIKit/TalliskMCPAdapter.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

namespace tallisk {

/// A JSON-RPC error answer: a fixed code and message, and the detail that follows the message.
class JSONRPCError : public std::exception {
public:
    /// The codes of the four kinds of error this server answers with.
    static constexpr std::int64_t kParseError = -32700;
    static constexpr std::int64_t kInvalidRequest = -32600;
    static constexpr std::int64_t kMethodNotFound = -32601;
    static constexpr std::int64_t kInternalError = -32603;

    /// "Parse error: Invalid JSON: " + detail.
    static JSONRPCError parseError(std::string detail);
    /// "Invalid Request: " + detail.
    static JSONRPCError invalidRequest(std::string detail);
    /// "Method not found: " + detail.
    static JSONRPCError methodNotFound(std::string detail);
    /// "Internal error: " + detail.
    static JSONRPCError internalError(std::string detail);

    /// The "code" member, and the text after the kind in the message.
    std::int64_t code() const noexcept { return code_; }
    const std::string& detail() const noexcept { return detail_; }
    /// The whole "message" member.
    const char* what() const noexcept override { return message_.c_str(); }

    /// {"code": …, "data": {"detail": …}, "message": …}.
    MCPValue jsonValue() const;

private:
    JSONRPCError(std::int64_t code, std::string_view kind, std::string detail);

    std::int64_t code_;
    std::string detail_;
    std::string message_;
};

/// What answers one request: made on the reading loop when the request arrives, run in the request's task.
struct JSONRPCWork {
    /// Work that never blocks (no turn to wait for, no outside call) is done by the reading loop itself:
    /// on the wire it looks like a task that ended at once, at a fraction of a task's cost.
    bool quick = false;
    /// Blocks until the request may begin (its turn at a resource it shares); empty when it need not wait.
    /// A request cancelled by the time this returns is dropped without an answer.
    std::function<void()> waitForTurn;
    /// The handler proper: returns the result, or throws JSONRPCError or any other error (an internal error
    /// whose detail is the error's description).
    std::function<MCPValue()> run;
};

/// Called on the reading loop, in message order, for each request of its method, with the request's
/// "params" (null when there are none); returns the work or throws as JSONRPCWork::run does.
using JSONRPCHandler = std::function<JSONRPCWork(const MCPValue* params)>;

/// Reads messages from the transport and answers them: single requests that may block in tasks of their own
/// (answers in the order they finish), quick ones at once, batches one element after another with one answer
/// line, notifications inline.
class JSONRPCDispatcher {
public:
    /// Answers over `transport`, which must outlive the dispatcher.
    explicit JSONRPCDispatcher(MCPStdioTransport& transport);
    JSONRPCDispatcher(const JSONRPCDispatcher&) = delete;
    JSONRPCDispatcher& operator=(const JSONRPCDispatcher&) = delete;
    /// Waits for every request task to end.
    ~JSONRPCDispatcher();

    /// Serves `method` with `handler`; call before `run`.
    void registerMethod(std::string method, JSONRPCHandler handler);

    /// Handles messages until input ends, then closes the transport's output so that requests still in
    /// flight are never answered, and returns without waiting for them.
    void run();

    /// Waits for every request task to end.
    void waitForRequests();

    /// Handles one message as the reading loop does (exposed for the benchmarks and fuzzers).
    void handleMessage(std::string_view text);

private:
    using RequestId = std::variant<std::int64_t, std::string>;
    struct PendingRequest {
        bool cancelled = false;
    };
    struct Task {
        std::thread thread;
        std::atomic<bool> finished{false};
    };

    std::optional<MCPValue> answer(const MCPValue& request);
    void startRequest(const MCPValue& request);
    void runRequest(const MCPValue& id, const std::shared_ptr<PendingRequest>& pending, JSONRPCWork& work);
    void handleNotification(const MCPValue& notification);
    void handleBatch(const MCPValue::Array& elements);
    void send(const MCPValue& message);
    void joinFinishedTasks();

    MCPStdioTransport& transport_;
    std::map<std::string, JSONRPCHandler, std::less<>> handlers_;

    std::mutex pendingMutex_;
    std::multimap<RequestId, std::shared_ptr<PendingRequest>> pending_;

    std::list<Task> tasks_;
};

} // namespace tallisk
