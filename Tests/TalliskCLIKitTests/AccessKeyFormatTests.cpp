// The access-key form: trimming, counting user-perceived characters, and the prefix and length test.
#include "TalliskCLIKit/CommandLine/AccessKeyFormat.h"

#include <gtest/gtest.h>

#include <string>

namespace tallisk {
namespace {

std::string repeated(const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

TEST(AccessKeyFormatTest, AcceptsThePrefixAndTwentyOneCharactersCountedAsTheUserSeesThem) {
    const std::string eAcute = "e\xCC\x81";               // e + COMBINING ACUTE ACCENT: one character
    const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"; // two regional indicators: one character
    const std::string family =                                  // a ZWJ sequence: one character
        "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    struct Case {
        const char* name;
        std::string key;
        std::size_t characters;
        bool accepted;
    };
    const Case cases[] = {
        {"21 ASCII characters", "tlk_" + std::string(17, 'a'), 21, true},
        {"20 ASCII characters", "tlk_" + std::string(16, 'a'), 20, false},
        {"combining marks count with their base", "tlk_" + repeated(eAcute, 17), 21, true},
        {"20 characters in more than 21 code points", "tlk_" + repeated(eAcute, 16), 20, false},
        {"flags are one character each", "tlk_" + repeated(flag, 16), 20, false},
        {"joined emoji are one character", "tlk_" + repeated(family, 17), 21, true},
        {"prefix in another letter case", "TLK_" + std::string(17, 'a'), 21, false},
        {"prefix after other text", "key tlk_" + std::string(17, 'a'), 25, false},
        {"prefix whose underscore carries a combining mark", "tlk_\xCC\x81" + std::string(17, 'a'), 21, false},
        {"prefix alone", "tlk_", 4, false},
        {"empty", "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AccessKeyFormat::characterCount(c.key), c.characters);
        EXPECT_EQ(AccessKeyFormat::isAccepted(c.key), c.accepted);
    }
}

TEST(AccessKeyFormatTest, TrimsUnicodeWhiteSpaceAndLineBreaksAtBothEndsOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"spaces and tab", " \ttlk_key\t ", "tlk_key"},
        {"line breaks", "\r\n\vtlk_key\f\n", "tlk_key"},
        {"no-break, ideographic and line separator", "\xC2\xA0\xE3\x80\x80tlk_key\xE2\x80\xA8\xC2\x85", "tlk_key"},
        {"inner white space stays", " tlk_a b\tc ", "tlk_a b\tc"},
        {"zero-width space is not white space", "\xE2\x80\x8Btlk_key", "\xE2\x80\x8Btlk_key"},
        {"only white space", " \t\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AccessKeyFormat::trimmed(c.text), c.trimmed);
    }
}

} // namespace
} // namespace tallisk
