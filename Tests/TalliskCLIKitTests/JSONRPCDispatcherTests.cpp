// Tests of the JSON-RPC dispatcher's worker: what a client sees when no thread can be started for it.
#include "MCP/JSONRPCDispatcher.h"
#include "MCP/MCPStdioTransport.h"

#include "MCPTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace tallisk {
namespace {

using test::FakeApp;
using test::ServerOnPipes;

// Tool calls as the MCP server makes them: a turn at the gate taken on arrival, the call made by the worker.
void serveToolCalls(int input, int output, TalliskMCPBridgeGate& gate, const JSONRPCThreadStarter& startThread) {
    // Declared first and so destroyed last: it stays in force until the dispatcher and the
    // transport are gone.
    PipeSignalHeldBack pipeSignalHeldBack;
    MCPStdioTransport transport(input, output);
    JSONRPCDispatcher dispatcher(transport, startThread);
    dispatcher.registerMethod("ping", [](const MCPRawJSON*) {
        return JSONRPCWork{true, {}, [](JSONReadingMemory*) { return MCPValue::object({}); }};
    });
    dispatcher.registerMethod("tools/call", [&gate](const MCPRawJSON* params) {
        // Both functions of the work share the turn, and the local pointer ends with this handler.
        // When a refused request's work is dropped, the last reference to its turn goes too.
        auto turn = std::make_shared<TalliskMCPBridgeGate::Turn>(gate.enqueue());
        // Each tools/call sent here must carry params with a string name, as neither is checked.
        // The name is copied because the call is made after this handler has returned.
        MCPToolCallParameters parameters{*params->find("name")->stringValue(), {}, false};
        return JSONRPCWork{false, [turn] { turn->waitUntilAdmitted(); },
                           [&gate, turn, parameters](JSONReadingMemory* memory) {
                               return gate.callTool(*turn, parameters, memory).jsonValue();
                           }};
    });
    dispatcher.run();
}

TEST(JSONRPCDispatcherTest, RefusesOnlyTheRequestForWhichNoThreadCouldStartAndGoesOn) {
    FakeApp app;
    TalliskMCPBridgeGate gate(app.sender());
    const std::system_error noThread(EAGAIN, std::generic_category(), "Could not start a thread");
    // The first call takes this from 2 to 1 and the third request from 1 to 0, so the fourth finds
    // 0 and gets its thread. The ping between them is answered without asking for a thread;
    // otherwise it would use up the second failure.
    std::atomic<int> failuresLeft{2};
    JSONRPCThreadStarter startThread = [&](std::function<void()> body) {
        if (failuresLeft.fetch_sub(1) > 0) {
            throw noThread;
        }
        return platform::WorkerThread::start(std::move(body));
    };
    ServerOnPipes server([&](int input, int output) { serveToolCalls(input, output, gate, startThread); });

    const std::string refused = R"(,"jsonrpc":"2.0"})";
    // Members are written in byte order, which puts the id between error and jsonrpc, so the
    // expected answer is split around it. The detail comes from what(), since the system's wording
    // for EAGAIN varies by platform.
    const std::string error = R"({"error":{"code":-32603,"data":{"detail":")" + std::string(noThread.what()) +
                              R"("},"message":"Internal error: )" + noThread.what() + R"("},"id":)";
    const std::string done = R"(,"jsonrpc":"2.0","result":{"content":[{"text":"\"done\"","type":"text"}],"isError":false}})";
    const std::string call = R"(,"method":"tools/call","params":{"name":"done"}})";
    // Each refused call gives its turn at the gate up, or the calls behind it would wait forever.
    const std::vector<std::pair<std::string, std::string>> exchanges = {
        {R"({"jsonrpc":"2.0","id":1)" + call, error + "1" + refused},
        {R"({"jsonrpc":"2.0","id":2,"method":"ping"})", R"({"id":2,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":3)" + call, error + "3" + refused},
        {R"({"jsonrpc":"2.0","id":4)" + call, R"({"id":4)" + done},
        {R"({"jsonrpc":"2.0","id":5)" + call, R"({"id":5)" + done},
    };
    // Each answer is awaited before the next request goes out, which fixes the requests that meet
    // the two failures.
    for (const auto& [request, answer] : exchanges) {
        SCOPED_TRACE(request);
        server.send(request);
        EXPECT_EQ(server.receive(), answer);
    }
    EXPECT_EQ(server.finish(), "");
    // Only requests 4 and 5 reached the app; the refused ones left no call behind.
    EXPECT_EQ(app.calls(), (std::vector<std::string>{"done {}", "done {}"}));
}

} // namespace
} // namespace tallisk
