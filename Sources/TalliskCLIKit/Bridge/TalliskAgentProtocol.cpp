// The request and response messages exchanged with the Tallisk app, and the tool names tallisk uses itself.
#include "TalliskCLIKit/Bridge/TalliskAgentProtocol.h"

#include <cmath>

namespace tallisk {

std::string_view rawValue(TalliskAgentTool tool) {
    switch (tool) {
    case TalliskAgentTool::getCapabilities:
        return "get_capabilities";
    case TalliskAgentTool::getGuide:
        return "get_guide";
    }
    return {};
}

std::optional<TalliskAgentTool> agentToolFromRawValue(std::string_view text) {
    for (const TalliskAgentTool tool : {TalliskAgentTool::getCapabilities, TalliskAgentTool::getGuide}) {
        if (rawValue(tool) == text) {
            return tool;
        }
    }
    return std::nullopt;
}

namespace {

// MARK: - Reading members

[[noreturn]] void throwMissing(std::string_view key) {
    throw JSONReadError("The member \"" + std::string(key) + "\" is missing.");
}

[[noreturn]] void throwWrongType(std::string_view key, std::string_view expected) {
    throw JSONReadError("The member \"" + std::string(key) + "\" is not " + std::string(expected) + ".");
}

JSONObject& messageObject(TalliskAgentJSONValue& document, std::string_view message) {
    JSONObject* object = document.objectValue();
    if (object == nullptr) {
        throw JSONReadError("The " + std::string(message) + " is not a JSON object.");
    }
    return *object;
}

// Null counts as absent for every optional member.
TalliskAgentJSONValue* optionalMember(JSONObject& object, std::string_view key) {
    TalliskAgentJSONValue* value = object.find(key);
    return value != nullptr && !value->isNull() ? value : nullptr;
}

TalliskAgentJSONValue& requiredMember(JSONObject& object, std::string_view key) {
    TalliskAgentJSONValue* value = object.find(key);
    if (value == nullptr) {
        throwMissing(key);
    }
    return *value;
}

std::string takeString(TalliskAgentJSONValue& value, std::string_view key) {
    std::string* text = value.stringValue();
    if (text == nullptr) {
        throwWrongType(key, "a string");
    }
    return std::move(*text);
}

// JSON has one number type, so an integer member is any number without a fraction that fits 64 bits;
// 1.0 is accepted as 1, while 1.5 is the wrong type.
std::int64_t takeInteger(const TalliskAgentJSONValue& value, std::string_view key) {
    const std::optional<double> number = value.numberValue();
    constexpr double kTwoToThe63 = 9223372036854775808.0;
    if (!number || std::trunc(*number) != *number || *number < -kTwoToThe63 || *number >= kTwoToThe63) {
        throwWrongType(key, "an integer");
    }
    return static_cast<std::int64_t>(*number);
}

bool takeBool(const TalliskAgentJSONValue& value, std::string_view key) {
    const std::optional<bool> flag = value.boolValue();
    if (!flag) {
        throwWrongType(key, "true or false");
    }
    return *flag;
}

TalliskAgentErrorPayload takeErrorPayload(TalliskAgentJSONValue& value) {
    JSONObject* object = value.objectValue();
    if (object == nullptr) {
        throwWrongType("error", "an object");
    }
    TalliskAgentErrorPayload payload;
    payload.code = takeString(requiredMember(*object, "code"), "code");
    payload.message = takeString(requiredMember(*object, "message"), "message");
    return payload;
}

// MARK: - Writing members

} // namespace

// MARK: - Arguments

TalliskAgentArguments TalliskAgentArguments::written(std::string compactJSON) {
    TalliskAgentArguments arguments;
    arguments.written_ = std::move(compactJSON);
    return arguments;
}

void TalliskAgentArguments::set(std::string key, TalliskAgentJSONValue value) {
    if (written_) {
        members_ = members();
        written_.reset();
    }
    members_.set(std::move(key), std::move(value));
}

JSONObject TalliskAgentArguments::members() const {
    if (!written_) {
        return members_;
    }
    TalliskAgentJSONValue object = TalliskAgentJSONValue::parse(*written_);
    return std::move(*object.objectValue());
}

void TalliskAgentArguments::write(JSONTextWriter& writer) const {
    if (written_) {
        writer.raw(*written_);
        return;
    }
    // Member by member, so that the arguments need not be copied into a value tree first.
    writer.beginObject();
    for (const auto& [key, value] : members_) {
        writer.key(key);
        value.write(writer);
    }
    writer.endObject();
}

// MARK: - Request

std::string TalliskAgentRequest::compactJSON() const {
    std::string out;
    JSONTextWriter writer(out, JSONStyle::compact);
    // Keys in ascending byte order, as every object tallisk writes.
    writer.beginObject();
    if (accessKey) {
        writer.key("accessKey");
        writer.string(*accessKey);
    }
    writer.key("arguments");
    arguments.write(writer);
    writer.key("protocolVersion");
    writer.integer(protocolVersion);
    writer.key("requestId");
    writer.string(requestId);
    writer.key("tool");
    writer.string(tool);
    writer.endObject();
    writer.finish();
    return out;
}

TalliskAgentRequest TalliskAgentRequest::parse(std::string_view text) {
    TalliskAgentJSONValue document = TalliskAgentJSONValue::parse(text);
    JSONObject& object = messageObject(document, "request");
    TalliskAgentRequest request;
    request.protocolVersion = takeInteger(requiredMember(object, "protocolVersion"), "protocolVersion");
    request.requestId = takeString(requiredMember(object, "requestId"), "requestId");
    request.tool = takeString(requiredMember(object, "tool"), "tool");
    JSONObject* arguments = requiredMember(object, "arguments").objectValue();
    if (arguments == nullptr) {
        throwWrongType("arguments", "an object");
    }
    request.arguments = std::move(*arguments);
    if (TalliskAgentJSONValue* accessKey = optionalMember(object, "accessKey")) {
        request.accessKey = takeString(*accessKey, "accessKey");
    }
    return request;
}

// MARK: - Response

std::string TalliskAgentResponse::compactJSON() const {
    std::string out;
    JSONTextWriter writer(out, JSONStyle::compact);
    writer.beginObject();
    if (error) {
        writer.key("error");
        writer.beginObject();
        writer.key("code");
        writer.string(error->code);
        writer.key("message");
        writer.string(error->message);
        writer.endObject();
    }
    writer.key("ok");
    writer.boolean(ok);
    writer.key("protocolVersion");
    writer.integer(protocolVersion);
    if (requestId) {
        writer.key("requestId");
        writer.string(*requestId);
    }
    if (result) {
        writer.key("result");
        result->write(writer);
    }
    writer.endObject();
    writer.finish();
    return out;
}

namespace {

TalliskAgentResponse responseFromDocument(TalliskAgentJSONValue document) {
    JSONObject& object = messageObject(document, "response");
    TalliskAgentResponse response;
    response.protocolVersion = takeInteger(requiredMember(object, "protocolVersion"), "protocolVersion");
    response.ok = takeBool(requiredMember(object, "ok"), "ok");
    if (TalliskAgentJSONValue* requestId = optionalMember(object, "requestId")) {
        response.requestId = takeString(*requestId, "requestId");
    }
    if (TalliskAgentJSONValue* error = optionalMember(object, "error")) {
        response.error = takeErrorPayload(*error);
    }
    // Moved, not copied: a result can be most of a very large response.
    if (TalliskAgentJSONValue* result = optionalMember(object, "result")) {
        response.result = std::move(*result);
    }
    return response;
}

// Everything but the result is read into a small tree and checked there; the result stays in the
// document, so a large one is never copied or turned into a tree before it is needed.
TalliskAgentResponseDocument responseInDocument(JSONDocument document) {
    const JSONElement root = document.root();
    if (root.kind() != TalliskAgentJSONValue::Kind::object) {
        throw JSONReadError("The response is not a JSON object.");
    }
    JSONObject envelope;
    for (const std::string_view key : {"error", "ok", "protocolVersion", "requestId"}) {
        if (const std::optional<JSONElement> member = root.member(key)) {
            envelope.set(std::string(key), member->toValue());
        }
    }
    std::optional<JSONElement> result = root.member("result");
    if (result && result->kind() == TalliskAgentJSONValue::Kind::null) {
        result.reset();
    }
    return TalliskAgentResponseDocument(responseFromDocument(TalliskAgentJSONValue::object(std::move(envelope))),
                                        result, std::move(document));
}

} // namespace

TalliskAgentResponseDocument::TalliskAgentResponseDocument(TalliskAgentResponse readEnvelope,
                                                           std::optional<JSONElement> readResult, JSONDocument readDocument)
    : envelope(std::move(readEnvelope)), result(readResult), document(std::move(readDocument)) {}

TalliskAgentResponseDocument::TalliskAgentResponseDocument(const TalliskAgentResponse& response)
    : TalliskAgentResponseDocument(parse(response.compactJSON())) {}

TalliskAgentResponseDocument TalliskAgentResponseDocument::parse(std::string&& text,
                                                               JSONReadingMemory* memory) {
    return responseInDocument(JSONDocument::parse(std::move(text), memory));
}

TalliskAgentResponse TalliskAgentResponseDocument::response() const {
    TalliskAgentResponse whole = envelope;
    if (result) {
        whole.result = result->toValue();
    }
    return whole;
}

TalliskAgentResponse TalliskAgentResponse::parse(std::string_view text) {
    return responseInDocument(JSONDocument::parse(text)).response();
}

TalliskAgentResponse TalliskAgentResponse::parse(const std::string& text) {
    return responseInDocument(JSONDocument::parse(text)).response();
}

TalliskAgentResponse TalliskAgentResponse::parse(std::string&& text) {
    return TalliskAgentResponseDocument::parse(std::move(text)).response();
}

} // namespace tallisk
