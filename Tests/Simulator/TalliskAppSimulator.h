// The Tallisk app as the simulator plays it: the access check and the agent tools behind the bridge shortcut.
#pragma once

#include "SimulatorHome.h"

#include "TalliskCLIKit/JSON/TalliskAgentJSONValue.h"
#include "TalliskCLIKit/Bridge/TalliskAgentProtocol.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tallisk::simulator {

/// Receives JSON text piece by piece.
using TextSink = std::function<void(std::string_view)>;
/// Hands JSON text to a sink; a large result is made piece by piece instead of whole in memory.
using JSONProducer = std::function<void(const TextSink&)>;

/// The app's answer to one request, before it is written as a response object.
struct AppAnswer {
    std::optional<std::string> requestId;
    bool ok = false;
    /// Writes the tool's result as JSON text; empty when there is none.
    JSONProducer result;
    std::optional<TalliskAgentErrorPayload> error;
    /// The tool that the request named; empty when the request could not be read.
    std::string tool;
    /// Whether the request carried an "accessKey" member.
    bool hadAccessKey = false;
};

/// Handles the text of one request file as the app's "Run Tallisk Agent Request" action does: reads it, checks
/// the protocol version and the access key, runs the tool on the state in `home`. A refusal is an answer with
/// `ok` false, never an exception; throws std::system_error only when the state cannot be read or written.
AppAnswer answerRequest(std::string_view requestText, const SimulatorHome& home);

/// Writes the answer as one compact response object with the given protocol version.
void writeResponse(const AppAnswer& answer, std::int64_t protocolVersion, const TextSink& sink);

/// The document that "get_capabilities" returns.
const TalliskAgentJSONValue& capabilityDocument();

} // namespace tallisk::simulator
