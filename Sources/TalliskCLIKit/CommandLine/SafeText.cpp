// Repairing UTF-8 and showing control characters: the one rule for text from the platform, a child or the app.
#include "TalliskCLIKit/CommandLine/SafeText.h"

#include <array>
#include <cstddef>

namespace tallisk {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool isContinuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return byte >= low && byte <= high;
}

void appendEscaped(std::string& text, unsigned value) {
    static constexpr std::array<char, 16> kDigits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                     '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
    text.append("\\u00");
    text.push_back(kDigits[(value >> 4) & 0xF]);
    text.push_back(kDigits[value & 0xF]);
}

} // namespace

std::string repairedUTF8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        // The allowed range of the second byte excludes overlong forms, surrogates and values past U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        if (length == 0) {
            text.append(kReplacementCharacter);
            ++i;
            continue;
        }
        std::size_t valid = 1;
        while (valid < length && i + valid < bytes.size() &&
               isContinuation(static_cast<unsigned char>(bytes[i + valid]), valid == 1 ? low : 0x80,
                              valid == 1 ? high : 0xBF)) {
            ++valid;
        }
        if (valid == length) {
            text.append(bytes.substr(i, length));
        } else {
            // One replacement for the longest start of a sequence that could still have been valid.
            text.append(kReplacementCharacter);
        }
        i += valid;
    }
    return text;
}

std::string visibleControlCharacters(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7F) {
            appendEscaped(shown, byte);
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80) {
            // U+0080 to U+009F: C1 controls, such as the one-byte CSI that some terminals obey.
            appendEscaped(shown, static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            shown.push_back(text[i]);
        }
    }
    return shown;
}

} // namespace tallisk
