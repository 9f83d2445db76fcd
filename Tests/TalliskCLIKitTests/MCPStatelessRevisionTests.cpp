// Tests of the members the stateless revision adds to a result: they land where their keys sort, and a streamed
// value that cannot take them is refused.
#include "MCP/MCPStatelessRevision.h"

#include "TalliskCLIKit/JSON/JSONWriter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace tallisk {
namespace {

std::string textOf(const MCPValue& value) {
    std::string text;
    value.write(text);
    return text;
}

TEST(MCPStatelessRevisionTest, PlacesTheMembersOfACompleteResultInKeyOrder) {
    const MCPValue serverInfo = MCPValue::object({{"name", MCPValue::string("t")}});
    const std::string meta = R"("_meta":{"io.modelcontextprotocol/serverInfo":{"name":"t"}})";
    struct Case {
        const char* name;
        std::string written;
        std::string expected;
    };
    const Case cases[] = {
        {"a tool-call result with structured content whose strings mimic members",
         R"({"content":[{"text":"{\"isError\":1,\"a\":\"}\"}","type":"text"}],"isError":false,)"
         R"("structuredContent":{"isError":"}","z":[{"resultType":0}]}})",
         "{" + meta + R"(,"content":[{"text":"{\"isError\":1,\"a\":\"}\"}","type":"text"}],"isError":false,)"
         R"("resultType":"complete","structuredContent":{"isError":"}","z":[{"resultType":0}]}})"},
        {"a result whose members all sort before", R"({"content":[],"isError":true})",
         "{" + meta + R"(,"content":[],"isError":true,"resultType":"complete"})"},
        {"an empty object", "{}", "{" + meta + R"(,"resultType":"complete"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MCPValue tree = MCPValue::parse(c.written);
        EXPECT_EQ(textOf(MCPStatelessRevision::completeResult(tree, serverInfo)), c.expected);
    }
    // With the cache hint when there is one.
    const MCPStatelessRevision::CacheHint hint{5, true};
    EXPECT_EQ(textOf(MCPStatelessRevision::completeResult(MCPValue::object({}), serverInfo, &hint)),
              "{" + meta + R"(,"cacheScope":"public","resultType":"complete","ttlMs":5})");
    // Streamed results that take members are tool-call results, whose tests show where the members go.
    EXPECT_THROW(MCPStatelessRevision::completeResult(
                     MCPValue::streamedJSON([](JSONTextWriter& writer) { writer.raw(std::string_view("{}")); }),
                     serverInfo),
                 std::logic_error);
}

} // namespace
} // namespace tallisk
