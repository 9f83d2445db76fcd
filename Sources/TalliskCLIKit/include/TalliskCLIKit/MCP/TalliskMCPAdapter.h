// The conversions between the app's capability document, results and failures and what an MCP client
// receives.
#pragma once

#include "TalliskCLIKit/Bridge/TalliskAgentProtocol.h"
#include "TalliskCLIKit/JSON/JSONDocument.h"
#include "TalliskCLIKit/JSON/TalliskAgentJSONValue.h"
#include "TalliskCLIKit/MCP/MCPValue.h"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tallisk {

/// One tool as an MCP client sees it in a "tools/list" result.
struct MCPTool {
    /// The name a "tools/call" for it sends to the app.
    std::string name;
    /// Text shown to the client.
    std::string description;
    /// An object: "type", "properties", "additionalProperties" and, when needed, "required".
    MCPValue inputSchema;
    /// True for a tool that only reads.
    bool readOnlyHint = false;

    bool operator==(const MCPTool&) const = default;

    /// {"annotations": {"readOnlyHint": …}, "description": …, "inputSchema": …, "name": …}.
    MCPValue jsonValue() const;
};

/// The result of an MCP "tools/call" request.
struct MCPToolCallResult {
    /// The whole result as JSON streamed from the app's document, for a result that may be large: then it is
    /// what jsonValue() returns, and the members below stay empty.
    std::optional<MCPValue> written;
    /// The one text block's text.
    std::string text;
    /// Left out of the result when empty.
    std::optional<MCPValue> structuredContent;
    /// True for a failed call.
    bool isError = false;

    bool operator==(const MCPToolCallResult&) const = default;

    /// {"content": [{"text": …, "type": "text"}], "isError": …, "structuredContent": …}: a streamed object,
    /// written by the same code as a streamed result, which takes the members a protocol revision adds.
    MCPValue jsonValue() const;
};

/// Pure conversions between the app's side and the MCP side; every function may run on any thread.
namespace TalliskMCPAdapter {

/// A capability document or a tool argument that the MCP side cannot take.
class AdapterError : public std::exception {
public:
    struct InvalidCapabilities {
        std::string detail;
        bool operator==(const InvalidCapabilities&) const = default;
    };
    struct UnsupportedBinaryArgument {
        bool operator==(const UnsupportedBinaryArgument&) const = default;
    };
    using Case = std::variant<InvalidCapabilities, UnsupportedBinaryArgument>;

    /// "Tallisk returned invalid MCP capabilities: " + detail.
    static AdapterError invalidCapabilities(std::string detail);
    /// "Tallisk tools do not accept binary MCP arguments."
    static AdapterError unsupportedBinaryArgument();

    /// The case and what it carries.
    const Case& value() const noexcept { return case_; }
    /// The user-facing sentence.
    const std::string& description() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const AdapterError& other) const { return case_ == other.case_; }

private:
    AdapterError(Case value, std::string description)
        : case_(std::move(value)), description_(std::move(description)) {}

    Case case_;
    std::string description_;
};

/// The offered tools of a capability document, in its order; throws AdapterError::invalidCapabilities.
std::vector<MCPTool> tools(const TalliskAgentJSONValue& capabilities);

/// The input schema of a tool with these argument definitions; throws AdapterError::invalidCapabilities.
MCPValue inputSchema(const JSONObject& arguments);

/// An MCP argument as the app takes it; throws AdapterError::unsupportedBinaryArgument for binary data. The
/// server writes arguments from the message's text instead (MCPRawJSON::requestArguments); this tree path is
/// the reference that the tests and the fuzzers hold that writing to.
TalliskAgentJSONValue agentValue(const MCPValue& value);

/// An app value on the MCP side: every number a floating-point value.
MCPValue mcpValue(const TalliskAgentJSONValue& value);

/// The tool-call result of an app result: pretty JSON as text, the result as structured content when it is
/// an object. The server streams results from the app's document instead (below); this tree path is the
/// reference that the tests and the fuzzers hold the streamed one to. Throws JSONWriteError as TalliskAgentJSONValue::prettyPrinted does, and
/// CLIError::invalidResponse when a text is not UTF-8.
MCPToolCallResult callResult(const TalliskAgentJSONValue& result);

/// The same result, byte for byte, for the root of `document`, written straight from the document whenever
/// the result is written, and no tree or MCP value built: an object is walked once into its compact text (on a
/// second thread beside the writing when the document is large), from which the escaped pretty text is made
/// as it comes. The result keeps the document alive. Never throws but for want of memory (a document's text is
/// checked when it is read); writing it throws only what the writer's sink throws. With `memory`, the compact
/// text goes first into the room it keeps (the answer's, once read), which goes back to it after the writing;
/// the result is then written and destroyed on the thread that owns `memory`, and must not outlive it.
MCPToolCallResult callResult(std::shared_ptr<const JSONDocument> document, JSONReadingMemory* memory = nullptr);
/// As above for the result of `response`, which must have one; the result keeps the response alive.
MCPToolCallResult callResult(std::shared_ptr<const TalliskAgentResponseDocument> response,
                             JSONReadingMemory* memory = nullptr);

/// The tool-call result that reports a failed call, with "isError" true.
MCPToolCallResult errorResult(const std::exception& error);

} // namespace TalliskMCPAdapter

} // namespace tallisk
