// The built program's mcp command with a terminal for its standard streams, as when a person tries it by hand.
#include "PseudoTerminal.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

namespace tallisk {
namespace {

// The second request is typed only once the first answer is out, so the server is surely waiting on the
// terminal when it comes: a wait that cannot serve terminals (macOS's poll()) ends the server before it.
TEST(MCPTerminalTest, AnswersRequestsTypedAtATerminalUntilEndOfInput) {
    test::TerminalRun run;
    run.child = [] {
        static constexpr char kReady[] = "ready\n";
        if (::write(STDOUT_FILENO, kReady, sizeof kReady - 1) < 0) {
            return 126;
        }
        ::execl(TALLISK_TEST_CLI, TALLISK_TEST_CLI, "mcp", static_cast<char*>(nullptr));
        return 127;
    };
    run.waitFor = "ready\r\n";
    run.typed = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
    run.then = {{R"({"id":1,"jsonrpc":"2.0","result":{}})", "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\n"},
                {R"({"id":2,"jsonrpc":"2.0","result":{}})", "\x04"}};
    run.timeoutSeconds = 30;
    test::TerminalResult result = test::runOnTerminal(run);
    EXPECT_EQ(result.status, 0) << result.transcript;
    EXPECT_NE(result.transcript.find(R"({"id":2,"jsonrpc":"2.0","result":{}})" "\r\n"), std::string::npos)
        << result.transcript;
}

} // namespace
} // namespace tallisk
