// Walking a read document value by value: the one way the reader's values reach the value trees and
// the writers, each of which is a visitor of the walk.
#pragma once

#include "TalliskCLIKit/JSON/JSONDocument.h"
#include "TalliskCLIKit/JSON/JSONWriter.h"

#include "JSON/JSONMemberOrder.h"

#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tallisk {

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

/// A number as the document holds it.
class JSONNumberView {
public:
    explicit JSONNumberView(simdjson::dom::element element) : element_(element) {}

    /// The nearest double: every number's value on the app's side.
    double nearest() const noexcept {
        using Type = simdjson::dom::element_type;
        switch (element_.type()) {
        case Type::INT64:
            return static_cast<double>(element_.get_int64().value_unsafe());
        case Type::UINT64:
            return static_cast<double>(element_.get_uint64().value_unsafe());
        default:
            return element_.get_double().value_unsafe();
        }
    }

    /// The number as a 64-bit integer when it is whole and fits, however it is spelt (5, 5.0, 5e0): the
    /// MCP side's integers.
    std::optional<std::int64_t> whole() const noexcept {
        using Type = simdjson::dom::element_type;
        constexpr double kTwoToThe63 = 9223372036854775808.0;
        switch (element_.type()) {
        case Type::INT64:
            return element_.get_int64().value_unsafe();
        case Type::DOUBLE: {
            const double value = element_.get_double().value_unsafe();
            if (value >= -kTwoToThe63 && value < kTwoToThe63 && std::trunc(value) == value) {
                return static_cast<std::int64_t>(value);
            }
            return std::nullopt;
        }
        default:
            return std::nullopt;
        }
    }

    /// The number written as text, by the rule of writeJSONNumber: whole numbers this small print the same
    /// whether written as an integer or as a double, so they skip the trip through one.
    void write(JSONTextWriter& writer) const {
        constexpr std::int64_t kLargestExactInteger = std::int64_t{1} << 53;
        if (element_.type() == simdjson::dom::element_type::INT64) {
            const std::int64_t value = element_.get_int64().value_unsafe();
            if (value >= -kLargestExactInteger && value <= kLargestExactInteger) {
                writer.integer(value);
                return;
            }
        }
        writer.number(nearest());
    }

private:
    simdjson::dom::element element_;
};

/// Thrown by the walk for a value the parser can hold and JSON cannot (no such value comes from the reader
/// with its default settings).
[[noreturn]] void throwUnsupportedJSONValue();

/// Walks `root` and everything in it in document order, calling on `visitor`:
/// null(), boolean(bool), number(JSONNumberView), string(std::string_view), beginArray(count), endArray(),
/// beginObject(count), key(std::string_view) before each member value, endObject(). With `sortedMembers`,
/// members come in ascending byte order of their keys and only the last of each key (the later duplicate
/// wins); `count` is then the number of members visited. Recursion bounded by the reader's depth limit.
template <class Visitor>
class JSONWalk {
public:
    JSONWalk(Visitor& visitor, bool sortedMembers) : visitor_(visitor), sortedMembers_(sortedMembers) {}

    void walk(simdjson::dom::element element) {
        using Type = simdjson::dom::element_type;
        switch (element.type()) {
        case Type::NULL_VALUE:
            visitor_.null();
            return;
        case Type::BOOL:
            visitor_.boolean(element.get_bool().value_unsafe());
            return;
        case Type::INT64:
        case Type::UINT64:
        case Type::DOUBLE:
            visitor_.number(JSONNumberView(element));
            return;
        case Type::STRING:
            visitor_.string(element.get_string().value_unsafe());
            return;
        case Type::ARRAY: {
            const simdjson::dom::array array = element.get_array().value_unsafe();
            visitor_.beginArray(array.size());
            for (const simdjson::dom::element item : array) {
                walk(item);
            }
            visitor_.endArray();
            return;
        }
        case Type::OBJECT:
            walkObject(element.get_object().value_unsafe());
            return;
        default:
            throwUnsupportedJSONValue();
        }
    }

private:
    struct Member {
        std::string_view key;
        simdjson::dom::element value;
    };

    void walkMembersInDocumentOrder(simdjson::dom::object object) {
        visitor_.beginObject(object.size());
        for (const simdjson::dom::key_value_pair member : object) {
            visitor_.key(member.key);
            walk(member.value);
        }
        visitor_.endObject();
    }

    void walkObject(simdjson::dom::object object) {
        if (!sortedMembers_) {
            walkMembersInDocumentOrder(object);
            return;
        }
        // The members of every open object in visiting order, the innermost object's last; taken by index,
        // since inner objects add to the same vector.
        const std::size_t first = members_.size();
        for (const simdjson::dom::key_value_pair member : object) {
            members_.push_back(Member{member.key, member.value});
        }
        const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(first);
        members_.erase(sortMembersKeepingLast(begin, members_.end(), [](const Member& member) { return member.key; }),
                       members_.end());
        const std::size_t end = members_.size();
        visitor_.beginObject(end - first);
        for (std::size_t index = first; index < end; ++index) {
            const Member member = members_[index];
            visitor_.key(member.key);
            walk(member.value);
        }
        members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(first), members_.end());
        visitor_.endObject();
    }

    Visitor& visitor_;
    bool sortedMembers_;
    std::vector<Member> members_;
};

/// Walks a document's value with `visitor`, as JSONWalk does.
template <class Visitor>
void walkJSON(const JSONElement& element, Visitor& visitor, bool sortedMembers) {
    JSONWalk<Visitor>(visitor, sortedMembers).walk(JSONElementAccess::get(element));
}

/// The visitor that writes what it visits.
struct JSONWritingVisitor {
    JSONTextWriter& writer;

    void null() { writer.null(); }
    void boolean(bool value) { writer.boolean(value); }
    void number(JSONNumberView number) { number.write(writer); }
    void string(std::string_view text) { writer.string(text); }
    void beginArray(std::size_t) { writer.beginArray(); }
    void endArray() { writer.endArray(); }
    void beginObject(std::size_t) { writer.beginObject(); }
    void key(std::string_view text) { writer.key(text); }
    void endObject() { writer.endObject(); }
};

} // namespace tallisk
