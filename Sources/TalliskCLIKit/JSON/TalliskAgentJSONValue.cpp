// The JSON value tree that tool arguments and results travel in, its reader and its two writing styles.
#include "TalliskCLIKit/JSON/TalliskAgentJSONValue.h"

#include "TalliskCLIKit/JSON/JSONDocument.h"

#include "JSON/JSONMemberOrder.h"
#include "JSON/JSONPrettyLayout.h"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tallisk {


// MARK: - JSONObject

JSONObject::JSONObject(std::initializer_list<Member> members)
    : JSONObject(fromUnsorted(std::vector<Member>(members))) {}

// Sorts the members by key and keeps the last of each repeated key, so b=1, a=2, b=3 becomes a=2,
// b=3. The helper returns the end of the kept members and the leftovers behind it are erased.
// Every lookup below is a binary search that depends on this order.
JSONObject JSONObject::fromUnsorted(std::vector<Member> members) {
    JSONObject object;
    members.erase(sortMembersKeepingLast(members.begin(), members.end(), [](const Member& member) -> const std::string& {
                      return member.first;
                  }),
                  members.end());
    object.members_ = std::move(members);
    return object;
}

// Binary search over the sorted members. The pointer refers into the member vector, so a later set
// or erase on this object can leave it dangling.
const TalliskAgentJSONValue* JSONObject::find(std::string_view key) const {
    const auto it = std::lower_bound(members_.begin(), members_.end(), key,
                                     [](const Member& member, std::string_view wanted) { return member.first < wanted; });
    // The search stops at the first key not less than the wanted one, which may be a larger key or
    // the end, so equality still has to be checked.
    return it != members_.end() && it->first == key ? &it->second : nullptr;
}

TalliskAgentJSONValue* JSONObject::find(std::string_view key) {
    return const_cast<TalliskAgentJSONValue*>(std::as_const(*this).find(key));
}

// Replaces the value of an existing key in place, or inserts a new member. The returned reference
// holds only until the next insertion or removal.
TalliskAgentJSONValue& JSONObject::set(std::string key, TalliskAgentJSONValue value) {
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const Member& member, const std::string& wanted) { return member.first < wanted; });
    if (it != members_.end() && it->first == key) {
        it->second = std::move(value);
        return it->second;
    }
    // Inserting exactly where the search stopped keeps the keys sorted and unique without another
    // sort; later members shift up by one.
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

// Gives a number only when one is stored: a string such as "5" or a boolean yields nullopt, with
// no conversion.
std::optional<double> TalliskAgentJSONValue::numberValue() const noexcept {
    if (const double* value = std::get_if<double>(&storage_)) {
        return *value;
    }
    return std::nullopt;
}

// MARK: - Equality and assignment

bool TalliskAgentJSONValue::operator==(const TalliskAgentJSONValue& other) const { return storage_ == other.storage_; }

// Copies before touching the current storage, so assigning a value from one of its own descendants
// works, and a copy that throws leaves this value unchanged.
TalliskAgentJSONValue& TalliskAgentJSONValue::operator=(const TalliskAgentJSONValue& other) {
    TalliskAgentJSONValue copy(other);
    storage_.swap(copy.storage_);
    return *this;
}

// Moves the new content into a local first, because `other` may live inside the tree being
// replaced. After the swap the local holds the old tree and destroys it on return.
void TalliskAgentJSONValue::assignFromOutside(TalliskAgentJSONValue&& other) noexcept {
    TalliskAgentJSONValue taken(std::move(other));
    storage_.swap(taken.storage_);
}

// MARK: - Reading

// A document's parser is freed as soon as the tree is built; the text, when taken, right after reading.
TalliskAgentJSONValue TalliskAgentJSONValue::parse(std::string_view text) { return JSONDocument::parse(text).root().toValue(); }

TalliskAgentJSONValue TalliskAgentJSONValue::parse(const std::string& text) { return JSONDocument::parse(text).root().toValue(); }

// The caller's string is emptied by the read, also when parsing throws.
TalliskAgentJSONValue TalliskAgentJSONValue::parse(std::string&& text) {
    return JSONDocument::parse(std::move(text)).root().toValue();
}

// MARK: - Writing

namespace {

// What the pretty writer would meet, found before it writes anything: a number JSON cannot hold, text
// that is not UTF-8, and an upper bound of the output's length so that the whole text is allocated once.
struct PrettyInspection {
    std::optional<double> unwritableNumber;
    bool allTextIsUTF8 = true;
    std::size_t lengthBound = 0;
};

void inspectText(PrettyInspection& inspection, const std::string& text) {
    const JSONStringMeasure measure = measureJSONString(text);
    inspection.lengthBound += measure.length;
    // Pure ASCII is valid UTF-8 by definition, so only text with other bytes is validated, and
    // none after the first failure.
    if (measure.hasNonASCII && inspection.allTextIsUTF8 && !simdjson::validate_utf8(text.data(), text.size())) {
        inspection.allTextIsUTF8 = false;
    }
}

// Walks the tree in the order `write` does, adding to the bound at each value; `depth` is the
// nesting level that sets the indentation.
void inspectPretty(PrettyInspection& inspection, const TalliskAgentJSONValue& value, std::size_t depth) {
    constexpr std::size_t kLineBreakAndComma = 2;
    if (const auto* object = value.objectValue()) {
        // Two brackets, the line feed before the closing one and its indentation of two spaces per
        // level: 3 bytes at depth 0, 7 at depth 2.
        inspection.lengthBound += 3 + 2 * depth;
        for (const auto& [key, member] : *object) {
            // A comma is counted for the last member too, which keeps this an upper bound. A
            // member of the outermost object adds 2 + 2 bytes plus the separator, before its key
            // and value.
            inspection.lengthBound += kLineBreakAndComma + 2 * (depth + 1) + kPrettyKeySeparator.size();
            inspectText(inspection, key);
            inspectPretty(inspection, member, depth + 1);
        }
    } else if (const auto* array = value.arrayValue()) {
        inspection.lengthBound += 3 + 2 * depth;
        for (const auto& element : *array) {
            inspection.lengthBound += kLineBreakAndComma + 2 * (depth + 1);
            inspectPretty(inspection, element, depth + 1);
        }
    } else if (const std::string* text = value.stringValue()) {
        inspectText(inspection, *text);
    } else if (const std::optional<double> number = value.numberValue()) {
        // Charging the longest possible number avoids formatting each one twice.
        inspection.lengthBound += kLongestJSONNumber;
        // NaN and the infinities have no JSON form; the first one met is kept for the error.
        if (!inspection.unwritableNumber && !std::isfinite(*number)) {
            inspection.unwritableNumber = *number;
        }
    } else {
        // Booleans and null remain, and "false" is the longest of them.
        inspection.lengthBound += 5;
    }
}

} // namespace

// Recurses once per nesting level. The accessors can be dereferenced unchecked because `kind()`
// has already selected the matching alternative.
void TalliskAgentJSONValue::write(JSONTextWriter& writer) const {
    switch (kind()) {
    case Kind::string:
        writer.string(*stringValue());
        return;
    case Kind::number:
        writer.number(*numberValue());
        return;
    case Kind::boolean:
        writer.boolean(*boolValue());
        return;
    case Kind::object:
        writer.beginObject();
        for (const auto& [key, member] : *objectValue()) {
            writer.key(key);
            member.write(writer);
        }
        writer.endObject();
        return;
    case Kind::array:
        writer.beginArray();
        for (const TalliskAgentJSONValue& element : *arrayValue()) {
            element.write(writer);
        }
        writer.endArray();
        return;
    case Kind::null:
        writer.null();
        return;
    }
}

void TalliskAgentJSONValue::write(std::string& out, JSONStyle style) const {
    JSONTextWriter writer(out, style);
    write(writer);
}

std::string TalliskAgentJSONValue::compactJSON() const {
    std::string out;
    write(out, JSONStyle::compact);
    return out;
}

// Makes two passes: the first finds content that cannot be written and bounds the length, the
// second writes into a string reserved to that bound.
std::string TalliskAgentJSONValue::prettyPrinted() const {
    PrettyInspection inspection;
    inspectPretty(inspection, *this, 0);
    // Thrown in the order writing would meet them: the writer's failure first.
    if (inspection.unwritableNumber) {
        char unused[kLongestJSONNumber];
        // Called for the exception it raises on a non-finite number, so the error matches the
        // writer's own; the buffer is only scratch space.
        writeJSONNumber(unused, *inspection.unwritableNumber);
    }
    // Reached only when all numbers are writable, so a bad number is reported even if badly
    // encoded text comes before it in the tree.
    if (!inspection.allTextIsUTF8) {
        throw JSONTextEncodingError("A text of the value is not UTF-8.");
    }
    std::string out;
    // Pages of the bound that the text does not reach are never touched, so an over-estimate is cheap.
    out.reserve(inspection.lengthBound);
    write(out, JSONStyle::pretty);
    return out;
}

} // namespace tallisk
