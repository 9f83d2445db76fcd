// Tests of reading a whole file into memory for the JSON reader, into a string taken before or a new one.
#include "Platform/POSIX/FileReading.h"

#include "Platform/POSIX/TemporaryDirectory.h"
#include "TalliskCLIKit/JSON/TalliskAgentJSONValue.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

namespace tallisk {
namespace {

// A string given to be read into holds stale bytes and a size of its own; the text read is the file's,
// whatever the string was, and the string's memory is used when it is large enough.
TEST(FileReadingTest, ReadsIntoAReusedStringWhateverItHeld) {
    const platform::TemporaryDirectory directory = platform::TemporaryDirectory::create("FileReadingTest-");
    struct Case {
        const char* name;
        std::size_t fileSize;
        std::string reused;
        bool sameMemory;
    };
    Case cases[] = {
        {"larger, stale", 5000, std::string(20000, 'Z'), true},
        {"stale, sized beyond its file", 100, std::string(4096, 'Z'), true},
        {"too small", 70000, std::string(1000, 'Z'), false},
        {"empty file", 0, std::string(20000, 'Z'), true},
        {"none", 3000, std::string(), false},
        {"read in two halves, odd size", (std::size_t{3} << 20) + 7, std::string(std::size_t{4} << 20, 'Z'), true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string contents;
        for (std::size_t i = 0; i < c.fileSize; ++i) {
            contents += static_cast<char>('a' + i % 26);
        }
        std::ofstream(directory.path() + "/file", std::ios::binary | std::ios::trunc) << contents;
        const char* const memory = c.reused.data();
        const std::optional<std::string> read =
            platform::readRegularFileAt(directory.descriptor(), "file", kJSONReadPadding, std::size_t{8} << 20, std::move(c.reused));
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, contents);
        EXPECT_GE(read->capacity() - read->size(), kJSONReadPadding);
        if (c.sameMemory) {
            EXPECT_EQ(read->data(), memory);
        }
    }
}

} // namespace
} // namespace tallisk
