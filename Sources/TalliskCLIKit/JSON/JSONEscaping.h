// Escaping text for JSON strings: the bytes that need an escape, eight at a time, and the escapes themselves.
#pragma once

#include "TalliskCLIKit/JSON/JSONWriter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

namespace tallisk {

// Text is read eight bytes at a time into a word whose lowest byte is the first of them; every trick below
// (the masks, countr_zero, the short loads) counts on that.
static_assert(std::endian::native == std::endian::little, "a word read from text holds its first byte lowest");

/// A word read from text with its bytes reversed, so that it orders as the text does.
inline std::uint64_t inTextOrder(std::uint64_t word) noexcept { return __builtin_bswap64(word); }

/// The `count` bytes at `p`, fewer than eight, as one word in memory order with zeros after them. Read in at
/// most two loads that may overlap, never past the end: a copy of a varying length would be a call, and
/// reading its bytes back as one word would wait for each of its small stores.
inline std::uint64_t shortBytesAsWord(const char* p, std::size_t count) noexcept {
    if (count >= 4) {
        std::uint32_t first;
        std::uint32_t last;
        std::memcpy(&first, p, sizeof first);
        std::memcpy(&last, p + count - 4, sizeof last);
        return first | (std::uint64_t{last} << (8 * (count - 4)));
    }
    if (count == 0) {
        return 0;
    }
    const auto byteAt = [p](std::size_t index) { return std::uint64_t{static_cast<unsigned char>(p[index])}; };
    return byteAt(0) | (byteAt(count / 2) << (8 * (count / 2))) | (byteAt(count - 1) << (8 * (count - 1)));
}

/// The high bit of each of eight bytes that is a quote or a backslash. A byte is zero in `x` exactly when
/// (x - 1) sets its high bit without x having it set; a borrow can mark bytes after the first such byte too,
/// so only the lowest bit set is sure to mark one, which is all that is asked of it.
inline std::uint64_t quotesAndBackslashes(std::uint64_t word) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const std::uint64_t quotes = word ^ (ones * static_cast<unsigned char>('"'));
    const std::uint64_t slashes = word ^ (ones * static_cast<unsigned char>('\\'));
    return (((quotes - ones) & ~quotes) | ((slashes - ones) & ~slashes)) & highs;
}

inline std::uint64_t quotesAndBackslashes(const char* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return quotesAndBackslashes(word);
}

/// The high bit of each of eight bytes that is a quote, a backslash or below 0x20; as with
/// quotesAndBackslashes, only the lowest bit set is sure to mark one.
inline std::uint64_t bytesNeedingEscape(std::uint64_t word) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // Bytes >= 0x80 are excluded by `~word` so that UTF-8 text never trips the control test.
    const std::uint64_t controls = (word - ones * 0x20) & ~word & highs;
    return controls | quotesAndBackslashes(word);
}

/// The last 1 to 7 bytes of a text as one word, in memory order, the rest of it filled with a letter that
/// needs no escape.
inline std::uint64_t lastBytesPadded(const char* p, std::size_t count) noexcept {
    const std::uint64_t filled = ~std::uint64_t{0} << (8 * count);
    return shortBytesAsWord(p, count) | (0x6161616161616161ULL & filled);
}

/// Nonzero for the bytes a JSON string cannot carry as they are; the value is the letter of the short
/// escape, or 'u' for \u00XX.
inline constexpr std::array<char, 256> kEscapes = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) {
        table[static_cast<std::size_t>(c)] = 'u';
    }
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

/// The most bytes one byte of text takes when escaped twice (\\u00XX).
inline constexpr std::size_t kLongestTwiceEscapedJSONText = 7;

/// Room asked beyond the escaped text, so that the last bytes of a text can be copied as one word.
inline constexpr std::size_t kEscapeSlack = 8;

/// Long texts are escaped a slice at a time, so no buffer needs room for six times a whole text.
inline constexpr std::size_t kEscapeSlice = 4096;

/// One byte of text as a JSON string holds it: itself, or its escape (escaped once more with kTwice).
template <bool kTwice>
char* escapedByte(char* out, unsigned char byte) {
    constexpr char kHexDigits[] = "0123456789abcdef";
    const char escape = kEscapes[byte];
    if (escape == 0) {
        *out++ = static_cast<char>(byte);
        return out;
    }
    *out++ = '\\';
    if constexpr (kTwice) {
        *out++ = '\\';
    }
    if (escape == 'u') {
        const char digits[] = {'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
        return std::copy(std::begin(digits), std::end(digits), out);
    }
    if (kTwice && (escape == '"' || escape == '\\')) {
        *out++ = '\\';
    }
    *out++ = escape;
    return out;
}

/// Escapes once, or twice: the escape sequence of the first pass escaped again, as the text of a JSON string
/// whose value is itself JSON text holding the string. Bytes that need no escape need none the second time.
/// With kSlack, `out` has kEscapeSlack bytes of room beyond the escaped text, and the last bytes of a text
/// (short keys and values mostly) are copied as one word when none of them needs an escape.
template <bool kTwice, bool kSlack = false>
char* writeEscaped(char* out, std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
        const auto left = static_cast<std::size_t>(end - p);
        std::uint64_t word;
        if (left >= 8) {
            std::memcpy(&word, p, sizeof word);
        } else if constexpr (kSlack) {
            word = lastBytesPadded(p, left);
        } else {
            // The last few bytes, one at a time, where there is no room to copy a word.
            out = escapedByte<kTwice>(out, static_cast<unsigned char>(*p++));
            continue;
        }
        // The word is copied whole; the text goes on after its bytes that need no escape, up to the first
        // that does, which is escaped on its own.
        std::memcpy(out, &word, sizeof word);
        const std::uint64_t special = bytesNeedingEscape(word);
        if (special == 0) {
            const std::size_t step = std::min<std::size_t>(left, 8);
            out += step;
            p += step;
            continue;
        }
        const auto plain = static_cast<std::size_t>(std::countr_zero(special) / 8);
        out += plain;
        p += plain;
        out = escapedByte<kTwice>(out, static_cast<unsigned char>(*p++));
    }
    return out;
}

} // namespace tallisk
