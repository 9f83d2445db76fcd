// Escaping and measuring text for JSON strings.
#include "JSON/JSONEscaping.h"

#include <cstring>

namespace tallisk {

// Needs room only for the escaped text itself: a whole word is stored only while eight or more
// bytes of text remain.
char* writeEscapedJSONText(char* out, std::string_view text) { return writeEscaped<false>(out, text); }

JSONStringMeasure measureJSONString(std::string_view text) {
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const char* const data = text.data();
    const std::size_t size = text.size();
    // Starts from the text plus its two quotes; escapes add to it below.
    JSONStringMeasure measure{size + 2, false};
    std::uint64_t highBits = 0;
    std::size_t i = 0;
    while (i < size) {
        if (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + i, sizeof word);
            // A marked word advances one byte only, then the test is retried from there.
            if (bytesNeedingEscape(word) == 0) {
                highBits |= word;
                i += 8;
                continue;
            }
        }
        const auto byte = static_cast<unsigned char>(data[i]);
        highBits |= byte;
        const char escape = kEscapes[byte];
        if (escape != 0) {
            // Counts only the extra bytes: a newline becomes two (+1), byte 0x01 becomes six (+5).
            measure.length += escape == 'u' ? 5 : 1;
        }
        ++i;
    }
    measure.hasNonASCII = (highBits & highs) != 0;
    return measure;
}

} // namespace tallisk
