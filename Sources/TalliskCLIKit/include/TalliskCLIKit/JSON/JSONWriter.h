// Writing JSON text: the one place for escaping, numbers, separators, indentation and the order of members.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallisk {

/// Why a value could not be written as JSON (a number that JSON cannot hold).
class JSONWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The most bytes writeEscapedJSONText writes for one byte of text (\u00XX).
inline constexpr std::size_t kLongestEscapedJSONText = 6;

/// Writes `text` escaped for a JSON string, without the quotes, to `out`, which must have room for
/// kLongestEscapedJSONText bytes per byte of text; returns the end of what it wrote. Only `"`, `\` and the
/// control characters below U+0020 are escaped (\b \f \n \r \t, otherwise \u00XX); "/" and every other
/// byte are copied as they are, so the caller is responsible for the text being UTF-8.
char* writeEscapedJSONText(char* out, std::string_view text);

/// What JSONTextWriter::string would make of a text.
struct JSONStringMeasure {
    /// The bytes appended, quotes included.
    std::size_t length = 0;
    /// Whether the text holds bytes above 0x7F, the only ones that can make it invalid UTF-8.
    bool hasNonASCII = false;
};

/// Measures `text` as JSONTextWriter::string would write it.
JSONStringMeasure measureJSONString(std::string_view text);

/// An upper bound of the bytes writeJSONNumber writes for any number.
inline constexpr std::size_t kLongestJSONNumber = 24;

/// Writes a number to `out`, which must have room for kLongestJSONNumber bytes, and returns the end of
/// what it wrote: whole numbers below 1e21 in magnitude in full, without a fraction ("5",
/// "9007199254740992", "-0" keeping the sign of zero); all others in the shortest form that reads
/// back to the same double, choosing fixed or exponent notation by length as std::to_chars does
/// ("2.5", "0.001", "1e-07", "1e+21"). Throws JSONWriteError for NaN and the infinities.
char* writeJSONNumber(char* out, double value);

/// Separator between a key and its value in the pretty style.
inline constexpr std::string_view kPrettyKeySeparator = " : ";

/// The writing styles: compact for files and messages, pretty for what is printed, and the pretty text as it
/// stands inside a JSON string (escaped as writeEscapedJSONText escapes it, without the quotes), written
/// in one pass for a message that carries a value's pretty text.
enum class JSONStyle { compact, pretty, prettyInString };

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

/// The first eight bytes of `text` (zeros past its end) as a number that orders as the bytes do.
inline std::uint64_t keyPrefix(std::string_view text) noexcept {
    std::uint64_t word;
    if (text.size() >= 8) {
        std::memcpy(&word, text.data(), sizeof word);
    } else {
        word = shortBytesAsWord(text.data(), text.size());
    }
    if constexpr (std::endian::native == std::endian::little) {
        // The first byte the most significant.
        word = ((word & 0x00000000FFFFFFFFULL) << 32) | ((word & 0xFFFFFFFF00000000ULL) >> 32);
        word = ((word & 0x0000FFFF0000FFFFULL) << 16) | ((word & 0xFFFF0000FFFF0000ULL) >> 16);
        word = ((word & 0x00FF00FF00FF00FFULL) << 8) | ((word & 0xFF00FF00FF00FF00ULL) >> 8);
    }
    return word;
}

/// Whether `left` comes before `right` in byte order, as `left < right` decides. The keys of an object
/// mostly differ in their first byte, and most of the others within their first eight, which are compared
/// here as two numbers; neither needs a call to the library.
inline bool keyPrecedes(std::string_view left, std::string_view right) noexcept {
    if (!left.empty() && !right.empty() && left.front() != right.front()) {
        return static_cast<unsigned char>(left.front()) < static_cast<unsigned char>(right.front());
    }
    const std::uint64_t leftPrefix = keyPrefix(left);
    const std::uint64_t rightPrefix = keyPrefix(right);
    if (leftPrefix != rightPrefix) {
        return leftPrefix < rightPrefix;
    }
    // The same first bytes: a key of at most eight bytes is one of them, shorter ones (a prefix, or the
    // same bytes with zeros after them) coming first.
    if (left.size() <= 8 || right.size() <= 8) {
        return left.size() < right.size();
    }
    return left.substr(8) < right.substr(8);
}

/// Puts object members in ascending byte order of their keys, keeping members with equal keys in their
/// order, then drops all but the last member of each key (the later duplicate wins). `keyOf` gives a
/// member's key as a std::string_view. Returns the end of the members kept.
template <class Iterator, class KeyOf>
Iterator sortMembersKeepingLast(Iterator begin, Iterator end, KeyOf keyOf) {
    const auto before = [&keyOf](const auto& left, const auto& right) {
        return keyPrecedes(std::string_view(keyOf(left)), std::string_view(keyOf(right)));
    };
    // Many writers sort their keys already; then there is nothing to do.
    const auto notAscending = [&before](const auto& left, const auto& right) { return !before(left, right); };
    if (std::adjacent_find(begin, end, notAscending) == end) {
        return end;
    }
    constexpr std::ptrdiff_t kSmall = 32;
    if (std::distance(begin, end) <= kSmall) {
        // Insertion sort: stable, needs no buffer, and the fastest for a few members.
        for (auto it = std::next(begin); it != end; ++it) {
            auto current = std::move(*it);
            auto hole = it;
            for (; hole != begin && before(current, *std::prev(hole)); --hole) {
                *hole = std::move(*std::prev(hole));
            }
            *hole = std::move(current);
        }
    } else {
        std::stable_sort(begin, end, before);
    }
    auto kept = begin;
    for (auto it = begin; it != end; ++it) {
        const auto next = std::next(it);
        if (next != end && std::string_view(keyOf(*next)) == std::string_view(keyOf(*it))) {
            continue;
        }
        if (kept != it) {
            *kept = std::move(*it);
        }
        ++kept;
    }
    return kept;
}

/// Writes one JSON text value by value in either style: commas, line breaks, indentation (two spaces per
/// level), " : " or ":" after keys, escaping and numbers. Every JSON text tallisk writes goes through it.
/// The text is either appended to a string or handed to a sink in pieces, so that a large text need never
/// be held whole. The caller opens and closes containers in pairs and puts a key before each member value.
class JSONTextWriter {
    friend class JSONPrettyInStringConverter;

public:
    /// Appends the text to `out`; call finish() (or destroy the writer) to complete it.
    JSONTextWriter(std::string& out, JSONStyle style);
    /// Hands the text to `sink` in pieces of about `pieceSize` bytes; call finish() for the last piece.
    JSONTextWriter(const std::function<void(std::string_view)>& sink, std::size_t pieceSize, JSONStyle style);
    /// As above, using `room` as the buffer the pieces are made in (grown as needed) and giving it back when
    /// destroyed: a caller that writes many texts allocates it once.
    JSONTextWriter(const std::function<void(std::string_view)>& sink, std::size_t pieceSize, JSONStyle style,
                   std::string& room);
    /// Writes one value in `style` where `outer` stands inside a string value (after beginString): into
    /// the buffer of `outer`, and on to where `outer` hands its text. Call finish() before `outer` goes on.
    JSONTextWriter(JSONTextWriter& outer, JSONStyle style);
    JSONTextWriter(const JSONTextWriter&) = delete;
    JSONTextWriter& operator=(const JSONTextWriter&) = delete;
    /// Appends what is still held back to the string, if that is where the text goes.
    ~JSONTextWriter();

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }
    /// The key of the next member.
    void key(std::string_view text);
    /// A string value; the caller is responsible for the text being UTF-8.
    void string(std::string_view text);
    /// A string value whose text comes in parts: beginString, any number of stringPart, endString.
    void beginString();
    void stringPart(std::string_view text);
    void endString();
    /// A number, as writeJSONNumber writes it; throws JSONWriteError for NaN and the infinities.
    void number(double value);
    /// A whole number, in decimal.
    void integer(std::int64_t value);
    void boolean(bool value);
    void null();
    /// A value that is `json`, JSON text written before in this writer's style, copied as it is.
    void raw(std::string_view json);
    /// As above, for JSON text held in consecutive pieces.
    void raw(const std::vector<std::string>& pieces);
    void raw(const std::vector<std::string_view>& pieces);

    /// Hands on what is held back: appended to the string, or the last piece to the sink (whatever the
    /// sink throws is passed on); a writer inside another gives the buffer back to it instead.
    void finish();

private:
    char* room(std::size_t count) {
        if (static_cast<std::size_t>(end_ - cursor_) < count) {
            makeRoom(count);
        }
        return cursor_;
    }
    void makeRoom(std::size_t count);
    char* quoted(std::string_view text);
    void flush();
    void handOn(std::string_view text);
    void flushIfFull() {
        if (static_cast<std::size_t>(cursor_ - buffer_.data()) >= pieceSize_) {
            flush();
        }
    }
    void beforeValue();
    void open(char bracket);
    void close(char bracket);
    void escaped(std::string_view text);
    void literal(std::string_view text);
    void quote();
    void giveBack() noexcept;
    template <class Pieces>
    void rawPieces(const Pieces& pieces);

    std::string* out_ = nullptr;
    const std::function<void(std::string_view)>* sink_ = nullptr;
    std::size_t pieceSize_;
    bool pretty_;
    // The text is escaped once more, as it reads inside a JSON string.
    bool inString_;
    std::string buffer_;
    // Where the buffer came from and goes back to.
    std::string* lender_ = nullptr;
    JSONTextWriter* outer_ = nullptr;
    char* cursor_ = nullptr;
    char* end_ = nullptr;
    int depth_ = 0;
    // No value yet in the innermost open container.
    bool first_ = true;
    // A key was written, so its value follows without a separator.
    bool afterKey_ = false;
};

/// Turns compact JSON text, as JSONTextWriter writes it in the compact style, into the text the same writer
/// makes of the value in the prettyInString style, byte for byte, without reading the value again: the
/// line breaks, indentation and " : " go in between the tokens and every quote and backslash gets its second
/// escape. The compact text may come in pieces of any size, cut anywhere.
class JSONPrettyInStringConverter {
public:
    /// Writes what `compact` turns into inside the string value `out` is writing (after beginString).
    void convert(std::string_view compact, JSONTextWriter& out);

private:
    int depth_ = 0;
    bool inString_ = false;
    // The previous byte was the backslash of an escape inside a string.
    bool afterBackslash_ = false;
    // A container was opened and nothing is in it yet: it stays "{}" or "[]" if it closes next.
    bool afterOpen_ = false;
};

} // namespace tallisk
