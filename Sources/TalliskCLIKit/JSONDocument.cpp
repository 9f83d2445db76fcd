// Reading JSON text with the DOM parser, turning its values into trees, and printing them in place.
#include "TalliskCLIKit/JSONDocument.h"

#include "Platform/POSIX/MemoryAdvice.h"
#include "TalliskCLIKit/JSONWriter.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace tallisk {

static_assert(kJSONReadPadding >= simdjson::SIMDJSON_PADDING);
struct JSONElementAccess {
    static_assert(sizeof(simdjson::dom::element) == sizeof(JSONElement::element_) &&
                  alignof(simdjson::dom::element) <= 8 && std::is_trivially_copyable_v<simdjson::dom::element>);

    static simdjson::dom::element get(const JSONElement& element) noexcept {
        simdjson::dom::element dom;
        std::memcpy(static_cast<void*>(&dom), element.element_.data(), sizeof dom);
        return dom;
    }

    static JSONElement make(simdjson::dom::element dom) noexcept {
        JSONElement element;
        std::memcpy(element.element_.data(), static_cast<const void*>(&dom), sizeof dom);
        return element;
    }
};

namespace {

// Trees are built by plain recursion down to this depth, the fast way for the usual few levels;
// deeper parts go on with a stack on the heap.
constexpr int kRecursionLimit = 64;

// Thrown through the tree builders so that each level can put its key or index in front of the path.
struct UnsupportedValue {
    std::vector<std::string> pathFromInside;
};

std::string keyStep(std::string_view key) {
    std::string step = "[";
    appendJSONString(step, key);
    step += "]";
    return step;
}

// Builds the tree with a stack of open containers on the heap rather than by recursion, so that the
// deepest document the parser admits needs no more machine stack than a shallow one; that matters
// on threads with small stacks.
class TreeBuilder {
public:
    TalliskAgentJSONValue build(simdjson::dom::element root) {
        open_.reserve(64);
        if (start(root)) {
            return std::move(root_);
        }
        while (true) {
            Container& top = open_.back();
            if (top.isObject) {
                if (top.nextField != top.endField) {
                    const simdjson::dom::key_value_pair field = *top.nextField;
                    ++top.nextField;
                    top.pendingKey = field.key;
                    start(field.value);
                    continue;
                }
            } else if (top.nextItem != top.endItem) {
                const simdjson::dom::element item = *top.nextItem;
                ++top.nextItem;
                start(item);
                continue;
            }
            TalliskAgentJSONValue value = top.isObject
                                              ? TalliskAgentJSONValue::object(JSONObject::fromUnsorted(std::move(top.members)))
                                              : TalliskAgentJSONValue::array(std::move(top.elements));
            open_.pop_back();
            if (open_.empty()) {
                return value;
            }
            deliver(std::move(value));
        }
    }

private:
    struct Container {
        bool isObject = false;
        simdjson::dom::object::iterator nextField;
        simdjson::dom::object::iterator endField;
        std::string_view pendingKey;
        std::vector<JSONObject::Member> members;
        simdjson::dom::array::iterator nextItem;
        simdjson::dom::array::iterator endItem;
        TalliskAgentJSONValue::Array elements;
    };

    // Delivers a scalar to its container at once (true when that was the whole document); opens a
    // container, which is delivered when it is complete.
    bool start(simdjson::dom::element element) {
        using Type = simdjson::dom::element_type;
        switch (element.type()) {
        case Type::NULL_VALUE:
            return deliver(TalliskAgentJSONValue::null());
        case Type::BOOL:
            return deliver(TalliskAgentJSONValue::boolean(element.get_bool().value_unsafe()));
        case Type::INT64:
            return deliver(TalliskAgentJSONValue::number(static_cast<double>(element.get_int64().value_unsafe())));
        case Type::UINT64:
            return deliver(TalliskAgentJSONValue::number(static_cast<double>(element.get_uint64().value_unsafe())));
        case Type::DOUBLE:
            return deliver(TalliskAgentJSONValue::number(element.get_double().value_unsafe()));
        case Type::STRING:
            return deliver(TalliskAgentJSONValue::string(std::string(element.get_string().value_unsafe())));
        case Type::ARRAY: {
            const simdjson::dom::array array = element.get_array().value_unsafe();
            Container& container = open_.emplace_back();
            container.nextItem = array.begin();
            container.endItem = array.end();
            container.elements.reserve(array.size());
            return false;
        }
        case Type::OBJECT: {
            const simdjson::dom::object object = element.get_object().value_unsafe();
            Container& container = open_.emplace_back();
            container.isObject = true;
            container.nextField = object.begin();
            container.endField = object.end();
            container.members.reserve(object.size());
            return false;
        }
        }
        throw UnsupportedValue{pathSteps()};
    }

    bool deliver(TalliskAgentJSONValue&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return true;
        }
        Container& top = open_.back();
        if (top.isObject) {
            top.members.emplace_back(std::string(top.pendingKey), std::move(value));
        } else {
            top.elements.push_back(std::move(value));
        }
        return false;
    }

    // Where the value being started sits, as keys and indexes from the innermost container out.
    std::vector<std::string> pathSteps() const {
        std::vector<std::string> steps;
        for (auto container = open_.rbegin(); container != open_.rend(); ++container) {
            steps.push_back(container->isObject ? keyStep(container->pendingKey)
                                                : "[" + std::to_string(container->elements.size()) + "]");
        }
        return steps;
    }

    std::vector<Container> open_;
    TalliskAgentJSONValue root_;
};

bool isNumberCharacter(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The DOM parser refuses integers that do not fit 64 bits, while every JSON number here is a double,
// and it reads the integer -0 as plain zero. Giving such integers a fraction sends them through the
// parser's decimal-to-double path, which rounds long ones to the nearest double and keeps the sign of
// zero. Only runs when a number error or a possible -0 calls for it.
std::string withIntegersAsDecimals(std::string_view text) {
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
            }
            continue;
        }
        widened.push_back(c);
        ++i;
    }
    return widened;
}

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

// Recursion is the fastest way down the usual few levels; deeper parts go to the builder above.
TalliskAgentJSONValue buildValue(simdjson::dom::element element, int depth) {
    using Type = simdjson::dom::element_type;
    switch (element.type()) {
    case Type::NULL_VALUE:
        return TalliskAgentJSONValue::null();
    case Type::BOOL:
        return TalliskAgentJSONValue::boolean(element.get_bool().value_unsafe());
    case Type::INT64:
        return TalliskAgentJSONValue::number(static_cast<double>(element.get_int64().value_unsafe()));
    case Type::UINT64:
        return TalliskAgentJSONValue::number(static_cast<double>(element.get_uint64().value_unsafe()));
    case Type::DOUBLE:
        return TalliskAgentJSONValue::number(element.get_double().value_unsafe());
    case Type::STRING:
        return TalliskAgentJSONValue::string(std::string(element.get_string().value_unsafe()));
    case Type::ARRAY: {
        if (depth >= kRecursionLimit) {
            return TreeBuilder().build(element);
        }
        const simdjson::dom::array array = element.get_array().value_unsafe();
        TalliskAgentJSONValue::Array elements;
        elements.reserve(array.size());
        for (const simdjson::dom::element item : array) {
            try {
                elements.push_back(buildValue(item, depth + 1));
            } catch (UnsupportedValue& failure) {
                failure.pathFromInside.push_back("[" + std::to_string(elements.size()) + "]");
                throw;
            }
        }
        return TalliskAgentJSONValue::array(std::move(elements));
    }
    case Type::OBJECT: {
        if (depth >= kRecursionLimit) {
            return TreeBuilder().build(element);
        }
        const simdjson::dom::object object = element.get_object().value_unsafe();
        std::vector<JSONObject::Member> members;
        members.reserve(object.size());
        for (const simdjson::dom::key_value_pair field : object) {
            try {
                members.emplace_back(std::string(field.key), buildValue(field.value, depth + 1));
            } catch (UnsupportedValue& failure) {
                failure.pathFromInside.push_back(keyStep(field.key));
                throw;
            }
        }
        return TalliskAgentJSONValue::object(JSONObject::fromUnsorted(std::move(members)));
    }
    }
    throw UnsupportedValue{};
}

TalliskAgentJSONValue buildDocument(simdjson::dom::element root) {
    try {
        return buildValue(root, 0);
    } catch (const UnsupportedValue& failure) {
        std::string path = "$";
        for (auto step = failure.pathFromInside.rbegin(); step != failure.pathFromInside.rend(); ++step) {
            path += *step;
        }
        throw JSONReadError("Unsupported JSON value. (at " + path + ")");
    }
}

// The parser's own wording, made a sentence: some of its messages end with a period, most do not.
[[noreturn]] void throwReadError(simdjson::error_code error) {
    std::string description = simdjson::error_message(error);
    if (!description.empty() && description.back() != '.') {
        description += '.';
    }
    throw JSONReadError(description);
}

// The DOM keeps its own copy of every string, so the text can go before the tree is built, which
// lowers the peak memory of reading a large document.
void release(std::string* text) {
    if (text != nullptr) {
        std::string().swap(*text);
    }
}

simdjson::dom::element parseRewritten(simdjson::dom::parser& parser, std::string_view text, std::string* consumed) {
    std::string rewritten = withIntegersAsDecimals(text);
    release(consumed);
    simdjson::dom::element root;
    if (const simdjson::error_code error = parser.parse(rewritten).get(root)) {
        throwReadError(error);
    }
    return root;
}

// `consumed`, when given, is the string that holds the text; it is emptied once no longer needed.
// The parser's buffers for a large text are its largest allocations, and filling them 4 KiB page by
// page is a good part of reading it: they are set up here and advised to take huge pages. The parser
// allocates one tape entry and one structural index per byte of text, and more string room than text.
void prepareForText(simdjson::dom::parser& parser, std::size_t size) {
    if (size < platform::kHugePageWorthy || parser.doc.allocate(size) != simdjson::SUCCESS ||
        parser.allocate(size) != simdjson::SUCCESS) {
        return;
    }
    platform::adviseHugePages(parser.doc.tape.get(), size * sizeof(std::uint64_t));
    platform::adviseHugePages(parser.doc.string_buf.get(), size);
    platform::adviseHugePages(parser.implementation->structural_indexes.get(), size * sizeof(std::uint32_t));
}

simdjson::dom::element parseWithParser(simdjson::dom::parser& parser, std::string_view text, bool copyNeeded,
                                       std::string* consumed) {
    struct ReleaseOnExit {
        std::string* text;
        ~ReleaseOnExit() { release(text); }
    } releaseOnExit{consumed};
    prepareForText(parser, text.size());
    if (mayHoldNegativeZeroInteger(text)) {
        return parseRewritten(parser, text, consumed);
    }
    simdjson::dom::element root;
    const simdjson::error_code error = parser.parse(text.data(), text.size(), copyNeeded).get(root);
    if (error == simdjson::NUMBER_ERROR) {
        // The rewritten text may still fail; its error is the one reported, and says the same thing.
        return parseRewritten(parser, text, consumed);
    }
    if (error != simdjson::SUCCESS) {
        throwReadError(error);
    }
    return root;
}


bool needsPaddedCopy(const std::string& text) {
    return text.capacity() - text.size() < kJSONReadPadding;
}

// MARK: - Printing in place

// The printed text, written through a cursor into a buffer sized once: no per-append checks of a string.
// With a sink, full pieces go to it and the buffer is reused; without one, the buffer grows to the whole.
class PrettyBuffer {
public:
    PrettyBuffer(const std::function<void(std::string_view)>* sink, std::size_t pieceSize)
        : sink_(sink), pieceSize_(pieceSize) {
        storage_.resize(sink != nullptr ? pieceSize + kSlack : kSlack);
        cursor_ = storage_.data();
    }

    // Room for `count` more bytes at the cursor.
    char* room(std::size_t count) {
        if (static_cast<std::size_t>(storage_.data() + storage_.size() - cursor_) < count) {
            makeRoom(count);
        }
        return cursor_;
    }

    void advance(char* to) { cursor_ = to; }

    std::size_t size() const { return static_cast<std::size_t>(cursor_ - storage_.data()); }

    void flushIfFull() {
        if (sink_ != nullptr && size() >= pieceSize_) {
            flush();
        }
    }

    void flush() {
        if (sink_ != nullptr && size() != 0) {
            (*sink_)(std::string_view(storage_.data(), size()));
            cursor_ = storage_.data();
        }
    }

    std::string takeText() {
        storage_.resize(size());
        return std::move(storage_);
    }

private:
    static constexpr std::size_t kSlack = std::size_t{1} << 16;

    void makeRoom(std::size_t count) {
        flush();
        const std::size_t used = size();
        if (storage_.size() - used < count) {
            storage_.resize(std::max(storage_.size() * 2, used + count));
            cursor_ = storage_.data() + used;
        }
    }

    const std::function<void(std::string_view)>* sink_;
    std::size_t pieceSize_;
    std::string storage_;
    char* cursor_ = nullptr;
};

// Whole numbers this small are the same as doubles, so they print without the trip through one.
constexpr std::int64_t kLargestExactInteger = std::int64_t{1} << 53;

// Long texts are escaped a slice at a time, so no string needs room for six times its length at once.
constexpr std::size_t kEscapeSlice = 4096;

// Writes the pretty style straight from the parser's form: the bytes the tree's writer produces for
// the tree the same text reads into. Keys are sorted as the tree keeps them (byte order, the last of
// a repeated key winning); containers open on a stack on the heap, so depth costs no machine stack.
class InPlacePrettyWriter {
public:
    explicit InPlacePrettyWriter(PrettyBuffer& output) : output_(output) {}

    void write(simdjson::dom::element root) {
        open(root, 0);
        while (!open_.empty()) {
            Frame& top = open_.back();
            if (top.isObject ? top.nextMember == top.endMember : top.nextItem == top.endItem) {
                char* out = lineBreak(top.depth, 1, false);
                *out++ = top.isObject ? '}' : ']';
                output_.advance(out);
                if (top.isObject) {
                    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(top.firstMember), members_.end());
                }
                open_.pop_back();
                output_.flushIfFull();
                continue;
            }
            const int depth = top.depth + 1;
            output_.advance(lineBreak(depth, 0, !top.first));
            top.first = false;
            simdjson::dom::element value;
            if (top.isObject) {
                const simdjson::dom::key_value_pair& member = members_[top.nextMember++];
                writeString(member.key);
                char* out = output_.room(kPrettyKeySeparator.size());
                output_.advance(std::copy(kPrettyKeySeparator.begin(), kPrettyKeySeparator.end(), out));
                value = member.value;
            } else {
                value = *top.nextItem;
                ++top.nextItem;
            }
            // May open a container, which moves the stack: `top` is not used past this point.
            open(value, depth);
        }
    }

private:
    struct Frame {
        bool isObject = false;
        bool first = true;
        int depth = 0;
        std::size_t firstMember = 0;
        std::size_t nextMember = 0;
        std::size_t endMember = 0;
        simdjson::dom::array::iterator nextItem;
        simdjson::dom::array::iterator endItem;
    };

    // A comma when asked, a line feed and the indentation of `depth`, with room for `extra` bytes after
    // it; returns the cursor.
    char* lineBreak(int depth, std::size_t extra, bool comma) {
        const auto spaces = static_cast<std::size_t>(depth) * 2;
        char* out = output_.room(2 + spaces + extra);
        *out = ',';
        out += comma ? 1 : 0;
        *out++ = '\n';
        return std::fill_n(out, spaces, ' ');
    }

    void writeString(std::string_view text) {
        char* out = output_.room(2 + kLongestEscapedJSONText * std::min(text.size(), kEscapeSlice));
        *out++ = '"';
        while (text.size() > kEscapeSlice) {
            out = writeEscapedJSONText(out, text.substr(0, kEscapeSlice));
            text.remove_prefix(kEscapeSlice);
            output_.advance(out);
            out = output_.room(1 + kLongestEscapedJSONText * std::min(text.size(), kEscapeSlice));
        }
        out = writeEscapedJSONText(out, text);
        *out++ = '"';
        output_.advance(out);
    }

    void writeLiteral(std::string_view text) {
        char* out = output_.room(text.size());
        output_.advance(std::copy(text.begin(), text.end(), out));
    }

    // Writes a scalar, or the opening bracket of a container that the loop above then fills.
    void open(simdjson::dom::element element, int depth) {
        using Type = simdjson::dom::element_type;
        switch (element.type()) {
        case Type::NULL_VALUE:
            writeLiteral("null");
            break;
        case Type::BOOL:
            writeLiteral(element.get_bool().value_unsafe() ? "true" : "false");
            break;
        case Type::INT64: {
            const std::int64_t value = element.get_int64().value_unsafe();
            char* out = output_.room(kLongestJSONNumber);
            if (value >= -kLargestExactInteger && value <= kLargestExactInteger) {
                output_.advance(std::to_chars(out, out + kLongestJSONNumber, value).ptr);
            } else {
                output_.advance(writeJSONNumber(out, static_cast<double>(value)));
            }
            break;
        }
        case Type::UINT64:
            output_.advance(writeJSONNumber(output_.room(kLongestJSONNumber),
                                            static_cast<double>(element.get_uint64().value_unsafe())));
            break;
        case Type::DOUBLE:
            output_.advance(writeJSONNumber(output_.room(kLongestJSONNumber), element.get_double().value_unsafe()));
            break;
        case Type::STRING:
            writeString(element.get_string().value_unsafe());
            break;
        case Type::ARRAY: {
            const simdjson::dom::array array = element.get_array().value_unsafe();
            if (array.begin() == array.end()) {
                writeLiteral("[]");
                break;
            }
            writeLiteral("[");
            Frame& frame = open_.emplace_back();
            frame.depth = depth;
            frame.nextItem = array.begin();
            frame.endItem = array.end();
            return;
        }
        case Type::OBJECT: {
            const simdjson::dom::object object = element.get_object().value_unsafe();
            if (object.begin() == object.end()) {
                writeLiteral("{}");
                break;
            }
            writeLiteral("{");
            Frame& frame = open_.emplace_back();
            frame.isObject = true;
            frame.depth = depth;
            frame.firstMember = members_.size();
            for (const simdjson::dom::key_value_pair member : object) {
                members_.push_back(member);
            }
            sortAndKeepLast(frame.firstMember);
            frame.nextMember = frame.firstMember;
            frame.endMember = members_.size();
            return;
        }
        }
        output_.flushIfFull();
    }

    // Sorts the members from `first` on by key, stably, and drops all but the last of each key.
    void sortAndKeepLast(std::size_t first) {
        using Member = simdjson::dom::key_value_pair;
        const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(first);
        const auto end = members_.end();
        const auto notAscending = [](const Member& left, const Member& right) { return !(left.key < right.key); };
        // Many writers sort their keys already; then there is nothing to do.
        if (std::adjacent_find(begin, end, notAscending) == end) {
            return;
        }
        constexpr std::ptrdiff_t kSmall = 32;
        if (end - begin <= kSmall) {
            // Insertion sort: stable, needs no buffer, and the fastest for a few members.
            for (auto it = std::next(begin); it != end; ++it) {
                Member current = *it;
                auto hole = it;
                for (; hole != begin && current.key < std::prev(hole)->key; --hole) {
                    *hole = *std::prev(hole);
                }
                *hole = current;
            }
        } else {
            std::stable_sort(begin, end, [](const Member& left, const Member& right) { return left.key < right.key; });
        }
        auto kept = begin;
        for (auto it = begin; it != end; ++it) {
            const auto next = std::next(it);
            if (next != end && next->key == it->key) {
                continue;
            }
            *kept++ = *it;
        }
        members_.erase(kept, end);
    }

    PrettyBuffer& output_;
    std::vector<Frame> open_;
    // The members of every open object in printing order, the innermost object's last.
    std::vector<simdjson::dom::key_value_pair> members_;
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
    case Type::NULL_VALUE:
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

TalliskAgentJSONValue JSONElement::toValue() const { return buildDocument(JSONElementAccess::get(*this)); }

void JSONElement::writePrettyPrinted(const std::function<void(std::string_view)>& sink, std::size_t pieceSize) const {
    PrettyBuffer output(&sink, pieceSize);
    InPlacePrettyWriter(output).write(JSONElementAccess::get(*this));
    output.flush();
}

std::string JSONElement::prettyPrinted() const {
    PrettyBuffer output(nullptr, 0);
    InPlacePrettyWriter(output).write(JSONElementAccess::get(*this));
    return output.takeText();
}

// MARK: - JSONDocument

JSONDocument::JSONDocument() : parser_(std::make_unique<simdjson::dom::parser>()) {}
JSONDocument::JSONDocument(JSONDocument&&) noexcept = default;
JSONDocument& JSONDocument::operator=(JSONDocument&&) noexcept = default;
JSONDocument::~JSONDocument() = default;

JSONDocument JSONDocument::parse(std::string&& text) {
    JSONDocument document;
    document.root_ = JSONElementAccess::make(parseWithParser(*document.parser_, text, needsPaddedCopy(text), &text));
    return document;
}

JSONDocument JSONDocument::parse(const std::string& text) {
    JSONDocument document;
    document.root_ = JSONElementAccess::make(parseWithParser(*document.parser_, text, needsPaddedCopy(text), nullptr));
    return document;
}

JSONDocument JSONDocument::parse(std::string_view text) {
    JSONDocument document;
    document.root_ = JSONElementAccess::make(parseWithParser(*document.parser_, text, true, nullptr));
    return document;
}

} // namespace tallisk
