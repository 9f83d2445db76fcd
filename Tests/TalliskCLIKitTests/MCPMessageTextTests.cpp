// Tests of reading MCP lines from their text: the same texts taken and refused as by the document reader,
// the envelope and parameters read in place, and tool arguments written as the request holds them, checked
// against the tree they were written from before.
#include "MCP/MCPMessageText.h"

#include "TalliskCLIKit/JSON/JSONDocument.h"
#include "TalliskCLIKit/MCP/MCPDataURL.h"
#include "TalliskCLIKit/MCP/TalliskMCPAdapter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tallisk {
namespace {

std::string nested(int depth, char open, char close, const std::string& inner) {
    std::string text;
    for (int i = 0; i < depth; ++i) {
        text += open;
        if (open == '{') {
            text += "\"k\":";
        }
    }
    text += inner;
    return text + std::string(static_cast<std::size_t>(depth), close);
}

bool documentReaderTakes(const std::string& text) {
    try {
        (void)JSONDocument::parse(text);
        return true;
    } catch (const JSONReadError&) {
        return false;
    }
}

TEST(MCPMessageTextTest, TakesAndRefusesWhatTheDocumentReaderDoes) {
    const std::vector<std::string> texts = {
        // Taken.
        "{}", " [ ] ", "5", "-0", "\"x\"", "true", "null", R"({"a":[1,2.5e-3,-0.0,{"b":null}],"a":false})",
        "123456789012345678901234567890", "1e-400", R"("\u00e9\ud83d\ude00\n")", R"({"\u0000":"\/"})",
        nested(1023, '[', ']', "1"), nested(1023, '{', '}', "1"), "\t{\"a\":1}\r\n", "0e999999999999999999999",
        "[1.5e-756789012345678901234567890 ]", R"({"a":-2e-99999999999999999999})",
        // Refused.
        "", "  ", "[1 2]", R"({"a" 1})", "[1,]", R"({"a":1,})", "{}x", "[]]", "{} {}", "[", "{\"a\":", "01", "1.",
        "-", "+1", ".5", "1e", "1e400", "tru", "nul", "nulll", "[truex]", R"("\x")", R"("\ud800")", "\"a\x01\"",
        "\"\xff\"", "NaN", "[1}", "5{\"n\": ", "1[", "true\"x\"", "null:", nested(1024, '[', ']', "1"), nested(1024, '{', '}', "1"), "\"abc",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        MCPMessageReader reader;
        bool taken = true;
        try {
            reader.check(text);
        } catch (const JSONReadError&) {
            taken = false;
        }
        EXPECT_EQ(taken, documentReaderTakes(text));
    }
}

TEST(MCPMessageTextTest, ReadsTheEnvelopeAndFindsParametersInTheText) {
    MCPMessageReader reader;
    const std::string line =
        R"( {"id":7,"method":"tools\/call","jsonrpc":"2.0","result":[1],"extra":{"id":9},)"
        R"("params":{"name":"a","n\u0061me":"b\"c","_meta":{"k":[1,{"x":"}"}]},"arguments":null}} )";
    reader.check(line);
    ASSERT_FALSE(reader.isBatch());
    const MCPIncomingMessage message = reader.message();
    EXPECT_EQ(message.envelope.compactJSON(), R"({"id":7,"jsonrpc":"2.0","method":"tools/call","result":null})");
    ASSERT_TRUE(message.params);
    // The later of two equal keys, however its key is spelt.
    EXPECT_EQ(message.params->find("name")->stringValue(), "b\"c");
    EXPECT_EQ(message.params->find("_meta")->find("k")->text(), R"([1,{"x":"}"}])");
    EXPECT_TRUE(message.params->find("arguments")->isNull());
    EXPECT_FALSE(message.params->find("missing"));
    EXPECT_FALSE(message.params->find("name")->find("name"));

    const struct {
        const char* id;
        MCPValue expected;
    } ids[] = {
        {"5.0", MCPValue::integer(5)},         {"-0", MCPValue::integer(0)},
        {"1e2", MCPValue::integer(100)},       {"9223372036854775807", MCPValue::integer(9223372036854775807)},
        {"1.5", MCPValue::floatingPoint(1.5)}, {R"("a\u0062")", MCPValue::string("ab")},
        {"{\"a\":1}", MCPValue::null()},       {"[1]", MCPValue::null()},
    };
    for (const auto& c : ids) {
        SCOPED_TRACE(c.id);
        const std::string text = std::string(R"({"id":)") + c.id + "}";
        reader.check(text);
        EXPECT_EQ(*reader.message().envelope.find("id"), c.expected);
        if (!c.expected.isNull()) {
            // As the tree has it.
            EXPECT_EQ(*MCPValue::parse(text).find("id"), c.expected);
        }
    }
}

TEST(MCPMessageTextTest, VisitsTheElementsOfABatchUntilToldToStop) {
    MCPMessageReader reader;
    reader.check(R"([{"id":1,"method":"a"}, 5 ,{"params":[{"x":1}],"method":"b"},[]])");
    ASSERT_TRUE(reader.isBatch());
    std::vector<std::string> seen;
    EXPECT_TRUE(reader.forEachElement([&seen](const MCPIncomingMessage& element) {
        seen.push_back(element.envelope.compactJSON() + (element.params ? std::string(element.params->text()) : ""));
        return true;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"id":1,"method":"a"})", "null", R"({"method":"b"}[{"x":1}])", "null"}));
    int visits = 0;
    EXPECT_FALSE(reader.forEachElement([&visits](const MCPIncomingMessage&) { return ++visits < 2; }));
    EXPECT_EQ(visits, 2);
    reader.check("[]");
    EXPECT_TRUE(reader.forEachElement([](const MCPIncomingMessage&) { return false; }));
}

// The arguments as they reached the request before: read into a tree, data URLs made binary data, which the
// app's tools refuse, and the tree written member by member.
struct TreeArguments {
    bool binary = false;
    std::string text;
};

TreeArguments throughTheTree(const std::string& arguments) {
    const MCPValue value = MCPValue::parse(arguments);
    try {
        (void)TalliskMCPAdapter::agentValue(decodingDataURLs(value));
    } catch (const TalliskMCPAdapter::AdapterError&) {
        return {true, TalliskMCPAdapter::agentValue(value).compactJSON()};
    }
    return {false, TalliskMCPAdapter::agentValue(value).compactJSON()};
}

TEST(MCPMessageTextTest, WritesArgumentsAsTheTreeDidWithoutOne) {
    const std::vector<std::string> arguments = {
        "{}",
        R"({"b":1,"a":2})",
        R"({"a":1,"a":2,"b":{"y":[{"d":0,"c":1}],"x":true,"y":3},"a":3})",
        R"({"\u0062":1,"a":{"":0,"":{"z":null}},"\u00e9":"é","Z":"\u001f\/\"","😀":1})",
        R"({"n":[1.0,-0,-0.0,1e2,2.5,9007199254740993,123456789012345678901234567890,1e-400,-1e-400,1e21,0.1]})",
        R"({"n":[1.5e-756789012345678901234567890 ,-2e-99999999999999999999,0e999999999999999999999]})",
        R"({"n":[0.0007999999999999886928273,12345678901234567890.5e-3,0.1000000000000000055511151231257827]})",
        R"({"s":["data:text/plain;base64,SGk=","x"]})",
        R"({"s":"data:,plain"})",
        R"({"s":"data:text/plain;base64,!!"})",
        " {\n\t\"b\" : [ 1 , { \"d\" : 2 , \"c\" : 3 } ] ,\r\n \"a\" : \"x\" } ",
        R"({"b":{"q":{"s":1,"r":2},"p":0},"a":[{"k":{"j":1,"i":2}}]})",
    };
    for (const std::string& text : arguments) {
        SCOPED_TRACE(text);
        const std::string line = R"({"params":{"arguments":)" + text + "}}";
        MCPMessageReader reader;
        reader.check(line);
        bool binary = false;
        const std::string written = reader.message().params->find("arguments")->requestArguments(binary);
        const TreeArguments expected = throughTheTree(text);
        EXPECT_EQ(written, expected.text);
        EXPECT_EQ(binary, expected.binary);
    }
}

} // namespace
} // namespace tallisk
