// Fuzz target: input lines through the MCP server's framing, classification and dispatch, with an app that
// answers from memory; every line written back must be one whole JSON-RPC message, and a tool result the
// very bytes of the tree path.
#include "FuzzTarget.h"
#include "MCP/MCPStatelessRevision.h"

#include "TalliskCLIKit/CommandLine/CLIError.h"
#include "TalliskCLIKit/Bridge/TalliskAgentProtocol.h"
#include "TalliskCLIKit/JSON/TalliskAgentJSONValue.h"
#include "TalliskCLIKit/MCP/TalliskMCPAdapter.h"
#include "TalliskCLIKit/MCP/TalliskMCPBridgeGate.h"
#include "TalliskCLIKit/MCP/TalliskMCPServer.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>

using namespace tallisk;

namespace {

constexpr std::string_view kCapabilities = R"({"tools":[
  {"name":"list_workouts","description":"Lists workouts.","enabled":true,"available":true,"access":"read",
   "arguments":{"limit":{"type":"number","required":true},"activity":{"type":"string"}}},
  {"name":"create_workout","description":"Creates one.","enabled":true,"available":true,"arguments":{}},
  {"name":"sync_watch","description":"Off.","enabled":true,"available":false}]})";

// Capabilities on request, a refusal for "refuse", a bridge failure for "fail", and the arguments echoed
// for every other tool.
TalliskAgentResponse answerFromMemory(std::string_view tool, const TalliskAgentArguments& arguments,
                                      JSONReadingMemory*) {
    if (tool == "fail") {
        throw CLIError::shortcutTimedOut(120);
    }
    TalliskAgentResponse response;
    response.requestId = "00000000-0000-0000-0000-000000000000";
    if (tool == "refuse") {
        response.ok = false;
        response.error = TalliskAgentErrorPayload{"invalid_arguments", "No."};
        throw CLIError::agentRequestFailed(response.error->code, response.error->message);
    }
    response.ok = true;
    response.result = tool == "get_capabilities"
                          ? TalliskAgentJSONValue::parse(kCapabilities)
                          : TalliskAgentJSONValue::object({{"arguments", TalliskAgentJSONValue::object(arguments)},
                                                           {"tool", TalliskAgentJSONValue::string(std::string(tool))}});
    return response;
}

// A file that stands for one end of the standard streams: the server reads it to its end, or writes into it.
struct ScratchFile {
    ScratchFile() : file(std::tmpfile()) { check(file != nullptr, "no temporary file"); }
    ~ScratchFile() { std::fclose(file); }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;
    int fd() const { return fileno(file); }
    static void check(bool holds, const char* what) { fuzz::check(holds, what); }

    std::FILE* file;
};

void checkAnswer(std::string_view line) {
    MCPValue answer;
    try {
        answer = MCPValue::parse(line);
    } catch (const std::exception&) {
        fuzz::check(false, "the server wrote a line that is not JSON");
    }
    const MCPValue::Array* batch = answer.arrayValue();
    MCPValue::Array single{answer};
    for (const MCPValue& message : batch ? *batch : single) {
        const MCPValue* version = message.find("jsonrpc");
        fuzz::check(version && version->stringValue() && *version->stringValue() == "2.0",
                    "an answer without \"jsonrpc\": \"2.0\"");
        const MCPValue* id = message.find("id");
        fuzz::check(id && (id->stringValue() || id->integerValue()), "an answer without a string or integer id");
        fuzz::check((message.find("result") != nullptr) != (message.find("error") != nullptr),
                    "an answer needs exactly one of result and error");
    }
    // A tool's result is streamed from the app's document, its pretty text escaped as it is made: the line
    // must be the very one of the tree path, which prints the text first and escapes it afterwards.
    const MCPValue* result = batch ? nullptr : answer.find("result");
    const MCPValue* content = result ? result->find("structuredContent") : nullptr;
    const MCPValue* isError = result ? result->find("isError") : nullptr;
    if (content != nullptr && isError != nullptr && isError->boolValue() == std::optional<bool>(false)) {
        MCPValue treeResult =
            TalliskMCPAdapter::callResult(TalliskAgentJSONValue::parse(content->compactJSON())).jsonValue();
        // Under the stateless revision the result also carries its type and the server's description.
        const MCPValue* meta = result->find("resultType") != nullptr ? result->find("_meta") : nullptr;
        const MCPValue* serverInfo = meta != nullptr ? meta->find(MCPStatelessRevision::kServerInfoKey) : nullptr;
        if (serverInfo != nullptr) {
            treeResult = MCPStatelessRevision::completeResult(std::move(treeResult), *serverInfo);
        }
        const std::string expected = "{\"id\":" + answer.find("id")->compactJSON() +
                                     ",\"jsonrpc\":\"2.0\",\"result\":" + treeResult.compactJSON() + "}";
        fuzz::check(line == expected, "a streamed tool result differs from the tree path's");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ScratchFile input;
    ScratchFile output;
    std::string text(fuzz::text(data, size));
    text.push_back('\n');
    fuzz::check(::write(input.fd(), text.data(), text.size()) == static_cast<ssize_t>(text.size()), "short write");
    ::lseek(input.fd(), 0, SEEK_SET);
    {
        TalliskMCPServer server{TalliskAgentSender(answerFromMemory)};
        server.run(input.fd(), output.fd());
    }

    std::string written;
    ::lseek(output.fd(), 0, SEEK_SET);
    char chunk[4096];
    for (ssize_t count; (count = ::read(output.fd(), chunk, sizeof chunk)) > 0;) {
        written.append(chunk, static_cast<std::size_t>(count));
    }
    fuzz::check(written.empty() || written.back() == '\n', "the last answer is cut off");
    for (std::size_t start = 0; start < written.size();) {
        std::size_t end = written.find('\n', start);
        checkAnswer(std::string_view(written).substr(start, end - start));
        start = end + 1;
    }
    return 0;
}
