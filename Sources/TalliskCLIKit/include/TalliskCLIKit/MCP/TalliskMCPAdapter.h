// The MCP side's JSON values and the conversions between the app's capability document, results and
// failures and what an MCP client receives.
#pragma once

#include "TalliskCLIKit/JSON/JSONDocument.h"
#include "TalliskCLIKit/JSON/TalliskAgentJSONValue.h"
#include "TalliskCLIKit/Bridge/TalliskAgentProtocol.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tallisk {

/// A JSON value as the MCP side carries it: whole numbers and fractions apart, and binary data that a data
/// URL in a tool argument stands for.
class MCPValue {
public:
    struct Null {
        bool operator==(const Null&) const = default;
    };
    /// Bytes with an optional media type.
    struct BinaryData {
        std::string bytes;
        std::optional<std::string> mediaType;
        bool operator==(const BinaryData&) const = default;
    };
    using Array = std::vector<MCPValue>;
    /// Members sorted by key in byte order, so that written objects come out sorted.
    using Object = std::map<std::string, MCPValue, std::less<>>;
    /// JSON text written before, kept as it is in consecutive pieces: a large result is written once, straight
    /// into its message, without a string that grows (and is copied) as it is written.
    struct WrittenJSON {
        std::shared_ptr<const std::vector<std::string>> pieces;
        bool operator==(const WrittenJSON& other) const;
    };
    enum class Kind { null, boolean, integer, floatingPoint, string, binaryData, array, object, writtenJSON };

    /// The null value.
    MCPValue() noexcept : storage_(Null{}) {}

    /// A value of each case.
    static MCPValue null() noexcept { return MCPValue(); }
    static MCPValue boolean(bool value) { return MCPValue(std::in_place_type<bool>, value); }
    static MCPValue integer(std::int64_t value) { return MCPValue(std::in_place_type<std::int64_t>, value); }
    static MCPValue floatingPoint(double value) { return MCPValue(std::in_place_type<double>, value); }
    static MCPValue string(std::string text) { return MCPValue(std::in_place_type<std::string>, std::move(text)); }
    static MCPValue binaryData(std::string bytes, std::optional<std::string> mediaType = std::nullopt) {
        return MCPValue(std::in_place_type<BinaryData>, BinaryData{std::move(bytes), std::move(mediaType)});
    }
    static MCPValue array(Array elements) { return MCPValue(std::in_place_type<Array>, std::move(elements)); }
    static MCPValue object(Object members) { return MCPValue(std::in_place_type<Object>, std::move(members)); }
    /// A value that is the concatenation of `pieces`, compact JSON written before; copies of it share the text.
    static MCPValue writtenJSON(std::vector<std::string> pieces) {
        return MCPValue(std::in_place_type<WrittenJSON>,
                        WrittenJSON{std::make_shared<const std::vector<std::string>>(std::move(pieces))});
    }

    /// Which of the nine cases this is.
    Kind kind() const noexcept { return static_cast<Kind>(storage_.index()); }
    bool isNull() const noexcept { return kind() == Kind::null; }

    /// The payload of the matching case; empty or null for every other case.
    std::optional<bool> boolValue() const noexcept;
    const std::int64_t* integerValue() const noexcept { return std::get_if<std::int64_t>(&storage_); }
    const double* floatingPointValue() const noexcept { return std::get_if<double>(&storage_); }
    const std::string* stringValue() const noexcept { return std::get_if<std::string>(&storage_); }
    const BinaryData* binaryDataValue() const noexcept { return std::get_if<BinaryData>(&storage_); }
    const Array* arrayValue() const noexcept { return std::get_if<Array>(&storage_); }
    Array* arrayValue() noexcept { return std::get_if<Array>(&storage_); }
    const Object* objectValue() const noexcept { return std::get_if<Object>(&storage_); }
    Object* objectValue() noexcept { return std::get_if<Object>(&storage_); }
    const WrittenJSON* writtenJSONValue() const noexcept { return std::get_if<WrittenJSON>(&storage_); }
    /// The member `key` of an object; null when this is no object or has no such member.
    const MCPValue* find(std::string_view key) const noexcept;

    /// Same case and equal payloads; an integer never equals a floating-point value.
    bool operator==(const MCPValue& other) const;

    /// Reads one JSON document with the one JSON reader (as TalliskAgentJSONValue::parse reads it, with the
    /// same errors): whole numbers that fit 64 bits become integers (5, 5.0 and 5e0 alike), every other
    /// number the nearest floating-point value; strings stay strings. Throws JSONReadError.
    static MCPValue parse(std::string_view text);
    /// The value of a document's element, by the rules above.
    static MCPValue fromElement(const JSONElement& element);

    /// Appends the value as compact JSON with sorted keys and "/" unescaped; binary data is written as a
    /// Base64 data URL, written JSON as it is. Throws JSONWriteError for a floating-point value that JSON
    /// cannot hold.
    void write(std::string& out) const;
    /// As above, to `writer`.
    void write(JSONTextWriter& writer) const;
    /// The value as compact JSON; throws JSONWriteError.
    std::string compactJSON() const;

private:
    using Storage = std::variant<Null, bool, std::int64_t, double, std::string, BinaryData, Array, Object, WrittenJSON>;
    template <class T, class Payload>
    MCPValue(std::in_place_type_t<T> type, Payload&& payload) : storage_(type, std::forward<Payload>(payload)) {}

    Storage storage_;
};

/// The bytes of `text`, a data URL ("data:" [media type] [";charset=" C] [";base64"] "," payload), when its
/// payload decodes (strict Base64 with the marker, percent-decoding to UTF-8 without); nothing otherwise.
std::optional<MCPValue::BinaryData> decodeDataURL(std::string_view text);

/// `value` with every string at any depth that is a decodable data URL replaced by its binary data (the
/// reading rule for tool-call arguments).
MCPValue decodingDataURLs(MCPValue value);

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
    /// The whole result as JSON, written straight from the app's document, for a result that may be large:
    /// then it is what jsonValue() returns, and the members below stay empty.
    std::optional<MCPValue> written;
    /// The one text block's text.
    std::string text;
    /// Left out of the result when empty.
    std::optional<MCPValue> structuredContent;
    /// True for a failed call.
    bool isError = false;

    bool operator==(const MCPToolCallResult&) const = default;

    /// {"content": [{"text": …, "type": "text"}], "isError": …, "structuredContent": …}.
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

/// An MCP argument as the app takes it; throws AdapterError::unsupportedBinaryArgument for binary data.
TalliskAgentJSONValue agentValue(const MCPValue& value);

/// An app value on the MCP side: every number a floating-point value.
MCPValue mcpValue(const TalliskAgentJSONValue& value);

/// The tool-call result of an app result: pretty JSON as text, the result as structured content when it is
/// an object. Throws what TalliskAgentJSONValue::prettyPrinted throws.
MCPToolCallResult callResult(const TalliskAgentJSONValue& result);

/// The same result, byte for byte, written straight from the document the app's response was read into:
/// the pretty text goes into the message in pieces as it is written, and no tree or MCP value is built.
/// Never throws but for want of memory (a document's text is checked when it is read).
MCPToolCallResult callResult(const JSONElement& result);

/// The tool-call result that reports a failed call, with "isError" true.
MCPToolCallResult errorResult(const std::exception& error);

} // namespace TalliskMCPAdapter

} // namespace tallisk
