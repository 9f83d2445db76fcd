// The JSON value tree that tool arguments and results travel in, its reader and its two writing styles.
#include "TalliskCLIKit/TalliskAgentJSONValue.h"

#include "TalliskCLIKit/CLIError.h"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tallisk {

static_assert(kJSONReadPadding >= simdjson::SIMDJSON_PADDING);

namespace {

bool keyLess(const JSONObject::Member& left, const JSONObject::Member& right) {
    return left.first < right.first;
}

} // namespace

// MARK: - JSONObject

JSONObject::JSONObject(std::initializer_list<Member> members)
    : JSONObject(fromUnsorted(std::vector<Member>(members))) {}

JSONObject JSONObject::fromUnsorted(std::vector<Member> members) {
    JSONObject object;
    const auto strictlyAscending = [](const Member& left, const Member& right) { return !(left.first < right.first); };
    // Readers mostly meet objects whose writer already sorted them, so the sort is skipped then.
    if (std::adjacent_find(members.begin(), members.end(), strictlyAscending) != members.end()) {
        std::stable_sort(members.begin(), members.end(), keyLess);
        // Stable order keeps duplicates in arrival order; the last of each run is the one kept.
        auto kept = members.begin();
        for (auto it = members.begin(); it != members.end(); ++it) {
            const auto next = std::next(it);
            if (next != members.end() && next->first == it->first) {
                continue;
            }
            if (kept != it) {
                *kept = std::move(*it);
            }
            ++kept;
        }
        members.erase(kept, members.end());
    }
    object.members_ = std::move(members);
    return object;
}

const TalliskAgentJSONValue* JSONObject::find(std::string_view key) const {
    const auto it = std::lower_bound(members_.begin(), members_.end(), key,
                                     [](const Member& member, std::string_view wanted) { return member.first < wanted; });
    return it != members_.end() && it->first == key ? &it->second : nullptr;
}

TalliskAgentJSONValue* JSONObject::find(std::string_view key) {
    return const_cast<TalliskAgentJSONValue*>(std::as_const(*this).find(key));
}

TalliskAgentJSONValue& JSONObject::set(std::string key, TalliskAgentJSONValue value) {
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& member, const std::string& wanted) { return member.first < wanted; });
    if (it != members_.end() && it->first == key) {
        it->second = std::move(value);
        return it->second;
    }
    it = members_.emplace(it, std::move(key), std::move(value));
    return it->second;
}

bool JSONObject::erase(std::string_view key) {
    const auto it = std::lower_bound(members_.begin(), members_.end(), key,
                                     [](const Member& member, std::string_view wanted) { return member.first < wanted; });
    if (it == members_.end() || it->first != key) {
        return false;
    }
    members_.erase(it);
    return true;
}

bool JSONObject::operator==(const JSONObject& other) const {
    // Both sides are sorted with unique keys, so member order cannot differ between equal objects.
    return members_ == other.members_;
}

// MARK: - Accessors and equality

std::optional<bool> TalliskAgentJSONValue::boolValue() const noexcept {
    if (const bool* value = std::get_if<bool>(&storage_)) {
        return *value;
    }
    return std::nullopt;
}

std::optional<double> TalliskAgentJSONValue::numberValue() const noexcept {
    if (const double* value = std::get_if<double>(&storage_)) {
        return *value;
    }
    return std::nullopt;
}

bool TalliskAgentJSONValue::operator==(const TalliskAgentJSONValue& other) const {
    return storage_ == other.storage_;
}

// MARK: - Reading

namespace {

// Thrown through the tree builder so that each level can put its key or index in front of the path.
struct UnsupportedValue {
    std::vector<std::string> pathFromInside;
};

std::string describePath(const std::vector<std::string>& pathFromInside) {
    std::string path = "$";
    for (auto it = pathFromInside.rbegin(); it != pathFromInside.rend(); ++it) {
        path += *it;
    }
    return path;
}

// Recursion depth is bounded by the parser's nesting limit, which it checks before any value is built.
TalliskAgentJSONValue buildValue(simdjson::dom::element element) {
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
        const simdjson::dom::array array = element.get_array().value_unsafe();
        TalliskAgentJSONValue::Array elements;
        elements.reserve(array.size());
        for (simdjson::dom::element item : array) {
            try {
                elements.push_back(buildValue(item));
            } catch (UnsupportedValue& failure) {
                failure.pathFromInside.push_back("[" + std::to_string(elements.size()) + "]");
                throw;
            }
        }
        return TalliskAgentJSONValue::array(std::move(elements));
    }
    case Type::OBJECT: {
        const simdjson::dom::object object = element.get_object().value_unsafe();
        std::vector<JSONObject::Member> members;
        members.reserve(object.size());
        for (simdjson::dom::key_value_pair field : object) {
            try {
                members.emplace_back(std::string(field.key), buildValue(field.value));
            } catch (UnsupportedValue& failure) {
                std::string step = "[";
                appendJSONString(step, field.key);
                step += "]";
                failure.pathFromInside.push_back(std::move(step));
                throw;
            }
        }
        return TalliskAgentJSONValue::object(JSONObject::fromUnsorted(std::move(members)));
    }
    }
    throw UnsupportedValue{};
}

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

TalliskAgentJSONValue buildDocument(simdjson::dom::element root) {
    try {
        return buildValue(root);
    } catch (const UnsupportedValue& failure) {
        throw JSONReadError("Unsupported JSON value. (at " + describePath(failure.pathFromInside) + ")");
    }
}

[[noreturn]] void throwReadError(simdjson::error_code error) {
    throw JSONReadError(std::string(simdjson::error_message(error)) + ".");
}

// The DOM keeps its own copy of every string, so the text can go before the tree is built, which
// lowers the peak memory of reading a large document.
void release(std::string* text) {
    if (text != nullptr) {
        std::string().swap(*text);
    }
}

TalliskAgentJSONValue parseRewritten(simdjson::dom::parser& parser, std::string_view text, std::string* consumed) {
    std::string rewritten = withIntegersAsDecimals(text);
    release(consumed);
    simdjson::dom::element root;
    if (const simdjson::error_code error = parser.parse(rewritten).get(root)) {
        throwReadError(error);
    }
    release(&rewritten);
    return buildDocument(root);
}

// `consumed`, when given, is the string that holds the text; it is emptied once no longer needed.
TalliskAgentJSONValue parseWithParser(std::string_view text, bool copyNeeded, std::string* consumed) {
    struct ReleaseOnExit {
        std::string* text;
        ~ReleaseOnExit() { release(text); }
    } releaseOnExit{consumed};
    // A parser per call: the DOM it holds is freed as soon as the tree is built.
    simdjson::dom::parser parser;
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
    release(consumed);
    return buildDocument(root);
}

bool needsPaddedCopy(const std::string& text) {
    return text.capacity() - text.size() < kJSONReadPadding;
}

} // namespace

TalliskAgentJSONValue TalliskAgentJSONValue::parse(std::string_view text) {
    return parseWithParser(text, true, nullptr);
}

TalliskAgentJSONValue TalliskAgentJSONValue::parse(const std::string& text) {
    return parseWithParser(text, needsPaddedCopy(text), nullptr);
}

TalliskAgentJSONValue TalliskAgentJSONValue::parse(std::string&& text) {
    return parseWithParser(text, needsPaddedCopy(text), &text);
}

// MARK: - Writing

namespace {

// Hands the text written so far to a sink once it passes a threshold, so a large value never sits
// whole in memory; without a sink everything stays in `text`.
class Output {
public:
    Output(std::string& text, const std::function<void(std::string_view)>* sink, std::size_t pieceSize)
        : text_(text), sink_(sink), pieceSize_(pieceSize) {}

    std::string& text() { return text_; }

    void flushIfFull() {
        if (sink_ != nullptr && text_.size() >= pieceSize_) {
            (*sink_)(text_);
            text_.clear();
        }
    }

    void flush() {
        if (sink_ != nullptr && !text_.empty()) {
            (*sink_)(text_);
            text_.clear();
        }
    }

private:
    std::string& text_;
    const std::function<void(std::string_view)>* sink_;
    std::size_t pieceSize_;
};

void writeScalar(std::string& out, const TalliskAgentJSONValue& value) {
    if (const std::string* text = value.stringValue()) {
        appendJSONString(out, *text);
    } else if (const std::optional<double> number = value.numberValue()) {
        appendJSONNumber(out, *number);
    } else if (const std::optional<bool> flag = value.boolValue()) {
        out.append(*flag ? "true" : "false");
    } else {
        out.append("null");
    }
}

void writeCompact(Output& output, const TalliskAgentJSONValue& value) {
    std::string& out = output.text();
    if (const auto* object = value.objectValue()) {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : *object) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            appendJSONString(out, key);
            out.push_back(':');
            writeCompact(output, member);
        }
        out.push_back('}');
    } else if (const auto* array = value.arrayValue()) {
        out.push_back('[');
        bool first = true;
        for (const auto& element : *array) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            writeCompact(output, element);
        }
        out.push_back(']');
    } else {
        writeScalar(out, value);
        output.flushIfFull();
    }
}

void writePretty(Output& output, const TalliskAgentJSONValue& value, int depth) {
    std::string& out = output.text();
    if (const auto* object = value.objectValue()) {
        // An empty object stays on one line: "{}".
        out.push_back('{');
        if (object->empty()) {
            out.push_back('}');
            return;
        }
        bool first = true;
        for (const auto& [key, member] : *object) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            appendNewlineAndIndent(out, depth + 1);
            appendJSONString(out, key);
            out.append(kPrettyKeySeparator);
            writePretty(output, member, depth + 1);
        }
        appendNewlineAndIndent(out, depth);
        out.push_back('}');
        output.flushIfFull();
    } else if (const auto* array = value.arrayValue()) {
        out.push_back('[');
        if (array->empty()) {
            out.push_back(']');
            return;
        }
        bool first = true;
        for (const auto& element : *array) {
            if (!first) {
                out.push_back(',');
            }
            first = false;
            appendNewlineAndIndent(out, depth + 1);
            writePretty(output, element, depth + 1);
        }
        appendNewlineAndIndent(out, depth);
        out.push_back(']');
        output.flushIfFull();
    } else {
        writeScalar(out, value);
        output.flushIfFull();
    }
}

// What the pretty writer would meet, found before it writes anything: a number JSON cannot hold,
// text that is not UTF-8, and an upper bound of the output's length so that it is allocated once.
struct PrettyInspection {
    std::optional<double> unwritableNumber;
    bool allTextIsUTF8 = true;
    std::size_t lengthBound = 0;
};

void inspectText(PrettyInspection& inspection, const std::string& text) {
    const JSONStringMeasure measure = measureJSONString(text);
    inspection.lengthBound += measure.length;
    if (measure.hasNonASCII && inspection.allTextIsUTF8 && !simdjson::validate_utf8(text.data(), text.size())) {
        inspection.allTextIsUTF8 = false;
    }
}

void inspectPretty(PrettyInspection& inspection, const TalliskAgentJSONValue& value, std::size_t depth) {
    constexpr std::size_t kLineBreakAndComma = 2;
    if (const auto* object = value.objectValue()) {
        inspection.lengthBound += 2;
        if (!object->empty()) {
            inspection.lengthBound += 1 + 2 * depth;
        }
        for (const auto& [key, member] : *object) {
            inspection.lengthBound += kLineBreakAndComma + 2 * (depth + 1) + kPrettyKeySeparator.size();
            inspectText(inspection, key);
            inspectPretty(inspection, member, depth + 1);
        }
    } else if (const auto* array = value.arrayValue()) {
        inspection.lengthBound += 2;
        if (!array->empty()) {
            inspection.lengthBound += 1 + 2 * depth;
        }
        for (const auto& element : *array) {
            inspection.lengthBound += kLineBreakAndComma + 2 * (depth + 1);
            inspectPretty(inspection, element, depth + 1);
        }
    } else if (const std::string* text = value.stringValue()) {
        inspectText(inspection, *text);
    } else if (const std::optional<double> number = value.numberValue()) {
        inspection.lengthBound += kLongestJSONNumber;
        if (!inspection.unwritableNumber && !std::isfinite(*number)) {
            inspection.unwritableNumber = *number;
        }
    } else {
        inspection.lengthBound += 5;
    }
}

// Throws what writing or printing the value would throw, in the same order: the writer's failure first.
PrettyInspection inspectForPrinting(const TalliskAgentJSONValue& value) {
    PrettyInspection inspection;
    inspectPretty(inspection, value, 0);
    if (inspection.unwritableNumber) {
        std::string unused;
        appendJSONNumber(unused, *inspection.unwritableNumber);
    }
    if (!inspection.allTextIsUTF8) {
        throw CLIError::invalidResponse("The response is not UTF-8 text.");
    }
    return inspection;
}

} // namespace

void TalliskAgentJSONValue::write(std::string& out, JSONStyle style) const {
    Output output(out, nullptr, 0);
    if (style == JSONStyle::compact) {
        writeCompact(output, *this);
    } else {
        writePretty(output, *this, 0);
    }
}

std::string TalliskAgentJSONValue::compactJSON() const {
    std::string out;
    write(out, JSONStyle::compact);
    return out;
}

std::string TalliskAgentJSONValue::prettyPrinted() const {
    const PrettyInspection inspection = inspectForPrinting(*this);
    std::string out;
    // Pages of the bound that the text does not reach are never touched, so an over-estimate is cheap.
    out.reserve(inspection.lengthBound);
    write(out, JSONStyle::pretty);
    return out;
}

void TalliskAgentJSONValue::writePrettyPrinted(const std::function<void(std::string_view)>& sink,
                                               std::size_t pieceSize) const {
    inspectForPrinting(*this);
    std::string piece;
    piece.reserve(pieceSize + kLongestJSONNumber + 64);
    Output output(piece, &sink, pieceSize);
    writePretty(output, *this, 0);
    output.flush();
}

} // namespace tallisk
