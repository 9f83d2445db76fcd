// Fuzz target: reading the app's response, and a response written by us read back unchanged.
#include "FuzzTarget.h"

#include "TalliskCLIKit/JSON/TalliskAgentJSONValue.h"
#include "TalliskCLIKit/Bridge/TalliskAgentProtocol.h"

#include <optional>
#include <string>

using tallisk::TalliskAgentResponse;

namespace {

// The parameter is generic so that the argument's own type, a view or a std::string, reaches parse
// and picks its overload. Only JSONReadError counts as a refusal; another exception escapes and
// ends the run.
std::optional<TalliskAgentResponse> readOrNothing(const auto& text) {
    try {
        return TalliskAgentResponse::parse(text);
    } catch (const tallisk::JSONReadError&) {
        return std::nullopt;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = tallisk::fuzz::text(data, size);
    std::optional<TalliskAgentResponse> response = readOrNothing(input);

    std::string padded(input);
    // Spare capacity leaves the text itself unchanged: 10 bytes stay 10, with room for at least
    // kJSONReadPadding more.
    padded.reserve(padded.size() + tallisk::kJSONReadPadding);
    std::optional<TalliskAgentResponse> inPlace = readOrNothing(padded);
    tallisk::fuzz::check(response.has_value() == inPlace.has_value(), "in-place and copying reads disagree");
    if (!response) {
        return 0;
    }
    // Both hold a value here, since the check above stops the run when only one does.
    tallisk::fuzz::check(*response == *inPlace, "in-place and copying reads give different responses");

    std::string compact = response->compactJSON();
    std::optional<TalliskAgentResponse> again = readOrNothing(compact);
    // A failed read is tested before the dereference, so it too is reported as a broken promise.
    tallisk::fuzz::check(again && *again == *response, "a written response does not read back unchanged");
    return 0;
}
