// The JSON value tree that tool arguments and results travel in, its reader and its two writing styles.
#include "TalliskCLIKit/TalliskAgentJSONValue.h"

#include "TalliskCLIKit/CLIError.h"
#include "TalliskCLIKit/JSONDocument.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

namespace tallisk {


namespace {

// Writers that do not sort their keys are common, so most objects read need sorting, and most are
// small. Sorting positions instead of members and then moving each member once into place avoids
// moving the members around during the sort; small objects need no allocation for it either.
void sortByKey(std::vector<JSONObject::Member>& members) {
    constexpr std::size_t kSmall = 64;
    const std::size_t count = members.size();
    std::array<std::uint32_t, kSmall> smallOrder;
    std::vector<std::uint32_t> largeOrder;
    std::uint32_t* order = smallOrder.data();
    if (count > kSmall) {
        largeOrder.resize(count);
        order = largeOrder.data();
    }
    for (std::size_t i = 0; i < count; ++i) {
        order[i] = static_cast<std::uint32_t>(i);
    }
    const auto keyLess = [&members](std::uint32_t left, std::uint32_t right) {
        return members[left].first < members[right].first;
    };
    if (count <= kSmall) {
        // Insertion sort: stable, and the fastest for a few elements.
        for (std::size_t i = 1; i < count; ++i) {
            const std::uint32_t current = order[i];
            std::size_t j = i;
            for (; j > 0 && keyLess(current, order[j - 1]); --j) {
                order[j] = order[j - 1];
            }
            order[j] = current;
        }
    } else {
        std::stable_sort(order, order + count, keyLess);
    }
    // Position i takes the member from order[i]; following each cycle moves every member once.
    for (std::size_t start = 0; start < count; ++start) {
        if (order[start] == start) {
            continue;
        }
        JSONObject::Member held = std::move(members[start]);
        std::size_t position = start;
        while (order[position] != start) {
            const std::size_t from = order[position];
            members[position] = std::move(members[from]);
            order[position] = static_cast<std::uint32_t>(position);
            position = from;
        }
        members[position] = std::move(held);
        order[position] = static_cast<std::uint32_t>(position);
    }
}

} // namespace

// MARK: - JSONObject

JSONObject::JSONObject(std::initializer_list<Member> members)
    : JSONObject(fromUnsorted(std::vector<Member>(members))) {}

JSONObject JSONObject::fromUnsorted(std::vector<Member> members) {
    JSONObject object;
    const auto notAscending = [](const Member& left, const Member& right) { return !(left.first < right.first); };
    if (std::adjacent_find(members.begin(), members.end(), notAscending) != members.end()) {
        sortByKey(members);
        // The sort is stable, so duplicates stay in arrival order; the last of each run is kept.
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

// MARK: - Equality, copying and destroying

// Nested values are compared, copied and destroyed by plain recursion down to this depth, which
// keeps the common case fast; anything deeper goes on with a stack on the heap, so no document
// needs more machine stack than this many levels.
constexpr int kRecursionLimit = 64;

struct JSONValueInternals {
    using Value = TalliskAgentJSONValue;
    using Storage = Value::Storage;

    static const Storage& storage(const Value& value) { return value.storage_; }
    static Storage& storage(Value& value) { return value.storage_; }
    static std::vector<JSONObject::Member>& members(JSONObject& object) { return object.members_; }

    static bool equalIteratively(const Value& left, const Value& right) {
        std::vector<std::pair<const Value*, const Value*>> pending{{&left, &right}};
        while (!pending.empty()) {
            const auto [a, b] = pending.back();
            pending.pop_back();
            if (!equalOneLevel(*a, *b, [&](const Value& x, const Value& y) {
                    pending.emplace_back(&x, &y);
                    return true;
                })) {
                return false;
            }
        }
        return true;
    }

    static bool equal(const Value& left, const Value& right, int depth) {
        if (!left.holdsNestedValues()) {
            return left.storage_ == right.storage_;
        }
        if (depth >= kRecursionLimit) {
            return equalIteratively(left, right);
        }
        return equalOneLevel(left, right, [depth](const Value& x, const Value& y) { return equal(x, y, depth + 1); });
    }

    // Compares the cases and, for arrays and objects, the sizes and keys; `nested` settles each pair of
    // elements or member values.
    template <typename Nested>
    static bool equalOneLevel(const Value& left, const Value& right, Nested&& nested) {
        if (left.storage_.index() != right.storage_.index()) {
            return false;
        }
        if (const auto* leftArray = left.arrayValue()) {
            const Value::Array& rightArray = *right.arrayValue();
            if (leftArray->size() != rightArray.size()) {
                return false;
            }
            for (std::size_t i = 0; i < leftArray->size(); ++i) {
                if (!nested((*leftArray)[i], rightArray[i])) {
                    return false;
                }
            }
            return true;
        }
        if (const auto* leftObject = left.objectValue()) {
            const JSONObject& rightObject = *right.objectValue();
            if (leftObject->size() != rightObject.size()) {
                return false;
            }
            // Both sides are sorted with unique keys, so equal objects list the same keys in the same order.
            for (auto l = leftObject->begin(), r = rightObject.begin(); l != leftObject->end(); ++l, ++r) {
                if (l->first != r->first || !nested(l->second, r->second)) {
                    return false;
                }
            }
            return true;
        }
        return left.storage_ == right.storage_;
    }

    // Makes `target` a copy of `source` one level deep; `nested` fills in each element or member value.
    template <typename Nested>
    static void copyOneLevel(const Value& source, Value& target, Nested&& nested) {
        if (const auto* array = source.arrayValue()) {
            target.storage_ = Value::Array(array->size());
            Value::Array& copy = std::get<Value::Array>(target.storage_);
            for (std::size_t i = 0; i < array->size(); ++i) {
                nested((*array)[i], copy[i]);
            }
        } else if (const auto* object = source.objectValue()) {
            JSONObject copy;
            copy.members_.reserve(object->size());
            for (const auto& member : *object) {
                copy.members_.emplace_back(member.first, Value());
            }
            target.storage_ = std::move(copy);
            auto copied = std::get<JSONObject>(target.storage_).members_.begin();
            for (const auto& member : *object) {
                nested(member.second, (copied++)->second);
            }
        } else {
            target.storage_ = source.storage_;
        }
    }

    static Storage copied(const Value& source, int depth) {
        if (!source.holdsNestedValues()) {
            return source.storage_;
        }
        if (depth >= kRecursionLimit) {
            Value target;
            copyIteratively(source, target);
            return std::move(target.storage_);
        }
        if (const auto* array = source.arrayValue()) {
            Value::Array elements;
            elements.reserve(array->size());
            for (const Value& element : *array) {
                elements.push_back(Value(copied(element, depth + 1)));
            }
            return elements;
        }
        JSONObject object;
        object.members_.reserve(source.objectValue()->size());
        for (const auto& [key, value] : *source.objectValue()) {
            object.members_.emplace_back(key, Value(copied(value, depth + 1)));
        }
        return object;
    }

    static void copyIteratively(const Value& source, Value& target) {
        std::vector<std::pair<const Value*, Value*>> pending{{&source, &target}};
        while (!pending.empty()) {
            const auto [from, to] = pending.back();
            pending.pop_back();
            copyOneLevel(*from, *to, [&](const Value& x, Value& y) {
                if (x.holdsNestedValues()) {
                    pending.emplace_back(&x, &y);
                } else {
                    y.storage_ = x.storage_;
                }
            });
        }
    }

    static bool anyChildNests(const Value& value) {
        if (const auto* array = value.arrayValue()) {
            return std::any_of(array->begin(), array->end(), [](const Value& element) { return element.holdsNestedValues(); });
        }
        const JSONObject& object = *value.objectValue();
        return std::any_of(object.begin(), object.end(), [](const auto& member) { return member.second.holdsNestedValues(); });
    }

    // Moves every child of `value` that holds more values into `pending`.
    static void detachNested(Value& value, std::vector<Value>& pending) {
        if (auto* array = value.arrayValue()) {
            for (auto& element : *array) {
                if (element.holdsNestedValues()) {
                    pending.push_back(std::move(element));
                }
            }
        } else if (auto* object = value.objectValue()) {
            for (auto& member : object->members_) {
                if (member.second.holdsNestedValues()) {
                    pending.push_back(std::move(member.second));
                }
            }
        }
    }

    // Children that hold more levels are moved out and taken apart one level at a time, so every
    // destructor that runs meanwhile finds flat values only.
    static void destroyIteratively(Value& value) {
        if (anyChildNests(value)) {
            std::vector<Value> pending;
            detachNested(value, pending);
            while (!pending.empty()) {
                Value current = std::move(pending.back());
                pending.pop_back();
                detachNested(current, pending);
            }
        }
        value.storage_.emplace<Value::Null>();
    }
};

namespace {

thread_local int destructionDepth = 0;

} // namespace

bool TalliskAgentJSONValue::operator==(const TalliskAgentJSONValue& other) const {
    return JSONValueInternals::equal(*this, other, 0);
}

TalliskAgentJSONValue::TalliskAgentJSONValue(const TalliskAgentJSONValue& other)
    : storage_(JSONValueInternals::copied(other, 0)) {}

TalliskAgentJSONValue& TalliskAgentJSONValue::operator=(const TalliskAgentJSONValue& other) {
    TalliskAgentJSONValue copy(other);
    storage_.swap(copy.storage_);
    return *this;
}

void TalliskAgentJSONValue::assignFromOutside(TalliskAgentJSONValue&& other) noexcept {
    TalliskAgentJSONValue taken(std::move(other));
    storage_.swap(taken.storage_);
}

void TalliskAgentJSONValue::destroyNested() noexcept {
    if (destructionDepth < kRecursionLimit) {
        // The children go here, inside the count, each of them one level deeper.
        ++destructionDepth;
        storage_.emplace<Null>();
        --destructionDepth;
        return;
    }
    try {
        JSONValueInternals::destroyIteratively(*this);
    } catch (const std::bad_alloc&) {
        // Out of memory for the stack of pending values: what is left goes by recursion.
    }
}

// MARK: - Reading

// A document's parser is freed as soon as the tree is built; the text, when taken, right after reading.
TalliskAgentJSONValue TalliskAgentJSONValue::parse(std::string_view text) { return JSONDocument::parse(text).root().toValue(); }

TalliskAgentJSONValue TalliskAgentJSONValue::parse(const std::string& text) { return JSONDocument::parse(text).root().toValue(); }

TalliskAgentJSONValue TalliskAgentJSONValue::parse(std::string&& text) {
    return JSONDocument::parse(std::move(text)).root().toValue();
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
// text that is not UTF-8, and (when measuring) an upper bound of the output's length so that the
// whole text is allocated once.
struct PrettyInspection {
    bool measuring = true;
    std::optional<double> unwritableNumber;
    bool allTextIsUTF8 = true;
    std::size_t lengthBound = 0;
};

bool isASCII(std::string_view text) {
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    std::uint64_t bits = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, sizeof word);
        bits |= word;
    }
    for (; i < text.size(); ++i) {
        bits |= static_cast<unsigned char>(text[i]);
    }
    return (bits & highs) == 0;
}

void inspectText(PrettyInspection& inspection, const std::string& text) {
    bool mayBeInvalid = true;
    if (inspection.measuring) {
        const JSONStringMeasure measure = measureJSONString(text);
        inspection.lengthBound += measure.length;
        mayBeInvalid = measure.hasNonASCII;
    } else {
        mayBeInvalid = !isASCII(text);
    }
    if (mayBeInvalid && inspection.allTextIsUTF8 && !simdjson::validate_utf8(text.data(), text.size())) {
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
PrettyInspection inspectForPrinting(const TalliskAgentJSONValue& value, bool measuring) {
    PrettyInspection inspection;
    inspection.measuring = measuring;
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
    const PrettyInspection inspection = inspectForPrinting(*this, true);
    std::string out;
    // Pages of the bound that the text does not reach are never touched, so an over-estimate is cheap.
    out.reserve(inspection.lengthBound);
    write(out, JSONStyle::pretty);
    return out;
}

void TalliskAgentJSONValue::writePrettyPrinted(const std::function<void(std::string_view)>& sink,
                                               std::size_t pieceSize) const {
    inspectForPrinting(*this, false);
    std::string piece;
    piece.reserve(pieceSize + kLongestJSONNumber + 64);
    Output output(piece, &sink, pieceSize);
    writePretty(output, *this, 0);
    output.flush();
}

} // namespace tallisk
