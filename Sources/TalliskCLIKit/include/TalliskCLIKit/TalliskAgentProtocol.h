// The request and response messages exchanged with the Tallisk app, and the tool names tallisk uses itself.
#pragma once

#include "TalliskCLIKit/TalliskAgentJSONValue.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tallisk {

/// The version of the agent protocol.
namespace TalliskAgentProtocol {
inline constexpr std::int64_t currentVersion = 1;
}

/// The app tools that tallisk names itself.
enum class TalliskAgentTool { getCapabilities, getGuide };

/// "get_capabilities" or "get_guide".
std::string_view rawValue(TalliskAgentTool tool);
/// The tool with exactly this raw value, if any.
std::optional<TalliskAgentTool> agentToolFromRawValue(std::string_view text);

/// Tool arguments: member name to value.
using TalliskAgentArguments = JSONObject;

/// One request to the app.
struct TalliskAgentRequest {
    std::int64_t protocolVersion = TalliskAgentProtocol::currentVersion;
    std::string requestId;
    std::string tool;
    TalliskAgentArguments arguments;
    std::optional<std::string> accessKey;

    bool operator==(const TalliskAgentRequest&) const = default;

    /// The request as one compact JSON object; throws JSONWriteError.
    std::string compactJSON() const;
    /// Reads a request object; throws JSONReadError when the text is not JSON, or a member is missing or
    /// has the wrong type. "protocolVersion" takes any number without a fraction that fits 64 bits.
    static TalliskAgentRequest parse(std::string_view text);
};

/// Why the app refused a request.
struct TalliskAgentErrorPayload {
    std::string code;
    std::string message;

    bool operator==(const TalliskAgentErrorPayload&) const = default;
};

/// The app's answer to one request.
struct TalliskAgentResponse {
    std::int64_t protocolVersion = TalliskAgentProtocol::currentVersion;
    std::optional<std::string> requestId;
    bool ok = false;
    std::optional<TalliskAgentJSONValue> result;
    std::optional<TalliskAgentErrorPayload> error;

    bool operator==(const TalliskAgentResponse&) const = default;

    /// The response as one compact JSON object; throws JSONWriteError.
    std::string compactJSON() const;
    /// Reads a response object; throws JSONReadError when the text is not JSON, or a member is missing or
    /// has the wrong type. Optional members that are null read as absent; unknown members are ignored.
    static TalliskAgentResponse parse(std::string_view text);
    /// As above, reading `text` in place when it has kJSONReadPadding spare capacity.
    static TalliskAgentResponse parse(const std::string& text);
    /// As above, and empties `text` as soon as it is read (see TalliskAgentJSONValue::parse).
    static TalliskAgentResponse parse(std::string&& text);
    static TalliskAgentResponse parse(const char* text) { return parse(std::string_view(text)); }
};

} // namespace tallisk
