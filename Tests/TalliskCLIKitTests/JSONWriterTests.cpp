// Tests of the JSON writer that every value and message is written with: escaping, numbers, both styles,
// pieces and the order of members.
#include "TalliskCLIKit/JSON/JSONWriter.h"

#include "JSON/JSONMemberOrder.h"
#include "JSON/JSONNumbers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallisk {
namespace {

std::string written(std::string_view text) {
    std::string out;
    JSONTextWriter writer(out, JSONStyle::compact);
    writer.string(text);
    writer.finish();
    return out;
}

std::string written(double number) {
    char buffer[kLongestJSONNumber];
    return std::string(buffer, writeJSONNumber(buffer, number));
}

// The string writer skips eight bytes at a time; a byte needing an escape must be caught at every
// offset within such a block, and bytes above 0x7F must never be taken for control characters.
TEST(JSONWriterTest, EscapesEveryByteAtEveryOffset) {
    const auto reference = [](const std::string& text) {
        std::string out = "\"";
        for (const char c : text) {
            const auto byte = static_cast<unsigned char>(c);
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20) {
                    const char hex[] = "0123456789abcdef";
                    out += "\\u00";
                    out += hex[byte >> 4];
                    out += hex[byte & 0xF];
                } else {
                    out += c;
                }
            }
        }
        return out + "\"";
    };
    // Every length up to 20, so that each byte is met in a whole word and in each place of a short tail.
    for (int byte = 0; byte < 256; ++byte) {
        for (std::size_t length = 1; length <= 20; ++length) {
            for (std::size_t offset = 0; offset < length; ++offset) {
                std::string text(length, 'x');
                text[offset] = static_cast<char>(byte);
                ASSERT_EQ(written(text), reference(text))
                    << "byte " << byte << " at offset " << offset << " of " << length;
            }
        }
    }
}

TEST(JSONWriterTest, MeasuresStringsAsTheyAreWritten) {
    const std::string texts[] = {"", "plain ascii text longer than eight", std::string("\0\x1f\"\\/", 5),
                                 "caf\xC3\xA9", "12345678\x80", "\n"};
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const JSONStringMeasure measure = measureJSONString(text);
        EXPECT_EQ(measure.length, written(text).size());
        EXPECT_EQ(measure.hasNonASCII, text.find_first_of("\x80\xC3") != std::string::npos);
    }
}

TEST(JSONWriterTest, WritesNumbersAsTheTableSays) {
    struct Case {
        const char* name;
        double value;
        const char* text;
    };
    const Case cases[] = {
        {"zero", 0.0, "0"},
        {"zero with its sign", -0.0, "-0"},
        {"small whole number", -42, "-42"},
        {"largest whole number of exact neighbours", 9007199254740992.0, "9007199254740992"},
        {"whole number beyond 64 bits, in full", 18446744073709551616.0, "18446744073709551616"},
        {"least whole number of 64 bits", -9223372036854775808.0, "-9223372036854775808"},
        {"last whole number before the exponent form", 999999999999999868928.0, "999999999999999868928"},
        {"first whole number in the exponent form", 1e21, "1e+21"},
        {"seventeen digits at 1e21, fixed on a tie of lengths", 1.2345678901234567e21, "1234567890123456774144"},
        {"sixteen digits at 1e21", 4722366482869645213696.0, "4.722366482869645e+21"},
        {"large whole number", -1.5e300, "-1.5e+300"},
        {"largest double", 1.7976931348623157e308, "1.7976931348623157e+308"},
        {"fraction", -2.5, "-2.5"},
        {"fraction of seventeen digits", 0.30000000000000004, "0.30000000000000004"},
        {"fraction above 2^52", 4503599627370495.5, "4503599627370495.5"},
        {"fraction above 1e15", 1000000000000000.5, "1000000000000000.5"},
        {"one digit, fixed at 1e-3", 0.001, "0.001"},
        {"one digit, exponent at 1e-4", 0.0001, "1e-04"},
        {"two digits, fixed", 0.00012, "0.00012"},
        {"two digits, exponent", 0.000012, "1.2e-05"},
        {"four digits, fixed", 0.0001234, "0.0001234"},
        {"four digits, exponent", 0.00001234, "1.234e-05"},
        {"one digit, far below 1", 1e-7, "1e-07"},
        {"exponent of three digits", 1e-100, "1e-100"},
        {"least normal double", 2.2250738585072014e-308, "2.2250738585072014e-308"},
        {"largest subnormal double", 2.225073858507201e-308, "2.225073858507201e-308"},
        {"least subnormal double", 5e-324, "5e-324"},
        {"just below 1", 0.9999999999999999, "0.9999999999999999"},
        {"just above 1", 1.0000000000000002, "1.0000000000000002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written(c.value), c.text);
    }
}

// Special values, powers of ten and two with their neighbours, both sides of every choice between the
// fixed and the exponent form, and many random numbers.
std::vector<double> numbersToCompare() {
    std::vector<double> values = {std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                                  std::nextafter(std::numeric_limits<double>::min(), 0.0),
                                  std::numeric_limits<double>::max(), 0.5, 0.1 + 0.2, 1e15 + 0.5, 999999999999999.9,
                                  1234567.0000001, 9223372036854775808.0, 1e21, 1e22};
    const auto withNeighbours = [&values](double value) {
        for (const double one : {value, std::nextafter(value, 0.0), std::nextafter(value, HUGE_VAL)}) {
            if (std::isfinite(one)) {
                values.push_back(one);
            }
        }
    };
    for (int exponent = -324; exponent <= 308; ++exponent) {
        withNeighbours(std::strtod(("1e" + std::to_string(exponent)).c_str(), nullptr));
    }
    for (int exponent = -1074; exponent <= 1023; ++exponent) {
        withNeighbours(std::ldexp(1.0, exponent));
    }
    std::mt19937_64 random(20240611);
    for (int count = 1; count <= 17; ++count) {
        for (int exponent = -count - 6; exponent <= 24 - count; ++exponent) {
            std::string digits = std::to_string(1 + random() % 9);
            while (static_cast<int>(digits.size()) < count) {
                digits += static_cast<char>('0' + random() % 10);
            }
            digits.back() = static_cast<char>('1' + random() % 9);
            withNeighbours(std::strtod((digits + "e" + std::to_string(exponent)).c_str(), nullptr));
        }
    }
    // Measured values of at most three decimals, which have a path of their own, on both sides of its bounds.
    for (const double value : {0.001, 0.0015, 0.002, 0.999, 1.001, 999999999999.999, 999999999999.5, 1e12 + 0.5,
                               4398046511103.999, 123456789.125}) {
        withNeighbours(value);
        withNeighbours(-value);
    }
    for (int i = 0; i < 30000; ++i) {
        const auto digits = static_cast<double>(random() % (i % 2 == 0 ? 100000ULL : 10000000000000000ULL));
        withNeighbours(digits / std::pow(10.0, static_cast<double>(1 + i % 3)));
    }
    for (int i = 0; i < 100000; ++i) {
        const auto digits = static_cast<double>(random() % 1000000000000000ULL);
        const double scale = std::pow(10.0, static_cast<double>(random() % 20));
        values.push_back(digits / scale);
        std::uint64_t bits = random();
        double anyValue;
        std::memcpy(&anyValue, &bits, sizeof anyValue);
        if (std::isfinite(anyValue)) {
            values.push_back(anyValue);
        }
    }
    const std::size_t count = values.size();
    for (std::size_t i = 0; i < count; ++i) {
        values.push_back(-values[i]);
    }
    return values;
}

TEST(JSONWriterTest, WritesNumbersThatReadBack) {
    for (const double value : numbersToCompare()) {
        const std::string text = written(value);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    }
}

// Whole numbers below 1e21 in full, as the fixed notation of std::to_chars has them; every other number
// exactly as its shortest form.
std::string writtenByToChars(double value) TALLISK_WITH_FLOATING_POINT_TO_CHARS;
std::string writtenByToChars(double value) {
    char buffer[64];
    const bool whole = value == std::trunc(value) && std::fabs(value) < 1e21;
    const auto end = whole ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr
                           : std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

// Numbers are written as std::to_chars writes them, whichever way the writer gets there; the {fmt} way, taken
// where Apple's library lacks the floating-point std::to_chars (before macOS 13.3), is held to the same text.
TEST(JSONWriterTest, WritesWhatTheStandardLibraryWrites) {
    if (TALLISK_HAS_FLOATING_POINT_TO_CHARS) {
        for (const double value : numbersToCompare()) {
            const std::string expected = writtenByToChars(value);
            ASSERT_EQ(written(value), expected) << "for " << value;
            char buffer[kLongestJSONNumber];
            const bool whole = value == std::trunc(value) && std::fabs(value) < 1e21;
            ASSERT_EQ(std::string(buffer, writeJSONNumberByFmt(buffer, value, whole)), expected)
                << "through {fmt}, for " << value;
        }
    } else {
        GTEST_SKIP() << "Apple's library has the floating-point std::to_chars from macOS 13.3 on";
    }
}

// Writes the same small document through `writer`: a long string, nesting, an empty container of each kind.
void writeSample(JSONTextWriter& writer) {
    writer.beginObject();
    writer.key("a");
    writer.beginArray();
    writer.integer(-3);
    writer.number(2.5);
    writer.boolean(true);
    writer.null();
    writer.beginObject();
    writer.endObject();
    writer.beginArray();
    writer.endArray();
    writer.endArray();
    writer.key("long \"key\"");
    writer.string(std::string(10000, 'x') + "\n");
    writer.key("parts");
    writer.beginString();
    writer.stringPart("one\t");
    writer.stringPart("two");
    writer.endString();
    writer.key("raw");
    writer.raw(R"({"k":[1]})");
    writer.endObject();
}

TEST(JSONTextWriterTest, WritesBothStylesWholeOrInPieces) {
    const std::string longText = std::string(10000, 'x') + "\\n";
    const std::string compact =
        R"({"a":[-3,2.5,true,null,{},[]],"long \"key\"":")" + longText + R"(","parts":"one\ttwo","raw":{"k":[1]}})";
    const std::string pretty = "{\n  \"a\" : [\n    -3,\n    2.5,\n    true,\n    null,\n    {},\n    []\n  ],\n"
                               "  \"long \\\"key\\\"\" : \"" +
                               longText + "\",\n  \"parts\" : \"one\\ttwo\",\n  \"raw\" : {\"k\":[1]}\n}";
    for (const auto& [style, expected] : {std::pair{JSONStyle::compact, compact}, std::pair{JSONStyle::pretty, pretty}}) {
        SCOPED_TRACE(expected.substr(0, 20));
        std::string whole = "prefix";
        {
            JSONTextWriter writer(whole, style);
            writeSample(writer);
        }
        EXPECT_EQ(whole, "prefix" + expected);
        for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{100}, std::size_t{1} << 20}) {
            SCOPED_TRACE(pieceSize);
            std::string joined;
            std::size_t pieces = 0;
            const std::function<void(std::string_view)> sink = [&](std::string_view piece) {
                joined += piece;
                ++pieces;
            };
            JSONTextWriter writer(sink, pieceSize, style);
            writeSample(writer);
            writer.finish();
            EXPECT_EQ(joined, expected);
            EXPECT_EQ(pieces > 1, pieceSize < expected.size());
        }
    }
}

// Every kind of value, keys and strings holding every byte, quotes and backslashes, containers empty and not.
void writeEveryKindOfValue(JSONTextWriter& writer) {
    std::string everyByte;
    for (int byte = 0; byte < 256; ++byte) {
        everyByte += static_cast<char>(byte);
        everyByte += "abcdefg";
    }
    writer.beginObject();
    writer.key("a \"quoted\" \\ key\n");
    writer.beginArray();
    writer.number(-3);
    writer.number(2.5e-7);
    writer.integer(42);
    writer.boolean(true);
    writer.null();
    writer.beginObject();
    writer.endObject();
    writer.beginArray();
    writer.endArray();
    writer.beginArray();
    writer.beginObject();
    writer.key("deep");
    writer.string("\x01\x1f\t\r\b\f/\xe2\x82\xac");
    writer.endObject();
    writer.endArray();
    writer.endArray();
    writer.key(everyByte);
    writer.string(everyByte);
    writer.key("long");
    writer.string(std::string(10000, '"') + std::string(5000, 'x'));
    writer.key("parts");
    writer.beginString();
    writer.stringPart("one\t");
    writer.stringPart("\\two");
    writer.endString();
    writer.endObject();
}

// The pretty text inside a string is written in one pass; it must be the pretty text escaped afterwards, byte
// for byte, whichever bytes its keys and strings hold and wherever the pieces are cut.
TEST(JSONTextWriterTest, WritesPrettyTextInsideAStringAsEscapingThePrettyTextWould) {
    std::string pretty;
    {
        JSONTextWriter writer(pretty, JSONStyle::pretty);
        writeEveryKindOfValue(writer);
    }
    std::string escapedAfterwards;
    {
        JSONTextWriter writer(escapedAfterwards, JSONStyle::compact);
        writer.beginArray();
        writer.string(pretty);
        writer.endArray();
    }

    std::string alone;
    {
        JSONTextWriter writer(alone, JSONStyle::prettyInString);
        writeEveryKindOfValue(writer);
    }
    EXPECT_EQ("[\"" + alone + "\"]", escapedAfterwards);

    for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{100}, std::size_t{1} << 20}) {
        SCOPED_TRACE(pieceSize);
        std::string joined;
        const std::function<void(std::string_view)> sink = [&joined](std::string_view piece) { joined += piece; };
        std::string room;
        {
            JSONTextWriter message(sink, pieceSize, JSONStyle::compact, room);
            message.beginArray();
            message.beginString();
            {
                JSONTextWriter text(message, JSONStyle::prettyInString);
                writeEveryKindOfValue(text);
                text.finish();
            }
            message.endString();
            message.endArray();
            message.finish();
        }
        EXPECT_EQ(joined, escapedAfterwards);
        // The buffer goes back to its lender for the next text.
        EXPECT_GE(room.size(), std::min(pieceSize, std::size_t{4} << 20));
    }
}

// The server makes a tool result's pretty text from its compact text as that comes: it must be what the writer
// makes in the prettyInString style, wherever the compact text is cut (after a backslash, inside a number or a
// key, between brackets) and however small the pieces it hands on.
TEST(JSONPrettyInStringConverterTest, MakesThePrettyTextInAStringFromCompactTextCutAnywhere) {
    const auto writeValues = [](JSONTextWriter& writer) {
        writer.beginArray();
        writeEveryKindOfValue(writer);
        // Deep enough that an indented line is longer than the room any one step makes.
        for (int depth = 0; depth < 300; ++depth) {
            writer.beginObject();
            writer.key("k");
        }
        writer.number(123456.789);
        for (int depth = 0; depth < 300; ++depth) {
            writer.endObject();
        }
        writer.number(-1.5e-300);
        writer.boolean(false);
        writer.endArray();
    };
    std::string compact;
    {
        JSONTextWriter writer(compact, JSONStyle::compact);
        writeValues(writer);
    }
    std::string expected;
    {
        JSONTextWriter writer(expected, JSONStyle::prettyInString);
        writeValues(writer);
    }
    for (const std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4097},
                                  compact.size()}) {
        for (const std::size_t pieceSize : {std::size_t{1}, std::size_t{65536}}) {
            SCOPED_TRACE(testing::Message() << "cut every " << cut << ", pieces of " << pieceSize);
            std::string converted;
            const std::function<void(std::string_view)> sink = [&converted](std::string_view piece) {
                converted += piece;
            };
            JSONTextWriter message(sink, pieceSize, JSONStyle::compact);
            JSONPrettyInStringConverter converter;
            for (std::size_t at = 0; at < compact.size(); at += cut) {
                converter.convert(std::string_view(compact).substr(at, cut), message);
            }
            message.finish();
            EXPECT_EQ(converted, expected);
        }
        // Into a string, whose writer starts with a buffer smaller than the pieces it appends.
        SCOPED_TRACE(testing::Message() << "cut every " << cut << ", into a string");
        std::string converted;
        JSONTextWriter message(converted, JSONStyle::compact);
        JSONPrettyInStringConverter converter;
        for (std::size_t at = 0; at < compact.size(); at += cut) {
            converter.convert(std::string_view(compact).substr(at, cut), message);
        }
        message.finish();
        EXPECT_EQ(converted, expected);
    }
}

TEST(JSONTextWriterTest, RefusesAnUnwritableNumberBeforeWritingItsSeparator) {
    std::string out;
    JSONTextWriter writer(out, JSONStyle::compact);
    writer.beginArray();
    writer.integer(1);
    EXPECT_THROW(writer.number(std::numeric_limits<double>::infinity()), JSONWriteError);
    writer.integer(2);
    writer.endArray();
    writer.finish();
    EXPECT_EQ(out, "[1,2]");
}

// Keys are compared eight bytes at a time; every pair must still come out as byte order has it, whatever
// their lengths, and with zeros and high bytes where the eight-byte words are cut.
TEST(JSONWriterTest, OrdersKeysAsTheirBytesDo) {
    std::vector<std::string> keys = {"",          "a",        "ab",           "abc", "abcd", "abcdefg", "abcdefgh",
                                     "abcdefghi", "abcdefgi", "abcdefgh\xff", "b",   "\xff", "\xC3\xA9"};
    // A NUL after the eighth byte, which a string literal in the list above would lose.
    keys.emplace_back("abcdefgh\0", 9);
    keys.emplace_back("ab\0", 3);
    keys.emplace_back("ab\0\0\0\0\0\0", 8);
    keys.emplace_back("ab\0\0\0\0\0\0\0", 9);
    for (std::size_t length = 1; length <= 12; ++length) {
        keys.emplace_back(length, 'x');
        keys.emplace_back(std::string(length - 1, 'x') + '\x80');
        keys.emplace_back(std::string(length - 1, 'x') + 'w');
    }
    for (const std::string& left : keys) {
        for (const std::string& right : keys) {
            ASSERT_EQ(keyPrecedes(left, right), left < right) << '"' << left << "\" against \"" << right << '"';
        }
    }
}

TEST(JSONWriterTest, SortsMembersStablyKeepingTheLastOfEachKey) {
    using Member = std::pair<std::string, int>;
    struct Case {
        const char* name;
        std::vector<Member> members;
        std::vector<Member> expected;
    };
    std::vector<Member> many;
    std::vector<Member> manyExpected;
    for (int i = 99; i >= 0; --i) {
        many.emplace_back("k" + std::to_string(100 + i), i);
        many.emplace_back("k" + std::to_string(100 + i), -i);
    }
    for (int i = 0; i < 100; ++i) {
        manyExpected.emplace_back("k" + std::to_string(100 + i), -i);
    }
    const Case cases[] = {
        {"sorted already", {{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 2}}},
        {"byte order", {{"b", 1}, {"B", 2}, {"", 3}, {"\xC3\xA9", 4}, {"a", 5}},
         {{"", 3}, {"B", 2}, {"a", 5}, {"b", 1}, {"\xC3\xA9", 4}}},
        {"later duplicate wins", {{"a", 1}, {"b", 2}, {"a", 3}, {"a", 4}}, {{"a", 4}, {"b", 2}}},
        {"many members, each twice, descending", many, manyExpected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Member> members = c.members;
        members.erase(sortMembersKeepingLast(members.begin(), members.end(),
                                             [](const Member& member) -> const std::string& { return member.first; }),
                      members.end());
        EXPECT_EQ(members, c.expected);
    }
}

} // namespace
} // namespace tallisk
