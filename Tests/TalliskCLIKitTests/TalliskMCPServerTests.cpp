// Tests of the MCP server on pipes: framing, message classification, errors, batches, the handshake,
// the tool methods, cancellation and concurrency, with the app answering from memory.
#include "MCP/JSONRPCDispatcher.h"
#include "MCPTestSupport.h"
#include "ProcessProbe.h"
#include "Sanitizers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace tallisk {
namespace {

using test::FakeApp;
using test::ServerOnPipes;
using test::withoutUUIDs;

// Feeds JSON-RPC lines to the server through pipes and compares the lines that come back as exact
// text, while an app in memory records the calls that reach it. Request and answer rules are
// written as tables of transcripts, each played on a fresh app and server. The concurrency tests
// instead hold a tool inside the app, wait until a call has arrived there, and release it later,
// so that they know where each request stands. The last tests run the server on raw descriptors to
// see how it ends when output fails. Expected answers list object members in sorted order, which
// new expectations must follow.
constexpr const char* kInitializeResult =
    R"({"capabilities":{"tools":{"listChanged":false}},"instructions":"Use get_guide before creating workouts so that )"
    R"(workout text follows the user's Tallisk syntax, preferences, and tags.","protocolVersion":"VERSION",)"
    R"("serverInfo":{"name":"tallisk","title":"Tallisk","version":"1.2.0"}})";

// The id is spliced in as raw JSON, so a number is passed as 1 and a string with its quotes, as
// "\"i\"". The search is case-sensitive and finds the seven-letter placeholder, not the
// "protocolVersion" or "version" members around it.
std::string initializeAnswer(const std::string& id, const std::string& version) {
    std::string result = kInitializeResult;
    result.replace(result.find("VERSION"), 7, version);
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":)" + result + "}";
}

// The complete result object of a listing, outer braces included. The stateless test strips those
// braces to splice the "tools" member between others.
constexpr const char* kToolList =
    R"({"tools":[{"annotations":{"readOnlyHint":true},"description":"Guide","inputSchema":{"additionalProperties":false,)"
    R"("properties":{"activity":{"enum":["running","cycling"],"type":"string"}},"type":"object"},"name":"get_guide"},)"
    R"({"annotations":{"readOnlyHint":false},"description":"Create","inputSchema":{"additionalProperties":false,)"
    R"("properties":{"title":{"type":"string"}},"required":["title"],"type":"object"},"name":"create_workout"}]})";

// The detail appears twice, alone under data and after the kind in the message: "Method not found"
// with "Unknown method: nope" gives the message "Method not found: Unknown method: nope". Nothing
// is escaped here, so a detail with quotes must arrive already escaped for JSON, as the callers'
// raw strings do with \"protocolVersion\".
std::string errorAnswer(const std::string& id, int code, const std::string& kind, const std::string& detail) {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"data":{"detail":")" + detail + R"("},"message":")" +
           kind + ": " + detail + R"("},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}

// One exchange: a line in, the lines that must come out before anything else (none for a notification).
struct Step {
    std::string input;
    // Compared after generated UUIDs have been replaced by the word UUID, so an answer with an id
    // made up by the server is written with the id "UUID".
    std::vector<std::string> output;
};

// A call is written as the tool's name, a space and its arguments as compact JSON, such as echo
// {"n":5}. A tools/list shows up as get_capabilities {}. An empty list of calls therefore also
// asserts that nothing reached the app.
struct Transcript {
    const char* name;
    std::vector<Step> steps;
    /// The calls the app saw, in order.
    std::vector<std::string> calls;
};

// Every transcript ends with a ping whose answer must be the next line, so that nothing unexpected hides
// after an exchange that answers nothing.
void play(const Transcript& transcript) {
    SCOPED_TRACE(transcript.name);
    FakeApp app;
    ServerOnPipes server(app.sender());
    for (const Step& step : transcript.steps) {
        SCOPED_TRACE(step.input);
        server.send(step.input);
        for (const std::string& expected : step.output) {
            std::optional<std::string> line = server.receive();
            // A missing line ends this transcript only: the assertion returns from play, and the
            // calling test goes on with the next one.
            ASSERT_TRUE(line);
            EXPECT_EQ(withoutUUIDs(*line), expected);
        }
    }
    // An answer that should not exist would be read here in place of the ping's, and the
    // comparison would show it.
    server.send(R"({"jsonrpc":"2.0","id":"last","method":"ping"})");
    EXPECT_EQ(server.receive(), R"({"id":"last","jsonrpc":"2.0","result":{}})");
    // Finishing first means that the list of calls is compared once the session is over, and that
    // output left after the ping's answer fails the test.
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(app.calls(), transcript.calls);
}

// A message that fits no kind is answered with a parse error, under its own id if that is a string
// or a whole number and under a generated one otherwise. The id also decides between kinds: with a
// valid method, a null or fractional id makes a notification, so 1.5 with "ping" gets silence,
// while 1.5 with the method 1 gets an error. A result or error member marks a response even when a
// method is present, and responses are dropped.
TEST(TalliskMCPServerTest, ClassifiesMessagesAndAnswersWithTheRightErrors) {
    const std::string invalid = "Invalid message format";
    // Each entry reads as name, exchanges, calls. The last braces are empty throughout, since none
    // of these messages may reach the app.
    const Transcript transcripts[] = {
        {"ping with an integer id", {{R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {R"({"id":1,"jsonrpc":"2.0","result":{}})"}}}, {}},
        {"ping with a string id and params",
         {{R"({"jsonrpc":"2.0","id":"a/1","method":"ping","params":{"_meta":{}}})", {R"({"id":"a/1","jsonrpc":"2.0","result":{}})"}}}, {}},
        {"whole number id read as an integer", {{R"({"jsonrpc":"2.0","id":4.0,"method":"ping"})", {R"({"id":4,"jsonrpc":"2.0","result":{}})"}}}, {}},
        {"whole numbers beyond 64 bits in params",
         {{R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":123456789012345678901234,"b":18446744073709551616}})",
           {R"({"id":1,"jsonrpc":"2.0","result":{}})"}}}, {}},
        {"not JSON at all", {{"hello", {errorAnswer("\"UUID\"", -32700, "Parse error: Invalid JSON", invalid)}}}, {}},
        {"bytes that are not UTF-8", {{"\"\xFF\"", {errorAnswer("\"UUID\"", -32700, "Parse error: Invalid JSON", invalid)}}}, {}},
        {"wrong jsonrpc version keeps the id",
         {{R"({"jsonrpc":"1.0","id":7,"method":"ping"})", {errorAnswer("7", -32700, "Parse error: Invalid JSON", invalid)}}}, {}},
        {"missing jsonrpc keeps a string id",
         {{R"({"id":"x","method":"ping"})", {errorAnswer("\"x\"", -32700, "Parse error: Invalid JSON", invalid)}}}, {}},
        {"no method", {{R"({"jsonrpc":"2.0","id":3})", {errorAnswer("3", -32700, "Parse error: Invalid JSON", invalid)}}}, {}},
        {"method that is not a string, fractional id",
         {{R"({"jsonrpc":"2.0","id":1.5,"method":1})", {errorAnswer("\"UUID\"", -32700, "Parse error: Invalid JSON", invalid)}}}, {}},
        {"a JSON value that is no object", {{"42", {errorAnswer("\"UUID\"", -32700, "Parse error: Invalid JSON", invalid)}}}, {}},
        {"unknown method",
         {{R"({"jsonrpc":"2.0","id":9,"method":"resources/list"})",
           {errorAnswer("9", -32601, "Method not found", "Unknown method: resources/list")}}}, {}},
        {"unknown method probed with a string id",
         {{R"({"jsonrpc":"2.0","id":"probe","method":"server/discover"})",
           {errorAnswer("\"probe\"", -32601, "Method not found", "Unknown method: server/discover")}}}, {}},
        {"null id makes a notification, which is not answered",
         {{R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})", {}}}, {}},
        {"fractional id makes a notification", {{R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", {}}}, {}},
        {"notifications are ignored",
         {{R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}},
          {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})", {}},
          {R"({"jsonrpc":"2.0","method":"notifications/whatever"})", {}}}, {}},
        {"responses are dropped",
         {{R"({"jsonrpc":"2.0","id":5,"result":{}})", {}},
          {R"({"jsonrpc":"2.0","id":"5","error":{"code":1,"message":"m"},"method":"ping"})", {}}}, {}},
    };
    for (const Transcript& transcript : transcripts) {
        play(transcript);
    }
}

// Order means the order in the batch, not that of the ids: ids 2 and 1 are answered as 2, then 1.
// Notifications add no element, and a batch of nothing else gets no line at all rather than an
// empty array. An element that is neither request nor notification fails the whole batch with a
// single error, so the valid ping beside it goes unanswered, while an unknown method fails only
// its own element.
TEST(TalliskMCPServerTest, AnswersBatchesAsOneLineInRequestOrder) {
    // In the mixed batch the app's calls come in the order of the elements, "done" before the
    // listing, and the unknown method leaves no trace among them.
    const Transcript transcripts[] = {
        {"two pings",
         {{R"([{"jsonrpc":"2.0","id":2,"method":"ping"},{"jsonrpc":"2.0","id":1,"method":"ping"}])",
           {R"([{"id":2,"jsonrpc":"2.0","result":{}},{"id":1,"jsonrpc":"2.0","result":{}}])"}}}, {}},
        {"notifications only", {{R"([{"jsonrpc":"2.0","method":"notifications/initialized"}])", {}}}, {}},
        {"empty batch",
         {{"[]", {errorAnswer("\"UUID\"", -32600, "Invalid Request", "Batch array must not be empty")}}}, {}},
        {"batch with something that is neither request nor notification",
         {{R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"result":{}}])",
           {errorAnswer("\"UUID\"", -32700, "Parse error: Invalid JSON", "Invalid message format")}},
          {"[1]", {errorAnswer("\"UUID\"", -32700, "Parse error: Invalid JSON", "Invalid message format")}}}, {}},
        {"errors, tool requests and notifications mixed",
         {{R"([{"jsonrpc":"2.0","id":"u","method":"nope"},{"jsonrpc":"2.0","method":"notifications/initialized"},)"
           R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"done"}},)"
           R"({"jsonrpc":"2.0","id":"l","method":"tools/list"}])",
           {R"([)" + errorAnswer("\"u\"", -32601, "Method not found", "Unknown method: nope") +
            R"(,{"id":"c","jsonrpc":"2.0","result":{"content":[{"text":"\"done\"","type":"text"}],"isError":false}},)"
            R"({"id":"l","jsonrpc":"2.0","result":)" + kToolList + "}]"}}},
         {"done {}", "get_capabilities {}"}},
    };
    for (const Transcript& transcript : transcripts) {
        play(transcript);
    }
}

// A revision the handshake supports is echoed, and an unknown or absent one gets 2025-11-25. Tools
// are served without waiting for a handshake. In the last transcript the second malformed
// initialize is answered for its own shape, not refused as a repeat, so a failed attempt does not
// use up the one handshake.
TEST(TalliskMCPServerTest, NegotiatesTheProtocolRevisionOnce) {
    const Transcript transcripts[] = {
        {"supported revision kept",
         {{R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
           R"("clientInfo":{"name":"c","version":"1"}}})",
           {initializeAnswer("1", "2025-06-18")}}}, {}},
        {"oldest revision kept",
         {{R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
           {initializeAnswer("1", "2024-11-05")}}}, {}},
        {"unknown revision gets the latest",
         {{R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
           {initializeAnswer("1", "2025-11-25")}}}, {}},
        {"no revision, no params",
         {{R"({"jsonrpc":"2.0","id":"i","method":"initialize"})", {initializeAnswer("\"i\"", "2025-11-25")}}}, {}},
        {"second initialize refused, tools served before and after",
         {{R"({"jsonrpc":"2.0","id":0,"method":"tools/list"})", {R"({"id":0,"jsonrpc":"2.0","result":)" + std::string(kToolList) + "}"}},
          {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", {initializeAnswer("1", "2025-11-25")}},
          {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {}},
          {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
           {errorAnswer("2", -32600, "Invalid Request", "Server is already initialized")}},
          {R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"next"}})",
           {R"({"id":3,"jsonrpc":"2.0","result":)" + std::string(kToolList) + "}"}}},
         {"get_capabilities {}", "get_capabilities {}"}},
        {"parameters of the wrong shape",
         {{R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":2025}})",
           {errorAnswer("1", -32603, "Internal error", R"(The \"protocolVersion\" of initialize must be a string.)")}},
          {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":[]})",
           {errorAnswer("2", -32603, "Internal error", "The parameters of initialize must be an object.")}}}, {}},
    };
    for (const Transcript& transcript : transcripts) {
        play(transcript);
    }
}

// Two kinds of failure are kept apart. A refusal by the app, a bridge failure or a binary argument
// comes back as a normal result with isError true and the code in structuredContent. Parameters
// that do not fit tools/call become a JSON-RPC error, and the app is not asked.
TEST(TalliskMCPServerTest, PassesToolRequestsToTheApp) {
    // Written as it stands inside a JSON string: in this raw literal the backslashes before n and
    // the quotes are real characters of the answer, not C++ escapes. The text is the indented form
    // of the same object that structuredContent carries in compact form.
    const std::string echoText = R"(\"arguments\" : {\n    \"n\" : 5,\n    \"note\" : \"data:text/plain\"\n  })";
    // The tool "done" returns a bare string, so its answers have text but no structuredContent;
    // "echo" returns an object and has both. The two data URLs differ in the comma: without one
    // there is nothing to decode and the value passes as text, with one the call is refused and
    // the list of calls stays empty. The timeout text is taken from the error itself, so that
    // rewording it does not break the test.
    const Transcript transcripts[] = {
        {"call with arguments: numbers reach the app as numbers, a data URL without a comma as text",
         {{R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"n":5,"note":"data:text/plain"}}})",
           {R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  )" + echoText + R"(\n}","type":"text"}],)"
            R"("isError":false,"structuredContent":{"arguments":{"n":5,"note":"data:text/plain"}}}})"}}},
         {R"(echo {"n":5,"note":"data:text/plain"})"}},
        {"call without arguments, and with empty arguments, sends an empty map",
         {{R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"done"}})",
           {R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"\"done\"","type":"text"}],"isError":false}})"}},
          {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"done","arguments":{}}})",
           {R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"\"done\"","type":"text"}],"isError":false}})"}}},
         {"done {}", "done {}"}},
        {"app refusal becomes an error result with the app's code",
         {{R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"refuse","arguments":{"x":1}}})",
           {R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Tallisk could not complete the tool call (not_allowed): )"
            R"(Writing is off.","type":"text"}],"isError":true,"structuredContent":{"error":{"code":"not_allowed",)"
            R"("message":"Writing is off."}}}})"}}},
         {R"(refuse {"x":1})"}},
        {"a tool that was not listed still goes to the app",
         {{R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hidden"}})",
           {R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Tallisk could not complete the tool call (unknown_tool): )"
            R"(There is no tool hidden.","type":"text"}],"isError":true,"structuredContent":{"error":{"code":"unknown_tool",)"
            R"("message":"There is no tool hidden."}}}})"}}},
         {"hidden {}"}},
        {"decodable data URL among the arguments: refused without reaching the app",
         {{R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"files":["data:text/plain;base64,SGk="]}}})",
           {R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Tallisk could not complete the tool call (invalid_arguments): )"
            R"(Tallisk tools do not accept binary MCP arguments.","type":"text"}],"isError":true,"structuredContent":{"error":)"
            R"({"code":"invalid_arguments","message":"Tallisk tools do not accept binary MCP arguments."}}}})"}}},
         {}},
        {"bridge failure during a call is an error result",
         {{R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})",
           {R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Tallisk could not complete the tool call (bridge_error): )" +
            CLIError::shortcutTimedOut(120).errorDescription() + R"(","type":"text"}],"isError":true,"structuredContent":)"
            R"({"error":{"code":"bridge_error","message":")" + CLIError::shortcutTimedOut(120).errorDescription() + R"("}}}})"}}},
         {"slow {}"}},
        {"parameters that do not fit tools/call",
         {{R"({"jsonrpc":"2.0","id":1,"method":"tools/call"})",
           {errorAnswer("1", -32603, "Internal error", R"(The parameters of tools/call need a \"name\" that is a string.)")}},
          {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":7}})",
           {errorAnswer("2", -32603, "Internal error", R"(The parameters of tools/call need a \"name\" that is a string.)")}},
          {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":[1]}})",
           {errorAnswer("3", -32603, "Internal error", R"(The \"arguments\" of tools/call must be an object.)")}}},
         {}},
    };
    for (const Transcript& transcript : transcripts) {
        play(transcript);
    }
}

// The members a result of the stateless revision carries besides its own, for splicing into expected answers.
constexpr const char* kServerInfoMeta =
    R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"tallisk","title":"Tallisk","version":"1.2.0"}})";

// The extra params are the inside of an object, without braces, and the comma is added only when
// there are some: "cursor":"c" gives {"cursor":"c","_meta":{...}}, an empty string gives
// {"_meta":{...}}. The _meta holds what the revision requires, so tests of missing members must
// build their request by hand.
std::string statelessRequest(const std::string& id, const std::string& method, const std::string& params = "") {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":{)" + params +
           (params.empty() ? "" : ",") +
           R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
           R"("io.modelcontextprotocol/clientCapabilities":{},"io.modelcontextprotocol/clientInfo":{"name":"c","version":"2"}}}})";
}

// Needed because the string constructor repeats a single char, while the character used below
// takes two bytes in UTF-8.
std::string repeated(const std::string& text, std::size_t times) {
    std::string result;
    for (std::size_t count = 0; count < times; ++count) {
        result += text;
    }
    return result;
}

// The requested revision is repeated in the data and in the message, in the same form both times.
// A caller testing an overlong revision passes it already cut, with the ellipsis.
std::string unsupportedVersionAnswer(const std::string& id, const std::string& requested) {
    return R"({"error":{"code":-32022,"data":{"requested":")" + requested +
           R"(","supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"]},)"
           R"("message":"Unsupported protocol version: )" + requested + R"("},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}

// The revision is chosen for each request by its _meta, not by the connection. These results carry
// more members than those of the handshake revisions, so the same tool list or call is expected in
// two forms, even side by side on one connection.
TEST(TalliskMCPServerTest, ServesTheStatelessRevisionRequestByRequest) {
    // The id "d" is part of this text, so a transcript that expects it must send its discovery
    // with that id.
    const std::string discover =
        std::string(R"({"id":"d","jsonrpc":"2.0","result":{)") + kServerInfoMeta +
        R"(,"cacheScope":"public","capabilities":{"tools":{"listChanged":false}},"instructions":"Use get_guide before )"
        R"(creating workouts so that workout text follows the user's Tallisk syntax, preferences, and tags.",)"
        R"("resultType":"complete","supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],)"
        R"("ttlMs":3600000}})";
    const std::string toolList = std::string(kToolList);
    // Starting at 1 and taking size - 2 characters drops the outer braces of the tool list. What
    // remains is its "tools" member, which falls between "resultType" and "ttlMs" in sorted order.
    // The id 2 is fixed here, so the requests expecting this answer use it too.
    const std::string statelessToolList = std::string(R"({"id":2,"jsonrpc":"2.0","result":{)") + kServerInfoMeta +
                                          R"(,"cacheScope":"private","resultType":"complete",)" +
                                          toolList.substr(1, toolList.size() - 2) + R"(,"ttlMs":0}})";
    // An opened _meta that the caller completes with a value and the closing braces, as in
    // "2027-01-01"}}} for _meta, params and the request. It brings no client capabilities, so with
    // 2026-07-28 as its value and nothing added it yields an invalid-params error.
    const std::string versionOnly = R"("_meta":{"io.modelcontextprotocol/protocolVersion":)";
    // An unsupported revision in _meta is refused before the method is examined, except for
    // initialize, which negotiates by its own protocolVersion and ignores the one in _meta. The
    // echo limit counts bytes and never splits a character: were the limit 8, the method's
    // one-byte "a" would leave 7 bytes, room for (8 - 1) / 2 = 3 two-byte characters, and the
    // ellipsis would follow them. The ellipsis itself comes on top of the limit.
    const Transcript transcripts[] = {
        {"discovery, before anything else",
         {{statelessRequest("\"d\"", "server/discover"), {discover}}}, {}},
        {"tools listed and called, each result complete and naming the server",
         {{statelessRequest("2", "tools/list", R"("cursor":"c")"), {statelessToolList}},
          {statelessRequest("3", "tools/call", R"("name":"echo","arguments":{"n":5})"),
           {std::string(R"({"id":3,"jsonrpc":"2.0","result":{)") + kServerInfoMeta +
            R"(,"content":[{"text":"{\n  \"arguments\" : {\n    \"n\" : 5\n  }\n}","type":"text"}],"isError":false,)"
            R"("resultType":"complete","structuredContent":{"arguments":{"n":5}}}})"}},
          {statelessRequest("4", "tools/call", R"("name":"refuse")"),
           {std::string(R"({"id":4,"jsonrpc":"2.0","result":{)") + kServerInfoMeta +
            R"(,"content":[{"text":"Tallisk could not complete the tool call (not_allowed): Writing is off.","type":"text"}],)"
            R"("isError":true,"resultType":"complete","structuredContent":{"error":{"code":"not_allowed",)"
            R"("message":"Writing is off."}}}})"}},
          {statelessRequest("5", "tools/call", R"("name":"done")"),
           {std::string(R"({"id":5,"jsonrpc":"2.0","result":{)") + kServerInfoMeta +
            R"(,"content":[{"text":"\"done\"","type":"text"}],"isError":false,"resultType":"complete"}})"}}},
         {"get_capabilities {}", R"(echo {"n":5})", "refuse {}", "done {}"}},
        {"a revision the server does not speak, before the method is looked at and without reaching the app",
         {{R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"done",)" + versionOnly + R"("2027-01-01"}}})",
           {unsupportedVersionAnswer("1", "2027-01-01")}},
          {R"({"jsonrpc":"2.0","id":2,"method":"server/discover","params":{)" + versionOnly + R"("DRAFT"}}})",
           {unsupportedVersionAnswer("2", "DRAFT")}}}, {}},
        {"a requested revision or a method too long to repeat whole, cut where an error repeats it",
         {{R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + versionOnly + "\"" +
               std::string(100000, 'v') + "\"}}}",
           {unsupportedVersionAnswer("1", std::string(JSONRPCError::kLongestEcho, 'v') + "\u2026")}},
          {R"({"jsonrpc":"2.0","id":2,"method":"a)" + repeated("\u00E9", 50000) + R"("})",
           // Cut before the character the limit falls inside.
           {errorAnswer("2", -32601, "Method not found",
                        "Unknown method: a" + repeated("\u00E9", (JSONRPCError::kLongestEcho - 1) / 2) + "\u2026")}}},
         {}},
        {"required _meta members checked",
         {{R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + versionOnly + R"("2026-07-28"}}})",
           {errorAnswer("1", -32602, "Invalid params", "Protocol version 2026-07-28 needs the _meta member "
                                                       "io.modelcontextprotocol/clientCapabilities, an object.")}},
          {R"({"jsonrpc":"2.0","id":2,"method":"server/discover","params":{)" + versionOnly +
               R"("2026-07-28","io.modelcontextprotocol/clientCapabilities":[]}}})",
           {errorAnswer("2", -32602, "Invalid params", "Protocol version 2026-07-28 needs the _meta member "
                                                       "io.modelcontextprotocol/clientCapabilities, an object.")}},
          {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"done",)" + versionOnly + R"(20260728}}})",
           {errorAnswer("3", -32602, "Invalid params", "The _meta member io.modelcontextprotocol/protocolVersion must "
                                                       "be a protocol version string.")}}}, {}},
        {"the handshake and ping belong to the other revisions; discovery only to this one",
         {{statelessRequest("1", "initialize", R"("protocolVersion":"2026-07-28")"),
           {errorAnswer("1", -32601, "Method not found", "Unknown method: initialize")}},
          {statelessRequest("2", "ping"), {errorAnswer("2", -32601, "Method not found", "Unknown method: ping")}},
          {R"({"jsonrpc":"2.0","id":3,"method":"server/discover","params":{)" + versionOnly + R"("2025-11-25"}}})",
           {errorAnswer("3", -32601, "Method not found", "Unknown method: server/discover")}},
          {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"2026-07-28",)" + versionOnly +
               R"("2027-01-01"}}})",
           {initializeAnswer("4", "2025-11-25")}}}, {}},
        {"a handshake revision named in _meta is served as before",
         {{R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + versionOnly + R"("2025-06-18"}}})",
           {R"({"id":1,"jsonrpc":"2.0","result":)" + toolList + "}"}},
          {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{)" + versionOnly + R"("2024-11-05"}}})",
           {R"({"id":2,"jsonrpc":"2.0","result":{}})"}}},
         {"get_capabilities {}"}},
        {"nothing carried over between the revisions on one connection",
         {{R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
           {initializeAnswer("1", "2025-06-18")}},
          {statelessRequest("2", "tools/list"), {statelessToolList}},
          {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"done"}})",
           {R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"\"done\"","type":"text"}],"isError":false}})"}},
          {statelessRequest("\"d\"", "server/discover"), {discover}}},
         {"get_capabilities {}", "done {}"}},
        {"stateless requests in a batch",
         {{"[" + statelessRequest("\"d\"", "server/discover") + "," + statelessRequest("2", "ping") + "]",
           {"[" + discover + "," + errorAnswer("2", -32601, "Method not found", "Unknown method: ping") + "]"}}}, {}},
    };
    for (const Transcript& transcript : transcripts) {
        play(transcript);
    }
}

// The same failures that a tool call turns into an error result must surface here as a JSON-RPC
// error, since a listing's result has no place to report one.
TEST(TalliskMCPServerTest, ReportsAFailedToolListingAsAnInternalError) {
    struct Case {
        const char* name;
        // Replaces the app's get_capabilities, the tool that a tools/list is answered from, and so
        // decides how the listing fails.
        FakeApp::Tool capabilities;
        std::string detail;
    };
    const Case cases[] = {
        {"invalid capability document", [](const TalliskAgentArguments&) { return TalliskAgentJSONValue::parse(R"({"tools":{}})"); },
         "Tallisk returned invalid MCP capabilities: The tools array is missing."},
        {"bridge failure", [](const TalliskAgentArguments&) -> TalliskAgentJSONValue { throw CLIError::missingOutput(); },
         CLIError::missingOutput().errorDescription()},
        {"app message holding a NUL",
         [](const TalliskAgentArguments&) -> TalliskAgentJSONValue {
             // The length is given because a string built from the literal alone would stop at the
             // NUL: 5 characters, the NUL and 4 more make 10.
             throw CLIError::agentRequestFailed("busy", std::string("line1\0tail", 10));
         },
         R"(Tallisk rejected the request (busy): line1\u0000tail)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh app for each case, so that one case's replaced tool cannot serve the next.
        FakeApp app;
        app.setTool("get_capabilities", c.capabilities);
        ServerOnPipes server(app.sender());
        server.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
        EXPECT_EQ(server.receive(), errorAnswer("1", -32603, "Internal error", c.detail));
    }
}

TEST(TalliskMCPServerTest, FramesMessagesWhateverTheReadsBringAndSkipsEmptyLines) {
    FakeApp app;
    ServerOnPipes server(app.sender());
    // Two messages and empty lines in one write arrive in one read.
    server.write("\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\","
                 "\"params\":{\"name\":\"done\"}}\n");
    // The ping can be answered while the tool call is still with the app, so either answer may
    // come first. Sorting brings the one with id 1 to the front.
    std::vector<std::string> answers{*server.receive(), *server.receive()};
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers[0], R"({"id":1,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(answers[1], R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"\"done\"","type":"text"}],"isError":false}})");

    // A message longer than one read is put together across reads.
    std::string note(3 * 4096, 'x');
    server.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"note":")" + note + R"("}}})");
    std::optional<std::string> long_answer = server.receive();
    ASSERT_TRUE(long_answer);
    // The note also appears in the text content, so the search is for the structured copy, which
    // must hold it whole.
    EXPECT_NE(long_answer->find(R"("structuredContent":{"arguments":{"note":")" + note + R"("}})"), std::string::npos);

    // A message that input ends in the middle of is never handled.
    server.write(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"done"}})");
    // The last line is complete JSON and lacks just its newline. Nothing may be answered, and the
    // list of calls below must end with the echo.
    EXPECT_EQ(server.finish(), "");
    EXPECT_EQ(app.calls(), (std::vector<std::string>{"done {}", R"(echo {"note":")" + note + R"("})"}));
}

TEST(TalliskMCPServerTest, AnswersPingAndInitializeWhileAToolCallWaitsOnTheApp) {
    FakeApp app;
    // From here on a call to echo stays inside the app until it is released.
    app.hold("echo");
    ServerOnPipes server(app.sender());
    server.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo"}})");
    // Without this wait the ping could be answered before the call had reached the app, and the
    // test would pass without showing anything.
    app.waitForCalls(1);
    server.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    EXPECT_EQ(server.receive(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
    server.send(R"({"jsonrpc":"2.0","id":3,"method":"initialize"})");
    EXPECT_EQ(server.receive(), initializeAnswer("3", "2025-11-25"));
    // Only now may the first request finish, so its answer comes last although it was sent first.
    app.release("echo");
    EXPECT_EQ(server.receive(), R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"arguments\" : {}\n}",)"
                                R"("type":"text"}],"isError":false,"structuredContent":{"arguments":{}}}})");
}

// Answers to a burst of messages are written together, but none of them waits for more input, nor for a
// batch whose tool call waits on the app.
TEST(TalliskMCPServerTest, AnswersABurstWithoutWaitingForMoreInputOrForASlowBatch) {
    FakeApp app;
    app.hold("echo");
    ServerOnPipes server(app.sender());
    // One write, so that the three messages can be read together. No further input follows until
    // all the answers are in: a server that kept them back for more would leave the loop below
    // waiting.
    server.write(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                 "\n"
                 R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
                 "\n"
                 R"({"jsonrpc":"2.0","id":3,"method":"ping"})"
                 "\n");
    for (int id = 1; id <= 3; ++id) {
        EXPECT_EQ(server.receive(), R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})");
    }
    // The ping and the batch again arrive together, but the batch cannot finish while echo is
    // held. The ping's answer must come out before the release.
    server.write(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"
                 "\n"
                 R"([{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo"}}])"
                 "\n");
    EXPECT_EQ(server.receive(), R"({"id":4,"jsonrpc":"2.0","result":{}})");
    // The ping's answer may be out before the batch's call reaches the app, so the release waits
    // until the call is there.
    app.waitForCalls(1);
    app.release("echo");
    // The fallback to an empty string makes an ended output fail the comparison instead of reading
    // from an empty optional.
    EXPECT_NE(server.receive().value_or("").find(R"("id":5)"), std::string::npos);
}

TEST(TalliskMCPServerTest, LetsOneToolRequestAtATimeReachTheAppInArrivalOrder) {
    FakeApp app;
    app.hold("echo");
    ServerOnPipes server(app.sender());
    std::string burst;
    for (int index = 1; index <= 6; ++index) {
        // The fourth request is a listing, to show that listings and calls share one queue. It
        // must reach the app between calls 3 and 5, not overtake them because it is of another
        // kind.
        std::string method = index == 4 ? R"("tools/list")" : R"("tools/call","params":{"name":"echo","arguments":{"i":)" +
                                                                  std::to_string(index) + "}}";
        burst += R"({"jsonrpc":"2.0","id":)" + std::to_string(index) + R"(,"method":)" + method + "}\n";
    }
    server.write(burst);
    // Waits for the first call to be held, which leaves the other five requests queued behind it.
    app.waitForCalls(1);
    // The ping is read after the whole burst, so every request has reached the gate by its answer.
    server.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
    EXPECT_EQ(server.receive(), R"({"id":"p","jsonrpc":"2.0","result":{}})");
    // All six have been read by now, yet the app has seen one. The rest are waiting for it to
    // finish.
    EXPECT_EQ(app.calls(), std::vector<std::string>{R"(echo {"i":1})"});

    // Five releases for the echo calls 1, 2, 3, 5 and 6; the listing is not held. They are given
    // ahead, before the later calls have arrived, and each lets one call go.
    for (int index = 0; index < 5; ++index) {
        app.release("echo");
    }
    // Each answer is out before the next request reaches the app, so the answers keep that order too.
    std::vector<std::string> ids;
    for (int index = 0; index < 6; ++index) {
        std::optional<std::string> answer = server.receive();
        ASSERT_TRUE(answer);
        // Keeps the text up to the first comma, such as {"id":1, since the id is the first member
        // and the rest of the answer does not matter here.
        ids.push_back(answer->substr(0, answer->find(',')));
    }
    EXPECT_EQ(ids, (std::vector<std::string>{R"({"id":1)", R"({"id":2)", R"({"id":3)", R"({"id":4)", R"({"id":5)", R"({"id":6)"}));
    EXPECT_EQ(app.calls(), (std::vector<std::string>{R"(echo {"i":1})", R"(echo {"i":2})", R"(echo {"i":3})",
                                                     "get_capabilities {}", R"(echo {"i":5})", R"(echo {"i":6})"}));
    // The right order alone could come from overlapping calls, so the largest number of calls
    // inside the app at the same moment is checked as well.
    EXPECT_EQ(app.mostAtOnce(), 1);
}

// One call is held in the app and two wait at the gate. A cancellation counts only for those still
// waiting, and it gets no answer itself, nor does the request it drops.
TEST(TalliskMCPServerTest, DropsARequestCancelledBeforeItsTurnButFinishesOneThatStarted) {
    FakeApp app;
    app.hold("echo");
    ServerOnPipes server(app.sender());
    server.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"i":1}}})");
    app.waitForCalls(1);
    server.send(R"({"jsonrpc":"2.0","id":"two","method":"tools/call","params":{"name":"echo","arguments":{"i":2}}})");
    server.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"done"}})");
    // Request 1 has started: cancelling it changes nothing. "two" waits at the gate: it is dropped. An id
    // of the other JSON type names another request.
    server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
    // The string "3" must not match the number 3, so the third request is still expected to be
    // answered.
    server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"3","reason":"x"}})");
    server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"two"}})");
    // Messages are read in order, so the answer to this ping shows that the three cancellations
    // have been taken in before the held call is released.
    server.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
    EXPECT_EQ(server.receive(), R"({"id":"p","jsonrpc":"2.0","result":{}})");
    // A single release is enough, because the second echo has been dropped. Had it survived, it
    // would stay held and block the request behind it.
    app.release("echo");

    std::vector<std::string> answers{*server.receive(), *server.receive()};
    std::sort(answers.begin(), answers.end());
    // The first seven characters are {"id":1, enough to tell the answers apart.
    EXPECT_EQ(answers[0].substr(0, 7), R"({"id":1)");
    EXPECT_EQ(answers[1].substr(0, 7), R"({"id":3)");
    // The cancelled echo with i = 2 is missing, and the call after it still got its turn.
    EXPECT_EQ(app.calls(), (std::vector<std::string>{R"(echo {"i":1})", "done {}"}));
    EXPECT_EQ(server.finish(), "");
}

TEST(TalliskMCPServerTest, WritesNothingAfterInputEndsAndLeavesTheDescriptorFlagsAlone) {
    FakeApp app;
    app.hold("echo");
    // Held by pointer so that the server can be destroyed before the calls are compared at the
    // end.
    auto server = std::make_unique<ServerOnPipes>(app.sender());
    server->send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_EQ(server->receive(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    // Fresh pipe ends: nothing but the access mode, while the server runs and after.
    EXPECT_EQ(::fcntl(server->serverInput(), F_GETFL), O_RDONLY);
    // Equality with the bare access mode fails if O_NONBLOCK or another status flag is set. Such
    // flags belong to the open file, not to the descriptor, so a change would reach others sharing
    // the same pipe end.
    EXPECT_EQ(::fcntl(server->serverOutput(), F_GETFL), O_WRONLY);

    server->send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})");
    server->send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"done"}})");
    // Makes sure that the echo is inside the app when input ends, with the second call queued
    // behind it.
    app.waitForCalls(1);
    // The call in flight is never answered and the one waiting never reaches the app.
    server->endInput();
    EXPECT_EQ(::fcntl(server->serverInput(), F_GETFL), O_RDONLY);
    EXPECT_EQ(::fcntl(server->serverOutput(), F_GETFL), O_WRONLY);
    // The held call returns only after the session has ended, which is when a late answer could
    // slip out. The check that follows expects no output.
    app.release("echo");
    EXPECT_EQ(server->finish(), "");
    // Destroying the server first leaves no part of it that could still send the waiting call
    // after the comparison.
    server.reset();
    EXPECT_EQ(app.calls(), std::vector<std::string>{"echo {}"});
}

// How many threads this process runs, where the system tells.
std::optional<std::size_t> threadCount() {
    const long threads = test::footprintOf(::getpid()).threads;
    // Zero or less means that the number is unknown. The test comes before the conversion, since a
    // negative number would turn into a huge unsigned one.
    return threads > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(threads)) : std::nullopt;
}

TEST(TalliskMCPServerTest, QueuesABacklogOfToolCallsOnFewThreadsAndDropsItWhenInputEnds) {
    constexpr int kCalls = 2000;
    FakeApp app;
    app.hold("echo");
    // Taken after the app exists and before the server does, so that the difference counts the
    // server's threads alone.
    const std::optional<std::size_t> threadsBefore = threadCount();
    auto server = std::make_unique<ServerOnPipes>(app.sender());
    std::string backlog;
    for (int index = 1; index <= kCalls; ++index) {
        backlog += R"({"jsonrpc":"2.0","id":)" + std::to_string(index) +
                   R"(,"method":"tools/call","params":{"name":"echo","arguments":{"i":)" + std::to_string(index) + "}}}\n";
    }
    // All 2,000 calls go in at once. The first is held in the app and the others have to be
    // queued.
    server->write(backlog);
    app.waitForCalls(1);
    // Waiting calls leave the queue when cancelled.
    server->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
    server->send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})");
    // Answered while a call waits on the app and the rest wait behind it, once every call has been read.
    server->send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
    EXPECT_EQ(server->receive(), R"({"id":"p","jsonrpc":"2.0","result":{}})");
    // The bound is skipped where the thread count is not available.
    if (threadsBefore) {
        // The server's reading thread and one worker, however many calls wait; ThreadSanitizer starts a
        // thread of its own the first time it is needed.
        EXPECT_LE(threadCount().value_or(0), *threadsBefore + 2 + (test::kSanitized ? 1 : 0));
    }

    // Two releases let two calls finish. With 2 and 3 cancelled, those are 1 and 4, and 5 is the
    // next to be held.
    app.release("echo");
    app.release("echo");
    // The comma is part of each prefix, so that {"id":1, cannot match the answer to call 10 or
    // 1000.
    for (const char* id : {R"({"id":1,)", R"({"id":4,)"}) {
        std::optional<std::string> answer = server->receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->substr(0, std::string(id).size()), id);
    }
    // The third call to arrive is number 5. Waiting for it fixes the point at which input ends:
    // one call in the app, 2,000 - 5 = 1,995 in the queue.
    app.waitForCalls(3);
    // Input ends while call 5 waits on the app and 1,995 calls wait behind it: the server returns at once,
    // the call in progress is never answered and none of the others reaches the app.
    server->endInput();
    // Lets the call left in the app return, so that nothing stays blocked while the server is torn
    // down. Its answer must not appear in the output.
    app.release("echo");
    EXPECT_EQ(server->finish(), "");
    server.reset();
    // Three calls out of 2,000: the two answered and the one that was in progress.
    EXPECT_EQ(app.calls(), (std::vector<std::string>{R"(echo {"i":1})", R"(echo {"i":4})", R"(echo {"i":5})"}));
}

} // namespace
} // namespace tallisk

namespace tallisk {
namespace {

// An answer that cannot be written ends the session as the end of input does, without waiting for input to
// end: the calls still queued never reach the app, and `run` says why it ended.
TEST(TalliskMCPServerTest, EndsWhenAnAnswerCannotBeWritten) {
    struct Case {
        const char* name;
        // Null asks for a pipe whose reading end is closed instead of a file to open; the flags
        // are not used then.
        const char* path;
        int flags;
        // The errno value that the exception thrown by run must carry.
        int error;
    };
    // Writing to /dev/full fails with ENOSPC, writing to a descriptor opened for reading with
    // EBADF, and writing to a pipe without a reader with EPIPE. The last case can pass only where
    // SIGPIPE does not end the process.
    const Case cases[] = {
        {"full disk", "/dev/full", O_WRONLY, ENOSPC},
        {"descriptor open for reading", "/dev/null", O_RDONLY, EBADF},
        {"client that stopped reading", nullptr, 0, EPIPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Not every system has /dev/full; the case is passed over where it is missing.
        if (c.path != nullptr && ::access(c.path, F_OK) != 0) {
            continue;
        }
        FakeApp app;
        app.hold("echo");
        int input[2];
        ASSERT_EQ(::pipe(input), 0);
        int output = -1;
        if (c.path != nullptr) {
            output = ::open(c.path, c.flags | O_CLOEXEC);
        } else if (int ends[2]; ::pipe(ends) == 0) {
            ::close(ends[0]);
            // Only the writing end is kept. With the reading end closed, the first write to it
            // fails.
            output = ends[1];
        }
        ASSERT_GE(output, 0);
        TalliskMCPServer server(app.sender());
        // Runs on its own thread so that this one can release calls and give up after a time
        // limit. The lambda refers to the server and the descriptors, so run must have returned
        // before they go out of scope.
        auto served = std::async(std::launch::async, [&] { server.run(input[0], output); });
        std::string calls;
        for (int id = 1; id <= 4; ++id) {
            calls += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                     R"(,"method":"tools/call","params":{"name":"echo","arguments":{"i":1}}})" "\n";
        }
        // The input stays open after this, so the server cannot mistake the failure for the end of
        // input.
        ASSERT_EQ(::write(input[1], calls.data(), calls.size()), static_cast<ssize_t>(calls.size()));
        app.waitForCalls(1);
        // Enough releases for all four calls, so that the app holds none of them back. If only one
        // call is seen, it is because the server stopped, not because a call was stuck.
        for (int release = 0; release < 4; ++release) {
            app.release("echo");
        }
        // A server that ignored the failed write would go back to reading an open pipe forever.
        // The limit turns that into a test failure.
        if (served.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the server went on after its output failed";
            ::close(input[1]);
            // Closing the writing end lets a server that went on see the end of input and return,
            // as the get below waits for it. The -1 keeps the cleanup loop from closing the same
            // descriptor again.
            input[1] = -1;
        }
        try {
            // Rethrows what run threw on the other thread. The line after it is reached only if
            // run returned normally.
            served.get();
            ADD_FAILURE() << "run() returned as if input had ended";
        } catch (const TalliskMCPServer::OutputFailed& error) {
            EXPECT_EQ(error.code().value(), c.error);
        }
        // The first call was already in the app when its answer failed; the three behind it must
        // not follow, although their releases were waiting.
        EXPECT_EQ(app.calls().size(), 1u);
        for (int fd : {input[0], input[1], output}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
}

// Output that fails while a batch waits to be handled drops the whole batch: none of its calls reaches the app.
TEST(TalliskMCPServerTest, RunsNothingOfABatchReadBeforeOutputFailed) {
    // No tool is held here, so a call that reached the app would be recorded at once. An empty
    // list means that the batch never began.
    FakeApp app;
    int input[2];
    int output[2];
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::pipe(output), 0);
    ::close(output[0]);
    // Read in one go: the ping's answer waits for the batch, and fails when it is written before the batch runs.
    const std::string lines =
        R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n"
        R"([{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"i":1}}},)"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"i":2}}}])" "\n";
    // Written before the server starts, so both lines are already in the pipe at its first read.
    ASSERT_EQ(::write(input[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    TalliskMCPServer server(app.sender());
    try {
        // Runs on this thread with the writing end of the input still open, so the failed output
        // is the only way for it to end.
        server.run(input[0], output[1]);
        ADD_FAILURE() << "run() returned as if input had ended";
    } catch (const TalliskMCPServer::OutputFailed& error) {
        EXPECT_EQ(error.code().value(), EPIPE);
    }
    // Neither call of the batch may appear, not even the first, although both were read before the
    // write failed.
    EXPECT_EQ(app.calls(), std::vector<std::string>{});
    // The reading end of the output was closed at the start and is left out, so that it is not
    // closed twice.
    for (int fd : {input[0], input[1], output[1]}) {
        ::close(fd);
    }
}

} // namespace
} // namespace tallisk
