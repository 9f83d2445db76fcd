// Low-level pieces for writing JSON text: strings, numbers and the indentation of the pretty style.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tallisk {

/// Why a value could not be written as JSON (a number that JSON cannot hold).
class JSONWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Appends `text` as a quoted JSON string. Only `"`, `\` and the control characters below U+0020 are
/// escaped (\b \f \n \r \t, otherwise \u00XX); "/" and every other byte are copied as they are,
/// so the caller is responsible for the text being UTF-8.
void appendJSONString(std::string& out, std::string_view text);

/// The most bytes writeEscapedJSONText writes for one byte of text (\u00XX).
inline constexpr std::size_t kLongestEscapedJSONText = 6;

/// Writes `text` escaped as appendJSONString does, without the quotes, to `out`, which must have room
/// for kLongestEscapedJSONText bytes per byte of text; returns the end of what it wrote.
char* writeEscapedJSONText(char* out, std::string_view text);

/// What appendJSONString would make of a text.
struct JSONStringMeasure {
    /// The bytes appended, quotes included.
    std::size_t length = 0;
    /// Whether the text holds bytes above 0x7F, the only ones that can make it invalid UTF-8.
    bool hasNonASCII = false;
};

/// Measures `text` as appendJSONString would write it.
JSONStringMeasure measureJSONString(std::string_view text);

/// An upper bound of the bytes appendJSONNumber appends for any number.
inline constexpr std::size_t kLongestJSONNumber = 24;

/// Appends a number: whole numbers below 1e21 in magnitude in full, without a fraction ("5",
/// "9007199254740992", "-0" keeping the sign of zero); all others in the shortest form that reads
/// back to the same double, choosing fixed or exponent notation by length as std::to_chars does
/// ("2.5", "0.001", "1e-07", "1e+21"). Throws JSONWriteError for NaN and the infinities.
void appendJSONNumber(std::string& out, double value);

/// Writes what appendJSONNumber appends to `out`, which must have room for kLongestJSONNumber bytes;
/// returns the end of what it wrote. Throws JSONWriteError for NaN and the infinities.
char* writeJSONNumber(char* out, double value);

/// Appends an integer in decimal.
void appendJSONInteger(std::string& out, std::int64_t value);

/// Appends a line feed and two spaces per level of `depth` (the pretty style's line breaks).
void appendNewlineAndIndent(std::string& out, int depth);

/// Separator between a key and its value in the pretty style.
inline constexpr std::string_view kPrettyKeySeparator = " : ";

} // namespace tallisk
