// Writing numbers as JSON text: std::to_chars where the standard library has it for doubles, {fmt} where it
// does not (Apple's before macOS 13.3), and fast paths for fractions of a few decimals.
#include "JSON/JSONNumbers.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tallisk {

namespace {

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

// A whole number below kLargestPlainWholeNumber in full, every digit of its exact value.
char* writeWholeNumberByFmt(char* out, double value) { return fmt::format_to(out, FMT_COMPILE("{:.0f}"), value); }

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
// general shortest-digit search is the most expensive step of writing. Measured with callgrind: a coordinate
// of six decimals takes about 125 instructions fewer here than through std::to_chars, a number of seventeen
// digits about 45 more for the test; reading and printing the 10 MB workout log as `call` does takes 592
// million instructions with this path and 651 million without, a 10 MB recorded route 509 and 501 million. A fraction that reads back exactly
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

// The shortest digits by {fmt}. Its own choice between fixed and exponent notation differs from
// std::to_chars', and may change between its releases, so only its digits and exponent are taken from what
// it writes.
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
        return writeWholeNumberByFmt(out, value);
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
// shortest text with its zeros dropped, in fixed notation. Returns nullptr for any other number. Measured
// with callgrind: about 325 instructions fewer than through std::to_chars for a number of two decimals, about
// 50 more for the test for one of other kinds.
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

} // namespace

char* writeJSONNumberByFmt(char* out, double value, bool whole) {
    if (whole) {
        return writeWholeNumberByFmt(out, value);
    }
    return writeShortestForm(out, value, findShortestDigits(std::fabs(value)));
}

char* writeJSONNumberByToChars(char* out, double value, bool whole) {
    return whole ? std::to_chars(out, out + kLongestJSONNumber, value, std::chars_format::fixed).ptr
                 : std::to_chars(out, out + kLongestJSONNumber, value).ptr;
}

char* writeJSONNumber(char* out, double value) {
    if (!std::isfinite(value)) {
        throw JSONWriteError(std::isnan(value) ? "A JSON number cannot be NaN." : "A JSON number cannot be infinite.");
    }
    const double magnitude = std::fabs(value);
    const bool whole = value == std::trunc(value) && magnitude < kLargestPlainWholeNumber;
    if (whole && magnitude < kTwoToThe63) {
        if (value == 0.0 && std::signbit(value)) {
            // Kept so that the text reads back to the very same double.
            *out++ = '-';
            *out++ = '0';
            return out;
        }
        return std::to_chars(out, out + kLongestJSONNumber, static_cast<std::int64_t>(value)).ptr;
    }
    if (!whole) {
        if (char* const end = writeFewDecimals(out, value, magnitude)) {
            return end;
        }
        if (ShortestDigits shortest; findShortFractionDigits(magnitude, shortest)) {
            return writeShortestForm(out, value, shortest);
        }
    }
    if (TALLISK_HAS_FLOATING_POINT_TO_CHARS) {
        return writeJSONNumberByToChars(out, value, whole);
    }
    return writeJSONNumberByFmt(out, value, whole);
}

} // namespace tallisk
