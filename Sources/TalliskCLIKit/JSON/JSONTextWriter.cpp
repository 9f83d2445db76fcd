// The text writer: values in either style, into a string or to a sink in pieces.
#include "TalliskCLIKit/JSON/JSONWriter.h"

#include "JSON/JSONEscaping.h"
#include "JSON/JSONPrettyLayout.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <new>

namespace tallisk {

namespace {

// Room for the usual small values before the first hand-on; it grows to a piece when a text is large.
constexpr std::size_t kFirstBufferSize = 1024;
// Pieces handed to a string: large enough that appending them costs little, small enough to stay in cache.
constexpr std::size_t kStringPieceSize = std::size_t{1} << 16;
// Sinks asking for larger pieces get them through a few hand-ons of the buffer instead.
constexpr std::size_t kLargestPieceBuffer = std::size_t{4} << 20;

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

JSONTextWriter::Output JSONTextWriter::output(std::size_t count) {
    flushIfFull();
    char* const next = room(count);
    // A string's writer hands on pieces larger than its first buffer: its buffer is full at its end.
    return {next, end_, buffer_.data() + std::min(pieceSize_, buffer_.size())};
}

void JSONTextWriter::advance(char* next) {
    cursor_ = next;
    flushIfFull();
}

void JSONTextWriter::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (depth_ == 0) {
        return;
    }
    const std::size_t spaces = pretty_ ? static_cast<std::size_t>(depth_) * kPrettyIndentWidth : 0;
    char* out = room(1 + kLongestPrettyLineBreak + spaces);
    if (!first_) {
        *out++ = ',';
    }
    if (pretty_) {
        out = writePrettyLineBreak(out, static_cast<std::size_t>(depth_), inString_);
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
    const std::size_t spaces = pretty_ ? static_cast<std::size_t>(depth_) * kPrettyIndentWidth : 0;
    char* out = room(kLongestPrettyLineBreak + spaces + 1);
    // An empty container stays on one line.
    if (pretty_ && !first_) {
        out = writePrettyLineBreak(out, static_cast<std::size_t>(depth_), inString_);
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
        literal(pretty_ ? kPrettyKeySeparator : std::string_view(&kCompactKeySeparator, 1));
    } else {
        // The separator goes into the room made for the quoted key, whose slack is more than it needs.
        static_assert(kEscapeSlack >= kPrettyKeySeparator.size());
        char* out = quoted(text);
        if (pretty_) {
            out = std::copy(kPrettyKeySeparator.begin(), kPrettyKeySeparator.end(), out);
        } else {
            *out++ = kCompactKeySeparator;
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

} // namespace tallisk
