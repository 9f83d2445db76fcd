// The conversions between the app's documents and MCP tools and results.
#include "TalliskCLIKit/MCP/TalliskMCPAdapter.h"

#include "TalliskCLIKit/CommandLine/CLIError.h"
#include "TalliskCLIKit/JSON/JSONDocument.h"
#include "TalliskCLIKit/JSON/JSONWriter.h"
#include "Platform/POSIX/MappedBuffer.h"
#include "Platform/POSIX/MemoryAdvice.h"
#include "Platform/POSIX/WorkerThread.h"

#include <simdjson.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

namespace tallisk {

MCPValue MCPTool::jsonValue() const {
    return MCPValue::object({
        {"annotations", MCPValue::object({{"readOnlyHint", MCPValue::boolean(readOnlyHint)}})},
        {"description", MCPValue::string(description)},
        {"inputSchema", inputSchema},
        {"name", MCPValue::string(name)},
    });
}

namespace {

// Members added to a result as it is written, each in its place in key order.
class AddedMembers {
public:
    explicit AddedMembers(const MCPValue::Object& members) : members_(members), next_(members.begin()) {
        for (const std::string_view own : {"content", "isError", "structuredContent"}) {
            if (members.find(own) != members.end()) {
                throw std::logic_error("A member added to a tool result has the key of one of its own.");
            }
        }
    }

    // Writes those whose keys come before `key`.
    void writeBefore(JSONTextWriter& message, std::string_view key) {
        for (; next_ != members_.end() && std::string_view(next_->first) < key; ++next_) {
            write(message);
        }
    }

    void writeRest(JSONTextWriter& message) {
        for (; next_ != members_.end(); ++next_) {
            write(message);
        }
    }

private:
    void write(JSONTextWriter& message) {
        message.key(next_->first);
        next_->second.write(message);
    }

    const MCPValue::Object& members_;
    MCPValue::Object::const_iterator next_;
};

// The shape of every tool result, {"content":[{"text":…,"type":"text"}],"isError":…, then what follows; the
// text is written between the two.
void writeTextContentStart(JSONTextWriter& message, AddedMembers& added) {
    message.beginObject();
    added.writeBefore(message, "content");
    message.key("content");
    message.beginArray();
    message.beginObject();
    message.key("text");
    message.beginString();
}

void writeTextContentEnd(JSONTextWriter& message, AddedMembers& added, bool isError) {
    message.endString();
    message.key("type");
    message.string("text");
    message.endObject();
    message.endArray();
    added.writeBefore(message, "isError");
    message.key("isError");
    message.boolean(isError);
}

} // namespace

MCPValue MCPToolCallResult::jsonValue() const {
    if (written) {
        return *written;
    }
    // Written as a streamed result is, with the members a revision adds in their places.
    return MCPValue::streamedObject([text = text, structuredContent = structuredContent, isError = isError](
                                        JSONTextWriter& message, const MCPValue::Object& members) {
        AddedMembers added(members);
        writeTextContentStart(message, added);
        message.stringPart(text);
        writeTextContentEnd(message, added, isError);
        if (structuredContent) {
            added.writeBefore(message, "structuredContent");
            message.key("structuredContent");
            structuredContent->write(message);
        }
        added.writeRest(message);
        message.endObject();
    });
}

namespace TalliskMCPAdapter {

AdapterError AdapterError::invalidCapabilities(std::string detail) {
    std::string description = "Tallisk returned invalid MCP capabilities: " + detail;
    return AdapterError(InvalidCapabilities{std::move(detail)}, std::move(description));
}

AdapterError AdapterError::unsupportedBinaryArgument() {
    return AdapterError(UnsupportedBinaryArgument{}, "Tallisk tools do not accept binary MCP arguments.");
}

namespace {

std::optional<MCPTool> offeredTool(const TalliskAgentJSONValue& entry) {
    const JSONObject* members = entry.objectValue();
    const TalliskAgentJSONValue* name = members ? members->find("name") : nullptr;
    const TalliskAgentJSONValue* description = members ? members->find("description") : nullptr;
    if (name == nullptr || name->stringValue() == nullptr || description == nullptr ||
        description->stringValue() == nullptr) {
        throw AdapterError::invalidCapabilities("A tool is missing its name or description.");
    }
    auto isTrue = [&](std::string_view key) {
        const TalliskAgentJSONValue* flag = members->find(key);
        return flag != nullptr && flag->boolValue() == std::optional<bool>(true);
    };
    if (!isTrue("enabled") || !isTrue("available")) {
        return std::nullopt;
    }
    const TalliskAgentJSONValue* arguments = members->find("arguments");
    const JSONObject* argumentMembers = arguments ? arguments->objectValue() : nullptr;
    const TalliskAgentJSONValue* access = members->find("access");

    MCPTool tool;
    tool.name = *name->stringValue();
    tool.description = *description->stringValue();
    tool.inputSchema = inputSchema(argumentMembers ? *argumentMembers : JSONObject());
    tool.readOnlyHint = access != nullptr && access->stringValue() != nullptr && *access->stringValue() == "read";
    return tool;
}

} // namespace

std::vector<MCPTool> tools(const TalliskAgentJSONValue& capabilities) {
    const JSONObject* document = capabilities.objectValue();
    const TalliskAgentJSONValue* entries = document ? document->find("tools") : nullptr;
    if (entries == nullptr || entries->arrayValue() == nullptr) {
        throw AdapterError::invalidCapabilities("The tools array is missing.");
    }
    std::vector<MCPTool> offered;
    for (const TalliskAgentJSONValue& entry : *entries->arrayValue()) {
        if (auto tool = offeredTool(entry)) {
            offered.push_back(std::move(*tool));
        }
    }
    return offered;
}

MCPValue inputSchema(const JSONObject& arguments) {
    MCPValue::Object properties;
    std::vector<std::string> required;
    for (const auto& [name, definition] : arguments) {
        const JSONObject* members = definition.objectValue();
        if (members == nullptr) {
            throw AdapterError::invalidCapabilities("The " + name + " argument is not an object.");
        }
        JSONObject shown = *members;
        if (const TalliskAgentJSONValue* flag = shown.find("required")) {
            if (flag->boolValue() == std::optional<bool>(true)) {
                required.push_back(name);
            }
            shown.erase("required");
        }
        properties.insert_or_assign(name, mcpValue(TalliskAgentJSONValue::object(std::move(shown))));
    }
    MCPValue::Object schema{
        {"additionalProperties", MCPValue::boolean(false)},
        {"properties", MCPValue::object(std::move(properties))},
        {"type", MCPValue::string("object")},
    };
    if (!required.empty()) {
        // Byte order of UTF-8 text is the order of its code points.
        std::sort(required.begin(), required.end());
        MCPValue::Array names;
        for (std::string& name : required) {
            names.push_back(MCPValue::string(std::move(name)));
        }
        schema.emplace("required", MCPValue::array(std::move(names)));
    }
    return MCPValue::object(std::move(schema));
}

TalliskAgentJSONValue agentValue(const MCPValue& value) {
    switch (value.kind()) {
    case MCPValue::Kind::null:
        return TalliskAgentJSONValue::null();
    case MCPValue::Kind::boolean:
        return TalliskAgentJSONValue::boolean(*value.boolValue());
    case MCPValue::Kind::integer:
        return TalliskAgentJSONValue::number(static_cast<double>(*value.integerValue()));
    case MCPValue::Kind::floatingPoint:
        return TalliskAgentJSONValue::number(*value.floatingPointValue());
    case MCPValue::Kind::string:
        return TalliskAgentJSONValue::string(*value.stringValue());
    case MCPValue::Kind::binaryData:
        throw AdapterError::unsupportedBinaryArgument();
    case MCPValue::Kind::streamedJSON:
        return TalliskAgentJSONValue::parse(value.compactJSON());
    case MCPValue::Kind::array: {
        TalliskAgentJSONValue::Array elements;
        elements.reserve(value.arrayValue()->size());
        for (const MCPValue& element : *value.arrayValue()) {
            elements.push_back(agentValue(element));
        }
        return TalliskAgentJSONValue::array(std::move(elements));
    }
    case MCPValue::Kind::object: {
        std::vector<JSONObject::Member> members;
        members.reserve(value.objectValue()->size());
        for (const auto& [key, member] : *value.objectValue()) {
            members.emplace_back(key, agentValue(member));
        }
        return TalliskAgentJSONValue::object(JSONObject::fromUnsorted(std::move(members)));
    }
    }
    return TalliskAgentJSONValue::null();
}

MCPValue mcpValue(const TalliskAgentJSONValue& value) {
    switch (value.kind()) {
    case TalliskAgentJSONValue::Kind::string:
        return MCPValue::string(*value.stringValue());
    case TalliskAgentJSONValue::Kind::number:
        return MCPValue::floatingPoint(*value.numberValue());
    case TalliskAgentJSONValue::Kind::boolean:
        return MCPValue::boolean(*value.boolValue());
    case TalliskAgentJSONValue::Kind::object: {
        MCPValue::Object members;
        for (const auto& [key, member] : *value.objectValue()) {
            members.emplace_hint(members.end(), key, mcpValue(member));
        }
        return MCPValue::object(std::move(members));
    }
    case TalliskAgentJSONValue::Kind::array: {
        MCPValue::Array elements;
        elements.reserve(value.arrayValue()->size());
        for (const TalliskAgentJSONValue& element : *value.arrayValue()) {
            elements.push_back(mcpValue(element));
        }
        return MCPValue::array(std::move(elements));
    }
    case TalliskAgentJSONValue::Kind::null:
        return MCPValue::null();
    }
    return MCPValue::null();
}

MCPToolCallResult callResult(const TalliskAgentJSONValue& result) {
    MCPToolCallResult callResult;
    try {
        callResult.text = result.prettyPrinted();
    } catch (const JSONTextEncodingError&) {
        throw CLIError::invalidResponse("The response is not UTF-8 text.");
    }
    // MCP clients take structured content only as an object; any other result travels in the text alone.
    if (result.objectValue() != nullptr) {
        callResult.structuredContent = mcpValue(result);
    }
    callResult.isError = false;
    return callResult;
}

namespace {

// The structured content's compact text is made and kept in pieces of this size.
constexpr std::size_t kStructuredContentPieceSize = std::size_t{64} << 10;

// Ends the writing of the structured content early, when the message it belongs to was given up.
struct StructuredContentAbandoned {};

// The compact text of a result's structured content, written by one thread and read by another as it comes.
// It goes first into the room that the answer's text was read into, when the answering thread keeps it in its
// reading memory (the answer is read by then, and those pages are the process's already, where new ones would
// each be cleared by the system first), then into large blocks mapped for it alone: the thread that writes it
// ends with each result, and memory it freed would stay with its arena, while the blocks go back to the system
// with the text. Made and destroyed on the answering thread, which owns `memory`.
class StructuredContentText {
public:
    explicit StructuredContentText(JSONReadingMemory* memory)
        : memory_(memory), room_(memory != nullptr ? memory->takeText() : std::string()) {
        if (room_.capacity() >= kSmallestRoom) {
            // Only the bytes past its size, if any, are written by this.
            room_.resize(room_.capacity());
            block_ = room_.data();
            blockCapacity_ = room_.size();
        }
    }
    StructuredContentText(const StructuredContentText&) = delete;
    StructuredContentText& operator=(const StructuredContentText&) = delete;
    ~StructuredContentText() {
        if (memory_ != nullptr) {
            memory_->keepText(std::move(room_));
        }
    }

    // Adds a piece; throws StructuredContentAbandoned once the reader has given up.
    void add(std::string_view piece) {
        if (block_ == nullptr || blockUsed_ + piece.size() > blockCapacity_) {
            const platform::MappedBuffer& block = blocks_.emplace_back(std::max(kBlockSize, piece.size()));
            block_ = block.data();
            blockCapacity_ = block.capacity();
            blockUsed_ = 0;
        }
        char* const copy = block_ + blockUsed_;
        std::memcpy(copy, piece.data(), piece.size());
        blockUsed_ += piece.size();
        const std::lock_guard<std::mutex> lock(mutex_);
        if (abandoned_) {
            throw StructuredContentAbandoned{};
        }
        pieces_.emplace_back(copy, piece.size());
        changed_.notify_one();
    }

    // Says that the text is complete, or why it never will be.
    void finish(std::exception_ptr failure) {
        const std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        failure_ = std::move(failure);
        changed_.notify_one();
    }

    // The piece at `index`, once written; nothing after the last. Throws what stopped the writing.
    std::optional<std::string_view> piece(std::size_t index) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return index < pieces_.size() || finished_; });
        if (failure_) {
            std::rethrow_exception(failure_);
        }
        return index < pieces_.size() ? std::optional(pieces_[index]) : std::nullopt;
    }

    void abandon() {
        const std::lock_guard<std::mutex> lock(mutex_);
        abandoned_ = true;
    }

    // The whole text, once piece() has returned nothing.
    std::vector<std::string_view> pieces() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return pieces_;
    }

private:
    // Large enough to be backed by huge pages where the system has them.
    static constexpr std::size_t kBlockSize = platform::kHugePageWorthy;
    // A kept text smaller than a piece is not worth starting in.
    static constexpr std::size_t kSmallestRoom = kStructuredContentPieceSize;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    JSONReadingMemory* memory_;
    std::string room_;
    // Only the writing thread uses the blocks; a deque keeps them in place as it grows.
    std::deque<platform::MappedBuffer> blocks_;
    char* block_ = nullptr;
    std::size_t blockCapacity_ = 0;
    std::size_t blockUsed_ = 0;
    std::vector<std::string_view> pieces_;
    bool finished_ = false;
    bool abandoned_ = false;
    std::exception_ptr failure_;
};

// {"content":[{"text":…,"type":"text"}],"isError":false,"structuredContent":…}, as jsonValue() writes the
// result of the tree. An object result is walked once into its compact text, which is the structured
// content; the pretty text, escaped, is made from that text. The walk of a large result, `size` bytes of
// response text, runs beside the writing, and the pretty text is made as the compact text comes. Only the
// compact text is held until the message is out. `members` are written too, in key order among the result's own.
void writeCallResult(const JSONElement& result, std::size_t size, JSONTextWriter& message,
                     const MCPValue::Object& members, JSONReadingMemory* memory) {
    AddedMembers added(members);
    if (result.kind() != TalliskAgentJSONValue::Kind::object) {
        writeTextContentStart(message, added);
        {
            JSONTextWriter text(message, JSONStyle::prettyInString);
            result.write(text);
            text.finish();
        }
        writeTextContentEnd(message, added, false);
        added.writeRest(message);
        message.endObject();
        return;
    }
    StructuredContentText structuredContent(memory);
    const auto walk = [&result, &structuredContent] {
        try {
            const std::function<void(std::string_view)> add = [&structuredContent](std::string_view piece) {
                structuredContent.add(piece);
            };
            JSONTextWriter writer(add, kStructuredContentPieceSize, JSONStyle::compact);
            result.write(writer);
            writer.finish();
            structuredContent.finish(nullptr);
        } catch (const StructuredContentAbandoned&) {
        } catch (...) {
            structuredContent.finish(std::current_exception());
        }
    };
    platform::WorkerThread walker = platform::runBeside(platform::WorkBeside::toolResultWalk, size, walk);
    // However this ends, the walk ends with it, before the text it writes to goes.
    struct EndingTheWalk {
        StructuredContentText& text;
        platform::WorkerThread& walker;
        ~EndingTheWalk() {
            text.abandon();
            walker.join();
        }
    } endingTheWalk{structuredContent, walker};

    writeTextContentStart(message, added);
    JSONPrettyInStringConverter pretty;
    for (std::size_t index = 0; const std::optional<std::string_view> piece = structuredContent.piece(index); ++index) {
        pretty.convert(*piece, message);
    }
    writeTextContentEnd(message, added, false);
    added.writeBefore(message, "structuredContent");
    message.key("structuredContent");
    message.raw(structuredContent.pieces());
    added.writeRest(message);
    message.endObject();
}

} // namespace

MCPToolCallResult callResult(std::shared_ptr<const JSONDocument> document, JSONReadingMemory* memory) {
    MCPToolCallResult written;
    written.written = MCPValue::streamedObject(
        [document = std::move(document), memory](JSONTextWriter& message, const MCPValue::Object& members) {
            writeCallResult(document->root(), document->textSize(), message, members, memory);
        });
    return written;
}

MCPToolCallResult callResult(std::shared_ptr<const TalliskAgentResponseDocument> response,
                             JSONReadingMemory* memory) {
    MCPToolCallResult written;
    written.written = MCPValue::streamedObject(
        [response = std::move(response), memory](JSONTextWriter& message, const MCPValue::Object& members) {
            writeCallResult(*response->result, response->document.textSize(), message, members, memory);
        });
    return written;
}

MCPToolCallResult errorResult(const std::exception& error) {
    std::string code = "bridge_error";
    const auto* cliError = dynamic_cast<const CLIError*>(&error);
    // A CLIError's sentence whole: a text from the app may hold a NUL, where what() would end it.
    std::string message = cliError != nullptr ? cliError->errorDescription() : std::string(error.what());
    if (cliError != nullptr) {
        if (const auto* refusal = std::get_if<CLIError::AgentRequestFailed>(&cliError->value())) {
            code = refusal->code;
            message = refusal->message;
        }
    } else if (const auto* adapterError = dynamic_cast<const AdapterError*>(&error)) {
        code = "invalid_arguments";
        message = adapterError->description();
    }
    MCPToolCallResult result;
    result.text = "Tallisk could not complete the tool call (" + code + "): " + message;
    result.structuredContent = MCPValue::object({
        {"error", MCPValue::object({
                      {"code", MCPValue::string(std::move(code))},
                      {"message", MCPValue::string(std::move(message))},
                  })},
    });
    result.isError = true;
    return result;
}

} // namespace TalliskMCPAdapter
} // namespace tallisk
