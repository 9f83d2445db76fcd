// The pretty-from-compact converter: the pretty text of a value, as it stands inside a JSON string, made from
// its compact text without reading the value again.
#include "TalliskCLIKit/JSON/JSONWriter.h"

#include "JSON/JSONEscaping.h"
#include "JSON/JSONPrettyLayout.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace tallisk {

namespace {

// What a byte of compact text outside strings is to the conversion.
enum class CompactByte : unsigned char { value, open, close, comma, colon, quote };

constexpr std::array<CompactByte, 256> makeCompactByteTable() {
    std::array<CompactByte, 256> table{};
    table['{'] = CompactByte::open;
    table['['] = CompactByte::open;
    table['}'] = CompactByte::close;
    table[']'] = CompactByte::close;
    table[','] = CompactByte::comma;
    table[':'] = CompactByte::colon;
    table['"'] = CompactByte::quote;
    return table;
}

constexpr std::array<CompactByte, 256> kCompactBytes = makeCompactByteTable();

// Room for what one step of the conversion outside a string writes beyond the indentation: a comma, a line
// break and a bracket or the longest number, and the whole of the indentation copied for shallow lines.
constexpr std::size_t kConversionStepRoom =
    1 + kLongestPrettyLineBreak + kPrettyIndentation.size() + kLongestJSONNumber;

} // namespace

void JSONPrettyInStringConverter::convert(std::string_view compact, JSONTextWriter& out) {
    const char* p = compact.data();
    const char* const end = p + compact.size();
    // The state and the writer's buffer are kept in locals: the bytes written through the cursor could
    // otherwise be taken to change them, and each would be read again after every byte.
    int depth = depth_;
    bool inString = inString_;
    bool afterBackslash = afterBackslash_;
    bool afterOpen = afterOpen_;
    JSONTextWriter::Output room = out.output(0);
    char* cursor = room.next;
    // Hands on a full piece and makes room for `count` more bytes.
    const auto reserve = [&](std::size_t count) {
        if (cursor >= room.full || static_cast<std::size_t>(room.end - cursor) < count) {
            out.advance(cursor);
            room = out.output(count);
            cursor = room.next;
        }
    };
    // A line break as it reads inside a string, and the indentation of the current depth.
    const auto newLine = [&cursor, &depth] {
        cursor = writePrettyLineBreak<true>(cursor, static_cast<std::size_t>(depth), true);
    };
    // The text of a string up to its closing quote, or to the end of the piece; a slice at a time, in which
    // a byte takes at most two.
    const auto copyString = [&] {
        while (p != end) {
            const auto slice = std::min<std::size_t>(static_cast<std::size_t>(end - p), kEscapeSlice);
            reserve(2 * slice + 8);
            const char* const stop = p + slice;
            while (p != stop) {
                if (afterBackslash) {
                    // The escaped byte: a quote or backslash is escaped again, any other letter stays.
                    if (*p == '"' || *p == '\\') {
                        *cursor++ = '\\';
                    }
                    *cursor++ = *p++;
                    afterBackslash = false;
                    continue;
                }
                if (stop - p >= 8) {
                    // Eight bytes are copied; the cursor moves up to the first that needs an escape.
                    const std::uint64_t special = quotesAndBackslashes(p);
                    std::memcpy(cursor, p, 8);
                    if (special == 0) {
                        cursor += 8;
                        p += 8;
                        continue;
                    }
                    const auto plain = std::countr_zero(special) / 8;
                    cursor += plain;
                    p += plain;
                } else if (*p != '"' && *p != '\\') {
                    *cursor++ = *p++;
                    continue;
                }
                const char byte = *p++;
                *cursor++ = '\\';
                *cursor++ = byte;
                if (byte == '"') {
                    inString = false;
                    return;
                }
                afterBackslash = true;
            }
        }
    };
    if (inString) {
        copyString();
    }
    while (p != end) {
        reserve(static_cast<std::size_t>(depth) * kPrettyIndentWidth + kConversionStepRoom);
        const char byte = *p;
        // In the order of how often each comes: the quotes of keys and strings, then commas, numbers and
        // literals, closing and opening brackets (a key's colon is written with the key).
        if (byte == '"') {
            if (afterOpen) {
                newLine();
                afterOpen = false;
            }
            *cursor++ = '\\';
            *cursor++ = '"';
            ++p;
            inString = true;
            copyString();
            // A key's colon follows at once: written here, without another turn of the loop.
            if (!inString && p != end && *p == ':') {
                cursor = std::copy(kPrettyKeySeparator.begin(), kPrettyKeySeparator.end(), cursor);
                ++p;
            }
        } else if (byte == ',') {
            *cursor++ = ',';
            newLine();
            ++p;
        } else if (const CompactByte kind = kCompactBytes[static_cast<unsigned char>(byte)]; kind == CompactByte::value) {
            // A number, true, false or null, or the part of one that this piece holds, in steps that stay
            // within the room made.
            if (afterOpen) {
                newLine();
                afterOpen = false;
            }
            for (const char* const stop = p + std::min<std::ptrdiff_t>(end - p, kLongestJSONNumber);
                 p != stop && kCompactBytes[static_cast<unsigned char>(*p)] == CompactByte::value;) {
                *cursor++ = *p++;
            }
        } else if (kind == CompactByte::close) {
            --depth;
            if (!afterOpen) {
                newLine();
            }
            *cursor++ = byte;
            afterOpen = false;
            ++p;
        } else if (kind == CompactByte::open) {
            if (afterOpen) {
                newLine();
            }
            *cursor++ = byte;
            ++depth;
            afterOpen = true;
            ++p;
        } else {
            // A colon whose key ended the previous piece.
            cursor = std::copy(kPrettyKeySeparator.begin(), kPrettyKeySeparator.end(), cursor);
            ++p;
        }
    }
    depth_ = depth;
    inString_ = inString;
    afterBackslash_ = afterBackslash;
    afterOpen_ = afterOpen;
    out.advance(cursor);
}

} // namespace tallisk
