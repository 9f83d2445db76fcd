// Fuzz target: the JSON reader into the agent value tree, the two writing styles read back, and printing
// straight from the parsed document.
#include "FuzzTarget.h"

#include "TalliskCLIKit/JSONDocument.h"
#include "TalliskCLIKit/TalliskAgentJSONValue.h"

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
    if (!value) {
        return 0;
    }
    tallisk::fuzz::check(*value == *inPlace, "in-place and copying reads give different values");

    // What was read is written in both styles, and each reads back to the same value.
    std::string compact = value->compactJSON();
    std::optional<TalliskAgentJSONValue> again = readOrNothing(compact);
    tallisk::fuzz::check(again && *again == *value, "compact JSON does not read back to the same value");
    tallisk::fuzz::check(again->compactJSON() == compact, "compact JSON is not stable");

    std::string pretty = value->prettyPrinted();
    std::optional<TalliskAgentJSONValue> fromPretty = readOrNothing(pretty);
    tallisk::fuzz::check(fromPretty && *fromPretty == *value, "pretty JSON does not read back to the same value");

    std::string pieces;
    value->writePrettyPrinted([&pieces](std::string_view piece) { pieces.append(piece); }, 7);
    tallisk::fuzz::check(pieces == pretty, "pretty JSON written in pieces differs from the whole");

    // Printing straight from the parsed document must give the tree's bytes, in pieces too.
    const tallisk::JSONDocument document = tallisk::JSONDocument::parse(input);
    tallisk::fuzz::check(document.root().prettyPrinted() == pretty, "printing in place differs from the tree's text");
    std::string inPlacePieces;
    document.root().writePrettyPrinted([&inPlacePieces](std::string_view piece) { inPlacePieces.append(piece); }, 7);
    tallisk::fuzz::check(inPlacePieces == pretty, "printing in place in pieces differs from the tree's text");
    tallisk::fuzz::check(document.root().toValue() == *value, "the document's tree differs from the parsed tree");
    return 0;
}
