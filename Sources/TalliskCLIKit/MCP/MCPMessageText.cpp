// Checking an MCP line with the on-demand parser, which keeps no tree, and reading its messages from the text.
#include "MCP/MCPMessageText.h"

#include "TalliskCLIKit/JSON/JSONWriter.h"
#include "TalliskCLIKit/MCP/MCPDataURL.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <utility>

namespace tallisk {

namespace ondemand = simdjson::ondemand;

struct MCPMessageReader::Parser {
    ondemand::parser parser;
};

namespace {

using simdjson::error_code;
using simdjson::SUCCESS;

// The DOM parser's limit (1024 levels with the document's own), so that both readers take the same texts.
constexpr std::size_t kDeepestNesting = 1023;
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
    const char* const first = ++p;
    for (;;) {
        const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
        const char* backslashes = quote;
        while (backslashes != first && backslashes[-1] == '\\') {
            --backslashes;
        }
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
        std::size_t depth = 0;
        for (;;) {
            const char c = *p;
            if (c == '"') {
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
    while (p != end && !isBlank(*p) && *p != ',' && *p != ']' && *p != '}') {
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
    while (*p != '}') {
        const char* keyEnd = endOfString(p, end);
        const std::string_view key(p, static_cast<std::size_t>(keyEnd - p));
        const char* value = skipBlanks(skipBlanks(keyEnd, end) + 1, end);
        const char* valueEnd = endOfValue(value, end);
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

bool hasEscape(std::string_view token) { return token.find('\\') != std::string_view::npos; }

std::string_view inside(std::string_view stringToken) { return stringToken.substr(1, stringToken.size() - 2); }

[[noreturn]] void throwReadError(error_code error) {
    if (error == simdjson::MEMALLOC) {
        throw std::bad_alloc();
    }
    std::string description = simdjson::error_message(error);
    if (!description.empty() && description.back() != '.') {
        description += '.';
    }
    throw JSONReadError(description);
}

// Checks every value by reading it, as the DOM parser does, and notes the objects whose keys are not in
// ascending order without repeats: only those need sorting when they are written.
class Checker {
public:
    Checker(const char* base, std::vector<std::uint32_t>& unsortedObjects)
        : base_(base), unsortedObjects_(unsortedObjects) {}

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
            return value.get_double().get(number);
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
            bool isNull = false;
            if (error_code error = value.is_null().get(isNull)) {
                return error;
            }
            return isNull ? SUCCESS : simdjson::N_ATOM_ERROR;
        }
        }
        return simdjson::TAPE_ERROR;
    }

    error_code members(ondemand::object object, const char* start, std::size_t depth) {
        if (depth > kDeepestNesting) {
            return simdjson::DEPTH_ERROR;
        }
        std::string_view previous;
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
                sorted = false;
            }
            previous = key;
            first = false;
            if (error_code error = value(field.value(), depth)) {
                return error;
            }
        }
        if (!sorted) {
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
            double number;
            return document.get_double().get(number);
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
        }
        return simdjson::TAPE_ERROR;
    }

private:
    const char* base_;
    std::vector<std::uint32_t>& unsortedObjects_;
};

// Writes checked arguments as a request holds them. Objects whose keys came in order are written as they are
// read; the others have their members written aside first and then put in order.
class ArgumentsWriter {
public:
    ArgumentsWriter(const char* base, const std::vector<std::uint32_t>& unsortedObjects)
        : base_(base), unsortedObjects_(unsortedObjects) {}

    bool holdsDataURL = false;

    error_code value(ondemand::value value, JSONTextWriter& writer) {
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
            return members(object, token.data(), writer);
        }
        case ondemand::json_type::array: {
            ondemand::array array;
            if (error_code error = value.get_array().get(array)) {
                return error;
            }
            writer.beginArray();
            for (auto element : array) {
                ondemand::value item;
                if (error_code error = std::move(element).get(item)) {
                    return error;
                }
                if (error_code error = this->value(item, writer)) {
                    return error;
                }
            }
            writer.endArray();
            return SUCCESS;
        }
        case ondemand::json_type::number: {
            double number;
            if (error_code error = value.get_double().get(number)) {
                return error;
            }
            // A whole number is an integer on the MCP side, and an integer has no negative zero.
            writer.number(number == 0 ? 0.0 : number);
            return SUCCESS;
        }
        case ondemand::json_type::string: {
            std::string_view text;
            if (error_code error = value.get_string().get(text)) {
                return error;
            }
            if (!holdsDataURL && decodeDataURL(text)) {
                holdsDataURL = true;
            }
            writer.string(text);
            return SUCCESS;
        }
        case ondemand::json_type::boolean: {
            bool flag;
            if (error_code error = value.get_bool().get(flag)) {
                return error;
            }
            writer.boolean(flag);
            return SUCCESS;
        }
        case ondemand::json_type::null:
            writer.null();
            return value.is_null().error();
        }
        return simdjson::TAPE_ERROR;
    }

    error_code members(ondemand::object object, const char* start, JSONTextWriter& writer) {
        const auto offset = static_cast<std::uint32_t>(start - base_);
        if (!std::binary_search(unsortedObjects_.begin(), unsortedObjects_.end(), offset)) {
            writer.beginObject();
            for (auto member : object) {
                ondemand::field field;
                std::string_view key;
                if (error_code error = std::move(member).get(field)) {
                    return error;
                }
                if (error_code error = field.unescaped_key().get(key)) {
                    return error;
                }
                writer.key(key);
                if (error_code error = value(field.value(), writer)) {
                    return error;
                }
            }
            writer.endObject();
            return SUCCESS;
        }
        // Each member is written aside, its key and then its value, after the one before: a member is then three
        // offsets, sorted in place.
        struct Member {
            std::uint32_t begin;
            std::uint32_t keySize;
            std::uint32_t end;
        };
        std::vector<Member> members;
        std::string aside;
        for (auto member : object) {
            ondemand::field field;
            std::string_view key;
            if (error_code error = std::move(member).get(field)) {
                return error;
            }
            if (error_code error = field.unescaped_key().get(key)) {
                return error;
            }
            const auto begin = static_cast<std::uint32_t>(aside.size());
            aside.append(key);
            {
                JSONTextWriter memberWriter(aside, JSONStyle::compact);
                if (error_code error = value(field.value(), memberWriter)) {
                    return error;
                }
                memberWriter.finish();
            }
            members.push_back({begin, static_cast<std::uint32_t>(key.size()), static_cast<std::uint32_t>(aside.size())});
        }
        const std::string_view written = aside;
        const auto keyOf = [written](const Member& member) { return written.substr(member.begin, member.keySize); };
        // Of equal keys the one read first sorts first, having been written first.
        std::sort(members.begin(), members.end(), [&keyOf](const Member& a, const Member& b) {
            const int order = keyOf(a).compare(keyOf(b));
            return order < 0 || (order == 0 && a.begin < b.begin);
        });
        writer.beginObject();
        for (std::size_t i = 0; i < members.size(); ++i) {
            // Of equal keys, the last one read wins.
            if (i + 1 < members.size() && keyOf(members[i + 1]) == keyOf(members[i])) {
                continue;
            }
            const Member& member = members[i];
            writer.key(keyOf(member));
            writer.raw(written.substr(member.begin + member.keySize, member.end - member.begin - member.keySize));
        }
        writer.endObject();
        return SUCCESS;
    }

private:
    const char* base_;
    const std::vector<std::uint32_t>& unsortedObjects_;
};

} // namespace

// MARK: - Values read from the text

std::optional<MCPRawJSON> MCPRawJSON::find(std::string_view key) const {
    if (!isObject()) {
        return std::nullopt;
    }
    std::optional<MCPRawJSON> found;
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
    MCPValue text = reader_->scalar(text_);
    return std::move(*text.stringValue());
}

MCPValue MCPRawJSON::scalar() const { return reader_->scalar(text_); }

std::string MCPRawJSON::requestArguments(bool& holdsDataURL) const {
    ondemand::parser& parser = reader_->parser_->parser;
    ondemand::document document;
    if (error_code error =
            parser.iterate(text_.data(), text_.size(), text_.size() + reader_->paddedLength(text_)).get(document)) {
        throwReadError(error);
    }
    ondemand::object object;
    if (error_code error = document.get_object().get(object)) {
        throwReadError(error);
    }
    ArgumentsWriter arguments(reader_->lineStart_, reader_->unsortedObjects_);
    std::string out;
    JSONTextWriter writer(out, JSONStyle::compact);
    if (error_code error = arguments.members(object, text_.data(), writer)) {
        throwReadError(error);
    }
    writer.finish();
    holdsDataURL = arguments.holdsDataURL;
    return out;
}

// MARK: - Lines

MCPMessageReader::MCPMessageReader() : parser_(std::make_unique<Parser>()) {}

MCPMessageReader::~MCPMessageReader() = default;

void MCPMessageReader::check(const std::string& line) {
    const char* data = line.data();
    std::size_t capacity = line.capacity();
    if (line.capacity() - line.size() < simdjson::SIMDJSON_PADDING) {
        padded_.reserve(line.size() + simdjson::SIMDJSON_PADDING);
        padded_.assign(line);
        data = padded_.data();
        capacity = padded_.capacity();
    }
    lineStart_ = data;
    bufferEnd_ = data + capacity;
    unsortedObjects_.clear();
    text_ = {};

    ondemand::document document;
    if (error_code error = parser_->parser.iterate(data, line.size(), capacity).get(document)) {
        throwReadError(error);
    }
    Checker checker(data, unsortedObjects_);
    if (error_code error = checker.root(document)) {
        throwReadError(error);
    }
    // The parser reads the first value; whatever follows it must be white space.
    const char* const end = data + line.size();
    const char* first = skipBlanks(data, end);
    const char* last = endOfValue(first, end);
    if (skipBlanks(last, end) != end) {
        throwReadError(simdjson::TRAILING_CONTENT);
    }
    std::sort(unsortedObjects_.begin(), unsortedObjects_.end());
    text_ = std::string_view(first, static_cast<std::size_t>(last - first));
}

bool MCPMessageReader::forEachElement(const std::function<bool(const MCPIncomingMessage&)>& visit) const {
    bool all = true;
    tallisk::forEachElement(text_, [&](std::string_view element) {
        all = visit(messageOf(element));
        return all;
    });
    return all;
}

void MCPMessageReader::giveBackLarge() noexcept {
    if (parser_->parser.capacity() > kKeptCapacity) {
        parser_ = std::make_unique<Parser>();
    }
    if (padded_.capacity() > kKeptCapacity) {
        padded_ = std::string();
    }
    unsortedObjects_ = {};
}

std::size_t MCPMessageReader::paddedLength(std::string_view text) const noexcept {
    return static_cast<std::size_t>(bufferEnd_ - (text.data() + text.size()));
}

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
        if (text.size() <= 18) {
            auto [end, error] = std::from_chars(text.data(), last, number);
            if (error == std::errc() && end == last) {
                return MCPValue::integer(number);
            }
        }
        break;
    }
    }
    return MCPValue::parse(text, &scalars_);
}

MCPIncomingMessage MCPMessageReader::messageOf(std::string_view text) const {
    MCPIncomingMessage message;
    if (text.front() != '{') {
        return message;
    }
    MCPValue::Object envelope;
    forEachMember(text, [&](std::string_view token, std::string_view value) {
        std::string unescaped;
        std::string_view key = inside(token);
        if (hasEscape(token)) {
            unescaped = *scalar(token).stringValue();
            key = unescaped;
        }
        if (key == "params") {
            message.params.emplace(value, this);
        } else if (key == "jsonrpc" || key == "method" || key == "id") {
            envelope.insert_or_assign(std::string(key), scalar(value));
        } else if (key == "result" || key == "error") {
            envelope.insert_or_assign(std::string(key), MCPValue::null());
        }
        return true;
    });
    message.envelope = MCPValue::object(std::move(envelope));
    return message;
}

} // namespace tallisk
