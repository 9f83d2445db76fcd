// Tests of the request and response messages: their exact bytes, the member rules on reading, tool names.
#include "TalliskCLIKit/Bridge/TalliskAgentProtocol.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

using Value = TalliskAgentJSONValue;

// The protocol version is not set here, so requests keep the type's default, which the expected
// texts show to be 1. A key of nullopt means no key at all, while "" is a key that is present and
// empty. The tests below depend on that difference.
TalliskAgentRequest makeRequest(std::string requestId, std::string tool, TalliskAgentArguments arguments,
                                std::optional<std::string> accessKey) {
    TalliskAgentRequest request;
    request.requestId = std::move(requestId);
    request.tool = std::move(tool);
    request.arguments = std::move(arguments);
    request.accessKey = std::move(accessKey);
    return request;
}

// Compares whole strings, so it fixes the member order, the absence of white space and the slash
// left unescaped in "x/y". A change to any of these breaks the test even if the JSON still means
// the same.
TEST(TalliskAgentProtocolTest, WritesRequestsCompactWithSortedMembers) {
    struct Case {
        const char* name;
        TalliskAgentRequest request;
        std::string json;
    };
    // The big argument is 2^53 + 1, which a double cannot hold. It rounds to 9007199254740992 on
    // reading and is written that way, so reading the written text again gives an equal request.
    const Case cases[] = {
        {"no key, no arguments", makeRequest("r-1", "get_guide", {}, std::nullopt),
         R"({"arguments":{},"protocolVersion":1,"requestId":"r-1","tool":"get_guide"})"},
        {"key and arguments",
         makeRequest("r-2", "log/run", {{"n", Value::number(5)}, {"a", Value::string("x/y")},
                                         {"big", Value::parse("9007199254740993")}},
                     "tlk_abc"),
         R"({"accessKey":"tlk_abc","arguments":{"a":"x/y","big":9007199254740992,"n":5},"protocolVersion":1,)"
         R"("requestId":"r-2","tool":"log/run"})"},
        {"empty key is still written", makeRequest("r", "t", {}, ""),
         R"({"accessKey":"","arguments":{},"protocolVersion":1,"requestId":"r","tool":"t"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.request.compactJSON(), c.json);
        // Reads the expected text, not the text just written, so a mistake in the writer cannot
        // hide one in the reader. Equality also covers the key: a text without accessKey must give
        // nullopt, and "" must stay "".
        EXPECT_EQ(TalliskAgentRequest::parse(c.json), c.request);
    }
}

// An expected value of nullopt marks a text that must be refused.
TEST(TalliskAgentProtocolTest, ReadsRequestsByTheMemberRules) {
    struct Case {
        const char* name;
        const char* json;
        std::optional<TalliskAgentRequest> expected;
    };
    // Null stands for absence, so it is fine for the optional accessKey and refused for the
    // required arguments. The version goes by value: 1.0 is whole and taken, 1.5 is not. Member
    // names are case-sensitive, so "Arguments" counts as an unknown member and the required one is
    // then missing.
    const Case cases[] = {
        {"null key is absent", R"({"accessKey":null,"arguments":{},"protocolVersion":1,"requestId":"r","tool":"t"})",
         makeRequest("r", "t", {}, std::nullopt)},
        {"version written as 1.0", R"({"arguments":{},"protocolVersion":1.0,"requestId":"r","tool":"t"})",
         makeRequest("r", "t", {}, std::nullopt)},
        {"unknown members ignored", R"({"arguments":{},"protocolVersion":1,"requestId":"r","tool":"t","x":[1]})",
         makeRequest("r", "t", {}, std::nullopt)},
        {"no arguments", R"({"protocolVersion":1,"requestId":"r","tool":"t"})", std::nullopt},
        {"arguments an array", R"({"arguments":[],"protocolVersion":1,"requestId":"r","tool":"t"})", std::nullopt},
        {"arguments null", R"({"arguments":null,"protocolVersion":1,"requestId":"r","tool":"t"})", std::nullopt},
        {"no tool", R"({"arguments":{},"protocolVersion":1,"requestId":"r"})", std::nullopt},
        {"fractional version", R"({"arguments":{},"protocolVersion":1.5,"requestId":"r","tool":"t"})", std::nullopt},
        {"version as text", R"({"arguments":{},"protocolVersion":"1","requestId":"r","tool":"t"})", std::nullopt},
        {"key a number", R"({"accessKey":5,"arguments":{},"protocolVersion":1,"requestId":"r","tool":"t"})",
         std::nullopt},
        {"key names differ in case", R"({"Arguments":{},"protocolVersion":1,"requestId":"r","tool":"t"})",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected) {
            EXPECT_EQ(TalliskAgentRequest::parse(c.json), *c.expected);
        } else {
            // The exception type is part of the rule: a refusal thrown as some other type fails
            // here too.
            EXPECT_THROW(TalliskAgentRequest::parse(c.json), JSONReadError);
        }
    }
}

// A result of nullopt leaves the member out, while Value::null() is a result that is present and
// null. Only the version has a default, since a single case needs another one.
TalliskAgentResponse makeResponse(std::optional<std::string> requestId, bool ok, std::optional<Value> result,
                                  std::optional<TalliskAgentErrorPayload> error, std::int64_t version = 1) {
    TalliskAgentResponse response;
    response.protocolVersion = version;
    response.requestId = std::move(requestId);
    response.ok = ok;
    response.result = std::move(result);
    response.error = std::move(error);
    return response;
}

// Reading checks the shape of each member but not how members fit together: a response with ok
// false may carry both a result and an error, and one with ok true may have neither.
TEST(TalliskAgentProtocolTest, ReadsResponsesByTheMemberRules) {
    struct Case {
        const char* name;
        const char* json;
        std::optional<TalliskAgentResponse> expected;
    };
    // Presence must not be judged by truthiness, so false and "" are kept as results, and only
    // null or a missing member gives nullopt. Version 2 is read and kept, not refused. 1e300 is a
    // whole number but does not fit in 64 bits, so it is refused like 1.5. An error needs both
    // code and message as strings; an empty message is enough, a null one is not.
    const Case cases[] = {
        {"only the required members", R"({"ok":true,"protocolVersion":1})",
         makeResponse(std::nullopt, true, std::nullopt, std::nullopt)},
        {"everything", R"({"protocolVersion":1,"requestId":"r","ok":false,"result":{"a":[1]},)"
                       R"("error":{"code":"c","message":"m"}})",
         makeResponse("r", false, Value::parse(R"({"a":[1]})"), TalliskAgentErrorPayload{"c", "m"})},
        {"null optionals are absent", R"({"ok":true,"protocolVersion":1,"requestId":null,"result":null,"error":null})",
         makeResponse(std::nullopt, true, std::nullopt, std::nullopt)},
        {"falsy results are present", R"({"ok":true,"protocolVersion":1,"result":false})",
         makeResponse(std::nullopt, true, Value::boolean(false), std::nullopt)},
        {"string result", R"({"ok":true,"protocolVersion":1,"result":""})",
         makeResponse(std::nullopt, true, Value::string(""), std::nullopt)},
        {"extra members ignored", R"({"ok":true,"protocolVersion":2,"extra":{"deep":[null]},"Result":5})",
         makeResponse(std::nullopt, true, std::nullopt, std::nullopt, 2)},
        {"error with extra members", R"({"ok":false,"protocolVersion":1,"error":{"code":"c","message":"","x":1}})",
         makeResponse(std::nullopt, false, std::nullopt, TalliskAgentErrorPayload{"c", ""})},
        {"no ok", R"({"protocolVersion":1,"result":1})", std::nullopt},
        {"ok as text", R"({"ok":"true","protocolVersion":1})", std::nullopt},
        {"ok as number", R"({"ok":1,"protocolVersion":1})", std::nullopt},
        {"ok null", R"({"ok":null,"protocolVersion":1})", std::nullopt},
        {"no version", R"({"ok":true})", std::nullopt},
        {"version as text", R"({"ok":true,"protocolVersion":"1"})", std::nullopt},
        {"fractional version", R"({"ok":true,"protocolVersion":1.5})", std::nullopt},
        {"version beyond 64 bits", R"({"ok":true,"protocolVersion":1e300})", std::nullopt},
        {"request id a number", R"({"ok":true,"protocolVersion":1,"requestId":7})", std::nullopt},
        {"error lacking message", R"({"ok":false,"protocolVersion":1,"error":{"code":"c"}})", std::nullopt},
        {"error message null", R"({"ok":false,"protocolVersion":1,"error":{"code":"c","message":null}})", std::nullopt},
        {"error as text", R"({"ok":false,"protocolVersion":1,"error":"boom"})", std::nullopt},
        {"not an object", R"([{"ok":true,"protocolVersion":1}])", std::nullopt},
        {"not JSON", R"({"ok":true,"protocolVersion":1)", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expected) {
            EXPECT_EQ(TalliskAgentResponse::parse(c.json), *c.expected);
            // Parses the same text again from a std::string, so callers may pass either a C string
            // or a string object and get an equal response.
            EXPECT_EQ(TalliskAgentResponse::parse(std::string(c.json)), *c.expected);
        } else {
            EXPECT_THROW(TalliskAgentResponse::parse(c.json), JSONReadError);
        }
    }
}

// Checks writing only, with no reading back: a null result is written as "result":null, which the
// reader takes as absent, so that case would not come back equal.
TEST(TalliskAgentProtocolTest, WritesResponsesWithOnlyThePresentMembers) {
    struct Case {
        const char* name;
        TalliskAgentResponse response;
        std::string json;
    };
    // In the last case the result is parsed with b before a and written with a first, so sorting
    // reaches nested objects too. The quote in the error code must be escaped, while the slash
    // must not be.
    const Case cases[] = {
        {"minimal", makeResponse(std::nullopt, true, std::nullopt, std::nullopt), R"({"ok":true,"protocolVersion":1})"},
        {"null result is present", makeResponse("r", true, Value::null(), std::nullopt),
         R"({"ok":true,"protocolVersion":1,"requestId":"r","result":null})"},
        {"everything", makeResponse("r", false, Value::parse(R"({"b":1,"a":"/"})"), TalliskAgentErrorPayload{"c\"", "m"}),
         R"({"error":{"code":"c\"","message":"m"},"ok":false,"protocolVersion":1,"requestId":"r",)"
         R"("result":{"a":"/","b":1}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.response.compactJSON(), c.json);
    }
}

// Each unequal response differs from the base in one member alone, so a comparison that skipped
// that member would fail on its line.
TEST(TalliskAgentProtocolTest, MessagesCompareEveryMember) {
    const auto base = makeResponse("r", true, Value::number(1), std::nullopt);
    EXPECT_EQ(base, makeResponse("r", true, Value::number(1), std::nullopt));
    EXPECT_NE(base, makeResponse(std::nullopt, true, Value::number(1), std::nullopt));
    // The number 1 and the boolean true must differ by kind, though C++ would convert one to the
    // other.
    EXPECT_NE(base, makeResponse("r", true, Value::boolean(true), std::nullopt));
    EXPECT_NE(base, makeResponse("r", true, std::nullopt, std::nullopt));
    // An error whose two strings are empty is still present, so it must not equal a response
    // without one.
    EXPECT_NE(base, makeResponse("r", true, Value::number(1), TalliskAgentErrorPayload{"", ""}));

    const auto request = makeRequest("r", "t", {}, std::nullopt);
    EXPECT_NE(request, makeRequest("r", "t", {}, ""));
    // An argument holding null is not the same as no argument, so the map's keys count as well as
    // its values.
    EXPECT_NE(request, makeRequest("r", "t", {{"a", Value::null()}}, std::nullopt));
}

// Checks both directions, so a raw value changed on one side only is noticed.
TEST(TalliskAgentProtocolTest, ToolsMatchTheirRawValuesExactly) {
    EXPECT_EQ(rawValue(TalliskAgentTool::getCapabilities), "get_capabilities");
    EXPECT_EQ(rawValue(TalliskAgentTool::getGuide), "get_guide");
    EXPECT_EQ(agentToolFromRawValue("get_capabilities"), TalliskAgentTool::getCapabilities);
    EXPECT_EQ(agentToolFromRawValue("get_guide"), TalliskAgentTool::getGuide);
    // Near misses: other capitals, a trailing space, the empty string and the enumerator's own
    // spelling. An unknown name gives nullopt and not an exception, so the caller decides what to
    // do with it.
    for (const char* other : {"Get_Guide", "get_guide ", "", "getGuide", "log_run"}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(agentToolFromRawValue(other), std::nullopt);
    }
}

} // namespace
} // namespace tallisk
