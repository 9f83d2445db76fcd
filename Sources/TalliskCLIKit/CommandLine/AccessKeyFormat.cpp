// The form of the access keys that the app issues, and the trimming applied to a key the user enters.
#include "TalliskCLIKit/CommandLine/AccessKeyFormat.h"

#include "CommandLine/UnicodeWhiteSpace.h"

#include <utf8proc.h>

#include <vector>

namespace tallisk {
namespace {

struct Scalar {
    utf8proc_int32_t codepoint;
    std::size_t offset;
    std::size_t length;
};

// Malformed bytes count as one U+FFFD each, so every byte of the text belongs to some scalar.
std::vector<Scalar> scalars(std::string_view text) {
    std::vector<Scalar> result;
    std::size_t offset = 0;
    while (offset < text.size()) {
        utf8proc_int32_t codepoint = 0;
        utf8proc_ssize_t length =
            utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset),
                             static_cast<utf8proc_ssize_t>(text.size() - offset), &codepoint);
        if (length <= 0) {
            codepoint = 0xFFFD;
            length = 1;
        }
        result.push_back({codepoint, offset, static_cast<std::size_t>(length)});
        offset += static_cast<std::size_t>(length);
    }
    return result;
}

// The byte offsets at which each user-perceived character ends.
std::vector<std::size_t> characterEnds(std::string_view text) {
    std::vector<Scalar> all = scalars(text);
    std::vector<std::size_t> ends;
    utf8proc_int32_t state = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        bool last = i + 1 == all.size();
        if (last || utf8proc_grapheme_break_stateful(all[i].codepoint, all[i + 1].codepoint, &state)) {
            ends.push_back(all[i].offset + all[i].length);
        }
    }
    return ends;
}

} // namespace

std::string AccessKeyFormat::trimmed(std::string_view text) {
    std::vector<Scalar> all = scalars(text);
    std::size_t first = 0;
    while (first < all.size() && isUnicodeWhiteSpace(all[first].codepoint)) {
        ++first;
    }
    std::size_t last = all.size();
    while (last > first && isUnicodeWhiteSpace(all[last - 1].codepoint)) {
        --last;
    }
    if (first == last) {
        return {};
    }
    std::size_t begin = all[first].offset;
    std::size_t end = all[last - 1].offset + all[last - 1].length;
    return std::string(text.substr(begin, end - begin));
}

std::size_t AccessKeyFormat::characterCount(std::string_view text) { return characterEnds(text).size(); }

bool AccessKeyFormat::isAccepted(std::string_view key) {
    if (key.substr(0, kPrefix.size()) != kPrefix) {
        return false;
    }
    // The prefix must end on a character boundary: "tlk_" followed by a combining mark starts with a
    // different fourth character.
    std::vector<std::size_t> ends = characterEnds(key);
    return ends.size() >= kMinimumLength && ends[kPrefix.size() - 1] == kPrefix.size();
}

} // namespace tallisk
