// Writing JSON text: escaping, numbers, the text writer in either style, and the pretty-from-compact converter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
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

/// The writing styles: compact for files and messages, pretty for what is printed, and the pretty text as it
/// stands inside a JSON string (escaped as writeEscapedJSONText escapes it, without the quotes), written
/// in one pass for a message that carries a value's pretty text.
enum class JSONStyle { compact, pretty, prettyInString };

/// Writes one JSON text value by value in either style: commas, line breaks, indentation (two spaces per
/// level), " : " or ":" after keys, escaping and numbers. Every JSON text tallisk writes goes through it.
/// The text is either appended to a string or handed to a sink in pieces, so that a large text need never
/// be held whole. The caller opens and closes containers in pairs and puts a key before each member value.
class JSONTextWriter {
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

    /// Where a writer of text of its own (JSONPrettyInStringConverter) puts bytes straight into this writer's
    /// buffer: at `next`, never past `end`; once `next` reaches `full`, a piece is ready to hand on.
    struct Output {
        char* next;
        char* end;
        const char* full;
    };
    /// Hands on a full piece, then gives room for at least `count` bytes; whatever the sink throws is passed on.
    Output output(std::size_t count);
    /// Takes the bytes up to `next`, within the room output() gave, as written, and hands on a full piece.
    void advance(char* next);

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
