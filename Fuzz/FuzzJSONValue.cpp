// Fuzz target: the JSON reader into the agent value tree and the MCP value, the two writing styles read
// back, printing straight from the parsed document, as text and as an MCP tool result, and the text of
// every number against the standard library's.
#include "FuzzTarget.h"

#include "JSON/JSONNumbers.h"
#include "MCP/MCPMessageText.h"
#include "TalliskCLIKit/JSON/JSONDocument.h"
#include "TalliskCLIKit/JSON/JSONWriter.h"
#include "TalliskCLIKit/JSON/TalliskAgentJSONValue.h"
#include "TalliskCLIKit/MCP/MCPDataURL.h"
#include "TalliskCLIKit/MCP/TalliskMCPAdapter.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

using tallisk::TalliskAgentJSONValue;

namespace {

std::optional<TalliskAgentJSONValue> readOrNothing(const auto& text) {
    try {
        return TalliskAgentJSONValue::parse(text);
    } catch (const tallisk::JSONReadError&) {
        return std::nullopt;
    }
}

// A number is written as std::to_chars writes it: whole numbers below 1e21 in full, in its fixed notation,
// every other one in its shortest form; the {fmt} way, for Apple's library before macOS 13.3, writes the same.
void checkNumberText(double value) TALLISK_WITH_FLOATING_POINT_TO_CHARS;
void checkNumberText(double value) {
    if (!std::isfinite(value)) {
        return;
    }
    char expected[64];
    const bool whole = value == std::trunc(value) && std::fabs(value) < 1e21;
    const char* const expectedEnd =
        whole ? std::to_chars(expected, expected + sizeof expected, value, std::chars_format::fixed).ptr
              : std::to_chars(expected, expected + sizeof expected, value).ptr;
    const std::string_view expectedText(expected, static_cast<std::size_t>(expectedEnd - expected));
    char text[tallisk::kLongestJSONNumber];
    const char* const textEnd = tallisk::writeJSONNumber(text, value);
    tallisk::fuzz::check(std::string_view(text, static_cast<std::size_t>(textEnd - text)) == expectedText,
                         "a number is not written as std::to_chars writes it");
    const char* const fmtEnd = tallisk::writeJSONNumberByFmt(text, value, whole);
    tallisk::fuzz::check(std::string_view(text, static_cast<std::size_t>(fmtEnd - text)) == expectedText,
                         "a number is not written through {fmt} as std::to_chars writes it");
}

void checkNumbersIn(const TalliskAgentJSONValue& value) TALLISK_WITH_FLOATING_POINT_TO_CHARS;
void checkNumbersIn(const TalliskAgentJSONValue& value) {
    if (const auto number = value.numberValue()) {
        checkNumberText(*number);
    } else if (const auto* elements = value.arrayValue()) {
        for (const TalliskAgentJSONValue& element : *elements) {
            checkNumbersIn(element);
        }
    } else if (const auto* members = value.objectValue()) {
        for (const auto& member : *members) {
            checkNumbersIn(member.second);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = tallisk::fuzz::text(data, size);
    // The first eight bytes as a double, so that every bit pattern gets written, not only those read from text.
    if (size >= sizeof(double)) {
        double any;
        std::memcpy(&any, data, sizeof any);
        if (TALLISK_HAS_FLOATING_POINT_TO_CHARS) {
            checkNumberText(any);
        }
    }
    std::optional<TalliskAgentJSONValue> value = readOrNothing(input);

    // The in-place reading of a padded string must agree with the copying one.
    std::string padded(input);
    padded.reserve(padded.size() + tallisk::kJSONReadPadding);
    std::optional<TalliskAgentJSONValue> inPlace = readOrNothing(padded);
    tallisk::fuzz::check(value.has_value() == inPlace.has_value(), "in-place and copying reads disagree");

    // So must the reading that consumes its text.
    std::string consumed(input);
    try {
        TalliskAgentJSONValue fromConsumed = TalliskAgentJSONValue::parse(std::move(consumed));
        tallisk::fuzz::check(value && fromConsumed == *value, "the consuming read disagrees with the copying one");
    } catch (const tallisk::JSONReadError&) {
        tallisk::fuzz::check(!value, "the consuming read failed where the copying one did not");
    }
    // The MCP side reads the same text to the same values, or refuses it for the same reason.
    std::optional<tallisk::MCPValue> mcp;
    std::string treeError;
    std::string mcpError;
    try {
        (void)TalliskAgentJSONValue::parse(input);
    } catch (const tallisk::JSONReadError& error) {
        treeError = error.what();
    }
    try {
        mcp = tallisk::MCPValue::parse(input);
    } catch (const tallisk::JSONReadError& error) {
        mcpError = error.what();
    }
    tallisk::fuzz::check(mcp.has_value() == value.has_value() && mcpError == treeError,
                         "the MCP reader and the tree's reader disagree");
    // An MCP line is checked without a tree: it must take and refuse what the tree's reader does, and write an
    // object into a request as the tree would have been written.
    tallisk::MCPMessageReader lineReader;
    bool lineTaken = true;
    try {
        lineReader.check(std::string(input));
    } catch (const tallisk::JSONReadError&) {
        lineTaken = false;
    }
    tallisk::fuzz::check(lineTaken == value.has_value(), "the line reader and the tree's reader disagree");
    if (!value) {
        return 0;
    }
    // Two levels deeper as a message's arguments, which the deepest texts cannot take.
    const std::string line = "{\"params\":{\"arguments\":" + std::string(input) + "\n}}";
    bool wrapped = value->objectValue() != nullptr;
    try {
        lineReader.check(line);
    } catch (const tallisk::JSONReadError&) {
        wrapped = false;
    }
    if (wrapped) {
        bool binary = false;
        const std::string written = lineReader.message().params->find("arguments")->requestArguments(binary);
        tallisk::fuzz::check(written == tallisk::TalliskMCPAdapter::agentValue(*mcp).compactJSON(),
                             "arguments written from the text differ from the tree's");
        bool treeBinary = false;
        try {
            (void)tallisk::TalliskMCPAdapter::agentValue(tallisk::decodingDataURLs(*mcp));
        } catch (const tallisk::TalliskMCPAdapter::AdapterError&) {
            treeBinary = true;
        }
        tallisk::fuzz::check(binary == treeBinary, "a data URL in the arguments is told apart differently");
    }
    tallisk::fuzz::check(tallisk::TalliskMCPAdapter::agentValue(*mcp) == *value, "the MCP value differs from the tree");
    tallisk::fuzz::check(*value == *inPlace, "in-place and copying reads give different values");
    if (TALLISK_HAS_FLOATING_POINT_TO_CHARS) {
        checkNumbersIn(*value);
    }

    // What was read is written in both styles, and each reads back to the same value.
    std::string compact = value->compactJSON();
    std::optional<TalliskAgentJSONValue> again = readOrNothing(compact);
    tallisk::fuzz::check(again && *again == *value, "compact JSON does not read back to the same value");
    tallisk::fuzz::check(again->compactJSON() == compact, "compact JSON is not stable");

    std::string pretty = value->prettyPrinted();
    std::optional<TalliskAgentJSONValue> fromPretty = readOrNothing(pretty);
    tallisk::fuzz::check(fromPretty && *fromPretty == *value, "pretty JSON does not read back to the same value");

    // Printing straight from the parsed document must give the tree's bytes, in pieces too.
    const tallisk::JSONDocument document = tallisk::JSONDocument::parse(input);
    tallisk::fuzz::check(document.root().prettyPrinted() == pretty, "printing in place differs from the tree's text");
    std::string inPlacePieces;
    document.root().writePrettyPrinted([&inPlacePieces](std::string_view piece) { inPlacePieces.append(piece); }, 7);
    tallisk::fuzz::check(inPlacePieces == pretty, "printing in place in pieces differs from the tree's text");
    tallisk::fuzz::check(document.root().toValue() == *value, "the document's tree differs from the parsed tree");
    tallisk::fuzz::check(tallisk::TalliskMCPAdapter::callResult(
                             std::make_shared<const tallisk::JSONDocument>(tallisk::JSONDocument::parse(input)))
                                 .jsonValue()
                                 .compactJSON() ==
                             tallisk::TalliskMCPAdapter::callResult(*value).jsonValue().compactJSON(),
                         "a tool result written in place differs from the tree path's");
    return 0;
}
