// JSON-RPC 2.0 over the MCP transport: classifying messages, answering quick requests at once and queueing
// the others for one worker, batches, cancellation and the error objects a client receives.
#pragma once

#include "MCP/MCPMessageText.h"
#include "MCP/MCPStdioTransport.h"
#include "Platform/POSIX/WorkerThread.h"
#include "TalliskCLIKit/JSON/JSONDocument.h"
#include "TalliskCLIKit/MCP/MCPValue.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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
    /// The codes of the stateless protocol revision's errors.
    static constexpr std::int64_t kInvalidParams = -32602;
    static constexpr std::int64_t kUnsupportedProtocolVersion = -32022;

    /// "Parse error: Invalid JSON: " + detail.
    static JSONRPCError parseError(std::string detail);
    /// "Invalid Request: " + detail.
    static JSONRPCError invalidRequest(std::string detail);
    /// "Method not found: " + detail.
    static JSONRPCError methodNotFound(std::string detail);
    /// "Internal error: " + detail.
    static JSONRPCError internalError(std::string detail);
    /// "Invalid params: " + detail.
    static JSONRPCError invalidParams(std::string detail);
    /// "Unsupported protocol version: " + requested, whose "data" is {"requested": …, "supported": […]} in
    /// place of the detail, so that a client can pick a revision from the list and retry. `requested` is echoed.
    static JSONRPCError unsupportedProtocolVersion(std::string requested, MCPValue::Array supported);

    /// The most bytes of the client's own text (a method name, a protocol version) that an error repeats.
    static constexpr std::size_t kLongestEcho = 256;
    /// `text` as an error repeats it: whole up to kLongestEcho bytes; longer, cut there (at the start of the
    /// character it would split) and followed by "…", so that an answer never grows with what the client sent.
    static std::string echoed(std::string_view text);

    /// The "code" member, and the text after the kind in the message.
    std::int64_t code() const noexcept { return code_; }
    const std::string& detail() const noexcept { return detail_; }
    /// The whole "message" member.
    const char* what() const noexcept override { return message_.c_str(); }

    /// {"code": …, "data": {"detail": …}, "message": …}, or the data given in place of the detail.
    MCPValue jsonValue() const;

private:
    JSONRPCError(std::int64_t code, std::string_view kind, std::string detail);

    std::int64_t code_;
    std::string detail_;
    std::string message_;
    std::optional<MCPValue> data_;
};

/// What answers one request: made on the reading loop when the request arrives, run there or by the worker.
struct JSONRPCWork {
    /// Work that never blocks (no turn to wait for, no outside call) is done by the reading loop itself, so
    /// that it is answered at once even while the worker waits on the app. Other work waits in the queue.
    bool quick = false;
    /// Blocks until the request may begin (its turn at a resource it shares); empty when it need not wait.
    /// A request cancelled while it waits in the queue is dropped, with its work, without an answer.
    std::function<void()> waitForTurn;
    /// The handler proper: returns the result, or throws JSONRPCError or any other error (an internal error
    /// whose detail is the error's description). `memory` is the worker's room for reading the documents it
    /// needs, reused from one request to the next; what the result keeps of it is used and let go on the
    /// worker. Null on the reading loop (quick work, a batch).
    std::function<MCPValue(JSONReadingMemory* memory)> run;
};

/// Called on the reading loop, in message order, for each request of its method, with the request's
/// "params" as text (null when there are none), which lives only as long as the call: the work made from
/// them keeps what it reads of them. Returns the work or throws as JSONRPCWork::run does.
using JSONRPCHandler = std::function<JSONRPCWork(const MCPRawJSON* params)>;

/// Starts a thread running the given function; throws when none can be started.
using JSONRPCThreadStarter = std::function<platform::WorkerThread(std::function<void()>)>;

/// Reads messages from the transport and answers them: quick requests at once, the others one at a time in
/// arrival order by one worker thread (answers of quick requests may overtake them), batches one element
/// after another with one answer line, notifications inline. However long the queue grows, the dispatcher
/// uses the reading thread and one worker.
class JSONRPCDispatcher {
public:
    /// The largest answers (in bytes of text) whose reading buffers the worker keeps from one request to
    /// the next, and how long it keeps them once no request comes.
    static constexpr std::size_t kReadingMemoryKeptWhileBusy = std::size_t{32} << 20;
    static constexpr std::chrono::seconds kIdleBeforeGivingBackMemory{10};

    /// Answers over `transport`, which must outlive the dispatcher, starting its worker with `startThread`
    /// when the first request is queued.
    explicit JSONRPCDispatcher(MCPStdioTransport& transport,
                               JSONRPCThreadStarter startThread = platform::WorkerThread::start);
    JSONRPCDispatcher(const JSONRPCDispatcher&) = delete;
    JSONRPCDispatcher& operator=(const JSONRPCDispatcher&) = delete;
    /// Drops the queued requests and waits for the one in progress to end.
    ~JSONRPCDispatcher();

    /// Serves `method` with `handler`; call before `run`.
    void registerMethod(std::string method, JSONRPCHandler handler);

    /// Handles messages until input ends or output fails (a line too long to read is answered as invalid
    /// JSON, with a fresh id), then drops the queued requests unanswered, closes the transport's
    /// output so that the request in progress is never answered either, and returns without waiting for it.
    void run();

    /// Handles one line as the reading loop does (exposed for the benchmarks and fuzzers).
    void handleMessage(const std::string& text, MCPMessageReader& reader);

private:
    using RequestId = std::variant<std::int64_t, std::string>;
    struct QueuedRequest {
        MCPValue id;
        RequestId key;
        JSONRPCWork work;
    };
    using Queue = std::list<QueuedRequest>;

    std::optional<MCPValue> answer(const MCPIncomingMessage& request);
    void startRequest(const MCPIncomingMessage& request);
    void enqueue(const MCPValue& id, JSONRPCWork work);
    void serveQueue();
    void runRequest(QueuedRequest& request, JSONReadingMemory& memory);
    void dropQueuedRequests() noexcept;
    void handleNotification(const MCPIncomingMessage& notification);
    void handleBatch(const MCPMessageReader& reader);
    void send(const MCPValue& message);

    MCPStdioTransport& transport_;
    JSONRPCThreadStarter startThread_;
    std::map<std::string, JSONRPCHandler, std::less<>> handlers_;

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    Queue queue_;
    // Where each queued request stands, by id, so that a cancellation finds it without a walk of the queue.
    std::multimap<RequestId, Queue::iterator> queued_;
    bool stopping_ = false;

    // Started and joined by the reading thread only.
    platform::WorkerThread worker_;
};

} // namespace tallisk
