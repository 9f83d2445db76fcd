// Binary data in MCP messages as data URLs: Base64 both ways, and the data URLs that tool arguments may hold.
#include "TalliskCLIKit/MCP/MCPDataURL.h"

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tallisk {
namespace {

// A digit's position is its value, so base64Digit must stay the exact inverse of this order.
constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and cuts them into four digits of six bits, highest first. One or
// two bytes left over are filled up with zero bits and "=". The two bytes of "Hi", 0x48 and 0x69,
// give the digits 18, 6 and 36, written as "SGk=".
void appendBase64(std::string& out, std::string_view bytes) {
    std::size_t index = 0;
    // The step through unsigned char matters where char is signed: byte 0xFF would otherwise widen
    // to 0xFFFFFFFF and spoil the other bytes of its group.
    auto byteAt = [&](std::size_t position) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[position])); };
    for (; index + 3 <= bytes.size(); index += 3) {
        std::uint32_t group = byteAt(index) << 16 | byteAt(index + 1) << 8 | byteAt(index + 2);
        for (int shift : {18, 12, 6, 0}) {
            out.push_back(kBase64Alphabet[(group >> shift) & 0x3F]);
        }
    }
    std::size_t rest = bytes.size() - index;
    // Eight bits need two digits, the second with four zero bits at its end: the single byte "H"
    // becomes "SA==".
    if (rest == 1) {
        std::uint32_t group = byteAt(index) << 16;
        out.push_back(kBase64Alphabet[(group >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(group >> 12) & 0x3F]);
        out.append("==");
    } else if (rest == 2) {
        std::uint32_t group = byteAt(index) << 16 | byteAt(index + 1) << 8;
        out.push_back(kBase64Alphabet[(group >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(group >> 12) & 0x3F]);
        out.push_back(kBase64Alphabet[(group >> 6) & 0x3F]);
        out.push_back('=');
    }
}

// Gives -1 for everything outside the alphabet, "=" included, which is how decodeBase64 turns down
// padding in the middle of a text.
int base64Digit(char character) {
    if (character >= 'A' && character <= 'Z') {
        return character - 'A';
    }
    if (character >= 'a' && character <= 'z') {
        return character - 'a' + 26;
    }
    if (character >= '0' && character <= '9') {
        return character - '0' + 52;
    }
    if (character == '+') {
        return 62;
    }
    if (character == '/') {
        return 63;
    }
    return -1;
}

// Strict: whole quadruples only, padding only at the very end, no white space.
std::optional<std::string> decodeBase64(std::string_view text) {
    // Empty text passes this test and decodes to zero bytes, so "data:;base64," is a data URL with
    // no content.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    // Counts at most two "=" at the end. In "A===" the remaining one is then met as a digit, and
    // the text is refused.
    if (!text.empty() && text.back() == '=') {
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    }
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    std::uint32_t accumulator = 0;
    std::size_t digits = text.size() - padding;
    for (std::size_t index = 0; index < digits; ++index) {
        int digit = base64Digit(text[index]);
        if (digit < 0) {
            return std::nullopt;
        }
        // Four digits fill 24 bits, which are emitted as three bytes before the accumulator starts
        // again from zero.
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(digit);
        if (index % 4 == 3) {
            bytes.push_back(static_cast<char>((accumulator >> 16) & 0xFF));
            bytes.push_back(static_cast<char>((accumulator >> 8) & 0xFF));
            bytes.push_back(static_cast<char>(accumulator & 0xFF));
            accumulator = 0;
        }
    }
    // Three digits remain, 18 bits, of which the upper 16 are data. "SGk=" leaves 74148 here:
    // shifted right by 10 it is 72, "H", and by 2, with the low byte kept, it is 105, "i". With
    // two "=" there are 12 bits, and a shift by 4 leaves the one byte.
    if (padding == 1) {
        bytes.push_back(static_cast<char>((accumulator >> 10) & 0xFF));
        bytes.push_back(static_cast<char>((accumulator >> 2) & 0xFF));
    } else if (padding == 2) {
        bytes.push_back(static_cast<char>((accumulator >> 4) & 0xFF));
    }
    return bytes;
}

int hexDigit(char character) {
    if (character >= '0' && character <= '9') {
        return character - '0';
    }
    if (character >= 'a' && character <= 'f') {
        return character - 'a' + 10;
    }
    if (character >= 'A' && character <= 'F') {
        return character - 'A' + 10;
    }
    return -1;
}

// A payload without the Base64 marker is text: every "%" must start an escape and the bytes must be UTF-8.
std::optional<std::string> decodePercentEncoding(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] != '%') {
            bytes.push_back(text[index]);
            continue;
        }
        // Both hex digits must lie within the text: "%4" has size 2 and fails at index 0, while
        // "%41" has size 3 and becomes "A".
        if (index + 2 >= text.size()) {
            return std::nullopt;
        }
        int high = hexDigit(text[index + 1]);
        int low = hexDigit(text[index + 2]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<char>(high * 16 + low));
        // Steps over the two hex digits; the loop's own increment steps over the last place of the
        // escape.
        index += 2;
    }
    // Checked after the unescaping, since one character may be spread over several escapes, as in
    // "%C3%A9".
    if (!simdjson::validate_utf8(bytes.data(), bytes.size())) {
        return std::nullopt;
    }
    return bytes;
}

// Both the media type and the charset run up to the next comma or semicolon, which is what this
// test finds.
bool isDataURLParameterCharacter(char character) { return character != ',' && character != ';'; }

} // namespace

// Eats the text from the left in a fixed order: scheme, media type, charset, Base64 marker, comma,
// payload. The scheme and the comma must be there and the three parts between them may be missing.
// Matching is case-sensitive, and any other parameter leaves a semicolon where the comma is due:
// "data:text/plain;x=1,hi" gives nothing.
std::optional<MCPValue::BinaryData> decodeDataURL(std::string_view text) {
    constexpr std::string_view kScheme = "data:";
    constexpr std::string_view kCharset = ";charset=";
    constexpr std::string_view kBase64Marker = ";base64";
    if (text.substr(0, kScheme.size()) != kScheme) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(kScheme.size());

    std::size_t mediaTypeLength = 0;
    while (mediaTypeLength < rest.size() && isDataURLParameterCharacter(rest[mediaTypeLength])) {
        ++mediaTypeLength;
    }
    std::string_view mediaType = rest.substr(0, mediaTypeLength);
    rest.remove_prefix(mediaTypeLength);

    // The charset's name is stepped over and not kept; only an empty one is refused.
    // "data:text/plain;charset=utf-8,hi" yields the bytes "hi" with media type "text/plain".
    if (rest.substr(0, kCharset.size()) == kCharset) {
        std::size_t charsetLength = 0;
        while (kCharset.size() + charsetLength < rest.size() &&
               isDataURLParameterCharacter(rest[kCharset.size() + charsetLength])) {
            ++charsetLength;
        }
        if (charsetLength == 0) {
            return std::nullopt;
        }
        rest.remove_prefix(kCharset.size() + charsetLength);
    }
    bool base64 = false;
    if (rest.substr(0, kBase64Marker.size()) == kBase64Marker) {
        base64 = true;
        rest.remove_prefix(kBase64Marker.size());
    }
    if (rest.empty() || rest.front() != ',') {
        return std::nullopt;
    }
    rest.remove_prefix(1);

    std::optional<std::string> bytes = base64 ? decodeBase64(rest) : decodePercentEncoding(rest);
    if (!bytes) {
        return std::nullopt;
    }
    MCPValue::BinaryData data{std::move(*bytes), std::nullopt};
    // An absent media type stays nullopt instead of becoming an empty string, and dataURL then
    // writes none either.
    if (!mediaType.empty()) {
        data.mediaType = std::string(mediaType);
    }
    return data;
}

// Walks the whole tree and replaces values in place, moving each one out and back in. Strings that
// are no data URL, other scalars and the keys of objects come back unchanged. The recursion goes
// as deep as the value is nested.
MCPValue decodingDataURLs(MCPValue value) {
    if (const std::string* text = value.stringValue()) {
        if (auto data = decodeDataURL(*text)) {
            return MCPValue::binaryData(std::move(data->bytes), std::move(data->mediaType));
        }
    } else if (MCPValue::Array* elements = value.arrayValue()) {
        for (MCPValue& element : *elements) {
            element = decodingDataURLs(std::move(element));
        }
    } else if (MCPValue::Object* members = value.objectValue()) {
        for (auto& member : *members) {
            member.second = decodingDataURLs(std::move(member.second));
        }
    }
    return value;
}

// The payload is written as Base64 whatever the media type, so bytes that are not UTF-8 survive
// too. decodeDataURL reads the result back as long as the media type holds no comma or semicolon.
std::string dataURL(const MCPValue::BinaryData& data) {
    std::string text = "data:";
    if (data.mediaType) {
        text.append(*data.mediaType);
    }
    text.append(";base64,");
    appendBase64(text, data.bytes);
    return text;
}

} // namespace tallisk
