// JSON-RPC 2.0 dispatch: which kind each message is, where it goes, and how its answer is written.
#include "MCP/JSONRPCDispatcher.h"

#include "Platform/POSIX/UUID.h"
#include "TalliskCLIKit/CommandLine/SafeText.h"
#include "TalliskCLIKit/JSON/JSONDocument.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

namespace tallisk {
namespace {

enum class MessageKind { response, request, notification, invalid };

bool isRequestId(const MCPValue* id) {
    return id != nullptr && (id->stringValue() != nullptr || id->integerValue() != nullptr);
}

bool hasVersionAndMethod(const MCPValue& message) {
    const MCPValue* version = message.find("jsonrpc");
    const MCPValue* method = message.find("method");
    return version != nullptr && version->stringValue() != nullptr && *version->stringValue() == "2.0" &&
           method != nullptr && method->stringValue() != nullptr;
}

// The first kind that fits, in this order; an "id" that is neither a string nor an integer makes a
// notification of an otherwise good request.
MessageKind classify(const MCPValue& message) {
    if (message.objectValue() == nullptr) {
        return MessageKind::invalid;
    }
    const MCPValue* id = message.find("id");
    if (isRequestId(id) && (message.find("result") != nullptr || message.find("error") != nullptr)) {
        return MessageKind::response;
    }
    if (!hasVersionAndMethod(message)) {
        return MessageKind::invalid;
    }
    return isRequestId(id) ? MessageKind::request : MessageKind::notification;
}

MCPValue freshId() { return MCPValue::string(platform::makeUUID()); }

MCPValue resultMessage(const MCPValue& id, MCPValue result) {
    return MCPValue::object({
        {"id", id},
        {"jsonrpc", MCPValue::string("2.0")},
        {"result", std::move(result)},
    });
}

MCPValue errorMessage(const MCPValue& id, const JSONRPCError& error) {
    return MCPValue::object({
        {"error", error.jsonValue()},
        {"id", id},
        {"jsonrpc", MCPValue::string("2.0")},
    });
}

JSONRPCError errorFor(std::exception_ptr failure) {
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const JSONRPCError& error) {
        return error;
    } catch (const std::bad_alloc&) {
        return JSONRPCError::internalError("There was not enough memory to answer the request.");
    } catch (const std::exception& error) {
        return JSONRPCError::internalError(error.what());
    } catch (...) {
        return JSONRPCError::internalError("An unknown error occurred.");
    }
}

const MCPRawJSON* paramsOf(const MCPIncomingMessage& message) {
    return message.params ? &*message.params : nullptr;
}

JSONRPCError invalidMessage() { return JSONRPCError::parseError("Invalid message format"); }

JSONRPCError unknownMethod(std::string_view method) {
    return JSONRPCError::methodNotFound("Unknown method: " + JSONRPCError::echoed(method));
}

} // namespace

std::string JSONRPCError::echoed(std::string_view text) {
    if (text.size() <= kLongestEcho) {
        return std::string(text);
    }
    std::size_t end = kLongestEcho;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return std::string(text.substr(0, end)) + "\u2026";
}

// A detail may come from a system error's description, which can quote a path in any bytes.
JSONRPCError::JSONRPCError(std::int64_t code, std::string_view kind, std::string detail)
    : code_(code), detail_(repairedUTF8(detail)) {
    message_.append(kind).append(": ").append(detail_);
}

JSONRPCError JSONRPCError::parseError(std::string detail) {
    return JSONRPCError(kParseError, "Parse error: Invalid JSON", std::move(detail));
}

JSONRPCError JSONRPCError::invalidRequest(std::string detail) {
    return JSONRPCError(kInvalidRequest, "Invalid Request", std::move(detail));
}

JSONRPCError JSONRPCError::methodNotFound(std::string detail) {
    return JSONRPCError(kMethodNotFound, "Method not found", std::move(detail));
}

JSONRPCError JSONRPCError::internalError(std::string detail) {
    return JSONRPCError(kInternalError, "Internal error", std::move(detail));
}

JSONRPCError JSONRPCError::invalidParams(std::string detail) {
    return JSONRPCError(kInvalidParams, "Invalid params", std::move(detail));
}

JSONRPCError JSONRPCError::unsupportedProtocolVersion(std::string requested, MCPValue::Array supported) {
    requested = echoed(requested);
    JSONRPCError error(kUnsupportedProtocolVersion, "Unsupported protocol version", requested);
    error.data_ = MCPValue::object({
        {"requested", MCPValue::string(std::move(requested))},
        {"supported", MCPValue::array(std::move(supported))},
    });
    return error;
}

MCPValue JSONRPCError::jsonValue() const {
    return MCPValue::object({
        {"code", MCPValue::integer(code_)},
        {"data", data_ ? *data_ : MCPValue::object({{"detail", MCPValue::string(detail_)}})},
        {"message", MCPValue::string(message_)},
    });
}

JSONRPCDispatcher::JSONRPCDispatcher(MCPStdioTransport& transport, JSONRPCThreadStarter startThread)
    : transport_(transport), startThread_(std::move(startThread)) {}

JSONRPCDispatcher::~JSONRPCDispatcher() {
    dropQueuedRequests();
    {
        std::lock_guard lock(queueMutex_);
        stopping_ = true;
    }
    queueChanged_.notify_all();
    worker_.join();
}

void JSONRPCDispatcher::registerMethod(std::string method, JSONRPCHandler handler) {
    handlers_.insert_or_assign(std::move(method), std::move(handler));
}

void JSONRPCDispatcher::run() {
    // The reader's buffers, reused from one small message to the next.
    MCPMessageReader reader;
    while (std::optional<std::string> message = transport_.receive()) {
        if (transport_.lastMessageTooLong()) {
            // Never read whole, so it has no id to echo.
            send(errorMessage(freshId(), invalidMessage()));
            continue;
        }
        handleMessage(*message, reader);
    }
    // Nobody is left to read the answers: what has not begun never will.
    dropQueuedRequests();
    transport_.closeOutput();
}

void JSONRPCDispatcher::handleMessage(const std::string& text, MCPMessageReader& reader) {
    try {
        reader.check(text);
    } catch (const std::exception&) {
        // Invalid, or unreadable in the memory left: never read, so it has no id to echo.
        reader.giveBackLarge();
        send(errorMessage(freshId(), invalidMessage()));
        return;
    }
    if (reader.isBatch()) {
        // A batch is answered here, tool calls included, which can take long: earlier answers go first.
        transport_.flush();
        handleBatch(reader);
    } else {
        const MCPIncomingMessage message = reader.message();
        switch (classify(message.envelope)) {
        case MessageKind::response:
            // This server sends no requests, so no response can be awaited.
            break;
        case MessageKind::request:
            startRequest(message);
            break;
        case MessageKind::notification:
            handleNotification(message);
            break;
        case MessageKind::invalid: {
            const MCPValue* id = message.envelope.find("id");
            send(errorMessage(isRequestId(id) ? *id : freshId(), invalidMessage()));
            break;
        }
        }
    }
    reader.giveBackLarge();
}

void JSONRPCDispatcher::handleBatch(const MCPMessageReader& reader) {
    bool empty = true;
    const bool wellFormed = reader.forEachElement([&empty](const MCPIncomingMessage& element) {
        empty = false;
        const MessageKind kind = classify(element.envelope);
        return kind == MessageKind::request || kind == MessageKind::notification;
    });
    if (empty) {
        send(errorMessage(freshId(), JSONRPCError::invalidRequest("Batch array must not be empty")));
        return;
    }
    if (!wellFormed) {
        send(errorMessage(freshId(), invalidMessage()));
        return;
    }
    // The answers wait as text, which is far smaller than their trees; those that stream from an answer's
    // document wait as they are.
    std::string written;
    std::vector<std::size_t> ends;
    std::vector<MCPValue> streamed;
    constexpr std::size_t kStreamed = static_cast<std::size_t>(-1);
    const bool answeredAll = reader.forEachElement([&](const MCPIncomingMessage& element) {
        if (transport_.outputFailure() != 0) {
            // The answer line could never be written: what is left of the batch is dropped, as queued requests are.
            return false;
        }
        if (classify(element.envelope) == MessageKind::notification) {
            handleNotification(element);
            return true;
        }
        std::optional<MCPValue> reply = answer(element);
        if (reply->holdsStreamedJSON()) {
            streamed.push_back(std::move(*reply));
            ends.push_back(kStreamed);
            return true;
        }
        try {
            reply->write(written);
        } catch (const JSONWriteError& error) {
            reply = errorMessage(*element.envelope.find("id"), JSONRPCError::internalError(error.what()));
            reply->write(written);
        }
        ends.push_back(written.size());
        return true;
    });
    if (!answeredAll || ends.empty()) {
        return;
    }
    send(MCPValue::streamedJSON([&written, &ends, &streamed](JSONTextWriter& writer) {
        writer.beginArray();
        std::size_t begin = 0;
        auto next = streamed.begin();
        for (const std::size_t end : ends) {
            if (end == kStreamed) {
                (next++)->write(writer);
            } else {
                writer.raw(std::string_view(written).substr(begin, end - begin));
                begin = end;
            }
        }
        writer.endArray();
    }));
}

std::optional<MCPValue> JSONRPCDispatcher::answer(const MCPIncomingMessage& request) {
    const MCPValue& id = *request.envelope.find("id");
    const std::string& method = *request.envelope.find("method")->stringValue();
    auto handler = handlers_.find(method);
    if (handler == handlers_.end()) {
        return errorMessage(id, unknownMethod(method));
    }
    try {
        JSONRPCWork work = handler->second(paramsOf(request));
        if (work.waitForTurn) {
            work.waitForTurn();
        }
        return resultMessage(id, work.run(nullptr));
    } catch (...) {
        return errorMessage(id, errorFor(std::current_exception()));
    }
}

void JSONRPCDispatcher::startRequest(const MCPIncomingMessage& request) {
    const MCPValue& id = *request.envelope.find("id");
    const std::string& method = *request.envelope.find("method")->stringValue();
    auto handler = handlers_.find(method);
    if (handler == handlers_.end()) {
        send(errorMessage(id, unknownMethod(method)));
        return;
    }
    JSONRPCWork work;
    try {
        work = handler->second(paramsOf(request));
        if (work.quick) {
            send(resultMessage(id, work.run(nullptr)));
            return;
        }
    } catch (...) {
        send(errorMessage(id, errorFor(std::current_exception())));
        return;
    }
    enqueue(id, std::move(work));
}

void JSONRPCDispatcher::enqueue(const MCPValue& id, JSONRPCWork work) {
    if (!worker_.joinable()) {
        // Without a worker the request cannot be served, but the next one may find the system able to
        // start one again: refuse this one alone. Its work, and any turn it holds, goes with it.
        try {
            worker_ = startThread_([this] { serveQueue(); });
        } catch (...) {
            send(errorMessage(id, errorFor(std::current_exception())));
            return;
        }
    }
    RequestId key = id.stringValue() ? RequestId(*id.stringValue()) : RequestId(*id.integerValue());
    {
        std::lock_guard lock(queueMutex_);
        auto entry = queue_.insert(queue_.end(), QueuedRequest{id, key, std::move(work)});
        queued_.emplace(std::move(key), entry);
    }
    queueChanged_.notify_one();
}

void JSONRPCDispatcher::serveQueue() {
    // Requests run here one after another. The reader's buffers for a large answer to one are kept for the
    // next, which would otherwise take them afresh from the system page by page, and go back once the
    // requests have stopped for a while.
    JSONReadingMemory memory(kReadingMemoryKeptWhileBusy);
    for (;;) {
        Queue next;
        {
            std::unique_lock lock(queueMutex_);
            const auto ready = [this] { return stopping_ || !queue_.empty(); };
            if (!queueChanged_.wait_for(lock, kIdleBeforeGivingBackMemory, ready)) {
                lock.unlock();
                memory.giveBackLarge();
                lock.lock();
                queueChanged_.wait(lock, ready);
            }
            if (stopping_) {
                return;
            }
            // Leaving the table marks the start of the handler: a cancellation from now on finds nothing.
            auto [first, last] = queued_.equal_range(queue_.front().key);
            for (auto entry = first; entry != last; ++entry) {
                if (entry->second == queue_.begin()) {
                    queued_.erase(entry);
                    break;
                }
            }
            next.splice(next.begin(), queue_, queue_.begin());
        }
        runRequest(next.front(), memory);
    }
}

void JSONRPCDispatcher::runRequest(QueuedRequest& request, JSONReadingMemory& memory) {
    if (transport_.outputFailure() != 0) {
        // No answer can reach the client any more: the session is ending, and nothing more is run.
        return;
    }
    MCPValue reply;
    try {
        if (request.work.waitForTurn) {
            request.work.waitForTurn();
        }
        reply = resultMessage(request.id, request.work.run(&memory));
    } catch (...) {
        reply = errorMessage(request.id, errorFor(std::current_exception()));
    }
    send(reply);
    // Whatever the work holds (a turn at the gate) is let go only now that its answer is out.
    request.work = JSONRPCWork();
}

void JSONRPCDispatcher::dropQueuedRequests() noexcept {
    Queue dropped;
    {
        std::lock_guard lock(queueMutex_);
        dropped.swap(queue_);
        queued_.clear();
    }
    // The works, and the turns they hold, are let go outside the lock.
}

void JSONRPCDispatcher::handleNotification(const MCPIncomingMessage& notification) {
    if (*notification.envelope.find("method")->stringValue() != "notifications/cancelled") {
        return;
    }
    const MCPRawJSON* params = paramsOf(notification);
    const std::optional<MCPRawJSON> member = params ? params->find("requestId") : std::nullopt;
    const MCPValue requestId = member ? member->scalar() : MCPValue::null();
    if (!isRequestId(&requestId)) {
        return;
    }
    RequestId key = requestId.stringValue() ? RequestId(*requestId.stringValue())
                                            : RequestId(*requestId.integerValue());
    Queue cancelled;
    {
        std::lock_guard lock(queueMutex_);
        auto [first, last] = queued_.equal_range(key);
        for (auto entry = first; entry != last; ++entry) {
            cancelled.splice(cancelled.end(), queue_, entry->second);
        }
        queued_.erase(first, last);
    }
    // Dropped here, outside the lock: a turn at the gate given up this way is skipped by the ones behind it.
}

void JSONRPCDispatcher::send(const MCPValue& message) {
    std::string failure;
    try {
        transport_.send(message);
        return;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // Nothing of the message was written, so an error answer can stand in its place.
    const MCPValue* id = message.find("id");
    transport_.send(errorMessage(id ? *id : freshId(), JSONRPCError::internalError(std::move(failure))).compactJSON());
}

} // namespace tallisk
