// Tests of the repair of text from outside into UTF-8 and of how control characters are shown.
#include "TalliskCLIKit/CommandLine/SafeText.h"

#include "TalliskCLIKit/CommandLine/CLIError.h"

#include <gtest/gtest.h>

#include <string>

namespace tallisk {
namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";

// One U+FFFD for each maximal subpart of an ill-formed sequence, as the Unicode standard and WHATWG count them.
TEST(SafeTextTest, RepairsEachIllFormedSequenceWithOneReplacementCharacter) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string repaired;
    };
    const std::string r = kReplacement;
    const Case cases[] = {
        {"valid text is kept", "caf\xC3\xA9 \xF0\x9F\x8F\x83 \xE2\x80\x9C", "caf\xC3\xA9 \xF0\x9F\x8F\x83 \xE2\x80\x9C"},
        {"a byte that never starts a sequence", "a\xFF" "b\x80", "a" + r + "b" + r},
        {"a truncated sequence is one", "\xE2\x80" "a\xF0\x9F\x8F", r + "a" + r},
        {"overlong forms, byte by byte", "\xC0\xAF\xE0\x80\xAF", r + r + r + r + r},
        {"a surrogate, byte by byte", "\xED\xA0\x80", r + r + r},
        {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"a path with byte 0xFF", "/tmp/\xFFx/TalliskCLI-1", "/tmp/" + r + "x/TalliskCLI-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(repairedUTF8(c.bytes), c.repaired);
    }
    // The error sentence that leaves the program is repaired wherever its parts came from.
    EXPECT_EQ(CLIError::unreadableOutput("Could not create /tmp/\xFF").errorDescription(),
              "Could not read the Tallisk shortcut output: Could not create /tmp/" + r);
}

TEST(SafeTextTest, ShowsControlCharactersAndKeepsEverythingElse) {
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"a title change", "\x1B]0;owned\x07", "\\u001B]0;owned\\u0007"},
        {"a colour", "\x1B[31mred", "\\u001B[31mred"},
        {"a C1 control sequence introducer", "\xC2\x9B" "2J", "\\u009B2J"},
        {"carriage return, vertical tab, NUL and DEL", std::string("a\rb\vc\0d\x7F", 8),
         "a\\u000Db\\u000Bc\\u0000d\\u007F"},
        {"line feed, tab and the rest are kept",
         "multi\nline tab\there \xC2\xA0\xC2\xA9 \xE2\x80\x9Cq\xE2\x80\x9D \\u001B",
         "multi\nline tab\there \xC2\xA0\xC2\xA9 \xE2\x80\x9Cq\xE2\x80\x9D \\u001B"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(visibleControlCharacters(c.text), c.shown);
    }
}

} // namespace
} // namespace tallisk
