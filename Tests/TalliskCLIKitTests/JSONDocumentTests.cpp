// Tests of the parsed JSON document: its elements, and printing in place byte for byte as the tree prints.
#include "TalliskCLIKit/JSON/JSONDocument.h"

#include "TalliskCLIKit/Bridge/TalliskAgentProtocol.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <utility>

namespace tallisk {
namespace {

using Value = TalliskAgentJSONValue;
using Kind = Value::Kind;

// Joins the pieces that writePrettyPrinted hands to its callback. Comparing the result with the
// text printed whole shows any byte lost, repeated or reordered where one piece ends and the next
// begins.
std::string inPieces(const JSONElement& element, std::size_t pieceSize) {
    std::string text;
    element.writePrettyPrinted([&text](std::string_view piece) { text.append(piece); }, pieceSize);
    return text;
}

std::string compactInPlace(const JSONElement& element) {
    std::string text;
    {
        // The writer lives in a block of its own because finish() is not called here: what it
        // still holds back reaches text when it is destroyed, which must happen before text is
        // returned.
        JSONTextWriter writer(text, JSONStyle::compact);
        element.write(writer);
    }
    return text;
}

// Builds an object of count members whose values are small arrays. Numbering from 1000 gives keys
// of equal length, so that byte order is also numeric order. With repeated, each key comes first
// with a string that the array after it must replace: manyKeys(2, true, true) gives
// {"k1001":"first","k1001":[1,{}],"k1000":"first","k1000":[0,{}]}.
std::string manyKeys(int count, bool descending, bool repeated) {
    std::string text = "{";
    for (int n = 0; n < count; ++n) {
        const int i = descending ? count - 1 - n : n;
        const std::string key = "\"k" + std::to_string(1000 + i) + "\"";
        if (repeated) {
            text += key + ":\"first\",";
        }
        // The closing brace comes with the last member, so count must be at least 1; with 0 the
        // text would stay a lone opening brace.
        text += key + ":[" + std::to_string(i) + ",{}]" + (n + 1 < count ? "," : "}");
    }
    return text;
}

TEST(JSONDocumentTest, PrintsInPlaceWhatTheTreePrints) {
    std::string deepObjects;
    // 1022 objects around one array make 1023 levels, one fewer than the 1024 of the deep arrays
    // case.
    for (int i = 0; i < 1022; ++i) {
        deepObjects += R"({"k":)";
    }
    deepObjects += "[1]" + std::string(1022, '}');
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"scalars", R"([null,true,false,"",0,-0,-0.0,1.5,-2e-7,1e21,123456789012])"},
        {"integers beyond doubles",
         R"([9007199254740993,-9007199254740993,18446744073709551615,123456789012345678901234567890])"},
        {"empty containers", R"({"a":{},"b":[],"c":[{},[]],"d":{"e":{}}})"},
        {"keys out of order", R"({"b":1,"a":{"z":0,"y":[3,2,1]},"B":2,"":3,"é":4})"},
        {"repeated keys", R"({"a":1,"b":2,"a":3,"o":{"x":[1],"x":[2]},"a":4})"},
        {"large object, sorted", manyKeys(300, false, false)},
        {"large object, descending with every key twice", manyKeys(300, true, true)},
        {"escapes", "[\"q\\\"b\\\\s\\/n\\n\\u0001\\u001f\\t\\r\\b\\f\",\"caf\\u00e9 \\ud83d\\ude00 \xe2\x80\x94\"]"},
        {"white space around", " \n\t{ \"a\" : [ 1 , 2 ] }\r\n"},
        {"top-level string", R"("alone")"},
        {"deep arrays", std::string(1024, '[') + std::string(1024, ']')},
        {"deep objects", deepObjects},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tree's output is the expected text, so a case gives only its input. Member order,
        // repeated keys, number forms and escapes are all held to what the tree makes of the same
        // text.
        const std::string expected = Value::parse(c.text).prettyPrinted();
        const JSONDocument document = JSONDocument::parse(c.text);
        EXPECT_EQ(document.root().prettyPrinted(), expected);
        // A piece size of 1 asks for the most cuts. 4096 is more than the whole text of the short
        // cases, while the deep arrays, indented by two more spaces at each level, still need many
        // such pieces.
        EXPECT_EQ(inPieces(document.root(), 1), expected);
        EXPECT_EQ(inPieces(document.root(), 4096), expected);
        EXPECT_EQ(document.root().toValue(), Value::parse(c.text));
        EXPECT_EQ(compactInPlace(document.root()), Value::parse(c.text).compactJSON());
    }
}

TEST(JSONDocumentTest, ElementsAnswerForTheirOwnCase) {
    const JSONDocument document =
        JSONDocument::parse(R"({"s":"text","n":-1.5,"i":7,"b":true,"o":{"k":1,"k":2},"a":[1],"z":null})");
    const JSONElement root = document.root();
    EXPECT_EQ(root.kind(), Kind::object);
    // The fraction and the whole number share one kind; a document does not tell them apart by
    // kind.
    const struct {
        const char* key;
        Kind kind;
    } members[] = {{"s", Kind::string}, {"n", Kind::number}, {"i", Kind::number}, {"b", Kind::boolean},
                   {"o", Kind::object}, {"a", Kind::array},  {"z", Kind::null}};
    for (const auto& member : members) {
        SCOPED_TRACE(member.key);
        const std::optional<JSONElement> element = root.member(member.key);
        ASSERT_TRUE(element.has_value());
        EXPECT_EQ(element->kind(), member.kind);
        EXPECT_EQ(element->stringValue().has_value(), member.kind == Kind::string);
        // Asking a scalar or an array for a member must give no value rather than throw. The
        // object under "o" does have a "k", so it is exempt here and looked at more closely below.
        EXPECT_FALSE(element->member("k").has_value() && member.kind != Kind::object);
    }
    EXPECT_EQ(root.member("s")->stringValue(), "text");
    EXPECT_EQ(root.member("o")->member("k")->toValue(), Value::number(2)) << "the last of a repeated key wins";
    EXPECT_FALSE(root.member("missing").has_value());
}

TEST(JSONDocumentTest, ReadsAndFailsAsTheTreeReaderDoes) {
    for (const char* text : {"", "{", "[1,]", "{\"a\":1}x", "\"\xff\"", "1e400", "\"\\ud800\""}) {
        SCOPED_TRACE(text);
        std::string treeError;
        try {
            Value::parse(text);
        } catch (const JSONReadError& error) {
            treeError = error.what();
        }
        // Makes sure that the tree reader refused the text, so that the comparison below is
        // against a real message.
        ASSERT_FALSE(treeError.empty());
        try {
            JSONDocument::parse(text);
            ADD_FAILURE() << "read without an error";
        } catch (const JSONReadError& error) {
            // Compares the wording and not just the exception type, so a message changed in one
            // reader must be changed in the other.
            EXPECT_EQ(error.what(), treeError);
        }
    }
    // A large text reads and fails the same way.
    const std::string blanks(std::size_t{2} << 20, ' ');
    // Two MiB of blanks precede each text. The first three fail and the last two are read, so one
    // string takes either the compact text or the error message, and a reader that fails where the
    // other succeeds shows as a difference.
    for (const std::string text : {"[1,]", "{\"a\":1}x", "\"\xff\"", "[-0,0,-0.0,\"-0\"]", "{\"t\":-0}"}) {
        SCOPED_TRACE(text);
        std::string treeText;
        try {
            treeText = Value::parse(blanks + text).compactJSON();
        } catch (const JSONReadError& error) {
            treeText = error.what();
        }
        std::string documentText;
        try {
            documentText = compactInPlace(JSONDocument::parse(blanks + text).root());
        } catch (const JSONReadError& error) {
            documentText = error.what();
        }
        EXPECT_EQ(documentText, treeText);
    }
    // The loop above only shows that both readers agree; this fixes the text itself, in which
    // negative zero keeps its sign.
    EXPECT_EQ(compactInPlace(JSONDocument::parse(blanks + "{\"t\":-0}").root()), "{\"t\":-0}");
    // The consuming read empties its text, read or not.
    for (const char* text : {"[1,2]", "[1,"}) {
        std::string consumed = text;
        try {
            JSONDocument::parse(std::move(consumed));
        } catch (const JSONReadError&) {
        }
        EXPECT_TRUE(consumed.empty()) << text;
    }
}

// A reader's memory that keeps large answers gets the room each was read into back for the next, and the
// parser with it; a smaller one lets them go with the document; a read without one frees its text.
TEST(JSONReadingMemoryTest, KeepsTheRoomOfATextReadInPlaceUpToItsCapacity) {
    // Makes a text of 1,048,579 bytes: a bracket, 1 MiB of blanks and two closing characters. The
    // reserve leaves kJSONReadPadding bytes free behind the text, so that it can be read where it
    // lies.
    const auto paddedText = [] {
        std::string text = "[" + std::string(std::size_t{1} << 20, ' ') + "1]";
        text.reserve(text.size() + kJSONReadPadding);
        return text;
    };
    JSONReadingMemory small;
    std::string text = paddedText();
    (void)JSONDocument::parse(std::move(text), &small);
    EXPECT_TRUE(text.empty());
    // The text's own memory held more than 1 MiB, so a smaller capacity shows that this memory was
    // not kept.
    EXPECT_LT(small.takeText().capacity(), std::size_t{1} << 20);

    JSONReadingMemory large(std::size_t{32} << 20);
    text = paddedText();
    // Taken after the assignment, since the address has to be that of the memory handed to parse.
    const char* const room = text.data();
    {
        // The document uses the text's memory while it lives. The block ends it before takeText()
        // is called, and `large`, declared outside, outlives it.
        const JSONDocument document = JSONDocument::parse(std::move(text), &large);
        EXPECT_TRUE(text.empty());
        EXPECT_EQ(document.root().toValue(), Value::array({Value::number(1)}));
    }
    std::string kept = large.takeText();
    // Equal contents would not prove reuse, as a copy has them too; the same address does.
    EXPECT_EQ(kept.data(), room);
    EXPECT_TRUE(large.takeText().empty()) << "taken once";

    // The same room again, for the next answer, and the same parser, read as before.
    kept.assign(paddedText());
    EXPECT_EQ(JSONDocument::parse(std::move(kept), &large).root().toValue(), Value::array({Value::number(1)}));

    // The document read above was a temporary and is already gone, so it no longer holds on to any
    // memory of `large` at this call.
    large.giveBackLarge();
    EXPECT_TRUE(large.takeText().empty());
}

TEST(JSONDocumentTest, ResponseDocumentKeepsTheResultInPlace) {
    // hasResult is false for a null result as well as for a missing one: both must read as no
    // result.
    struct Case {
        const char* name;
        const char* text;
        bool hasResult;
    };
    const Case cases[] = {
        {"result", R"({"result":{"b":1,"a":[2]},"ok":true,"protocolVersion":1,"requestId":"R"})", true},
        {"null result", R"({"ok":true,"protocolVersion":1,"requestId":"R","result":null})", false},
        {"no result", R"({"ok":false,"protocolVersion":1,"error":{"code":"c","message":"m"}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TalliskAgentResponseDocument read = TalliskAgentResponseDocument::parse(std::string(c.text));
        EXPECT_EQ(read.result.has_value(), c.hasResult);
        // The result is reached through read.result alone, and the envelope's own field stays
        // empty even when there is one. response() brings the two together, which the next check
        // compares with the ordinary parse.
        EXPECT_FALSE(read.envelope.result.has_value());
        EXPECT_EQ(read.response(), TalliskAgentResponse::parse(c.text));
    }
    // Both texts are valid JSON but not valid responses: one is an array, the other lacks the
    // protocol version. They fail with the same exception type as malformed JSON.
    EXPECT_THROW(TalliskAgentResponseDocument::parse("[]"), JSONReadError);
    EXPECT_THROW(TalliskAgentResponseDocument::parse(R"({"ok":true})"), JSONReadError);
}

} // namespace
} // namespace tallisk
