// The JSON value of MCP messages: whole numbers and fractions apart, binary data, and JSON text that is
// written straight to where the message goes; read from a document and written as compact JSON.
#pragma once

#include "TalliskCLIKit/JSON/JSONDocument.h"
#include "TalliskCLIKit/JSON/JSONWriter.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
    /// JSON text that a function writes, as one compact value, whenever the value is written: a large result
    /// goes from where it lies straight into its message and on to the client, never held whole. The function
    /// throws only what the writer's sink throws.
    struct StreamedJSON {
        std::shared_ptr<const std::function<void(JSONTextWriter&)>> write;
        /// For an object that can take more members: writes it with `members` added, each in its place in
        /// key order. Empty for other streamed values.
        std::shared_ptr<const std::function<void(JSONTextWriter&, const Object& members)>> writeWithMembers;
        /// Equal when both write the same text.
        bool operator==(const StreamedJSON& other) const;
    };
    enum class Kind { null, boolean, integer, floatingPoint, string, binaryData, array, object, streamedJSON };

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
    /// A value that `write` writes when it is written; copies of it share the function.
    static MCPValue streamedJSON(std::function<void(JSONTextWriter&)> write) {
        return MCPValue(std::in_place_type<StreamedJSON>,
                        StreamedJSON{std::make_shared<const std::function<void(JSONTextWriter&)>>(std::move(write)),
                                     nullptr});
    }

    /// A streamed object that `write` writes with the members it is given, none when it is written as it is;
    /// copies of it share the function.
    static MCPValue streamedObject(std::function<void(JSONTextWriter&, const Object& members)> write) {
        auto withMembers =
            std::make_shared<const std::function<void(JSONTextWriter&, const Object& members)>>(std::move(write));
        auto alone = std::make_shared<const std::function<void(JSONTextWriter&)>>(
            [withMembers](JSONTextWriter& writer) { (*withMembers)(writer, Object{}); });
        return MCPValue(std::in_place_type<StreamedJSON>, StreamedJSON{std::move(alone), std::move(withMembers)});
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
    const StreamedJSON* streamedJSONValue() const noexcept { return std::get_if<StreamedJSON>(&storage_); }
    /// Whether this is streamed JSON or holds some at any depth.
    bool holdsStreamedJSON() const noexcept;
    /// The member `key` of an object; null when this is no object or has no such member.
    const MCPValue* find(std::string_view key) const noexcept;

    /// Same case and equal payloads; an integer never equals a floating-point value.
    bool operator==(const MCPValue& other) const;

    /// Reads one JSON document with the one JSON reader (as TalliskAgentJSONValue::parse reads it, with the
    /// same errors): whole numbers that fit 64 bits become integers (5, 5.0 and 5e0 alike), every other
    /// number the nearest floating-point value; strings stay strings. Throws JSONReadError. With `memory`,
    /// the reader's buffers come from it (see JSONDocument::parse).
    static MCPValue parse(std::string_view text, JSONReadingMemory* memory = nullptr);
    /// The value of a document's element, by the rules above.
    static MCPValue fromElement(const JSONElement& element);

    /// Appends the value as compact JSON with sorted keys and "/" unescaped; binary data is written as a
    /// Base64 data URL, streamed JSON by its function. Throws JSONWriteError for a floating-point value that JSON
    /// cannot hold.
    void write(std::string& out) const;
    /// As above, to `writer`.
    void write(JSONTextWriter& writer) const;
    /// The value as compact JSON; throws JSONWriteError.
    std::string compactJSON() const;

private:
    using Storage = std::variant<Null, bool, std::int64_t, double, std::string, BinaryData, Array, Object, StreamedJSON>;
    template <class T, class Payload>
    MCPValue(std::in_place_type_t<T> type, Payload&& payload) : storage_(type, std::forward<Payload>(payload)) {}

    Storage storage_;
};

} // namespace tallisk
