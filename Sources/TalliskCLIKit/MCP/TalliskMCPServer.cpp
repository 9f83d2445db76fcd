// The MCP server: its identity, the handshake, and the methods that reach the app through the bridge gate.
#include "TalliskCLIKit/MCP/TalliskMCPServer.h"

#include "MCP/JSONRPCDispatcher.h"
#include "MCP/MCPStatelessRevision.h"
#include "MCP/MCPStdioTransport.h"
#include "Platform/POSIX/InterruptCleanup.h"
#include "Platform/POSIX/MemoryAdvice.h"
#include "TalliskCLIKit/CommandLine/CLIError.h"
#include "TalliskCLIKit/MCP/MCPDataURL.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace tallisk {
namespace {

struct InitializeParameters {
    std::string protocolVersion;
    // Kept as the client wrote them: nothing here reads them.
    std::string capabilities;
    std::string clientInfo;
};

// Missing members take their defaults; members of the wrong type do not fit.
InitializeParameters decodeInitializeParameters(const MCPRawJSON* params) {
    InitializeParameters decoded{std::string(TalliskMCPServer::kLatestProtocolVersion), "{}",
                                 R"({"name":"unknown","version":"0.0.0"})"};
    if (params == nullptr || params->isNull()) {
        return decoded;
    }
    if (!params->isObject()) {
        throw JSONRPCError::internalError("The parameters of initialize must be an object.");
    }
    if (const std::optional<MCPRawJSON> version = params->find("protocolVersion"); version && !version->isNull()) {
        std::optional<std::string> text = version->stringValue();
        if (!text) {
            throw JSONRPCError::internalError("The \"protocolVersion\" of initialize must be a string.");
        }
        decoded.protocolVersion = std::move(*text);
    }
    for (auto [key, member] : {std::pair{"capabilities", &decoded.capabilities},
                               std::pair{"clientInfo", &decoded.clientInfo}}) {
        if (const std::optional<MCPRawJSON> value = params->find(key); value && !value->isNull()) {
            if (!value->isObject()) {
                throw JSONRPCError::internalError(std::string("The \"") + key + "\" of initialize must be an object.");
            }
            *member = std::string(value->text());
        }
    }
    return decoded;
}

// The arguments go from the message's text into the request's form in one pass, never through a tree.
MCPToolCallParameters decodeToolCallParameters(const MCPRawJSON* params) {
    const std::optional<MCPRawJSON> name = params ? params->find("name") : std::nullopt;
    std::optional<std::string> text = name ? name->stringValue() : std::nullopt;
    if (!text) {
        throw JSONRPCError::internalError("The parameters of tools/call need a \"name\" that is a string.");
    }
    MCPToolCallParameters decoded{std::move(*text), {}, false};
    if (const std::optional<MCPRawJSON> arguments = params->find("arguments"); arguments && !arguments->isNull()) {
        if (!arguments->isObject()) {
            throw JSONRPCError::internalError("The \"arguments\" of tools/call must be an object.");
        }
        bool holdsDataURL = false;
        decoded.arguments = TalliskAgentArguments::written(arguments->requestArguments(holdsDataURL));
        decoded.binaryArgument = holdsDataURL;
    }
    return decoded;
}

using MCPStatelessRevision::Era;

constexpr MCPStatelessRevision::Revisions kRevisions{TalliskMCPServer::kStatelessProtocolVersion,
                                                     TalliskMCPServer::kSupportedProtocolVersions,
                                                     TalliskMCPServer::kAllProtocolVersions};

Era eraOf(const MCPRawJSON* params) { return MCPStatelessRevision::eraOf(params, kRevisions); }

MCPValue serverInfo() {
    return MCPValue::object({
        {"name", MCPValue::string(std::string(TalliskMCPServer::kName))},
        {"title", MCPValue::string(std::string(TalliskMCPServer::kTitle))},
        {"version", MCPValue::string(std::string(TalliskMCPServer::kVersion))},
    });
}

// A result of the stateless revision, with its cache hint when it has one.
MCPValue statelessResult(MCPValue result, const MCPStatelessRevision::CacheHint* cacheHint = nullptr) {
    return MCPStatelessRevision::completeResult(std::move(result), serverInfo(), cacheHint);
}

MCPValue discoverResult() {
    MCPValue::Array versions;
    for (std::string_view version : TalliskMCPServer::kAllProtocolVersions) {
        versions.push_back(MCPValue::string(std::string(version)));
    }
    MCPValue result = MCPValue::object({
        {"capabilities", MCPValue::object({{"tools", MCPValue::object({{"listChanged", MCPValue::boolean(false)}})}})},
        {"instructions", MCPValue::string(std::string(TalliskMCPServer::kInstructions))},
        {"supportedVersions", MCPValue::array(std::move(versions))},
    });
    const MCPStatelessRevision::CacheHint hint{TalliskMCPServer::kDiscoveryTimeToLiveMilliseconds, true};
    return statelessResult(std::move(result), &hint);
}

} // namespace

struct TalliskMCPServer::Session {
    Session(const TalliskAgentSender& sender, int input, int output)
        : transport(input, output), gate(sender), dispatcher(transport) {}

    MCPValue initialize(const InitializeParameters& parameters) {
        std::string negotiated = std::string(kLatestProtocolVersion);
        if (std::find(kSupportedProtocolVersions.begin(), kSupportedProtocolVersions.end(),
                      parameters.protocolVersion) != kSupportedProtocolVersions.end()) {
            negotiated = parameters.protocolVersion;
        }
        {
            std::lock_guard lock(clientMutex);
            if (initialized) {
                throw JSONRPCError::invalidRequest("Server is already initialized");
            }
            initialized = true;
            clientInfo = parameters.clientInfo;
            clientCapabilities = parameters.capabilities;
            protocolVersion = negotiated;
        }
        return MCPValue::object({
            {"capabilities", MCPValue::object({{"tools", MCPValue::object({{"listChanged", MCPValue::boolean(false)}})}})},
            {"instructions", MCPValue::string(std::string(kInstructions))},
            {"protocolVersion", MCPValue::string(std::move(negotiated))},
            {"serverInfo", MCPValue::object({
                               {"name", MCPValue::string(std::string(kName))},
                               {"title", MCPValue::string(std::string(kTitle))},
                               {"version", MCPValue::string(std::string(kVersion))},
                           })},
        });
    }

    void registerMethods() {
        dispatcher.registerMethod("initialize", [this](const MCPRawJSON* params) {
            // The handshake belongs to the other revisions: the stateless one has no such method. A request that
            // names no revision it can be served under is taken as a handshake, as it always was.
            bool stateless = false;
            try {
                stateless = eraOf(params) == Era::stateless;
            } catch (const JSONRPCError&) {
            }
            if (stateless) {
                throw JSONRPCError::methodNotFound("Unknown method: initialize");
            }
            InitializeParameters parameters = decodeInitializeParameters(params);
            return JSONRPCWork{true, {}, [this, parameters](JSONReadingMemory*) { return initialize(parameters); }};
        });
        dispatcher.registerMethod("ping", [](const MCPRawJSON* params) {
            if (eraOf(params) == Era::stateless) {
                throw JSONRPCError::methodNotFound("Unknown method: ping");
            }
            return JSONRPCWork{true, {}, [](JSONReadingMemory*) { return MCPValue::object({}); }};
        });
        // The turn at the gate is taken here, on the reading loop, so that tool requests reach the app in
        // the order the client sent them, whether the dispatcher's worker runs them or a batch does. The work
        // holds it until the answer is written, so that answers of tool requests also leave in that order.
        dispatcher.registerMethod("tools/list", [this](const MCPRawJSON* params) {
            const bool stateless = eraOf(params) == Era::stateless;
            auto turn = std::make_shared<TalliskMCPBridgeGate::Turn>(gate.enqueue());
            return JSONRPCWork{false, [turn] { turn->waitUntilAdmitted(); },
                               [this, turn, stateless](JSONReadingMemory* memory) {
                                   MCPValue::Array tools;
                                   try {
                                       for (const MCPTool& tool : gate.listTools(*turn, memory)) {
                                           tools.push_back(tool.jsonValue());
                                       }
                                   } catch (const CLIError& error) {
                                       // The sentence whole: an app's text may hold a NUL, where what() ends.
                                       throw JSONRPCError::internalError(error.errorDescription());
                                   }
                                   MCPValue result = MCPValue::object({{"tools", MCPValue::array(std::move(tools))}});
                                   if (stateless) {
                                       // What the app offers may change at any moment, for this user alone.
                                       const MCPStatelessRevision::CacheHint hint{0, false};
                                       return statelessResult(std::move(result), &hint);
                                   }
                                   return result;
                               }};
        });
        dispatcher.registerMethod("tools/call", [this](const MCPRawJSON* params) {
            const bool stateless = eraOf(params) == Era::stateless;
            MCPToolCallParameters parameters = decodeToolCallParameters(params);
            auto turn = std::make_shared<TalliskMCPBridgeGate::Turn>(gate.enqueue());
            return JSONRPCWork{false, [turn] { turn->waitUntilAdmitted(); },
                               [this, turn, parameters = std::move(parameters), stateless](JSONReadingMemory* memory) {
                                   MCPValue result = gate.callTool(*turn, parameters, memory).jsonValue();
                                   return stateless ? statelessResult(std::move(result)) : result;
                               }};
        });
        // Only the stateless revision has it; to the others it stays the unknown method it always was.
        dispatcher.registerMethod("server/discover", [](const MCPRawJSON* params) {
            if (eraOf(params) != Era::stateless) {
                throw JSONRPCError::methodNotFound("Unknown method: server/discover");
            }
            return JSONRPCWork{true, {}, [](JSONReadingMemory*) { return discoverResult(); }};
        });
    }

    MCPStdioTransport transport;
    TalliskMCPBridgeGate gate;

    std::mutex clientMutex;
    bool initialized = false;
    std::string clientInfo;
    std::string clientCapabilities;
    std::string protocolVersion;

    // Last, so that it is destroyed first: its tasks use everything above.
    JSONRPCDispatcher dispatcher;
};

TalliskMCPServer::TalliskMCPServer(TalliskAgentBridge bridge) : sender_(makeAgentSender(std::move(bridge))) {}

TalliskMCPServer::TalliskMCPServer(TalliskAgentSender sender) : sender_(std::move(sender)) {}

TalliskMCPServer::~TalliskMCPServer() = default;

void TalliskMCPServer::run(int input, int output) {
    // Held for the whole session by this thread and so by the dispatcher's worker it starts, which writes answers.
    PipeSignalHeldBack pipeSignalHeldBack;
    // A session lives on while the large results of tool calls come and go.
    platform::returnLargeBlocksWhenFreed();
    session_ = std::make_unique<Session>(sender_, input, output);
    session_->registerMethods();
    std::exception_ptr readingFailure;
    try {
        session_->dispatcher.run();
    } catch (...) {
        readingFailure = std::current_exception();
    }

    // The client has gone, or the session cannot go on: nothing it asked for may still reach the app, and a
    // shortcut run in flight must not outlive us with its request file, which holds the access key.
    session_->gate.close();
    platform::cleanUpRegisteredResources();
    if (readingFailure) {
        std::rethrow_exception(readingFailure);
    }
    if (int failure = session_->transport.outputFailure(); failure != 0) {
        throw OutputFailed(failure, std::generic_category(), "write");
    }
}

} // namespace tallisk
