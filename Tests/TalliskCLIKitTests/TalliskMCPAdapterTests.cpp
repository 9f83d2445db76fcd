// Tests of the MCP adapter: MCP values and data URLs, tool descriptions from capability documents, and
// tool-call results from app results and failures.
#include "TalliskCLIKit/MCP/TalliskMCPAdapter.h"

#include "MCP/MCPStatelessRevision.h"

#include "TalliskCLIKit/CommandLine/CLIError.h"
#include "TalliskCLIKit/JSON/JSONDocument.h"
#include "TalliskCLIKit/MCP/MCPDataURL.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tallisk {
namespace {

using TalliskMCPAdapter::AdapterError;

// Writes the list as one compact array, so a single string comparison checks the order of the
// tools as well as their members. An empty list gives "[]".
std::string toolsJSON(const std::vector<MCPTool>& tools) {
    MCPValue::Array elements;
    for (const MCPTool& tool : tools) {
        elements.push_back(tool.jsonValue());
    }
    return MCPValue::array(std::move(elements)).compactJSON();
}

// The kind follows from the value and not from the spelling: a number that is whole and fits in
// int64 becomes an integer, any other number a floating-point value.
TEST(TalliskMCPAdapterTest, ReadsNumbersAsIntegersWhenWholeAndInRange) {
    struct Case {
        const char* name;
        const char* text;
        MCPValue::Kind kind;
        const char* written;
    };
    // 5.0 and 1e2 are whole, so they become integers and are written as 5 and 100.
    // 9223372036854775808 is one more than int64 can hold and becomes floating point; as 2^63 it
    // is exact in a double, so its digits come back unchanged. Reading alone does not turn a data
    // URL into binary data; decodingDataURLs does that as a step of its own.
    const Case cases[] = {
        {"small integer", "5", MCPValue::Kind::integer, "5"},
        {"negative integer", "-12", MCPValue::Kind::integer, "-12"},
        {"whole number with a fraction part", "5.0", MCPValue::Kind::integer, "5"},
        {"whole number with an exponent", "1e2", MCPValue::Kind::integer, "100"},
        {"largest int64", "9223372036854775807", MCPValue::Kind::integer, "9223372036854775807"},
        {"smallest int64", "-9223372036854775808", MCPValue::Kind::integer, "-9223372036854775808"},
        {"just past int64", "9223372036854775808", MCPValue::Kind::floatingPoint, "9223372036854775808"},
        {"fraction", "2.5", MCPValue::Kind::floatingPoint, "2.5"},
        {"true is no number", "true", MCPValue::Kind::boolean, "true"},
        {"null", "null", MCPValue::Kind::null, "null"},
        {"string", "\"a/b\"", MCPValue::Kind::string, "\"a/b\""},
        {"data URL stays a string when read", "\"data:,x\"", MCPValue::Kind::string, "\"data:,x\""},
        {"object sorted on output", R"({"b":1,"a":[1.5,"x",{}],"B":null})", MCPValue::Kind::object,
         R"({"B":null,"a":[1.5,"x",{}],"b":1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MCPValue value = MCPValue::parse(c.text);
        // The written text cannot stand in for this check, because a whole floating-point value is
        // written without a fraction, just like an integer.
        EXPECT_EQ(value.kind(), c.kind);
        EXPECT_EQ(value.compactJSON(), c.written);
    }
}

// `call` reads its arguments as the tree, `mcp` its messages as MCP values: the same text must be taken or
// refused alike, with the same description, and a number taken must have the same value on both sides.
TEST(TalliskMCPAdapterTest, ReadsEveryNumberAsTheAppSideDoes) {
    // The value is placed inside {"a":...}, which adds one level. 1023 brackets thus make 1024
    // levels and are taken, while 1024 make 1025 and are refused.
    const std::string deepest = std::string(1023, '[') + std::string(1023, ']');
    const std::string tooDeep = std::string(1024, '[') + std::string(1024, ']');
    struct Case {
        const char* name;
        std::string number;
        bool taken;
    };
    // The two ends of the double range are treated differently: 1e-400 is too small for a double
    // and is still taken, while 1e400 and 400 nines are too large and are refused.
    const Case cases[] = {
        {"whole number beyond int64", "123456789012345678901234", true},
        {"two to the 64", "18446744073709551616", true},
        {"just below int64", "-9223372036854775809", true},
        {"largest uint64", "18446744073709551615", true},
        {"negative zero", "-0", true},
        {"tiny fraction", "1e-400", true},
        {"long fraction", "0.1000000000000000000000000000000000001", true},
        {"whole number of 400 digits", std::string(400, '9'), false},
        {"beyond the double range", "1e400", false},
        {"below the double range", "-1e400", false},
        {"leading zero", "01", false},
        {"deepest nesting", deepest, true},
        {"too deep", tooDeep, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = R"({"a":)" + c.number + "}";
        // Each side has its own try block, so a refusal by the first does not keep the second from
        // running. An error that stays nullopt means the text was taken.
        std::optional<std::string> treeError;
        std::optional<std::string> mcpError;
        std::optional<TalliskAgentJSONValue> tree;
        std::optional<MCPValue> mcp;
        try {
            tree = TalliskAgentJSONValue::parse(text);
        } catch (const JSONReadError& error) {
            treeError = error.what();
        }
        try {
            mcp = MCPValue::parse(text);
        } catch (const JSONReadError& error) {
            mcpError = error.what();
        }
        // Comparing the optionals covers both rules at once: either both sides took the text and
        // hold nullopt, or both refused it in the same words.
        EXPECT_EQ(treeError, mcpError);
        // Checking the tree is enough here, since the line above already ties the other side to
        // the same outcome.
        EXPECT_EQ(tree.has_value(), c.taken);
        if (!tree || !mcp) {
            continue;
        }
        const TalliskAgentJSONValue& treeNumber = *tree->objectValue()->find("a");
        const MCPValue& mcpNumber = *mcp->find("a");
        // The nesting case holds arrays and has no number value, so it skips this block and is
        // compared only as a whole below.
        if (const std::optional<double> number = treeNumber.numberValue()) {
            // The MCP side has two number kinds and the tree has one, so an integer is widened to
            // double before comparing. 123456789012345678901234 has no integer value and is read
            // from the floating-point side.
            const double mcpSide = mcpNumber.integerValue() ? static_cast<double>(*mcpNumber.integerValue())
                                                            : *mcpNumber.floatingPointValue();
            EXPECT_EQ(mcpSide, *number);
        }
        // Converting the MCP value must give the very tree that reading the text directly gives.
        // This also compares the deepest nesting level by level.
        EXPECT_EQ(TalliskMCPAdapter::agentValue(*mcp), *tree);
    }
}

// The whole text must be one valid document, so trailing text after a complete object is refused
// as well as text that breaks off. 1e400 is well-formed JSON and fails only because no finite
// double can hold it.
TEST(TalliskMCPAdapterTest, RejectsTextThatIsNotOneJSONDocument) {
    for (const char* text : {"", "{", "[1,]", "{\"a\":1} x", "\"\xFF\"", "1e400", "nul"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(MCPValue::parse(text), JSONReadError);
    }
}

// A result of nullopt means the text does not count as a data URL. It is not an error, which lets
// decodingDataURLs leave such a string as it was.
TEST(TalliskMCPAdapterTest, DecodesDataURLsWhosePayloadDecodes) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<MCPValue::BinaryData> expected;
    };
    // The first comma ends the header, so "data:text/csv,a,b" has the payload "a,b". A charset is
    // accepted but not kept in the media type. Base64 must come in groups of four: "SGVsbG8=" has
    // eight characters and gives "Hello", while "SGVsbG8" has seven and is refused. The bytes 0,
    // 1, 2 are built with an explicit length because a C string would end at the first zero.
    const Case cases[] = {
        {"base64 with media type", "data:text/plain;base64,SGVsbG8=", MCPValue::BinaryData{"Hello", "text/plain"}},
        {"base64 with two padding characters", "data:;base64,SGk=", MCPValue::BinaryData{"Hi", std::nullopt}},
        {"base64 without padding", "data:;base64,AAEC", MCPValue::BinaryData{std::string("\0\1\2", 3), std::nullopt}},
        {"charset before the marker", "data:text/plain;charset=utf-8;base64,SGk=", MCPValue::BinaryData{"Hi", "text/plain"}},
        {"percent-encoded text", "data:,Hello%20World%2C", MCPValue::BinaryData{"Hello World,", std::nullopt}},
        {"later commas belong to the payload", "data:text/csv,a,b", MCPValue::BinaryData{"a,b", "text/csv"}},
        {"empty payload", "data:,", MCPValue::BinaryData{"", std::nullopt}},
        {"no comma", "data:text/plain", std::nullopt},
        {"base64 of a length not a multiple of four", "data:;base64,SGVsbG8", std::nullopt},
        {"base64 with white space", "data:;base64,SGVs bG8=", std::nullopt},
        {"base64 with a character outside the alphabet", "data:;base64,SGV-bG8=", std::nullopt},
        {"base64 with padding in the middle", "data:;base64,SG==bG8=", std::nullopt},
        {"broken percent escape", "data:,100%", std::nullopt},
        {"percent escape that is not hex", "data:,%zz", std::nullopt},
        {"percent escape giving bytes that are not UTF-8", "data:,%FF", std::nullopt},
        {"unknown parameter", "data:text/plain;foo=bar,x", std::nullopt},
        {"empty charset", "data:text/plain;charset=,x", std::nullopt},
        {"scheme in capitals", "DATA:,x", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeDataURL(c.text), c.expected);
    }
}

// The data URL sits in an array inside an object inside the arguments, so a walk that handled only
// the top level would miss it.
TEST(TalliskMCPAdapterTest, DecodingDataURLsReachesEveryDepthAndLeavesOtherStrings) {
    MCPValue arguments = decodingDataURLs(MCPValue::parse(
        R"({"plain":"data:text/plain","nested":{"list":["data:text/plain;base64,SGk=", 5]}})"));
    const MCPValue* list = arguments.find("nested")->find("list");
    // An ASSERT ends the test here, since the lines below would otherwise dereference a null
    // pointer.
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->arrayValue()->at(0), MCPValue::binaryData("Hi", "text/plain"));
    EXPECT_EQ(list->arrayValue()->at(1), MCPValue::integer(5));
    // This string starts like a data URL but has no comma, so it does not decode and must stay the
    // string it was.
    EXPECT_EQ(*arguments.find("plain"), MCPValue::string("data:text/plain"));
}

// Goes from the capability document through the offered tools to the JSON of each, so the choice
// of tools and the form of the input schema are checked together.
TEST(TalliskMCPAdapterTest, ConvertsCapabilityDocumentsIntoOfferedTools) {
    struct Case {
        const char* name;
        const char* document;
        const char* expected;
    };
    // A tool is offered only if enabled and available are both the boolean true; "true", 1 and a
    // missing member leave it out. Tool f shows that arguments of a tool left out are not checked,
    // as its bad x does no harm. Only "required":true puts an argument in the required list, so c
    // with "yes" stays optional, yet the member is removed from every definition. Code point order
    // puts B before a. With nothing required, the list itself is left out.
    const Case cases[] = {
        {"no tools", R"({"tools":[]})", "[]"},
        {"minimal offered tool without arguments", R"({"tools":[{"name":"t","description":"d","enabled":true,"available":true}]})",
         R"([{"annotations":{"readOnlyHint":false},"description":"d","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"t"}])"},
        {"arguments that are an array count as none",
         R"({"tools":[{"name":"t","description":"d","enabled":true,"available":true,"arguments":[]}]})",
         R"([{"annotations":{"readOnlyHint":false},"description":"d","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"t"}])"},
        {"tools that are not enabled and available are left out, order kept",
         R"({"tools":[
            {"name":"a","description":"d","enabled":true,"available":true,"access":"read"},
            {"name":"s","description":"d","enabled":"true","available":true},
            {"name":"n","description":"d","enabled":1,"available":true},
            {"name":"m","description":"d","enabled":true},
            {"name":"f","description":"d","enabled":false,"available":true,"arguments":{"x":"not an object"}},
            {"name":"b","description":"d","enabled":true,"available":true,"access":"write"}]})",
         R"([{"annotations":{"readOnlyHint":true},"description":"d","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"a"},)"
         R"({"annotations":{"readOnlyHint":false},"description":"d","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"b"}])"},
        {"only the exact word read marks a read-only tool",
         R"({"tools":[{"name":"r","description":"d","enabled":true,"available":true,"access":"Read"}]})",
         R"([{"annotations":{"readOnlyHint":false},"description":"d","inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"r"}])"},
        {"required arguments sorted by code point and the member removed",
         R"({"tools":[{"name":"t","description":"d","enabled":true,"available":true,"arguments":{
            "b":{"type":"string","required":true},
            "a":{"type":"number","required":true,"description":"count / total"},
            "c":{"type":"string","required":"yes"},
            "B":{"type":"boolean","required":true}}}]})",
         R"([{"annotations":{"readOnlyHint":false},"description":"d","inputSchema":{"additionalProperties":false,"properties":{)"
         R"("B":{"type":"boolean"},"a":{"description":"count / total","type":"number"},"b":{"type":"string"},"c":{"type":"string"}},)"
         R"("required":["B","a","b"],"type":"object"},"name":"t"}])"},
        {"numbers in definitions stay numbers",
         R"({"tools":[{"name":"t","description":"d","enabled":true,"available":true,"arguments":{"n":{"type":"integer","minimum":1,"maximum":2.5}}}]})",
         R"([{"annotations":{"readOnlyHint":false},"description":"d","inputSchema":{"additionalProperties":false,"properties":{)"
         R"("n":{"maximum":2.5,"minimum":1,"type":"integer"}},"type":"object"},"name":"t"}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toolsJSON(TalliskMCPAdapter::tools(TalliskAgentJSONValue::parse(c.document))), c.expected);
    }
}

// One bad entry refuses the whole document, even when other entries are good, so no partial list
// of tools is returned.
TEST(TalliskMCPAdapterTest, RejectsWholeCapabilityDocumentsThatDoNotHold) {
    struct Case {
        const char* name;
        const char* document;
        const char* description;
    };
    // Name and description are checked before a tool is left out: x is disabled, but its missing
    // description still refuses the document. Arguments are checked only for offered tools, which
    // is why the last case needs both flags set. Its message names the argument at fault.
    const Case cases[] = {
        {"tools is an object", R"({"tools":{}})", "Tallisk returned invalid MCP capabilities: The tools array is missing."},
        {"document is an array", "[]", "Tallisk returned invalid MCP capabilities: The tools array is missing."},
        {"no tools member", R"({"tool":[]})", "Tallisk returned invalid MCP capabilities: The tools array is missing."},
        {"disabled tool without description",
         R"({"tools":[{"name":"ok","description":"d","enabled":true,"available":true},{"name":"x","enabled":false}]})",
         "Tallisk returned invalid MCP capabilities: A tool is missing its name or description."},
        {"name that is not a string", R"({"tools":[{"name":1,"description":"d"}]})",
         "Tallisk returned invalid MCP capabilities: A tool is missing its name or description."},
        {"entry that is not an object", R"({"tools":["t"]})",
         "Tallisk returned invalid MCP capabilities: A tool is missing its name or description."},
        {"offered tool with an argument that is not an object",
         R"({"tools":[{"name":"t","description":"d","enabled":true,"available":true,"arguments":{"when":"today"}}]})",
         "Tallisk returned invalid MCP capabilities: The when argument is not an object."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            TalliskMCPAdapter::tools(TalliskAgentJSONValue::parse(c.document));
            // Reached only if no exception came. It records a failure without ending the test, so
            // the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const AdapterError& error) {
            EXPECT_EQ(error.description(), c.description);
            // The sentence must also come through what(), for callers that catch only
            // std::exception.
            EXPECT_STREQ(error.what(), c.description);
        }
    }
}

// The app side has a single number kind and no binary kind, so numbers lose the split between
// integer and floating point, and binary data has to be refused.
TEST(TalliskMCPAdapterTest, ConvertsArgumentsForTheAppAndRefusesBinaryData) {
    // As an MCP value, 9007199254740993 is an exact integer. The conversion to the app's number
    // rounds it to 9007199254740992, the nearest even value a double can hold.
    MCPValue arguments = MCPValue::parse(R"({"n":5,"big":9007199254740993,"x":2.5,"s":"a","b":true,"z":null,"l":[{"k":1}]})");
    TalliskAgentJSONValue converted = TalliskMCPAdapter::agentValue(arguments);
    EXPECT_EQ(converted, TalliskAgentJSONValue::parse(R"({"n":5,"big":9007199254740992,"x":2.5,"s":"a","b":true,"z":null,"l":[{"k":1}]})"));
    EXPECT_EQ(converted.objectValue()->find("n")->kind(), TalliskAgentJSONValue::Kind::number);

    // Parsing alone would leave a plain string, which converts without trouble; the decoding step
    // makes the binary value that is refused. It lies inside an array in an object, so the refusal
    // must work below the top level.
    MCPValue binary = decodingDataURLs(MCPValue::parse(R"({"files":["x","data:text/plain;base64,SGk="]})"));
    try {
        TalliskMCPAdapter::agentValue(binary);
        ADD_FAILURE() << "no error";
    } catch (const AdapterError& error) {
        EXPECT_EQ(error, AdapterError::unsupportedBinaryArgument());
        EXPECT_EQ(error.description(), "Tallisk tools do not accept binary MCP arguments.");
    }
}

// The tree no longer knows whether a number was written as an integer, so 3 arrives as floating
// point. It must still be written as 3 and not 3.0, or the client would see a changed number.
TEST(TalliskMCPAdapterTest, GivesTheMCPSideEveryAppNumberAsFloatingPoint) {
    MCPValue value = TalliskMCPAdapter::mcpValue(TalliskAgentJSONValue::parse(R"({"count":3,"list":[1.5,"a",false,null]})"));
    EXPECT_EQ(*value.find("count"), MCPValue::floatingPoint(3));
    EXPECT_EQ(value.compactJSON(), R"({"count":3,"list":[1.5,"a",false,null]})");
}

TEST(TalliskMCPAdapterTest, MakesCallResultsWithStructuredContentOnlyForObjects) {
    struct Case {
        const char* name;
        const char* result;
        const char* expected;
    };
    // The text holds the result as indented JSON, itself stored as a JSON string, so its quotes
    // and line breaks appear escaped. A string result keeps its quotes inside the text. The
    // structuredContent member is left out for anything but an object, and an array does not count
    // as one.
    const Case cases[] = {
        {"object", R"({"count":3,"path":"a/b"})",
         R"({"content":[{"text":"{\n  \"count\" : 3,\n  \"path\" : \"a/b\"\n}","type":"text"}],"isError":false,"structuredContent":{"count":3,"path":"a/b"}})"},
        {"string", R"("done")", R"({"content":[{"text":"\"done\"","type":"text"}],"isError":false})"},
        {"number", "2.5", R"({"content":[{"text":"2.5","type":"text"}],"isError":false})"},
        {"array", "[1]", R"({"content":[{"text":"[\n  1\n]","type":"text"}],"isError":false})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TalliskMCPAdapter::callResult(TalliskAgentJSONValue::parse(c.result)).jsonValue().compactJSON(), c.expected);
    }
    // Looks at the value itself, since the written 3 above does not show which number kind the
    // structured content holds.
    MCPToolCallResult object = TalliskMCPAdapter::callResult(TalliskAgentJSONValue::parse(R"({"count":3})"));
    EXPECT_EQ(*object.structuredContent->find("count"), MCPValue::floatingPoint(3));
}

// The JSON layer's own failure becomes the sentence of the command line's catalogue.
TEST(TalliskMCPAdapterTest, RefusesAResultWhoseTextIsNotUTF8WithTheInvalidResponseSentence) {
    // Built directly and not parsed, because JSON text must be UTF-8 and a reader would refuse the
    // byte before callResult saw it.
    const TalliskAgentJSONValue result =
        TalliskAgentJSONValue::object({{"name", TalliskAgentJSONValue::string("bad \xFF byte")}});
    try {
        (void)TalliskMCPAdapter::callResult(result);
        ADD_FAILURE() << "made a result without error";
    } catch (const CLIError& error) {
        EXPECT_EQ(error, CLIError::invalidResponse("The response is not UTF-8 text."));
    }
}

// Large results are written straight from the app's document; the message must be the very one the tree
// path writes.
TEST(TalliskMCPAdapterTest, WritesCallResultsInPlaceAsTheTreePathDoes) {
    // Builds 300 keys from k299 down to k0, so the sorted output has to reorder them; by code
    // point k10 comes before k2. Each value holds an object with the key x twice, which both paths
    // must settle in the same way.
    std::string manyKeys = "{";
    for (int i = 299; i >= 0; --i) {
        manyKeys += "\"k" + std::to_string(i) + "\":[" + std::to_string(i) + ",{\"x\":\"first\",\"x\":\"last\"}]" +
                    (i > 0 ? "," : "}");
    }
    std::string deep;
    // 1022 objects around one array make 1023 levels, one less than the deepest nesting that is
    // read, which leaves room for the object that will hold the result as its structured content.
    for (int i = 0; i < 1022; ++i) {
        deep += R"({"k":)";
    }
    deep += "[1]" + std::string(1022, '}');
    // The results cover what a direct copy of the document could get wrong: scalars and empty
    // containers, keys out of order or repeated, numbers whose spelling changes on output, and
    // escapes that need not be written as they were read.
    const std::string results[] = {
        R"({"count":3,"path":"a/b"})",
        R"("done")",
        "2.5",
        "[1]",
        "{}",
        "[]",
        "null",
        R"({"b":1,"a":{"z":0,"y":[3,2,1]},"B":2,"":3,"\u00e9":4,"b":5})",
        R"([0,-0,-0.0,1e21,1.5e-7,9007199254740993,18446744073709551615,123456789012345678901234,5.0,1e2])",
        "{\"text\":\"q\\\"b\\\\s\\/n\\n\\u0001\\t caf\\u00e9 \\ud83d\\ude00 \xe2\x80\x94\",\"e\":[{},[]]}",
        manyKeys,
        deep,
        // Large enough to be walked beside the writing.
        "{\"long\":\"" + std::string(300000, 'x') + "\\n\"}",
    };
    for (const std::string& result : results) {
        // Shows only the first 60 characters, as the longest results would flood the output of a
        // failure.
        SCOPED_TRACE(result.substr(0, 60));
        // The tree path supplies the expected text, so this test proves that the two paths agree.
        // The exact bytes are fixed by the earlier test of call results.
        const std::string expected = TalliskMCPAdapter::callResult(TalliskAgentJSONValue::parse(result)).jsonValue().compactJSON();
        const auto document = std::make_shared<const JSONDocument>(JSONDocument::parse(result));
        EXPECT_EQ(TalliskMCPAdapter::callResult(document).jsonValue().compactJSON(), expected);
        // Under the stateless revision the result takes more members, written in their places as it streams.
        const MCPValue serverInfo = MCPValue::object({{"name", MCPValue::string("t")}});
        // Both sides get the same server info and hint, so a difference in the completed results
        // can come only from the call result inside.
        const MCPStatelessRevision::CacheHint hint{5, false};
        EXPECT_EQ(MCPStatelessRevision::completeResult(TalliskMCPAdapter::callResult(document).jsonValue(),
                                                       serverInfo, &hint)
                      .compactJSON(),
                  MCPStatelessRevision::completeResult(
                      TalliskMCPAdapter::callResult(TalliskAgentJSONValue::parse(result)).jsonValue(), serverInfo, &hint)
                      .compactJSON());
    }
    // The server's worker keeps the room its last answer was read into and writes the structured content
    // there first: here a room of stale bytes, too small for the largest results, which go on into blocks.
    JSONReadingMemory memory(std::size_t{32} << 20);
    // One memory serves all results in turn, so anything a round leaves behind would show up in a
    // later one.
    for (const std::string& result : results) {
        SCOPED_TRACE(result.substr(0, 60));
        // The room is 102400 bytes, and the last result, with 300000 characters, cannot fit in it.
        // It is filled with Z so that old bytes copied into the message by mistake would break the
        // comparison.
        memory.keepText(std::string(std::size_t{100} << 10, 'Z'));
        const std::string expected =
            TalliskMCPAdapter::callResult(TalliskAgentJSONValue::parse(result)).jsonValue().compactJSON();
        const auto document = std::make_shared<const JSONDocument>(JSONDocument::parse(result));
        EXPECT_EQ(TalliskMCPAdapter::callResult(document, &memory).jsonValue().compactJSON(), expected);
        // Takes the room out again, which also shows that writing a result did not use it up.
        // Capacity is compared and not size, because the point is that the allocation survives for
        // the next answer, whatever text it holds.
        EXPECT_GE(memory.takeText().capacity(), std::size_t{100} << 10) << "the room is kept";
    }
}

// The code depends on the type of the error: a refusal by the app passes on the app's own code, an
// adapter error becomes invalid_arguments, and other errors become bridge_error.
TEST(TalliskMCPAdapterTest, ReportsFailuresAsErrorResults) {
    struct Case {
        const char* name;
        // An exception_ptr lets one table hold errors of different types without slicing them to
        // their base class.
        std::exception_ptr error;
        std::string code;
        std::string message;
    };
    // Taken from the error itself, so a new wording in the catalogue does not break this test.
    const std::string timeoutSentence = CLIError::shortcutTimedOut(120).errorDescription();
    // The NUL case gives its length, 5 + 1 + 4 = 10, because a literal alone would end at "line1".
    // The expected message keeps the part after the NUL, so it cannot be taken from what(), whose
    // C string stops there.
    const Case cases[] = {
        {"app refusal keeps the app's code and message without the hint",
         std::make_exception_ptr(CLIError::agentRequestFailed("authentication_required", "Key needed.")),
         "authentication_required", "Key needed."},
        {"adapter error", std::make_exception_ptr(AdapterError::unsupportedBinaryArgument()), "invalid_arguments",
         "Tallisk tools do not accept binary MCP arguments."},
        {"other CLI error", std::make_exception_ptr(CLIError::shortcutTimedOut(120)), "bridge_error", timeoutSentence},
        {"CLI error holding a NUL", std::make_exception_ptr(CLIError::shortcutFailed(1, std::string("line1\0tail", 10))),
         "bridge_error", CLIError::shortcutFailed(1, std::string("line1\0tail", 10)).errorDescription()},
        {"platform error", std::make_exception_ptr(std::runtime_error("Disk full")), "bridge_error", "Disk full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Throws the error again so that it can be caught by its base class. errorResult gets
            // only a std::exception reference and has to find the real type by itself.
            std::rethrow_exception(c.error);
        } catch (const std::exception& error) {
            MCPToolCallResult result = TalliskMCPAdapter::errorResult(error);
            EXPECT_TRUE(result.isError);
            // Code and message appear twice, once in the sentence and once as separate members of
            // the structured content, so a client can read the code without taking the sentence
            // apart.
            EXPECT_EQ(result.text, "Tallisk could not complete the tool call (" + c.code + "): " + c.message);
            EXPECT_EQ(result.structuredContent,
                      MCPValue::object({{"error", MCPValue::object({{"code", MCPValue::string(c.code)},
                                                                    {"message", MCPValue::string(c.message)}})}}));
        }
    }
}

} // namespace
} // namespace tallisk
