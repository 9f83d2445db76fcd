// The MCP side's JSON value: its storage, reading it from a document and writing it as JSON text.
#include "TalliskCLIKit/MCP/MCPValue.h"

#include "TalliskCLIKit/MCP/MCPDataURL.h"
#include "JSON/JSONDocumentWalk.h"

#include <algorithm>
#include <utility>

namespace tallisk {
namespace {

// Builds the MCP value of what the walk visits, with the open containers on a stack of their own.
class MCPValueBuilder {
public:
    void null() { deliver(MCPValue::null()); }
    void boolean(bool value) { deliver(MCPValue::boolean(value)); }
    // The whole value is asked for first, so that an integer it can give is stored in 64 bits and
    // not rounded through a double, which cannot hold 9007199254740993.
    void number(JSONNumberView number) {
        if (const std::optional<std::int64_t> whole = number.whole()) {
            deliver(MCPValue::integer(*whole));
        } else {
            deliver(MCPValue::floatingPoint(number.nearest()));
        }
    }
    void string(std::string_view text) { deliver(MCPValue::string(std::string(text))); }
    void beginArray(std::size_t count) { open_.emplace_back().elements.reserve(count); }
    void endArray() {
        // The finished array leaves the stack before it is delivered, because deliver() takes the
        // top of the stack as the parent. For [1,[2]], the inner array is popped and then appended
        // to the outer one, after the 1.
        MCPValue::Array elements = std::move(open_.back().elements);
        open_.pop_back();
        deliver(MCPValue::array(std::move(elements)));
    }
    void beginObject(std::size_t) { open_.emplace_back().isObject = true; }
    // Only a view is kept until the value arrives. When that value is a container, the key waits
    // in its parent's entry until the container ends, so the text must stay valid that long.
    void key(std::string_view text) { open_.back().pendingKey = text; }
    void endObject() {
        MCPValue::Object members = std::move(open_.back().members);
        open_.pop_back();
        deliver(MCPValue::object(std::move(members)));
    }

    // Moves the root out, so it is to be called once, after the walk has ended.
    MCPValue take() { return std::move(root_); }

private:
    struct Container {
        bool isObject = false;
        std::string_view pendingKey;
        MCPValue::Array elements;
        MCPValue::Object members;
    };

    // Each finished value passes through here: with no container open it is the root, otherwise it
    // joins the innermost one, as a member under the pending key or as the next element.
    void deliver(MCPValue&& value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return;
        }
        Container& top = open_.back();
        if (top.isObject) {
            // The walk hands members over sorted, the later of two equal keys only.
            top.members.emplace_hint(top.members.end(), std::string(top.pendingKey), std::move(value));
        } else {
            top.elements.push_back(std::move(value));
        }
    }

    // The innermost container is last; the stack is empty again once the outermost one has ended.
    std::vector<Container> open_;
    MCPValue root_;
};

} // namespace

std::optional<bool> MCPValue::boolValue() const noexcept {
    // A stored false comes back as an optional holding false, so test the optional itself to learn
    // whether this is a boolean.
    if (const bool* value = std::get_if<bool>(&storage_)) {
        return *value;
    }
    return std::nullopt;
}

// Null means either that this is no object or that the key is absent; a member whose value is JSON
// null still gives a pointer. The pointer leads into this value's own storage.
const MCPValue* MCPValue::find(std::string_view key) const noexcept {
    const Object* members = objectValue();
    if (members == nullptr) {
        return nullptr;
    }
    auto found = members->find(key);
    return found == members->end() ? nullptr : &found->second;
}

// The variant compares the kind held before the content, so the integer 1 and the floating-point
// 1.0 are unequal.
bool MCPValue::operator==(const MCPValue& other) const { return storage_ == other.storage_; }

// Runs both writers to the end and holds both texts in memory. Equality is that of the text, so
// the same members written in another order count as different.
bool MCPValue::StreamedJSON::operator==(const StreamedJSON& other) const {
    std::string text;
    std::string otherText;
    {
        JSONTextWriter writer(text, JSONStyle::compact);
        (*write)(writer);
    }
    {
        JSONTextWriter writer(otherText, JSONStyle::compact);
        (*other.write)(writer);
    }
    return text == otherText;
}

// Searches nested containers and stops at the first streamed value. The transport's send() asks
// this to choose between building the whole text and writing it in pieces.
bool MCPValue::holdsStreamedJSON() const noexcept {
    if (const Array* elements = arrayValue()) {
        return std::any_of(elements->begin(), elements->end(),
                           [](const MCPValue& element) { return element.holdsStreamedJSON(); });
    }
    if (const Object* members = objectValue()) {
        return std::any_of(members->begin(), members->end(),
                           [](const auto& member) { return member.second.holdsStreamedJSON(); });
    }
    return kind() == Kind::streamedJSON;
}

// The temporary document lives until the end of this statement, so the elements and key views
// taken from it last for the whole walk.
MCPValue MCPValue::parse(std::string_view text, JSONReadingMemory* memory) {
    return fromElement(JSONDocument::parse(text, memory).root());
}

MCPValue MCPValue::fromElement(const JSONElement& element) {
    MCPValueBuilder builder;
    walkJSON(element, builder, true);
    return builder.take();
}

void MCPValue::write(JSONTextWriter& writer) const {
    switch (kind()) {
    case Kind::null:
        writer.null();
        break;
    case Kind::boolean:
        writer.boolean(std::get<bool>(storage_));
        break;
    case Kind::integer:
        writer.integer(std::get<std::int64_t>(storage_));
        break;
    case Kind::floatingPoint:
        writer.number(std::get<double>(storage_));
        break;
    case Kind::string:
        writer.string(std::get<std::string>(storage_));
        break;
    case Kind::binaryData:
        // Binary data becomes a string holding a data URL, so reading the text back gives a string
        // value.
        writer.string(dataURL(std::get<BinaryData>(storage_)));
        break;
    case Kind::array:
        writer.beginArray();
        for (const MCPValue& element : std::get<Array>(storage_)) {
            element.write(writer);
        }
        writer.endArray();
        break;
    case Kind::object:
        writer.beginObject();
        // Members go out in the object's own order, not that of the source text: {"b":1,"a":2}
        // read and written again gives {"a":2,"b":1}.
        for (const auto& [key, value] : std::get<Object>(storage_)) {
            writer.key(key);
            value.write(writer);
        }
        writer.endObject();
        break;
    case Kind::streamedJSON:
        (*std::get<StreamedJSON>(storage_).write)(writer);
        break;
    }
}

void MCPValue::write(std::string& out) const {
    JSONTextWriter writer(out, JSONStyle::compact);
    write(writer);
}

std::string MCPValue::compactJSON() const {
    std::string out;
    write(out);
    return out;
}

} // namespace tallisk
