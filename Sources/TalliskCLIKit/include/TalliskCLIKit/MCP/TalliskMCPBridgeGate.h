// The MCP server's way to the app: one tool listing or tool call at a time, in the order they arrive.
#pragma once

#include "TalliskCLIKit/Bridge/TalliskAgentBridge.h"
#include "TalliskCLIKit/Bridge/TalliskAgentProtocol.h"
#include "TalliskCLIKit/MCP/TalliskMCPAdapter.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tallisk {

/// Runs one app tool and returns its checked response with the result left in its document, so that a large
/// result goes to the client without a tree of it (a response built in code converts); throws like
/// TalliskAgentBridge::exchange. `memory`, when given, is the caller's room for reading the answer, as there.
using TalliskAgentSender = std::function<TalliskAgentResponseDocument(
    std::string_view tool, const TalliskAgentArguments& arguments, JSONReadingMemory* memory)>;

/// A sender that runs each tool through its own copy of `bridge`.
TalliskAgentSender makeAgentSender(TalliskAgentBridge bridge);

/// What an MCP "tools/call" request asks for.
struct MCPToolCallParameters {
    /// The tool's name, sent to the app as given.
    std::string name;
    /// As the request to the app holds them; none when the MCP request has no "arguments".
    TalliskAgentArguments arguments;
    /// Whether some argument is binary data (a data URL), which the app's tools do not take: the call then
    /// ends in an error result when its turn comes, as any refused call does.
    bool binaryArgument = false;

    bool operator==(const MCPToolCallParameters&) const = default;
};

/// Lets one operation at a time through to the app, first come first served by ticket, and turns the
/// app's answers and failures into MCP results.
class TalliskMCPBridgeGate {
public:
    /// A place in the gate's queue, taken when a request arrives and used (or given up) by the request's task.
    /// Destroying a turn that was admitted lets the next one in; one never admitted is skipped.
    class Turn {
    public:
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn();

        /// Blocks until every earlier turn has ended, then holds the gate.
        void waitUntilAdmitted();

    private:
        friend class TalliskMCPBridgeGate;
        Turn(TalliskMCPBridgeGate* gate, std::uint64_t ticket) : gate_(gate), ticket_(ticket) {}

        TalliskMCPBridgeGate* gate_;
        std::uint64_t ticket_;
        bool admitted_ = false;
    };

    /// A gate that reaches the app through its own copy of `bridge`.
    explicit TalliskMCPBridgeGate(TalliskAgentBridge bridge);
    /// A gate that reaches the app through `sender`.
    explicit TalliskMCPBridgeGate(TalliskAgentSender sender);
    TalliskMCPBridgeGate(const TalliskMCPBridgeGate&) = delete;
    TalliskMCPBridgeGate& operator=(const TalliskMCPBridgeGate&) = delete;

    /// Takes the next place in the queue; never blocks for longer than a lock.
    Turn enqueue();

    /// Asks the app for its capability document and returns the offered tools; throws the bridge's or the
    /// adapter's failure. Waits for `turn` first and leaves it held, so that the caller can pass the answer
    /// on before the next operation begins. `memory`, when given, is the calling thread's room for reading
    /// the app's answer (see TalliskAgentBridge::exchange).
    std::vector<MCPTool> listTools(Turn& turn, JSONReadingMemory* memory = nullptr);
    /// As above, in a turn of its own.
    std::vector<MCPTool> listTools() {
        Turn turn = enqueue();
        return listTools(turn);
    }

    /// Runs the named tool; every failure becomes an error result. Waits for `turn` first and leaves it held.
    /// With `memory`, the answer is read with it, and the result, which keeps the answer's document, uses its
    /// room again when written: the result must be written and destroyed on the thread that owns `memory`.
    MCPToolCallResult callTool(Turn& turn, const MCPToolCallParameters& parameters,
                               JSONReadingMemory* memory = nullptr) noexcept;
    /// As above, in a turn of its own.
    MCPToolCallResult callTool(const MCPToolCallParameters& parameters) noexcept {
        Turn turn = enqueue();
        return callTool(turn, parameters);
    }

    /// Lets no further operation reach the app: turns admitted from now on fail at once (the server's
    /// client has gone away). The operation in progress is not interrupted.
    void close();

private:
    void admit(std::uint64_t ticket);
    void release(std::uint64_t ticket, bool admitted) noexcept;
    TalliskAgentResponseDocument send(std::string_view tool, const TalliskAgentArguments& arguments,
                                      JSONReadingMemory* memory);

    TalliskAgentSender sender_;
    std::mutex mutex_;
    std::condition_variable turnChanged_;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t nowServing_ = 0;
    std::set<std::uint64_t> abandoned_;
    bool closed_ = false;
};

} // namespace tallisk
