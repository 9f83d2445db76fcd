// The bridge gate: a ticket queue in front of the app, and the two MCP operations that pass through it.
#include "TalliskCLIKit/MCP/TalliskMCPBridgeGate.h"

#include "TalliskCLIKit/CommandLine/CLIError.h"

#include <memory>
#include <stdexcept>
#include <utility>

namespace tallisk {

// Lets tool requests reach the app one at a time, in the order they took their tickets. enqueue()
// hands out a Turn with the next number, admit() blocks until nowServing_ reaches it, and the
// Turn's destructor gives it back and wakes the waiters. listTools() and callTool() wait for their
// turn before send(), which refuses once the gate is closed. One mutex guards the counters, the
// abandoned tickets and the closed flag.
TalliskAgentSender makeAgentSender(TalliskAgentBridge bridge) {
    return [bridge = std::move(bridge)](std::string_view tool, const TalliskAgentArguments& arguments,
                                        JSONReadingMemory* memory) { return bridge.exchange(tool, arguments, memory); };
}

// The moved-from turn is left with a null gate, so its destructor releases nothing and the ticket
// is given back once.
TalliskMCPBridgeGate::Turn::Turn(Turn&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), ticket_(other.ticket_), admitted_(other.admitted_) {}

TalliskMCPBridgeGate::Turn::~Turn() {
    if (gate_ != nullptr) {
        gate_->release(ticket_, admitted_);
    }
}

void TalliskMCPBridgeGate::Turn::waitUntilAdmitted() {
    // A repeated wait returns at once, so a caller may wait before listTools() or callTool() does
    // so again.
    if (!admitted_) {
        gate_->admit(ticket_);
        admitted_ = true;
    }
}

TalliskMCPBridgeGate::TalliskMCPBridgeGate(TalliskAgentBridge bridge)
    : TalliskMCPBridgeGate(makeAgentSender(std::move(bridge))) {}

TalliskMCPBridgeGate::TalliskMCPBridgeGate(TalliskAgentSender sender) : sender_(std::move(sender)) {}

TalliskMCPBridgeGate::Turn TalliskMCPBridgeGate::enqueue() {
    std::lock_guard lock(mutex_);
    return Turn(this, nextTicket_++);
}

void TalliskMCPBridgeGate::admit(std::uint64_t ticket) {
    std::unique_lock lock(mutex_);
    turnChanged_.wait(lock, [&] { return nowServing_ == ticket; });
}

void TalliskMCPBridgeGate::release(std::uint64_t ticket, bool admitted) noexcept {
    {
        std::lock_guard lock(mutex_);
        if (admitted) {
            ++nowServing_;
        } else {
            // This ticket may still be ahead of nowServing_; counting it now would admit the next
            // one too early.
            abandoned_.insert(ticket);
        }
        // A turn given up before its time must not hold up the ones behind it.
        for (auto next = abandoned_.find(nowServing_); next != abandoned_.end(); next = abandoned_.find(nowServing_)) {
            // With 3 being served and 4 and 5 abandoned, releasing 3 moves nowServing_ to 4, then
            // past both to 6.
            abandoned_.erase(next);
            ++nowServing_;
        }
    }
    // Each waiter looks for its own number, so waking just one could wake the wrong one.
    turnChanged_.notify_all();
}

void TalliskMCPBridgeGate::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

TalliskAgentResponseDocument TalliskMCPBridgeGate::send(std::string_view tool, const TalliskAgentArguments& arguments,
                                                        JSONReadingMemory* memory) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            throw std::runtime_error("The MCP client has gone away.");
        }
    }
    // Called without the lock, so enqueue() and close() need not wait for the app's answer.
    TalliskAgentResponseDocument response = sender_(tool, arguments, memory);
    if (!response.result) {
        throw CLIError::invalidResponse("Tallisk returned no result.");
    }
    return response;
}

std::vector<MCPTool> TalliskMCPBridgeGate::listTools(Turn& turn, JSONReadingMemory* memory) {
    turn.waitUntilAdmitted();
    const TalliskAgentResponseDocument response =
        send(rawValue(TalliskAgentTool::getCapabilities), TalliskAgentArguments(), memory);
    return TalliskMCPAdapter::tools(response.result->toValue());
}

MCPToolCallResult TalliskMCPBridgeGate::callTool(Turn& turn, const MCPToolCallParameters& parameters,
                                                 JSONReadingMemory* memory) noexcept {
    try {
        turn.waitUntilAdmitted();
        if (parameters.binaryArgument) {
            throw TalliskMCPAdapter::AdapterError::unsupportedBinaryArgument();
        }
        // Shared because the returned result reads this document later, when it is written.
        auto response = std::make_shared<const TalliskAgentResponseDocument>(
            send(parameters.name, parameters.arguments, memory));
        try {
            return TalliskMCPAdapter::callResult(std::move(response), memory);
        } catch (const std::exception& error) {
            return TalliskMCPAdapter::errorResult(error);
        }
    } catch (const std::exception& error) {
        return TalliskMCPAdapter::errorResult(error);
    } catch (...) {
        return TalliskMCPAdapter::errorResult(std::runtime_error("An unknown error occurred."));
    }
}

} // namespace tallisk
