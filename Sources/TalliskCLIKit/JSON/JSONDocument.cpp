// Reading JSON text with the DOM parser: the one reader, and the walks that turn its values into trees and text.
#include "TalliskCLIKit/JSON/JSONDocument.h"

#include "JSON/JSONDocumentWalk.h"
#include "TalliskCLIKit/JSON/JSONWriter.h"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace tallisk {

static_assert(kJSONReadPadding >= simdjson::SIMDJSON_PADDING);

void throwUnsupportedJSONValue() { throw JSONReadError("Unsupported JSON value."); }

namespace {

bool isNumberCharacter(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The DOM parser refuses integers that do not fit 64 bits (a number error, or a big-integer error in
// later versions), while every JSON number here has the nearest double as its value, and it reads the
// integer -0 as plain zero. Giving such integers a fraction sends them through the parser's
// decimal-to-double path, which rounds long ones to the nearest double and keeps the sign of zero. Only
// runs when an error or a possible -0 calls for it; `changed` tells whether there was anything to widen.
std::string withIntegersAsDecimals(std::string_view text, bool& changed) {
    changed = false;
    constexpr std::size_t kLongestExactInteger = 18;
    std::string widened;
    widened.reserve(text.size() + 64);
    std::size_t i = 0;
    const std::size_t size = text.size();
    while (i < size) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t start = i++;
            while (i < size && text[i] != '"') {
                i += text[i] == '\\' ? 2 : 1;
            }
            i = std::min(i + 1, size);
            widened.append(text.substr(start, i - start));
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            const std::size_t start = i;
            bool integer = true;
            std::size_t digitCount = 0;
            while (i < size && isNumberCharacter(text[i])) {
                if (text[i] >= '0' && text[i] <= '9') {
                    ++digitCount;
                } else if (text[i] != '-') {
                    integer = false;
                }
                ++i;
            }
            const std::string_view token = text.substr(start, i - start);
            widened.append(token);
            if (integer && (digitCount > kLongestExactInteger || token == "-0")) {
                widened.append(".0");
                changed = true;
            }
            continue;
        }
        widened.push_back(c);
        ++i;
    }
    return widened;
}

#if !SIMDJSON_MINUS_ZERO_AS_FLOAT
// A cheap look for the integer -0 outside strings: it can only stand after a bracket, comma, colon,
// blank or at the start, and "-0" in dates or other text rarely looks like that.
bool mayHoldNegativeZeroInteger(std::string_view text) {
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* p = begin;
    while (p != end) {
        p = static_cast<const char*>(std::memchr(p, '-', static_cast<std::size_t>(end - p)));
        if (p == nullptr) {
            return false;
        }
        const bool zeroAlone = end - p >= 2 && p[1] == '0' && (end - p == 2 || !isNumberCharacter(p[2]));
        if (zeroAlone) {
            const char before = p == begin ? ' ' : p[-1];
            if (before == ' ' || before == '\n' || before == '\r' || before == '\t' || before == '[' ||
                before == ',' || before == ':') {
                return true;
            }
        }
        ++p;
    }
    return false;
}
#endif

// The parser's own wording, made a sentence: some of its messages end with a period, most do not.
[[noreturn]] void throwReadError(simdjson::error_code error) {
    // Not a fault of the text: the reader's room could not be had.
    if (error == simdjson::MEMALLOC) {
        throw std::bad_alloc();
    }
    // The parser's releases word this one case differently ("Empty" or "EMPTY"); users see one sentence.
    std::string description = error == simdjson::EMPTY ? "Empty: no JSON found." : simdjson::error_message(error);
    if (!description.empty() && description.back() != '.') {
        description += '.';
    }
    throw JSONReadError(description);
}

// The DOM keeps its own copy of every string, so the text can go before the tree is built, which
// lowers the peak memory of reading a large document. It goes to the reader's memory, when there is one,
// which frees it unless it keeps memory of its size.
void release(std::string* text, JSONReadingMemory* memory) {
    if (text != nullptr) {
        if (memory != nullptr) {
            memory->keepText(std::move(*text));
        }
        *text = std::string();
    }
}

// A reader's memory keeps at least this much, so that a stream of small messages reuses its buffers; a parser
// that grew past what it keeps for a large document is freed with the document, giving its memory back.
constexpr std::size_t kKeptParserCapacity = std::size_t{256} << 10;
// Small documents get room for this much text at once, so that slightly larger ones do not each allocate anew.
constexpr std::size_t kSmallestParserCapacity = std::size_t{16} << 10;

simdjson::dom::element parseRewritten(simdjson::dom::parser& parser, std::string_view text, std::string* consumed,
                                      JSONReadingMemory* memory, simdjson::error_code error) {
    bool changed = false;
    std::string rewritten = withIntegersAsDecimals(text, changed);
    if (!changed && error != simdjson::SUCCESS) {
        throwReadError(error);
    }
    release(consumed, memory);
    simdjson::dom::element root;
    if (const simdjson::error_code again = parser.parse(rewritten).get(root)) {
        throwReadError(again);
    }
    return root;
}

// `consumed`, when given, is the string that holds the text; it is emptied once no longer needed, its room
// going to `memory`, when given.
simdjson::dom::element parseWithParser(simdjson::dom::parser& parser, std::string_view text, bool copyNeeded,
                                       std::string* consumed, JSONReadingMemory* memory) {
    struct ReleaseOnExit {
        std::string* text;
        JSONReadingMemory* memory;
        ~ReleaseOnExit() { release(text, memory); }
    } releaseOnExit{consumed, memory};
    if (parser.capacity() < text.size()) {
        // The buffers of a smaller document go first: replaced one by one, old and new would be held at once.
        if (parser.capacity() != 0) {
            parser = simdjson::dom::parser();
        }
        // The program's allocation functions advise the parser's large buffers to take huge pages.
        if (const simdjson::error_code error = parser.allocate(std::max(text.size(), kSmallestParserCapacity))) {
            throwReadError(error);
        }
    }
    simdjson::dom::element root;
#if !SIMDJSON_MINUS_ZERO_AS_FLOAT
    // A parser built without the option reads the integer -0 as 0: a text that may hold one, seldom, is read
    // rewritten. The look takes a small share of the parser's time (a search for '-'), too little for a second
    // thread to pay for starting.
    if (mayHoldNegativeZeroInteger(text)) {
        return parseRewritten(parser, text, consumed, memory, simdjson::SUCCESS);
    }
#endif
    if (const simdjson::error_code error = parser.parse(text.data(), text.size(), copyNeeded).get(root)) {
        // The rewritten text may still fail; its error is the one reported, and says the same thing.
        return parseRewritten(parser, text, consumed, memory, error);
    }
    return root;
}

bool needsPaddedCopy(const std::string& text) {
    return text.capacity() - text.size() < kJSONReadPadding;
}

// Builds the tree of what the walk visits, with the open containers on a stack of their own.
class TreeBuilder {
public:
    void null() { deliver(TalliskAgentJSONValue::null()); }
    void boolean(bool value) { deliver(TalliskAgentJSONValue::boolean(value)); }
    void number(JSONNumberView number) { deliver(TalliskAgentJSONValue::number(number.nearest())); }
    void string(std::string_view text) { deliver(TalliskAgentJSONValue::string(std::string(text))); }
    void beginArray(std::size_t count) { open_.emplace_back().elements.reserve(count); }
    void endArray() {
        TalliskAgentJSONValue::Array elements = std::move(open_.back().elements);
        open_.pop_back();
        deliver(TalliskAgentJSONValue::array(std::move(elements)));
    }
    void beginObject(std::size_t count) {
        Container& container = open_.emplace_back();
        container.isObject = true;
        container.members.reserve(count);
    }
    void key(std::string_view text) { open_.back().pendingKey = text; }
    void endObject() {
        std::vector<JSONObject::Member> members = std::move(open_.back().members);
        open_.pop_back();
        // The walk sorts the members, so this only confirms the order.
        deliver(TalliskAgentJSONValue::object(JSONObject::fromUnsorted(std::move(members))));
    }

    TalliskAgentJSONValue take() { return std::move(root_); }

private:
    struct Container {
        bool isObject = false;
        std::string_view pendingKey;
        std::vector<JSONObject::Member> members;
        TalliskAgentJSONValue::Array elements;
    };

    void deliver(TalliskAgentJSONValue&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return;
        }
        Container& top = open_.back();
        if (top.isObject) {
            top.members.emplace_back(std::string(top.pendingKey), std::move(value));
        } else {
            top.elements.push_back(std::move(value));
        }
    }

    std::vector<Container> open_;
    TalliskAgentJSONValue root_;
};

} // namespace

// MARK: - JSONElement

TalliskAgentJSONValue::Kind JSONElement::kind() const noexcept {
    using Type = simdjson::dom::element_type;
    using Kind = TalliskAgentJSONValue::Kind;
    switch (JSONElementAccess::get(*this).type()) {
    case Type::STRING:
        return Kind::string;
    case Type::INT64:
    case Type::UINT64:
    case Type::DOUBLE:
        return Kind::number;
    case Type::BOOL:
        return Kind::boolean;
    case Type::OBJECT:
        return Kind::object;
    case Type::ARRAY:
        return Kind::array;
    default:
        break;
    }
    return Kind::null;
}

std::optional<std::string_view> JSONElement::stringValue() const noexcept {
    std::string_view text;
    if (JSONElementAccess::get(*this).get_string().get(text) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    return text;
}

std::optional<JSONElement> JSONElement::member(std::string_view key) const noexcept {
    simdjson::dom::object object;
    if (JSONElementAccess::get(*this).get_object().get(object) != simdjson::SUCCESS) {
        return std::nullopt;
    }
    std::optional<JSONElement> found;
    for (const simdjson::dom::key_value_pair field : object) {
        if (field.key == key) {
            found = JSONElementAccess::make(field.value);
        }
    }
    return found;
}

TalliskAgentJSONValue JSONElement::toValue() const {
    TreeBuilder builder;
    walkJSON(*this, builder, true);
    return builder.take();
}

void JSONElement::write(JSONTextWriter& writer) const {
    JSONWritingVisitor visitor{writer};
    walkJSON(*this, visitor, true);
}

void JSONElement::writePrettyPrinted(const std::function<void(std::string_view)>& sink, std::size_t pieceSize) const {
    JSONTextWriter writer(sink, pieceSize, JSONStyle::pretty);
    write(writer);
    writer.finish();
}

std::string JSONElement::prettyPrinted() const {
    std::string text;
    {
        JSONTextWriter writer(text, JSONStyle::pretty);
        write(writer);
    }
    return text;
}

// MARK: - JSONReadingMemory

JSONReadingMemory::JSONReadingMemory(std::size_t capacity) noexcept
    : limit_(std::max(capacity, kKeptParserCapacity)) {}
JSONReadingMemory::~JSONReadingMemory() = default;

void JSONReadingMemory::giveBackLarge() noexcept {
    if (parser_ && parser_->capacity() > kKeptParserCapacity) {
        parser_.reset();
    }
    if (text_.capacity() > kKeptParserCapacity) {
        text_ = std::string();
    }
}

std::string JSONReadingMemory::takeText() noexcept { return std::exchange(text_, std::string()); }

void JSONReadingMemory::keepText(std::string&& text) noexcept {
    if (text.capacity() <= limit_ && text.capacity() > text_.capacity()) {
        text_ = std::move(text);
    }
    // Otherwise the string given, or the one replaced, is freed as `text` goes.
    std::string().swap(text);
}

std::unique_ptr<simdjson::dom::parser> JSONReadingMemory::takeParser() {
    if (parser_) {
        return std::move(parser_);
    }
    return std::make_unique<simdjson::dom::parser>();
}

void JSONReadingMemory::keepParser(std::unique_ptr<simdjson::dom::parser> parser) noexcept {
    if (parser && parser->capacity() <= limit_ && !parser_) {
        parser_ = std::move(parser);
    }
}

// MARK: - JSONDocument

JSONDocument::JSONDocument(JSONReadingMemory* memory)
    : memory_(memory),
      parser_(memory != nullptr ? memory->takeParser() : std::make_unique<simdjson::dom::parser>()) {}
JSONDocument::JSONDocument(JSONDocument&& other) noexcept
    : memory_(other.memory_), parser_(std::move(other.parser_)), root_(other.root_), textSize_(other.textSize_) {}
JSONDocument& JSONDocument::operator=(JSONDocument&& other) noexcept {
    if (memory_ != nullptr) {
        memory_->keepParser(std::move(parser_));
    }
    memory_ = other.memory_;
    parser_ = std::move(other.parser_);
    root_ = other.root_;
    textSize_ = other.textSize_;
    return *this;
}
JSONDocument::~JSONDocument() {
    if (memory_ != nullptr) {
        memory_->keepParser(std::move(parser_));
    }
}

JSONDocument JSONDocument::parse(std::string&& text, JSONReadingMemory* memory) {
    JSONDocument document(memory);
    document.textSize_ = text.size();
    document.root_ = JSONElementAccess::make(
        parseWithParser(*document.parser_, text, needsPaddedCopy(text), &text, memory));
    return document;
}

JSONDocument JSONDocument::parse(const std::string& text, JSONReadingMemory* memory) {
    JSONDocument document(memory);
    document.textSize_ = text.size();
    document.root_ =
        JSONElementAccess::make(parseWithParser(*document.parser_, text, needsPaddedCopy(text), nullptr, memory));
    return document;
}

JSONDocument JSONDocument::parse(std::string_view text, JSONReadingMemory* memory) {
    JSONDocument document(memory);
    document.textSize_ = text.size();
    document.root_ = JSONElementAccess::make(parseWithParser(*document.parser_, text, true, nullptr, memory));
    return document;
}

} // namespace tallisk
