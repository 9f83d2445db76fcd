// Tests of the JSON value tree: reading, both writing styles, equality and the object's member rules.
#include "TalliskCLIKit/JSON/TalliskAgentJSONValue.h"

#include "TalliskCLIKit/JSON/JSONDocument.h"
#include "TalliskCLIKit/MCP/MCPDataURL.h"
#include "TalliskCLIKit/MCP/TalliskMCPAdapter.h"
#include "Platform/POSIX/WorkerThread.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <pthread.h>

namespace tallisk {
namespace {

using Value = TalliskAgentJSONValue;
using Kind = Value::Kind;

// Takes a C string, so the text ends at the first NUL byte. Text with a NUL inside needs
// Value::string with an explicit length.
Value str(const char* text) { return Value::string(text); }
Value num(double value) { return Value::number(value); }

// The kind is compared as well as the value, so that a mix-up such as 1 read as true is reported
// as a wrong kind.
TEST(TalliskAgentJSONValueTest, ReadsEachJSONTypeAsItsOwnCase) {
    struct Case {
        const char* name;
        const char* text;
        Value expected;
    };
    const Case cases[] = {
        {"true is a bool", "true", Value::boolean(true)},
        {"false is a bool", " false ", Value::boolean(false)},
        {"1 is a number", "1", num(1)},
        {"0 is a number", "0", num(0)},
        {"quoted 1 is a string", "\"1\"", str("1")},
        {"null", "null", Value::null()},
        {"empty array", "[]", Value::array({})},
        {"empty object", "{}", Value::object({})},
        {"escapes decoded", R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", str("a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80")},
        {"nested",
         R"({"list":[true,1,"1",null,[],{}],"n":{"k":-2.5}})",
         Value::object({{"list", Value::array({Value::boolean(true), num(1), str("1"), Value::null(), Value::array({}),
                                               Value::object({})})},
                        {"n", Value::object({{"k", num(-2.5)}})}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Value value = Value::parse(c.text);
        EXPECT_EQ(value.kind(), c.expected.kind());
        EXPECT_EQ(value, c.expected);
    }
}

TEST(TalliskAgentJSONValueTest, ReadsEveryNumberAsTheNearestDouble) {
    struct Case {
        const char* name;
        const char* text;
        double expected;
    };
    // Integers get no exact path of their own. 9007199254740993 is 2^53 + 1, halfway between two
    // doubles, and goes to the even one, 2^53. The largest unsigned 64-bit value becomes 2^64. A
    // value too small for a double becomes zero without an error, unlike one too large, which the
    // rejection test below expects to fail.
    const Case cases[] = {
        {"small integer", "5", 5},
        {"fraction", "2.5", 2.5},
        {"exponent", "1E-7", 1e-7},
        {"above 2^53 rounds", "9007199254740993", 9007199254740992.0},
        {"largest unsigned 64-bit", "18446744073709551615", 18446744073709551615.0},
        {"smallest signed 64-bit", "-9223372036854775808", -9223372036854775808.0},
        {"integer beyond 64 bits", "123456789012345678901234567890", 123456789012345678901234567890.0},
        {"negative integer beyond 64 bits", "-9223372036854775809", -9223372036854775809.0},
        {"underflow becomes zero", "1e-400", 0.0},
        {"largest double", "1.7976931348623157e308", std::numeric_limits<double>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // numberValue is optional; an empty one does not equal a double, so a value of another
        // kind fails here.
        EXPECT_EQ(Value::parse(c.text).numberValue(), c.expected);
    }
}

// Compares written text, because 0 == -0.0 holds for doubles and value equality would hide a lost
// sign.
TEST(TalliskAgentJSONValueTest, KeepsTheSignOfZero) {
    struct Case {
        const char* name;
        const char* text;
        const char* compact;
    };
    // "-0.0" and "-0e3" are negative zeros too and are all written as "-0". The look-alikes inside
    // strings, such as the "-01" in a date, must come through untouched.
    const Case cases[] = {
        {"alone", "-0", "-0"},
        {"in an array", "[-0,0,-0.0,-0e3, -0 ]", "[-0,0,-0,-0,-0]"},
        {"next to look-alike text", R"({"d":"2024-01-05","s":" -0,","z":-0})", R"({"d":"2024-01-05","s":" -0,","z":-0})"},
        {"only in a string", R"(" -0")", R"(" -0")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Value::parse(c.text).compactJSON(), c.compact);
    }
    EXPECT_TRUE(std::signbit(*Value::parse("-0").numberValue()));
}

// The same long run of digits appears as a number and inside a string, once after an escaped
// quote. Special treatment of long numbers must therefore know where strings begin and end, and
// must leave the neighbouring numbers right: -1.25e2 still reads as -125.
TEST(TalliskAgentJSONValueTest, LongIntegersDoNotDisturbTheRestOfTheDocument) {
    const Value value = Value::parse(
        R"({"big":[123456789012345678901234567890,-1.25e2,0.1234567890123456789012345],)"
        R"("text":"123456789012345678901234567890 \" 99999999999999999999999","x":1e5})");
    const Value expected = Value::object({
        {"big", Value::array({num(123456789012345678901234567890.0), num(-125), num(0.1234567890123456789012345)})},
        {"text", str("123456789012345678901234567890 \" 99999999999999999999999")},
        {"x", num(100000)},
    });
    EXPECT_EQ(value, expected);
}

TEST(TalliskAgentJSONValueTest, RejectsTextThatIsNotStrictJSON) {
    struct Case {
        const char* name;
        std::string text;
        // Part of the message that must appear. Empty text is found in every message, so those
        // cases check just that the reader throws.
        std::string inDescription;
    };
    // The UTF-8 cases are different faults: a byte that cannot occur, "/" spelled in two bytes, an
    // encoded surrogate, and a sequence cut short by the closing quote. The last case passes its
    // length of 4, since otherwise the string would end before the NUL and be the valid document
    // [1].
    const Case cases[] = {
        {"empty", "", "Empty"},
        {"only whitespace", " \n ", "Empty"},
        {"unclosed array", "[1,2", "structure"},
        {"trailing comma", "[1,]", ""},
        {"trailing object comma", "{\"a\":1,}", ""},
        {"missing colon", "{\"a\" 1}", ""},
        {"two documents", "1 2", ""},
        {"trailing garbage", "[1] x", ""},
        {"leading zero", "01", "number"},
        {"beyond the double range", "1e400", "number"},
        {"beyond the double range, negative", "-1e400", "number"},
        {"long integer in a broken document", "[123456789012345678901234567890,", ""},
        {"NaN", "NaN", ""},
        {"single quotes", "'a'", ""},
        {"unknown escape", "\"\\x\"", ""},
        {"raw control character", "\"a\x01\"", ""},
        {"comment", "// c\n1", ""},
        {"truncated literal", "tru", ""},
        {"invalid UTF-8 byte", "\"\xFF\"", "UTF-8"},
        {"overlong encoding", "\"\xC0\xAF\"", "UTF-8"},
        {"encoded surrogate", "\"\xED\xA0\x80\"", "UTF-8"},
        {"truncated sequence", "\"\xE2\x82\"", "UTF-8"},
        {"embedded NUL", std::string("[1]\0", 4), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Value::parse(c.text);
            ADD_FAILURE() << "read without error";
        } catch (const JSONReadError& error) {
            const std::string description = error.what();
            EXPECT_NE(description.find(c.inDescription), std::string::npos) << description;
            // The message must end in exactly one full stop. The length is tested first so that
            // reading the second-last character stays in range.
            EXPECT_TRUE(description.size() > 2 && description.back() == '.' && description[description.size() - 2] != '.')
                << description;
        }
    }
}

TEST(TalliskAgentJSONValueTest, BoundsNestingDepth) {
    const std::string unclosed(100000, '[');
    // This text is both unclosed and too deep, and either complaint will do, so the message is not
    // checked.
    EXPECT_THROW(Value::parse(unclosed), JSONReadError);

    const std::string tooDeep = std::string(100000, '[') + std::string(100000, ']');
    try {
        Value::parse(tooDeep);
        ADD_FAILURE() << "read without error";
    } catch (const JSONReadError& error) {
        EXPECT_NE(std::string(error.what()).find("too deep"), std::string::npos) << error.what();
    }

    // 1024 levels must be accepted and 100000 refused. Where between them the limit lies is not
    // settled by this test.
    const std::string deepest = std::string(1024, '[') + std::string(1024, ']');
    const Value value = Value::parse(deepest);
    // The writers recurse too, so the accepted depth has to hold for both styles and for reading
    // the indented text again.
    EXPECT_EQ(value.compactJSON(), deepest);
    EXPECT_EQ(Value::parse(value.prettyPrinted()), value);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with the macro tested above, Clang through __has_feature. That
// test is nested because a compiler without __has_feature could not parse a call to it in the same
// condition.
constexpr std::size_t kSmallStack = platform::WorkerThread::kStackSize;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr std::size_t kSmallStack = platform::WorkerThread::kStackSize;
#else
constexpr std::size_t kSmallStack = 512 << 10;
#endif
#else
// 512 << 10 is 524288 bytes, or 512 KiB.
constexpr std::size_t kSmallStack = 512 << 10;
#endif

// Every walker of a value recurses once per level, so the deepest document the reader admits must be
// read, written, copied, compared, converted and destroyed, as a tree and as an MCP value, within the
// stack that threads get on macOS by default (512 KiB) in an optimized build; sanitizers need more, and the
// stack of the program's worker threads leaves room for them.
TEST(TalliskAgentJSONValueTest, HandlesTheDeepestDocumentOnASmallThreadStack) {
    std::string objects;
    // 1022 objects around [1] make 1023 nested containers with a number inside. The other text is
    // 1024 arrays with nothing inside. Between them they exercise both kinds of container at
    // depth.
    for (int i = 0; i < 1022; ++i) {
        objects += R"({"k":)";
    }
    objects += "[1]" + std::string(1022, '}');
    const std::string texts[] = {std::string(1024, '[') + std::string(1024, ']'), objects};
    for (const auto& text : texts) {
        // Carries the text into the thread and the outcome back. done is read only after the join,
        // so it needs no lock.
        struct Run {
            const std::string* text;
            bool done = false;
        } run{&text};
        // The lambda captures nothing, because only then does it convert to the plain function
        // pointer that pthread_create takes. All it needs comes through the argument. An exception
        // must not leave a thread's entry function, so it is caught, and done simply stays false.
        const auto body = [](void* argument) -> void* {
            auto* current = static_cast<Run*>(argument);
            try {
                // These values live inside the try block, so their destruction, which recurses as
                // well, also happens on the small stack.
                const Value value = Value::parse(*current->text);
                const Value copy = value;
                Value assigned;
                assigned = copy;
                const MCPValue mcp = MCPValue::parse(*current->text);
                const MCPValue mcpCopy = mcp;
                const MCPValue decoded = decodingDataURLs(mcp);
                // One condition joins all the walks, so a single false result leaves done unset.
                // The input is already compact with its keys in order, which is why compact output
                // can be compared with the text itself.
                if (copy == value && assigned == value && value.compactJSON() == *current->text &&
                    !value.prettyPrinted().empty() && mcpCopy == mcp && decoded.compactJSON() == *current->text &&
                    TalliskMCPAdapter::agentValue(mcp) == value &&
                    JSONDocument::parse(*current->text).root().prettyPrinted() == value.prettyPrinted() &&
                    TalliskMCPAdapter::callResult(std::make_shared<const JSONDocument>(JSONDocument::parse(*current->text)))
                            .jsonValue()
                            .compactJSON() == TalliskMCPAdapter::callResult(value).jsonValue().compactJSON()) {
                    current->done = true;
                }
            } catch (const std::exception&) {
            }
            return nullptr;
        };
        pthread_attr_t attributes;
        ASSERT_EQ(pthread_attr_init(&attributes), 0);
        // The size must be in the attributes before the thread is created from them.
        ASSERT_EQ(pthread_attr_setstacksize(&attributes, kSmallStack), 0);
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, &attributes, body, &run), 0);
        // The thread holds a pointer to run, a local of this loop, so it must finish before the
        // iteration ends.
        ASSERT_EQ(pthread_join(thread, nullptr), 0);
        pthread_attr_destroy(&attributes);
        EXPECT_TRUE(run.done);
    }
}

TEST(TalliskAgentJSONValueTest, LaterDuplicateKeyWins) {
    struct Case {
        const char* name;
        const char* text;
        const char* compact;
    };
    // The winner is the last occurrence in the text, even when other keys lie between, and output
    // follows key order: b:1, a:2, c:0, b:3 becomes a:2, b:3, c:0.
    const Case cases[] = {
        {"adjacent", R"({"a":1,"a":2})", R"({"a":2})"},
        {"apart and unsorted", R"({"b":1,"a":2,"c":0,"b":3})", R"({"a":2,"b":3,"c":0})"},
        {"three times", R"({"k":1,"k":2,"k":3,"j":0})", R"({"j":0,"k":3})"},
        {"nested", R"({"o":{"x":[1],"x":[2]}})", R"({"o":{"x":[2]}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Value::parse(c.text).compactJSON(), c.compact);
    }
}

TEST(TalliskAgentJSONValueTest, SortsObjectsOfEverySize) {
    // The sizes run from a few members to several hundred, so the order and the duplicate rule are
    // checked on small and large objects alike.
    for (const int count : {3, 64, 65, 300}) {
        SCOPED_TRACE(count);
        // Every key twice, in descending order; the second of each pair must win.
        std::string text = "{";
        std::string expected = "{";
        for (int i = count - 1; i >= 0; --i) {
            // Adding 1000 gives every key four digits, so byte order equals numeric order. Without
            // it, "k10" would sort before "k2".
            const std::string key = "\"k" + std::to_string(1000 + i) + "\"";
            // For three members the text starts "k1002":0,"k1002":2,"k1001":0 and so on. The first
            // of a pair is always 0, so keeping the wrong one shows for every i above 0.
            text += key + ":0," + key + ":" + std::to_string(i) + (i > 0 ? "," : "}");
        }
        for (int i = 0; i < count; ++i) {
            expected += "\"k" + std::to_string(1000 + i) + "\":" + std::to_string(i) + (i + 1 < count ? "," : "}");
        }
        EXPECT_EQ(Value::parse(text).compactJSON(), expected);
    }
}

TEST(TalliskAgentJSONValueTest, ReadsStringsInPlaceOrConsumesThem) {
    // Reserving the padding and then shrinking leaves a short text with spare room behind it,
    // where digits of the longer text may still lie. The reader must stop at the size and give
    // 123, not run on into them, and must leave the caller's text as it was.
    std::string text = "123456789";
    text.reserve(text.size() + kJSONReadPadding);
    text.resize(3);
    const std::string copy = text;
    EXPECT_EQ(Value::parse(text).numberValue(), 123.0);
    EXPECT_EQ(text, copy);

    // The text handed over is longer than a small-string buffer. The parsed value must still be
    // right after its source has been emptied.
    std::string consumed = R"({"long":"a text longer than any small-string buffer"})";
    EXPECT_EQ(Value::parse(std::move(consumed)), Value::object({{"long", str("a text longer than any small-string buffer")}}));
    // A moved-from string is normally just valid with unspecified contents. Here being empty is
    // part of what parse promises, and it holds for failed reads too.
    EXPECT_TRUE(consumed.empty());
    std::string invalid = "[1,";
    EXPECT_THROW(Value::parse(std::move(invalid)), JSONReadError);
    EXPECT_TRUE(invalid.empty());
}

TEST(TalliskAgentJSONValueTest, WritesBothStylesExactly) {
    struct Case {
        const char* name;
        Value value;
        std::string compact;
        std::string pretty;
    };
    // The pretty style indents by two spaces, puts a space on both sides of the colon and keeps
    // empty containers on one line. Neither style escapes "/" or the byte 0x7f. Numbers switch to
    // an exponent between 1e20, written with all 21 digits, and 1e21. Keys sort by byte value, so
    // "B" comes before "_" and "a", and the two-byte key comes last. The escapes text gives its
    // length of 20 because it contains a NUL.
    const Case cases[] = {
        {"string at top", str("a/b"), R"("a/b")", R"("a/b")"},
        {"null at top", Value::null(), "null", "null"},
        {"bools", Value::array({Value::boolean(true), Value::boolean(false)}), "[true,false]", "[\n  true,\n  false\n]"},
        {"escapes",
         Value::string(std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\0\xC3\xA9\xE6\x97\xA5", 20)),
         "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u0000\xC3\xA9\xE6\x97\xA5\"",
         "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u0000\xC3\xA9\xE6\x97\xA5\""},
        {"numbers",
         Value::array({num(5), num(2.5), num(1e-7), Value::parse("9007199254740993"), num(1e21), num(1e20), num(-0.0),
                       num(0.1), num(-1.5e300), num(5e-324), num(-42)}),
         "[5,2.5,1e-07,9007199254740992,1e+21,100000000000000000000,-0,0.1,-1.5e+300,5e-324,-42]",
         "[\n  5,\n  2.5,\n  1e-07,\n  9007199254740992,\n  1e+21,\n  100000000000000000000,\n  -0,\n  0.1,\n"
         "  -1.5e+300,\n  5e-324,\n  -42\n]"},
        {"empty containers", Value::object({{"a", Value::array({})}, {"o", Value::object({})}}),
         R"({"a":[],"o":{}})", "{\n  \"a\" : [],\n  \"o\" : {}\n}"},
        {"empty object at top", Value::object({}), "{}", "{}"},
        {"empty array at top", Value::array({}), "[]", "[]"},
        {"nesting",
         Value::object({{"b", Value::array({num(1), Value::object({{"c", Value::null()}})})}, {"a", str("x")}}),
         R"({"a":"x","b":[1,{"c":null}]})",
         "{\n  \"a\" : \"x\",\n  \"b\" : [\n    1,\n    {\n      \"c\" : null\n    }\n  ]\n}"},
        {"key order by bytes",
         Value::object({{"b", num(1)}, {"B", num(2)}, {"a", num(3)}, {"_", num(4)}, {"1", num(5)}, {"\xC3\xA9", num(6)},
                        {"", num(7)}, {"aa", num(8)}}),
         "{\"\":7,\"1\":5,\"B\":2,\"_\":4,\"a\":3,\"aa\":8,\"b\":1,\"\xC3\xA9\":6}",
         "{\n  \"\" : 7,\n  \"1\" : 5,\n  \"B\" : 2,\n  \"_\" : 4,\n  \"a\" : 3,\n  \"aa\" : 8,\n  \"b\" : 1,\n"
         "  \"\xC3\xA9\" : 6\n}"},
        {"escaped key", Value::object({{"a\"\n", num(1)}}), "{\"a\\\"\\n\":1}", "{\n  \"a\\\"\\n\" : 1\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.value.compactJSON(), c.compact);
        EXPECT_EQ(c.value.prettyPrinted(), c.pretty);
        // write adds to the string it is given, so earlier content has to survive.
        std::string appended = "prefix";
        c.value.write(appended, JSONStyle::compact);
        EXPECT_EQ(appended, "prefix" + c.compact);
    }
}

TEST(TalliskAgentJSONValueTest, RefusesNumbersJSONCannotHold) {
    const double unwritable[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity()};
    for (const double number : unwritable) {
        SCOPED_TRACE(number);
        // The number sits two levels down, so the failure must also make its way out of an
        // enclosing array and object.
        const Value nested = Value::object({{"n", Value::array({num(number)})}});
        EXPECT_THROW(nested.compactJSON(), JSONWriteError);
        EXPECT_THROW(nested.prettyPrinted(), JSONWriteError);
    }
}

TEST(TalliskAgentJSONValueTest, PrettyPrintingRefusesTextThatIsNotUTF8) {
    // Bad text is tried at the top, inside an array and as a member's key, since a key is text
    // too.
    const Value values[] = {
        str("bad \xFF byte"),
        Value::array({str("ok"), str("\xC3")}),
        Value::object({{"\xED\xA0\x80", num(1)}}),
    };
    for (const auto& value : values) {
        // The trace writes the same value in compact style, outside the check for an exception.
        // Compact output must therefore accept this text; if it threw, the test would end here.
        SCOPED_TRACE(value.compactJSON());
        EXPECT_THROW((void)value.prettyPrinted(), JSONTextEncodingError);
    }
}

TEST(TalliskAgentJSONValueTest, PrettyPrintingReportsTheWritersFailureFirst) {
    // Fifty good rows precede the fault in the first two cases, so it is met after plenty of
    // output has been produced.
    Value::Array rows;
    for (int i = 0; i < 50; ++i) {
        rows.push_back(Value::object({{"n", num(i)}, {"s", str("row \xC3\xA9 \"q\"")}, {"e", Value::array({})}}));
    }
    struct Case {
        const char* name;
        Value value;
        bool writeError;
    };
    // In the last case the bad text stands before the bad number, yet the number's error must win.
    // Position in the value does not decide it: failures in writing are reported ahead of failures
    // in the encoding.
    const Case failing[] = {
        {"bad text late in the value", Value::array({Value::array(rows), str("\xFF")}), false},
        {"unwritable number late in the value", Value::array({Value::array(rows), num(std::nan(""))}), true},
        {"the writer's failure comes first", Value::array({str("\xFF"), num(INFINITY)}), true},
    };
    for (const auto& c : failing) {
        SCOPED_TRACE(c.name);
        if (c.writeError) {
            EXPECT_THROW((void)c.value.prettyPrinted(), JSONWriteError);
        } else {
            EXPECT_THROW((void)c.value.prettyPrinted(), JSONTextEncodingError);
        }
    }
}

TEST(TalliskAgentJSONValueTest, ReadsBackWhatItWrites) {
    // Picks values that are easily lost: control characters, both zeros, a fraction with no exact
    // binary form, a number below the normal double range and the largest double.
    const Value original = Value::object({
        {"text", str("line\nbreak \"quoted\" /slash/ \xE2\x82\xAC \x7f \x01")},
        {"numbers", Value::array({num(0), num(-0.0), num(0.1), num(1e-7), num(123456.789), num(1e300), num(-2e-308),
                                  num(9007199254740992.0), num(std::numeric_limits<double>::max())})},
        {"nested", Value::object({{"empty", Value::object({})}, {"list", Value::array({Value::null(), Value::boolean(false)})}})},
    });
    for (const JSONStyle style : {JSONStyle::compact, JSONStyle::pretty}) {
        std::string text;
        original.write(text, style);
        const Value read = Value::parse(text);
        EXPECT_EQ(read, original);
        // Writing again catches what equality cannot: a negative zero read back as 0 would compare
        // equal but give different text.
        std::string again;
        read.write(again, style);
        EXPECT_EQ(again, text);
    }
}

TEST(TalliskAgentJSONValueTest, ComparesByCaseAndPayload) {
    struct Case {
        const char* name;
        Value left;
        Value right;
        bool equal;
    };
    // Equality follows numbers as doubles do, so 0 equals -0.0 although the two are written
    // differently. Values of different kinds are unequal even when their contents look alike.
    const Case cases[] = {
        {"member order plays no part", Value::parse(R"({"a":1,"b":[2]})"), Value::parse(R"({"b":[2],"a":1})"), true},
        {"number 1 is not bool true", num(1), Value::boolean(true), false},
        {"number 1 is not string 1", num(1), str("1"), false},
        {"number 0 is not null", num(0), Value::null(), false},
        {"null equals null", Value::null(), Value::null(), true},
        {"element order matters", Value::parse("[1,2]"), Value::parse("[2,1]"), false},
        {"lengths differ", Value::parse("[1]"), Value::parse("[1,1]"), false},
        {"extra member", Value::parse(R"({"a":1})"), Value::parse(R"({"a":1,"b":1})"), false},
        {"nested difference", Value::parse(R"({"a":{"b":1}})"), Value::parse(R"({"a":{"b":2}})"), false},
        {"zero and negative zero", num(0), num(-0.0), true},
        {"empty array is not empty object", Value::array({}), Value::object({}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.left == c.right, c.equal);
        // The operands are swapped as well, so that a comparison that walks just the left side's
        // members cannot miss an extra one on the right.
        EXPECT_EQ(c.right == c.left, c.equal);
    }
}

// For another kind, the accessors for strings, arrays and objects give a null pointer, and those
// for bools and numbers an empty optional. Nothing is converted, so the string "true" has no bool
// value. Callers must test the answer before using it.
TEST(TalliskAgentJSONValueTest, AccessorsAnswerOnlyForTheirOwnCase) {
    EXPECT_EQ(num(1).stringValue(), nullptr);
    EXPECT_EQ(str("true").boolValue(), std::nullopt);
    EXPECT_EQ(Value::array({}).objectValue(), nullptr);
    EXPECT_EQ(Value::object({}).arrayValue(), nullptr);
    EXPECT_EQ(Value::boolean(true).numberValue(), std::nullopt);
    EXPECT_EQ(Value::null().boolValue(), std::nullopt);
    EXPECT_FALSE(num(0).isNull());

    EXPECT_EQ(*str("1").stringValue(), "1");
    EXPECT_EQ(Value::boolean(false).boolValue(), false);
    EXPECT_EQ(num(2.5).numberValue(), 2.5);
    EXPECT_TRUE(Value::null().isNull());
}

TEST(TalliskAgentJSONValueTest, ObjectKeepsKeysUniqueAndSorted) {
    // The key "c" occurs twice, so four entries become three members and the later value, 4,
    // stays.
    JSONObject object = JSONObject::fromUnsorted({{"m", num(1)}, {"c", num(2)}, {"x", num(3)}, {"c", num(4)}});
    EXPECT_EQ(object.size(), 3u);
    ASSERT_NE(object.find("c"), nullptr);
    EXPECT_EQ(*object.find("c"), num(4));
    // Keys are compared by exact bytes, so upper and lower case differ.
    EXPECT_EQ(object.find("C"), nullptr);

    // set inserts "a" ahead of the existing keys and "z" behind them, and replaces the value of
    // "m" in place without adding a second member.
    object.set("a", str("new"));
    object.set("m", str("replaced"));
    object.set("z", Value::null());
    EXPECT_TRUE(object.erase("x"));
    // erase tells whether something was removed, so removing the same key again gives false and
    // not an error.
    EXPECT_FALSE(object.erase("x"));
    EXPECT_TRUE(object.contains("z"));
    EXPECT_EQ(Value::object(object).compactJSON(), R"({"a":"new","c":4,"m":"replaced","z":null})");

    Value copy = Value::object(object);
    // objectValue gives access to the copy's own members. Changing one there must not reach the
    // object from which the copy was made.
    copy.objectValue()->set("a", num(0));
    EXPECT_EQ(*object.find("a"), str("new"));
}

} // namespace
} // namespace tallisk
