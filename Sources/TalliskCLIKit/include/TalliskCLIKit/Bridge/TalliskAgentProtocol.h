// The request and response messages exchanged with the Tallisk app, and the tool names tallisk uses itself.
#pragma once

#include "TalliskCLIKit/JSON/JSONDocument.h"
#include "TalliskCLIKit/JSON/TalliskAgentJSONValue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <initializer_list>
#include <utility>

namespace tallisk {

/// The version of the agent protocol.
namespace TalliskAgentProtocol {
/// The version every request carries and every accepted response must carry.
inline constexpr std::int64_t currentVersion = 1;
}

/// The app tools that tallisk names itself.
enum class TalliskAgentTool { getCapabilities, getGuide };

/// "get_capabilities" or "get_guide".
std::string_view rawValue(TalliskAgentTool tool);
/// The tool with exactly this raw value, if any.
std::optional<TalliskAgentTool> agentToolFromRawValue(std::string_view text);

/// Tool arguments: an object of member name to value, or the same already written as a request holds it, so
/// that large arguments can go from where they were read into the request without a tree in between.
class TalliskAgentArguments {
public:
    /// No arguments, written as {}.
    TalliskAgentArguments() = default;
    TalliskAgentArguments(JSONObject members) : members_(std::move(members)) {}
    TalliskAgentArguments(std::initializer_list<JSONObject::Member> members) : members_(members) {}
    /// An object written as compact JSON with its keys in ascending byte order, each once: the form a request
    /// holds, which is taken as it is.
    static TalliskAgentArguments written(std::string compactJSON);

    /// Inserts the member, or replaces the value of the member with that key.
    void set(std::string key, TalliskAgentJSONValue value);
    /// The members (read from the text when the arguments are written ones).
    JSONObject members() const;
    operator JSONObject() const { return members(); }
    /// Writes the object into a request.
    void write(JSONTextWriter& writer) const;

    /// The same members.
    bool operator==(const TalliskAgentArguments& other) const { return members() == other.members(); }

private:
    JSONObject members_;
    std::optional<std::string> written_;
};

/// One request to the app.
struct TalliskAgentRequest {
    /// The protocol version; the bridge always sends currentVersion.
    std::int64_t protocolVersion = TalliskAgentProtocol::currentVersion;
    /// The identifier of this request, echoed by the app.
    std::string requestId;
    /// The name of the app tool to run.
    std::string tool;
    /// The tool's arguments; empty when there are none, and then written as {}.
    TalliskAgentArguments arguments;
    /// The stored access key; absent when none is stored, and then not written at all.
    std::optional<std::string> accessKey;

    /// All members equal.
    bool operator==(const TalliskAgentRequest&) const = default;

    /// The request as one compact JSON object; throws JSONWriteError.
    std::string compactJSON() const;
    /// Reads a request object; throws JSONReadError when the text is not JSON, or a member is missing or
    /// has the wrong type. "protocolVersion" takes any number without a fraction that fits 64 bits.
    static TalliskAgentRequest parse(std::string_view text);
};

/// Why the app refused a request.
struct TalliskAgentErrorPayload {
    /// The app's machine-readable code.
    std::string code;
    /// The app's explanation.
    std::string message;

    /// Both members equal.
    bool operator==(const TalliskAgentErrorPayload&) const = default;
};

/// The app's answer to one request.
struct TalliskAgentResponse {
    /// The protocol version of the answer.
    std::int64_t protocolVersion = TalliskAgentProtocol::currentVersion;
    /// The request's identifier, echoed.
    std::optional<std::string> requestId;
    /// Whether the tool ran and `result` holds its result.
    bool ok = false;
    /// The tool's result; a JSON null reads as absent.
    std::optional<TalliskAgentJSONValue> result;
    /// Why the request failed.
    std::optional<TalliskAgentErrorPayload> error;

    /// All members equal; an absent member equals only an absent one.
    bool operator==(const TalliskAgentResponse&) const = default;

    /// The response as one compact JSON object with "requestId", "result" and "error" only when
    /// present; throws JSONWriteError.
    std::string compactJSON() const;
    /// Reads a response object; throws JSONReadError when the text is not JSON, or a member is missing or
    /// has the wrong type. Optional members that are null read as absent; unknown members are ignored.
    static TalliskAgentResponse parse(std::string_view text);
    /// As above, reading `text` in place when it has kJSONReadPadding spare capacity.
    static TalliskAgentResponse parse(const std::string& text);
    /// As above, and empties `text` as soon as it is read (see TalliskAgentJSONValue::parse).
    static TalliskAgentResponse parse(std::string&& text);
    /// As the first form; keeps a literal from being ambiguous between the others.
    static TalliskAgentResponse parse(const char* text) { return parse(std::string_view(text)); }
};

/// A response read into a document with its result left there, so that a large result can be checked
/// and printed without a tree being built of it.
struct TalliskAgentResponseDocument {
    /// The parts, as read.
    TalliskAgentResponseDocument(TalliskAgentResponse readEnvelope, std::optional<JSONElement> readResult,
                                 JSONDocument readDocument);
    /// A response built in code (by a test double, say), written and read back: implicit, so that whatever
    /// answers with a response can stand where a document is expected. Throws JSONWriteError, JSONReadError.
    TalliskAgentResponseDocument(const TalliskAgentResponse& response); // NOLINT(google-explicit-constructor)

    /// Every member of the response but the result, which is always absent here.
    TalliskAgentResponse envelope;
    /// The result, in `document`; absent when the response has none or a JSON null.
    std::optional<JSONElement> result;
    /// The document `result` lives in.
    JSONDocument document;

    /// Reads a response as TalliskAgentResponse::parse does, with the same errors; empties `text` once
    /// it is read.
    static TalliskAgentResponseDocument parse(std::string&& text, JSONReadingMemory* memory = nullptr);
    /// The whole response, its result made a tree.
    TalliskAgentResponse response() const;
};

} // namespace tallisk
