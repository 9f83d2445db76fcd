// The pretty style's layout, for the writer and the pretty-from-compact converter alike: each member and
// element on a line of its own, indented two spaces a level, " : " after a key, and an empty container kept
// on one line ("{}", "[]").
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>

namespace tallisk {

/// Separator between a key and its value in the pretty style.
inline constexpr std::string_view kPrettyKeySeparator = " : ";

/// Separator between a key and its value in the compact style.
inline constexpr char kCompactKeySeparator = ':';

/// Spaces of indentation per level.
inline constexpr std::size_t kPrettyIndentWidth = 2;

/// The indentation of shallow lines, copied whole and cut to length.
inline constexpr std::array<char, 32> kPrettyIndentation = [] {
    std::array<char, 32> spaces{};
    spaces.fill(' ');
    return spaces;
}();

/// The most bytes a line break takes (as it reads inside a JSON string: \n), before its indentation.
inline constexpr std::size_t kLongestPrettyLineBreak = 2;

/// Writes a line break and the indentation of `depth` levels; inside a string, the line break is written as
/// its escape. With kSlack, `out` has room for the whole of kPrettyIndentation however little of it counts,
/// and shallow lines take a copy of fixed size, cheaper than a call for the few spaces of most lines.
template <bool kSlack = false>
char* writePrettyLineBreak(char* out, std::size_t depth, bool inString) {
    if (inString) {
        *out++ = '\\';
        *out++ = 'n';
    } else {
        *out++ = '\n';
    }
    const std::size_t spaces = depth * kPrettyIndentWidth;
    if (kSlack && spaces <= kPrettyIndentation.size()) {
        std::memcpy(out, kPrettyIndentation.data(), kPrettyIndentation.size());
        return out + spaces;
    }
    return std::fill_n(out, spaces, ' ');
}

} // namespace tallisk
