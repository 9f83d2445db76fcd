// Tests of the bridge gate: turns in ticket order, turns given up, a closed gate, and answers without results.
#include "TalliskCLIKit/MCP/TalliskMCPBridgeGate.h"

#include "TalliskCLIKit/CommandLine/CLIError.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tallisk {
namespace {

// Drives the gate with a lambda in place of the app, so that the order and number of requests sent
// can be read off directly. The first test holds one turn while threads queue behind it, then
// checks who got through and in what order. The second feeds the gate a response that says ok but
// carries no result, which a tool call reports as an error result and a listing as an exception.
TalliskAgentResponse answerWith(std::optional<TalliskAgentJSONValue> result) {
    TalliskAgentResponse response;
    response.requestId = "r";
    response.ok = true;
    response.result = std::move(result);
    return response;
}

TEST(TalliskMCPBridgeGateTest, AdmitsTurnsInTicketOrderSkippingTurnsGivenUp) {
    std::mutex mutex;
    std::vector<std::string> order;
    TalliskMCPBridgeGate gate([&](std::string_view tool, const TalliskAgentArguments&, JSONReadingMemory*) {
        std::lock_guard lock(mutex);
        order.emplace_back(tool);
        return answerWith(TalliskAgentJSONValue::object({}));
    });

    auto first = std::make_optional(gate.enqueue());
    // The admitted turn is held until the reset below, so no later turn can send while the threads
    // are still being started.
    first->waitUntilAdmitted();
    std::vector<TalliskMCPBridgeGate::Turn> turns;
    for (int index = 0; index < 5; ++index) {
        turns.push_back(gate.enqueue());
    }
    // Started in reverse, so that without tickets the scheduler would pick the order.
    std::vector<std::thread> callers;
    for (int index = 4; index >= 0; --index) {
        if (index == 2) {
            continue;
        }
        callers.emplace_back([&, index] {
            TalliskMCPBridgeGate::Turn turn = std::move(turns[static_cast<std::size_t>(index)]);
            gate.callTool(turn, {"t" + std::to_string(index), {}, false});
        });
    }
    { auto givenUp = std::move(turns[2]); }
    // Ends the turn held since the start. Turn 2 was destroyed before this without sending
    // anything, so the gate must pass from 1 straight to 3.
    first.reset();
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"t0", "t1", "t3", "t4"}));
}

TEST(TalliskMCPBridgeGateTest, TurnsFailuresIntoErrorResultsAndListingFailuresIntoErrors) {
    int sent = 0;
    TalliskMCPBridgeGate gate([&](std::string_view, const TalliskAgentArguments&, JSONReadingMemory*) {
        ++sent;
        return answerWith(std::nullopt);
    });
    MCPToolCallResult result = gate.callTool({"t", {}, false});
    EXPECT_TRUE(result.isError);
    EXPECT_EQ(result.text, "Tallisk could not complete the tool call (bridge_error): Invalid response from Tallisk: "
                           "Tallisk returned no result.");
    EXPECT_THROW(gate.listTools(), CLIError);

    gate.close();
    EXPECT_TRUE(gate.callTool({"t", {}, false}).isError);
    EXPECT_THROW(gate.listTools(), std::exception);
    // One call and one listing got through before the close; the two tries after it add nothing.
    EXPECT_EQ(sent, 2);
}

} // namespace
} // namespace tallisk
