// Checking an MCP line with the on-demand parser, which keeps no tree, and reading its messages from the text.
#include "MCP/MCPMessageText.h"

#include "MCP/MCPOnDemand.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <utility>

namespace tallisk {

// Does not return, and callers rely on that. Lack of memory becomes std::bad_alloc, so that it is
// not reported as a mistake in the text; other errors become JSONReadError with the parser's
// message ending in a full stop.
void throwOnDemandError(simdjson::error_code error) {
    if (error == simdjson::MEMALLOC) {
        throw std::bad_alloc();
    }
    std::string description = simdjson::error_message(error);
    if (!description.empty() && description.back() != '.') {
        description += '.';
    }
    throw JSONReadError(description);
}

// Reads one number token through MCPValue::parse and gives it as a double; a token that is
// refused, or is no number, gives nullopt. A large integer is rounded by the cast:
// 9007199254740993 becomes 9007199254740992.
std::optional<double> numberByDocumentRules(std::string_view token) {
    // A raw token from the on-demand parser may carry the white space that follows it, so that is
    // cut off first.
    while (!token.empty() && (token.back() == ' ' || token.back() == '\n' || token.back() == '\r' ||
                              token.back() == '\t')) {
        token.remove_suffix(1);
    }
    try {
        const MCPValue number = MCPValue::parse(token);
        if (const std::int64_t* whole = number.integerValue()) {
            return static_cast<double>(*whole);
        }
        if (const double* value = number.floatingPointValue()) {
            return *value;
        }
    } catch (const JSONReadError&) {
    }
    return std::nullopt;
}

namespace {


// A line's room is kept up to this size, so that a stream of small messages reuses it.
constexpr std::size_t kKeptCapacity = std::size_t{256} << 10;

bool isBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

const char* skipBlanks(const char* p, const char* end) {
    while (p != end && isBlank(*p)) {
        ++p;
    }
    return p;
}

// The scanning below runs over text the parser has checked, so it needs no bounds but the text's own.

// `p` at the opening quote of a string: just past its closing one.
const char* endOfString(const char* p, const char* end) {
    // Marks the first byte after the opening quote, so that counting backslashes backwards stops
    // inside the string.
    const char* const first = ++p;
    for (;;) {
        const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        const char* backslashes = quote;
        while (backslashes != first && backslashes[-1] == '\\') {
            --backslashes;
        }
        // A quote closes the string when an even number of backslashes stands right before it,
        // since those pair up as escaped backslashes. After an odd number, as in \", the quote
        // itself is escaped and the search goes on behind it.
        if ((quote - backslashes) % 2 == 0) {
            return quote + 1;
        }
        p = quote + 1;
    }
}

// `p` at the first byte of a value: just past its last one.
const char* endOfValue(const char* p, const char* end) {
    if (*p == '"') {
        return endOfString(p, end);
    }
    if (*p == '{' || *p == '[') {
        // One counter serves both kinds of bracket because checked text nests them properly. For
        // [1,[2]] it goes 1, 2, 1, 0 and the scan ends at the last bracket. Being a loop, it uses
        // no stack for deep nesting.
        std::size_t depth = 0;
        for (;;) {
            const char c = *p;
            if (c == '"') {
                // Strings are jumped over whole, so that brackets inside them are not counted.
                p = endOfString(p, end);
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return p + 1;
            }
            ++p;
        }
    }
    // A number, true, false or null: it ends at the first byte that none of them holds.
    while (p != end && ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || *p == '-' || *p == '+' || *p == '.' ||
                        *p == 'E')) {
        ++p;
    }
    return p;
}

// Calls `visit(keyToken, value)` for each member of an object, or `visit(value)` for each element of an
// array, in order, while it returns true.
template <class Visit>
void forEachMember(std::string_view object, Visit&& visit) {
    const char* const end = object.data() + object.size();
    const char* p = skipBlanks(object.data() + 1, end);
    // Also covers the empty object, whose first byte after the blanks is the closing brace.
    while (*p != '}') {
        const char* keyEnd = endOfString(p, end);
        const std::string_view key(p, static_cast<std::size_t>(keyEnd - p));
        // The inner call skips blanks before the colon, the 1 steps over the colon, and the outer
        // call skips the blanks after it.
        const char* value = skipBlanks(skipBlanks(keyEnd, end) + 1, end);
        const char* valueEnd = endOfValue(value, end);
        // The key is handed over as its raw token, with quotes and escapes; the visitor has to
        // strip or unescape it.
        if (!visit(key, std::string_view(value, static_cast<std::size_t>(valueEnd - value)))) {
            return;
        }
        p = skipBlanks(valueEnd, end);
        if (*p == ',') {
            p = skipBlanks(p + 1, end);
        }
    }
}

template <class Visit>
void forEachElement(std::string_view array, Visit&& visit) {
    const char* const end = array.data() + array.size();
    const char* p = skipBlanks(array.data() + 1, end);
    while (*p != ']') {
        const char* valueEnd = endOfValue(p, end);
        if (!visit(std::string_view(p, static_cast<std::size_t>(valueEnd - p)))) {
            return;
        }
        p = skipBlanks(valueEnd, end);
        if (*p == ',') {
            p = skipBlanks(p + 1, end);
        }
    }
}

// Without a backslash, the bytes between the quotes are already the string's text, so callers can
// view or copy them without a parser.
bool hasEscape(std::string_view token) { return token.find('\\') != std::string_view::npos; }

// The token must still have both of its quotes, hence at least two bytes.
std::string_view inside(std::string_view stringToken) { return stringToken.substr(1, stringToken.size() - 2); }

// Checks every value by reading it, as the DOM parser does, and notes the objects whose keys are not in
// ascending order without repeats: only those need sorting when they are written.
class Checker {
public:
    Checker(const char* base, std::vector<std::uint32_t>& unsortedObjects)
        : base_(base), unsortedObjects_(unsortedObjects) {}

    // The on-demand parser validates a value only when it is read, so every scalar is read here
    // and its result dropped. `depth` is the number of containers around the value and grows by
    // one on entering another.
    error_code value(ondemand::value value, std::size_t depth) {
        ondemand::json_type type;
        if (error_code error = value.type().get(type)) {
            return error;
        }
        switch (type) {
        case ondemand::json_type::object: {
            const std::string_view token = value.raw_json_token();
            ondemand::object object;
            if (error_code error = value.get_object().get(object)) {
                return error;
            }
            return members(object, token.data(), depth + 1);
        }
        case ondemand::json_type::array: {
            ondemand::array array;
            if (error_code error = value.get_array().get(array)) {
                return error;
            }
            return elements(array, depth + 1);
        }
        case ondemand::json_type::number: {
            double number;
            return readNumber(value, value.raw_json_token(), number);
        }
        case ondemand::json_type::string: {
            std::string_view text;
            return value.get_string().get(text);
        }
        case ondemand::json_type::boolean: {
            bool flag;
            return value.get_bool().get(flag);
        }
        case ondemand::json_type::null: {
            // An answer of false without an error would mean that the token is not really null, so
            // it is turned into an error as well.
            bool isNull = false;
            if (error_code error = value.is_null().get(isNull)) {
                return error;
            }
            return isNull ? SUCCESS : simdjson::N_ATOM_ERROR;
        }
        default:
            // Later releases of the parser name a type it cannot tell.
            break;
        }
        return simdjson::TAPE_ERROR;
    }

    // Checks each member's key and value in turn, and appends this object's offset when the keys
    // are not strictly ascending. The depth limit is tested before anything inside is read, which
    // bounds the recursion.
    error_code members(ondemand::object object, const char* start, std::size_t depth) {
        if (depth > kDeepestNesting) {
            return simdjson::DEPTH_ERROR;
        }
        std::string_view previous;
        // An empty key is allowed and equals the initial `previous`, so without this flag an
        // object starting with one would be noted as unsorted.
        bool first = true;
        bool sorted = true;
        for (auto member : object) {
            ondemand::field field;
            std::string_view key;
            if (error_code error = std::move(member).get(field)) {
                return error;
            }
            if (error_code error = field.unescaped_key().get(key)) {
                return error;
            }
            // The key's bytes stay in the parser's string room until the line is read.
            if (!first && !(previous < key)) {
                // One bad pair decides for the whole object. Keys a, c, b fail at b; a, a fails
                // too, since the writer must then drop the earlier one.
                sorted = false;
            }
            previous = key;
            first = false;
            if (error_code error = value(field.value(), depth)) {
                return error;
            }
        }
        if (!sorted) {
            // Inner objects are noted before the one around them. In {"b":{"y":1,"x":2},"a":3} the
            // offsets arrive as 5, then 0, which is why check sorts the list afterwards.
            unsortedObjects_.push_back(static_cast<std::uint32_t>(start - base_));
        }
        return SUCCESS;
    }

    error_code elements(ondemand::array array, std::size_t depth) {
        if (depth > kDeepestNesting) {
            return simdjson::DEPTH_ERROR;
        }
        for (auto element : array) {
            ondemand::value item;
            if (error_code error = std::move(element).get(item)) {
                return error;
            }
            if (error_code error = value(item, depth)) {
                return error;
            }
        }
        return SUCCESS;
    }

    // The document itself, whose scalars the parser reads by rules of their own.
    error_code root(ondemand::document& document) {
        ondemand::json_type type;
        if (error_code error = document.type().get(type)) {
            return error;
        }
        switch (type) {
        case ondemand::json_type::object: {
            std::string_view token;
            ondemand::object object;
            if (error_code error = document.raw_json_token().get(token)) {
                return error;
            }
            if (error_code error = document.get_object().get(object)) {
                return error;
            }
            // The outermost container counts as depth 1, so kDeepestNesting is the number of
            // containers that may be open at once.
            return members(object, token.data(), 1);
        }
        case ondemand::json_type::array: {
            ondemand::array array;
            if (error_code error = document.get_array().get(array)) {
                return error;
            }
            return elements(array, 1);
        }
        case ondemand::json_type::number: {
            std::string_view token;
            if (error_code error = document.raw_json_token().get(token)) {
                return error;
            }
            double number;
            return readNumber(document, token, number);
        }
        case ondemand::json_type::string: {
            std::string_view text;
            return document.get_string().get(text);
        }
        case ondemand::json_type::boolean: {
            bool flag;
            return document.get_bool().get(flag);
        }
        case ondemand::json_type::null: {
            bool isNull = false;
            if (error_code error = document.is_null().get(isNull)) {
                return error;
            }
            return isNull ? SUCCESS : simdjson::N_ATOM_ERROR;
        }
        default:
            // Later releases of the parser name a type it cannot tell.
            break;
        }
        return simdjson::TAPE_ERROR;
    }

private:
    const char* base_;
    std::vector<std::uint32_t>& unsortedObjects_;
};

} // namespace

// MARK: - Values read from the text

std::optional<MCPRawJSON> MCPRawJSON::find(std::string_view key) const {
    if (!isObject()) {
        return std::nullopt;
    }
    std::optional<MCPRawJSON> found;
    // The walk does not stop at a match: each later one replaces the earlier, so the last of
    // several equal keys wins, as in requestArguments.
    forEachMember(text_, [&](std::string_view token, std::string_view value) {
        if (hasEscape(token) ? *reader_->scalar(token).stringValue() == key : inside(token) == key) {
            found.emplace(value, reader_);
        }
        return true;
    });
    return found;
}

std::optional<std::string> MCPRawJSON::stringValue() const {
    if (!isString()) {
        return std::nullopt;
    }
    if (!hasEscape(text_)) {
        return std::string(inside(text_));
    }
    // Escapes need a real conversion. The result is local, so its string can be moved out instead
    // of copied.
    MCPValue text = reader_->scalar(text_);
    return std::move(*text.stringValue());
}

MCPValue MCPRawJSON::scalar() const { return reader_->scalar(text_); }

// MARK: - Lines

MCPMessageReader::MCPMessageReader() : parser_(std::make_unique<Parser>()) {}

// Defined here because the header only declares Parser, and unique_ptr needs the complete type to
// delete it.
MCPMessageReader::~MCPMessageReader() = default;

// Validates the whole line in one walk and leaves behind what later reading needs: the trimmed
// text, the bounds of its buffer and the sorted offsets of unsorted objects. A new call replaces
// all of it, so values read from the previous line must no longer be in use.
void MCPMessageReader::check(const std::string& line) {
    const char* data = line.data();
    std::size_t capacity = line.capacity();
    // The parser reads in blocks and may touch bytes past the text, so the buffer needs spare room
    // there. A line whose own capacity offers enough is used in place.
    if (line.capacity() - line.size() < simdjson::SIMDJSON_PADDING) {
        // Reserving first leaves the spare room behind the copied text, and padded_.capacity()
        // then includes it.
        padded_.reserve(line.size() + simdjson::SIMDJSON_PADDING);
        padded_.assign(line);
        data = padded_.data();
        capacity = padded_.capacity();
    }
    lineStart_ = data;
    bufferEnd_ = data + capacity;
    // Emptied before parsing, so that a line that fails does not leave offsets or text of the
    // previous one. After a throw text_ is empty, and isBatch and the messages must not be asked
    // for.
    unsortedObjects_.clear();
    text_ = {};

    ondemand::document document;
    if (error_code error = parser_->parser.iterate(data, line.size(), capacity).get(document)) {
        throwOnDemandError(error);
    }
    Checker checker(data, unsortedObjects_);
    if (error_code error = checker.root(document)) {
        throwOnDemandError(error);
    }
    // The parser reads the first value; whatever follows it must be white space.
    const char* const end = data + line.size();
    // The scanners need valid text with a value in it, which holds only once checker.root has
    // succeeded.
    const char* first = skipBlanks(data, end);
    const char* last = endOfValue(first, end);
    // For {"id":1} x the value ends after the brace and the blanks lead to x, not to the end, so
    // the line is refused.
    if (skipBlanks(last, end) != end) {
        throwOnDemandError(simdjson::TRAILING_CONTENT);
    }
    // ArgumentsWriter searches this list by halving, which works only on ascending offsets.
    std::sort(unsortedObjects_.begin(), unsortedObjects_.end());
    text_ = std::string_view(first, static_cast<std::size_t>(last - first));
}

bool MCPMessageReader::forEachElement(const std::function<bool(const MCPIncomingMessage&)>& visit) const {
    // An empty batch calls no visitor and so counts as seen in full.
    bool all = true;
    // The qualified name is needed: inside the class, forEachElement alone would mean this method
    // and not the free template.
    tallisk::forEachElement(text_, [&](std::string_view element) {
        all = visit(messageOf(element));
        return all;
    });
    return all;
}

// To be called only when nothing read from the line is in use any more: those values may view
// padded_, and requestArguments needs the parser's and the list's contents. Room of exactly
// kKeptCapacity, 262144 bytes, is kept; only more than that is replaced.
void MCPMessageReader::giveBackLarge() noexcept {
    if (parser_->parser.capacity() > kKeptCapacity) {
        parser_ = std::make_unique<Parser>();
    }
    if (padded_.capacity() > kKeptCapacity) {
        padded_ = std::string();
    }
    unsortedObjects_ = {};
}

// Counts everything behind `text` up to the buffer's end, the rest of the line as well as the
// spare capacity. `text` must lie in the buffer of the last check.
std::size_t MCPMessageReader::paddedLength(std::string_view text) const noexcept {
    return static_cast<std::size_t>(bufferEnd_ - (text.data() + text.size()));
}

// The first byte tells the kind, which is enough because the text was checked. Common cases are
// built directly and only the rest go to the parser at the end; objects and arrays give null
// without being read.
MCPValue MCPMessageReader::scalar(std::string_view text) const {
    switch (text.front()) {
    case '{':
    case '[':
        return MCPValue::null();
    case '"':
        if (!hasEscape(text)) {
            return MCPValue::string(std::string(inside(text)));
        }
        break;
    case 'n':
        return MCPValue::null();
    case 't':
        return MCPValue::boolean(true);
    case 'f':
        return MCPValue::boolean(false);
    default: {
        // Most ids: plain integers short enough to be exact.
        std::int64_t number = 0;
        const char* last = text.data() + text.size();
        // Eighteen characters hold at most 999999999999999999, well below the limit of a 64-bit
        // integer, so overflow cannot happen.
        if (text.size() <= 18) {
            auto [end, error] = std::from_chars(text.data(), last, number);
            // The whole token must be used up: for 1.5 or 1e3 the conversion stops early, and the
            // parser below decides instead.
            if (error == std::errc() && end == last) {
                return MCPValue::integer(number);
            }
        }
        break;
    }
    }
    // Reached by strings with escapes, longer numbers and those with a fraction or exponent.
    // scalars_ is shared and changes even in const methods, one reason why a reader serves one
    // thread at a time.
    return MCPValue::parse(text, &scalars_);
}

MCPIncomingMessage MCPMessageReader::messageOf(std::string_view text) const {
    MCPIncomingMessage message;
    if (text.front() != '{') {
        return message;
    }
    // Filled in one pass over the members. insert_or_assign and emplace both let a repeated key's
    // later value replace the earlier one, in line with find.
    MCPValue::Object envelope;
    forEachMember(text, [&](std::string_view token, std::string_view value) {
        // Declared outside the branch because `key` may view it until the comparisons below are
        // done.
        std::string unescaped;
        std::string_view key = inside(token);
        if (hasEscape(token)) {
            unescaped = *scalar(token).stringValue();
            key = unescaped;
        }
        if (key == "params") {
            // Only the view is stored, so large parameters cost nothing here, but the reader and
            // its line must outlive the message.
            message.params.emplace(value, this);
        } else if (key == "jsonrpc" || key == "method" || key == "id") {
            envelope.insert_or_assign(std::string(key), scalar(value));
        } else if (key == "result" || key == "error") {
            // Only the presence of these members is recorded; their contents were checked with the
            // line but are not converted.
            envelope.insert_or_assign(std::string(key), MCPValue::null());
        }
        return true;
    });
    message.envelope = MCPValue::object(std::move(envelope));
    return message;
}

} // namespace tallisk
