// Fuzz target: the JSON reader into the agent value tree and the MCP value, the two writing styles read
// back, and printing straight from the parsed document, as text and as an MCP tool result.
#include "FuzzTarget.h"

#include "TalliskCLIKit/JSON/JSONDocument.h"
#include "TalliskCLIKit/JSON/TalliskAgentJSONValue.h"
#include "TalliskCLIKit/MCP/TalliskMCPAdapter.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = tallisk::fuzz::text(data, size);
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
    if (!value) {
        return 0;
    }
    tallisk::fuzz::check(tallisk::TalliskMCPAdapter::agentValue(*mcp) == *value, "the MCP value differs from the tree");
    tallisk::fuzz::check(*value == *inPlace, "in-place and copying reads give different values");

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
    tallisk::fuzz::check(tallisk::TalliskMCPAdapter::callResult(document.root()).jsonValue().compactJSON() ==
                             tallisk::TalliskMCPAdapter::callResult(*value).jsonValue().compactJSON(),
                         "a tool result written in place differs from the tree path's");
    return 0;
}
