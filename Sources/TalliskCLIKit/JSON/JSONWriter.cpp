// Writing JSON text: the one place for escaping, numbers, separators, indentation and the order of members.
#include "TalliskCLIKit/JSON/JSONWriter.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace tallisk {

namespace {

// Nonzero for the bytes a JSON string cannot carry as they are; the value is the letter of the
// short escape, or 'u' for \u00XX.
constexpr std::array<char, 256> makeEscapeTable() {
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
}

constexpr std::array<char, 256> kEscapes = makeEscapeTable();

// The high bit of each of eight bytes that is a quote or a backslash. A byte is zero in `x` exactly when
// (x - 1) sets its high bit without x having it set; a borrow can mark bytes after the first such byte too,
// so only the lowest bit set is sure to mark one, which is all that is asked of it.
inline std::uint64_t quotesAndBackslashes(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const std::uint64_t quotes = word ^ (ones * static_cast<unsigned char>('"'));
    const std::uint64_t slashes = word ^ (ones * static_cast<unsigned char>('\\'));
    return (((quotes - ones) & ~quotes) | ((slashes - ones) & ~slashes)) & highs;
}

inline std::uint64_t quotesAndBackslashes(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return quotesAndBackslashes(word);
}

// The high bit of each of eight bytes that is a quote, a backslash or below 0x20; as with
// quotesAndBackslashes, only the lowest bit set is sure to mark one.
inline std::uint64_t bytesNeedingEscape(std::uint64_t word) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // Bytes >= 0x80 are excluded by `~word` so that UTF-8 text never trips the control test.
    const std::uint64_t controls = (word - ones * 0x20) & ~word & highs;
    return controls | quotesAndBackslashes(word);
}

// Eight bytes at a time: true when none of them is a quote, a backslash or below 0x20, which is
// the usual case for long runs of text.
inline bool wordNeedsNoEscape(std::uint64_t word) { return bytesNeedingEscape(word) == 0; }

inline bool wordNeedsNoEscape(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return wordNeedsNoEscape(word);
}

// The last 1 to 7 bytes of a text as one word, in memory order, the rest of it filled with a letter that
// needs no escape.
inline std::uint64_t lastBytesPadded(const char* p, std::size_t count) {
    const std::uint64_t filled = ~std::uint64_t{0} << (8 * count);
    return shortBytesAsWord(p, count) | (0x6161616161616161ULL & filled);
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Beyond this magnitude whole numbers take the exponent form, as JavaScript writes them.
constexpr double kLargestPlainWholeNumber = 1e21;
constexpr double kTwoToThe63 = 9223372036854775808.0;

// Exact doubles, all of them.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The powers of ten from 0.0001 to 1e15, where a fraction written with fifteen significant digits needs one
// decimal fewer.
constexpr double kDecimalSteps[] = {1e-4, 1e-3, 1e-2, 1e-1, 1e0,  1e1,  1e2,  1e3,  1e4,  1e5,
                                    1e6,  1e7,  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// {fmt} writes a double in at most 24 characters; the room here leaves a margin for any release of it.
constexpr std::size_t kLongestFormattedDouble = 40;

// The shortest digits that read back to a double: its magnitude is `digits` times ten to the power
// `exponent`, `digits` having no leading or trailing zero.
struct ShortestDigits {
    char digits[kLongestFormattedDouble];
    int count = 0;
    int exponent = 0;
};

// Measured data (distances, paces, coordinates) is mostly fractions with a few decimals, for which the
// general shortest-digit search is the most expensive step of writing. A fraction that reads back exactly
// from at most 15 significant digits has only one such form (no two of them read back to the same double),
// so rounding it to 15 digits and dropping the trailing zeros gives its shortest digits. Returns false
// for other numbers, and for magnitudes outside [0.0001, 1e15), where the scaling is not worth it.
bool findShortFractionDigits(double magnitude, ShortestDigits& shortest) {
    if (!(magnitude >= 1e-4 && magnitude < 1e15)) {
        return false;
    }
    // Fifteen significant digits: 14 decimals for [1, 10), one fewer per digit before the point, one more
    // per zero after it. The power of ten below the magnitude is the one below its power of two (1233 / 4096
    // is log10(2) closely enough for these exponents) or the next. A magnitude next to a power of ten may be
    // given one decimal too many or too few; the checks below then send it on to the general search.
    std::uint64_t bits;
    std::memcpy(&bits, &magnitude, sizeof bits);
    // From -5 (for 2^-14 <= magnitude < 2^-13) to 14.
    int tens = ((static_cast<int>(bits >> 52) - 1023) * 1233) >> 12;
    if (magnitude >= kDecimalSteps[tens + 5]) {
        ++tens;
    }
    auto decimals = static_cast<std::size_t>(14 - tens);
    const double scaled = std::nearbyint(magnitude * kPowersOfTen[decimals]);
    // Both operands are exact and division rounds correctly, so this is what reading the decimal text
    // back gives.
    if (scaled >= 1e15 || scaled / kPowersOfTen[decimals] != magnitude) {
        return false;
    }
    // The trailing zeros go by division, so that only the digits that remain are turned into text.
    auto digits = static_cast<std::uint64_t>(scaled);
    if (decimals > 8 && digits % 100'000'000 == 0) {
        digits /= 100'000'000;
        decimals -= 8;
    }
    if (decimals > 4 && digits % 10'000 == 0) {
        digits /= 10'000;
        decimals -= 4;
    }
    if (decimals > 2 && digits % 100 == 0) {
        digits /= 100;
        decimals -= 2;
    }
    if (decimals > 1 && digits % 10 == 0) {
        digits /= 10;
        decimals -= 1;
    }
    char* const end = std::to_chars(shortest.digits, shortest.digits + sizeof shortest.digits, digits).ptr;
    shortest.count = static_cast<int>(end - shortest.digits);
    shortest.exponent = -static_cast<int>(decimals);
    return true;
}

// The general search, by {fmt}. Its own choice between fixed and exponent notation differs from the one
// this writer keeps, and may change between its releases, so only its digits and exponent are taken from
// what it writes.
ShortestDigits findShortestDigits(double magnitude) {
    char text[kLongestFormattedDouble];
    const char* const end = fmt::format_to(text, FMT_COMPILE("{}"), magnitude);
    ShortestDigits shortest;
    // The usual exponent form, "d.ddde-XX" or "de+XXX", read without a scan.
    const auto length = end - text;
    for (const int exponentDigits : {2, 3}) {
        const char* const e = end - exponentDigits - 2;
        if (length < exponentDigits + 3 || *e != 'e' || (length > 1 && text[1] != '.' && e != text + 1)) {
            continue;
        }
        int written = 0;
        for (const char* p = e + 2; p != end; ++p) {
            written = written * 10 + (*p - '0');
        }
        shortest.digits[0] = text[0];
        const char* const rest = e == text + 1 ? e : text + 2;
        shortest.count = static_cast<int>(std::copy(rest, e, shortest.digits + 1) - shortest.digits);
        shortest.exponent = (e[1] == '-' ? -written : written) - (shortest.count - 1);
        return shortest;
    }
    int fractionDigits = 0;
    bool inFraction = false;
    const char* p = text;
    for (; p != end && *p != 'e'; ++p) {
        if (*p == '.') {
            inFraction = true;
            continue;
        }
        fractionDigits += inFraction ? 1 : 0;
        if (shortest.count > 0 || *p != '0') {
            shortest.digits[shortest.count++] = *p;
        }
    }
    if (p != end) {
        ++p;
        const bool negative = *p == '-';
        if (*p == '-' || *p == '+') {
            ++p;
        }
        int written = 0;
        for (; p != end; ++p) {
            written = written * 10 + (*p - '0');
        }
        shortest.exponent = negative ? -written : written;
    }
    shortest.exponent -= fractionDigits;
    // Whole numbers in fixed notation come padded with zeros.
    while (shortest.count > 1 && shortest.digits[shortest.count - 1] == '0') {
        --shortest.count;
        ++shortest.exponent;
    }
    return shortest;
}

// A whole number from 2^63 up to below 2^74 in full: every digit of the double's exact value, as "%.0f"
// prints it. The value is its 53-bit significand shifted left by 11 to 21 bits, so it fits three 32-bit
// limbs, divided down by 10^9 for nine digits at a time.
char* writeWholeNumber(char* out, double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const auto shift = static_cast<unsigned>((bits >> 52) & 0x7FF) - 1075U;
    const std::uint64_t significand = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    const std::uint64_t low = significand << shift;
    const std::uint64_t high = significand >> (64U - shift);
    std::uint32_t limbs[] = {static_cast<std::uint32_t>(high), static_cast<std::uint32_t>(low >> 32),
                             static_cast<std::uint32_t>(low)};
    constexpr std::uint64_t kBillion = 1'000'000'000;
    std::uint32_t chunks[3] = {};
    std::size_t chunkCount = 0;
    while ((limbs[0] | limbs[1] | limbs[2]) != 0) {
        std::uint64_t remainder = 0;
        for (std::uint32_t& limb : limbs) {
            const std::uint64_t current = (remainder << 32) | limb;
            limb = static_cast<std::uint32_t>(current / kBillion);
            remainder = current % kBillion;
        }
        chunks[chunkCount++] = static_cast<std::uint32_t>(remainder);
    }
    if (value < 0) {
        *out++ = '-';
    }
    out = std::to_chars(out, out + 10, chunks[chunkCount - 1]).ptr;
    for (std::size_t i = chunkCount - 1; i-- > 0;) {
        char nine[9];
        char* const end = std::to_chars(nine, nine + sizeof nine, chunks[i]).ptr;
        out = std::fill_n(out, nine + sizeof nine - end, '0');
        out = std::copy(nine, end, out);
    }
    return out;
}

// The shortest form that reads back, in fixed notation when that is no longer than the exponent one
// ("0.001", "123.25", "1e-05", "1.5e+300"), with an exponent of at least two digits.
char* writeShortestForm(char* out, double value, const ShortestDigits& shortest) {
    const int count = shortest.count;
    const int exponent = shortest.exponent;
    // Fixed notation takes count + exponent characters for exponent >= 0 and, below that, one more for the
    // point, or 2 - exponent for "0.00ddd"; the exponent notation takes count + 5 ("d.dde+XX"), one less
    // for a single digit.
    const bool fixed = count == 1 ? exponent >= -3 && exponent <= 4 : exponent >= -(count + 3) && exponent <= 5;
    if (fixed && exponent >= 0) {
        // Only a whole number from 1e21 to below 1e22 gets here; its shortest digits may differ from its
        // exact value, and fixed notation writes the exact one.
        return writeWholeNumber(out, value);
    }
    if (value < 0) {
        *out++ = '-';
    }
    const char* const digits = shortest.digits;
    if (fixed) {
        const int wholeDigits = count + exponent;
        if (wholeDigits > 0) {
            out = std::copy(digits, digits + wholeDigits, out);
            *out++ = '.';
            return std::copy(digits + wholeDigits, digits + count, out);
        }
        *out++ = '0';
        *out++ = '.';
        out = std::fill_n(out, -wholeDigits, '0');
        return std::copy(digits, digits + count, out);
    }
    *out++ = digits[0];
    if (count > 1) {
        *out++ = '.';
        out = std::copy(digits + 1, digits + count, out);
    }
    *out++ = 'e';
    int scientific = exponent + count - 1;
    *out++ = scientific < 0 ? '-' : '+';
    scientific = std::abs(scientific);
    if (scientific >= 100) {
        *out++ = static_cast<char>('0' + scientific / 100);
    }
    *out++ = static_cast<char>('0' + scientific / 10 % 10);
    *out++ = static_cast<char>('0' + scientific % 10);
    return out;
}

// The usual measured value, a fraction of at most three decimals below 1e12 (54.33, 108.5, 0.125), written
// without a search: the number of thousandths nearest to it is its only text of three decimals that reads
// back to it (doubles this small are closer together than 0.001), so when that one reads back, it is the
// shortest text with its zeros dropped, in fixed notation. Returns nullptr for any other number.
char* writeFewDecimals(char* out, double value, double magnitude) {
    if (!(magnitude >= 1e-3 && magnitude < 1e12)) {
        return nullptr;
    }
    auto thousandths = static_cast<std::uint64_t>(magnitude * 1000.0 + 0.5);
    // Exact: the thousandths are below 2^53, and the quotient is rounded as reading the text rounds it.
    if (static_cast<double>(thousandths) / 1000.0 != magnitude) {
        return nullptr;
    }
    std::uint64_t scale = 1000;
    int decimals = 3;
    // The value is not whole, so at most two zeros end its thousandths.
    if (thousandths % 10 == 0) {
        thousandths /= 10;
        scale = 100;
        decimals = 2;
        if (thousandths % 10 == 0) {
            thousandths /= 10;
            scale = 10;
            decimals = 1;
        }
    }
    if (value < 0) {
        *out++ = '-';
    }
    out = std::to_chars(out, out + kLongestJSONNumber, thousandths / scale).ptr;
    *out++ = '.';
    auto fraction = static_cast<unsigned>(thousandths % scale);
    for (int digit = decimals - 1; digit >= 0; --digit) {
        out[digit] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    return out + decimals;
}

// The most bytes one byte of text takes when escaped twice (\\u00XX).
constexpr std::size_t kLongestTwiceEscapedJSONText = 7;

// Room the writer asks beyond the escaped text, so that the last bytes of a text can be copied as one word.
constexpr std::size_t kEscapeSlack = 8;

// One byte of text as a JSON string holds it: itself, or its escape (escaped once more with kTwice).
template <bool kTwice>
char* escapedByte(char* out, unsigned char byte) {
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

// Escapes once, or twice: the escape sequence of the first pass escaped again, as the text of a JSON string
// whose value is itself JSON text holding the string. Bytes that need no escape need none the second time.
// With kSlack, `out` has kEscapeSlack bytes of room beyond the escaped text, and the last bytes of a text
// (short keys and values mostly) are copied as one word when none of them needs an escape.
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

} // namespace

char* writeEscapedJSONText(char* out, std::string_view text) { return writeEscaped<false>(out, text); }

JSONStringMeasure measureJSONString(std::string_view text) {
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const char* const data = text.data();
    const std::size_t size = text.size();
    JSONStringMeasure measure{size + 2, false};
    std::uint64_t highBits = 0;
    std::size_t i = 0;
    while (i < size) {
        if (i + 8 <= size && wordNeedsNoEscape(data + i)) {
            std::uint64_t word;
            std::memcpy(&word, data + i, sizeof word);
            highBits |= word;
            i += 8;
            continue;
        }
        const auto byte = static_cast<unsigned char>(data[i]);
        highBits |= byte;
        const char escape = kEscapes[byte];
        if (escape != 0) {
            measure.length += escape == 'u' ? 5 : 1;
        }
        ++i;
    }
    measure.hasNonASCII = (highBits & highs) != 0;
    return measure;
}

char* writeJSONNumber(char* out, double value) {
    if (!std::isfinite(value)) {
        throw JSONWriteError(std::isnan(value) ? "A JSON number cannot be NaN." : "A JSON number cannot be infinite.");
    }
    const double magnitude = std::fabs(value);
    if (value == std::trunc(value) && magnitude < kLargestPlainWholeNumber) {
        if (magnitude < kTwoToThe63) {
            if (value == 0.0 && std::signbit(value)) {
                // Kept so that the text reads back to the very same double.
                *out++ = '-';
                *out++ = '0';
                return out;
            }
            return std::to_chars(out, out + kLongestJSONNumber, static_cast<std::int64_t>(value)).ptr;
        }
        return writeWholeNumber(out, value);
    }
    if (char* const end = writeFewDecimals(out, value, magnitude)) {
        return end;
    }
    ShortestDigits shortest;
    if (!findShortFractionDigits(magnitude, shortest)) {
        shortest = findShortestDigits(magnitude);
    }
    return writeShortestForm(out, value, shortest);
}

// MARK: - JSONTextWriter

namespace {

// Room for the usual small values before the first hand-on; it grows to a piece when a text is large.
constexpr std::size_t kFirstBufferSize = 1024;
// Pieces handed to a string: large enough that appending them costs little, small enough to stay in cache.
constexpr std::size_t kStringPieceSize = std::size_t{1} << 16;
// Sinks asking for larger pieces get them through a few hand-ons of the buffer instead.
constexpr std::size_t kLargestPieceBuffer = std::size_t{4} << 20;
// Long texts are escaped a slice at a time, so no buffer needs room for six times a whole text.
constexpr std::size_t kEscapeSlice = 4096;

} // namespace

JSONTextWriter::JSONTextWriter(std::string& out, JSONStyle style)
    : out_(&out), pieceSize_(kStringPieceSize), pretty_(style != JSONStyle::compact),
      inString_(style == JSONStyle::prettyInString) {
    buffer_.resize(kFirstBufferSize);
    cursor_ = buffer_.data();
    end_ = cursor_ + buffer_.size();
}

JSONTextWriter::JSONTextWriter(const std::function<void(std::string_view)>& sink, std::size_t pieceSize,
                               JSONStyle style)
    : sink_(&sink), pieceSize_(std::max<std::size_t>(pieceSize, 1)), pretty_(style != JSONStyle::compact),
      inString_(style == JSONStyle::prettyInString) {
    buffer_.resize(std::min(pieceSize_, kLargestPieceBuffer) + kFirstBufferSize);
    cursor_ = buffer_.data();
    end_ = cursor_ + buffer_.size();
}

JSONTextWriter::JSONTextWriter(const std::function<void(std::string_view)>& sink, std::size_t pieceSize,
                               JSONStyle style, std::string& room)
    : sink_(&sink), pieceSize_(std::max<std::size_t>(pieceSize, 1)), pretty_(style != JSONStyle::compact),
      inString_(style == JSONStyle::prettyInString), lender_(&room) {
    buffer_.swap(room);
    const std::size_t size = std::min(pieceSize_, kLargestPieceBuffer) + kFirstBufferSize;
    if (buffer_.size() < size) {
        buffer_.resize(size);
    }
    cursor_ = buffer_.data();
    end_ = cursor_ + buffer_.size();
}

JSONTextWriter::JSONTextWriter(JSONTextWriter& outer, JSONStyle style)
    : out_(outer.out_), sink_(outer.sink_), pieceSize_(outer.pieceSize_), pretty_(style != JSONStyle::compact),
      inString_(style == JSONStyle::prettyInString), outer_(&outer) {
    const auto used = outer.cursor_ - outer.buffer_.data();
    buffer_.swap(outer.buffer_);
    cursor_ = buffer_.data() + used;
    end_ = buffer_.data() + buffer_.size();
    outer.cursor_ = nullptr;
    outer.end_ = nullptr;
}

void JSONTextWriter::giveBack() noexcept {
    const auto used = cursor_ - buffer_.data();
    outer_->buffer_.swap(buffer_);
    outer_->cursor_ = outer_->buffer_.data() + used;
    outer_->end_ = outer_->buffer_.data() + outer_->buffer_.size();
    outer_ = nullptr;
    // Nothing is left to hand on: the text went on with the buffer.
    out_ = nullptr;
    sink_ = nullptr;
    cursor_ = buffer_.data();
    end_ = cursor_;
}

JSONTextWriter::~JSONTextWriter() {
    if (outer_ != nullptr) {
        giveBack();
        return;
    }
    if (lender_ != nullptr) {
        lender_->swap(buffer_);
        return;
    }
    if (out_ != nullptr) {
        try {
            flush();
        } catch (const std::bad_alloc&) {
            // Out of memory while unwinding or finishing: the string keeps what it had.
        }
    }
}

void JSONTextWriter::finish() {
    if (outer_ != nullptr) {
        giveBack();
        return;
    }
    flush();
}

void JSONTextWriter::flush() {
    const auto size = static_cast<std::size_t>(cursor_ - buffer_.data());
    if (size == 0) {
        return;
    }
    // Emptied first, so that a sink that throws does not see the same piece twice.
    cursor_ = buffer_.data();
    handOn(std::string_view(buffer_.data(), size));
}

void JSONTextWriter::handOn(std::string_view text) {
    if (out_ != nullptr) {
        out_->append(text);
    } else {
        (*sink_)(text);
    }
}

void JSONTextWriter::makeRoom(std::size_t count) {
    flush();
    if (buffer_.size() < count) {
        buffer_.resize(std::max(buffer_.size() * 2, count));
        cursor_ = buffer_.data();
        end_ = cursor_ + buffer_.size();
    }
}

void JSONTextWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (depth_ == 0) {
        return;
    }
    const std::size_t spaces = pretty_ ? static_cast<std::size_t>(depth_) * 2 : 0;
    char* out = room(3 + spaces);
    if (!first_) {
        *out++ = ',';
    }
    if (pretty_) {
        if (inString_) {
            *out++ = '\\';
            *out++ = 'n';
        } else {
            *out++ = '\n';
        }
        out = std::fill_n(out, spaces, ' ');
    }
    cursor_ = out;
    first_ = false;
}

void JSONTextWriter::open(char bracket) {
    beforeValue();
    *room(1) = bracket;
    ++cursor_;
    ++depth_;
    first_ = true;
}

void JSONTextWriter::close(char bracket) {
    --depth_;
    const std::size_t spaces = pretty_ ? static_cast<std::size_t>(depth_) * 2 : 0;
    char* out = room(3 + spaces);
    // An empty container stays on one line: "{}" or "[]".
    if (pretty_ && !first_) {
        if (inString_) {
            *out++ = '\\';
            *out++ = 'n';
        } else {
            *out++ = '\n';
        }
        out = std::fill_n(out, spaces, ' ');
    }
    *out++ = bracket;
    cursor_ = out;
    first_ = false;
    flushIfFull();
}

void JSONTextWriter::escaped(std::string_view text) {
    while (!text.empty()) {
        const std::string_view slice = text.substr(0, kEscapeSlice);
        cursor_ = inString_
                      ? writeEscaped<true, true>(room(kLongestTwiceEscapedJSONText * slice.size() + kEscapeSlack), slice)
                      : writeEscaped<false, true>(room(kLongestEscapedJSONText * slice.size() + kEscapeSlack), slice);
        text.remove_prefix(slice.size());
    }
}

void JSONTextWriter::quote() {
    char* out = room(2);
    if (inString_) {
        *out++ = '\\';
    }
    *out++ = '"';
    cursor_ = out;
}

void JSONTextWriter::literal(std::string_view text) {
    cursor_ = std::copy(text.begin(), text.end(), room(text.size()));
}

// Keys and most string values are short: their quotes and escaped text are written into one room.
char* JSONTextWriter::quoted(std::string_view text) {
    char* out = room(kLongestTwiceEscapedJSONText * text.size() + 4 + kEscapeSlack);
    if (inString_) {
        *out++ = '\\';
        *out++ = '"';
        out = writeEscaped<true, true>(out, text);
        *out++ = '\\';
    } else {
        *out++ = '"';
        out = writeEscaped<false, true>(out, text);
    }
    *out++ = '"';
    return out;
}

void JSONTextWriter::key(std::string_view text) {
    beforeValue();
    if (text.size() > kEscapeSlice) {
        quote();
        escaped(text);
        quote();
        literal(pretty_ ? kPrettyKeySeparator : std::string_view(":", 1));
    } else {
        // The separator goes into the room made for the quoted key, whose slack is more than it needs.
        static_assert(kEscapeSlack >= kPrettyKeySeparator.size());
        char* out = quoted(text);
        if (pretty_) {
            out = std::copy(kPrettyKeySeparator.begin(), kPrettyKeySeparator.end(), out);
        } else {
            *out++ = ':';
        }
        cursor_ = out;
    }
    afterKey_ = true;
}

void JSONTextWriter::string(std::string_view text) {
    if (text.size() > kEscapeSlice) {
        beginString();
        escaped(text);
        endString();
        return;
    }
    beforeValue();
    cursor_ = quoted(text);
    flushIfFull();
}

void JSONTextWriter::beginString() {
    beforeValue();
    quote();
}

void JSONTextWriter::stringPart(std::string_view text) {
    escaped(text);
    flushIfFull();
}

void JSONTextWriter::endString() {
    quote();
    flushIfFull();
}

void JSONTextWriter::number(double value) {
    if (!std::isfinite(value)) {
        // Refused before the separator is written, so the text so far stays well formed.
        char unused[kLongestJSONNumber];
        writeJSONNumber(unused, value);
    }
    beforeValue();
    cursor_ = writeJSONNumber(room(kLongestJSONNumber), value);
    flushIfFull();
}

void JSONTextWriter::integer(std::int64_t value) {
    beforeValue();
    char* out = room(kLongestJSONNumber);
    cursor_ = std::to_chars(out, out + kLongestJSONNumber, value).ptr;
    flushIfFull();
}

void JSONTextWriter::boolean(bool value) {
    beforeValue();
    literal(value ? "true" : "false");
    flushIfFull();
}

void JSONTextWriter::raw(std::string_view json) {
    beforeValue();
    if (json.size() <= pieceSize_) {
        literal(json);
    } else {
        // A large text goes on as it is rather than through the buffer, into a string with room for what
        // usually follows it (the closing brackets of a message), so that no second copy is made for them.
        flush();
        if (out_ != nullptr) {
            out_->reserve(out_->size() + json.size() + kFirstBufferSize);
        }
        handOn(json);
    }
    flushIfFull();
}

void JSONTextWriter::raw(const std::vector<std::string>& pieces) { rawPieces(pieces); }

void JSONTextWriter::raw(const std::vector<std::string_view>& pieces) { rawPieces(pieces); }

template <class Pieces>
void JSONTextWriter::rawPieces(const Pieces& pieces) {
    beforeValue();
    std::size_t total = 0;
    for (const auto& piece : pieces) {
        total += piece.size();
    }
    flush();
    if (out_ != nullptr) {
        // Room for the whole text and what usually follows it (closing brackets), so that appending it
        // allocates once.
        out_->reserve(out_->size() + total + kFirstBufferSize);
    }
    for (const auto& piece : pieces) {
        handOn(std::string_view(piece));
    }
}

void JSONTextWriter::null() {
    beforeValue();
    literal("null");
    flushIfFull();
}

// MARK: - JSONPrettyInStringConverter

namespace {

static_assert(std::endian::native == std::endian::little, "the first byte of a word read from text is its lowest");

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

// The indentation of shallow lines, copied whole and cut to length.
constexpr std::array<char, 32> kSpaces = [] {
    std::array<char, 32> spaces{};
    spaces.fill(' ');
    return spaces;
}();

// Room for what one step of the conversion outside a string writes beyond the indentation: a comma, a line
// break and a bracket or the longest number, and the whole of kSpaces however little of it counts.
constexpr std::size_t kConversionStepRoom = 3 + kSpaces.size() + kLongestJSONNumber;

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
    char* cursor = out.cursor_;
    char* limit = out.end_;
    const char* full = out.buffer_.data() + out.pieceSize_;
    // Hands on a full piece and makes room for `count` more bytes.
    const auto reserve = [&](std::size_t count) {
        if (cursor >= full || static_cast<std::size_t>(limit - cursor) < count) {
            out.cursor_ = cursor;
            out.flushIfFull();
            cursor = out.room(count);
            limit = out.end_;
            full = out.buffer_.data() + out.pieceSize_;
        }
    };
    // A line break as it reads inside a string, and the indentation of the current depth.
    const auto newLine = [&cursor, &depth] {
        *cursor++ = '\\';
        *cursor++ = 'n';
        const auto spaces = static_cast<std::size_t>(depth) * 2;
        if (spaces <= kSpaces.size()) {
            // A fixed-size copy, cheaper than a call for the few spaces of most lines.
            std::memcpy(cursor, kSpaces.data(), kSpaces.size());
            cursor += spaces;
        } else {
            cursor = std::fill_n(cursor, spaces, ' ');
        }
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
        reserve(static_cast<std::size_t>(depth) * 2 + kConversionStepRoom);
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
    out.cursor_ = cursor;
    out.flushIfFull();
}

} // namespace tallisk
