// Tool arguments written from a checked line straight into the form a request holds them in.
#include "MCP/MCPMessageText.h"

#include "MCP/MCPOnDemand.h"
#include "TalliskCLIKit/JSON/JSONWriter.h"
#include "TalliskCLIKit/MCP/MCPDataURL.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallisk {
namespace {

// Writes checked arguments as a request holds them. Objects whose keys came in order are written as they are
// read; the others have their members written aside first and then put in order.
class ArgumentsWriter {
public:
    // The offsets in unsortedObjects must have been measured from base and must be in ascending
    // order, because members looks them up with a binary search. The list is held by reference, so
    // it has to outlive the writer.
    ArgumentsWriter(const char* base, const std::vector<std::uint32_t>& unsortedObjects)
        : base_(base), unsortedObjects_(unsortedObjects) {}

    // Set by value on the first string that decodes as a data URL and not cleared again. Keys are
    // not tested, only string values.
    bool holdsDataURL = false;

    // Calls itself for array elements and works in turn with members for objects. The parser moves
    // forward through the text as values are read, so each is written in the order met. After an
    // error the output may be cut off in the middle; requestArguments then throws and drops it.
    error_code value(ondemand::value value, JSONTextWriter& writer) {
        ondemand::json_type type;
        if (error_code error = value.type().get(type)) {
            return error;
        }
        switch (type) {
        case ondemand::json_type::object: {
            // The token begins at the object's opening brace, and that address is what members
            // turns into an offset. It is taken before get_object starts reading the object.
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
            if (error_code error = readNumber(value, value.raw_json_token(), number)) {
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
            // The decoded bytes are thrown away, since only the success counts. Testing the flag
            // first spares the decoding of further strings once one data URL is known.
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
        default:
            // Later releases of the parser name a type it cannot tell.
            break;
        }
        return simdjson::TAPE_ERROR;
    }

    // `start` must point at the object's opening brace inside the buffer that base_ begins. An
    // object missing from the list is streamed straight to the writer; a listed one takes the
    // longer way through `aside`.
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
            // Offsets stay good when `aside` grows and moves its storage, which views or pointers
            // would not. With key b and value 12 written first, `aside` holds b12 and the member
            // is begin 0, keySize 1, end 3.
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
            // The key goes in unescaped and without quotes, so that sorting compares its real
            // bytes. writer.key gets it later in the same form as for an object already in order.
            aside.append(key);
            {
                // A nested object that is itself out of order sorts in its own `aside` and then
                // writes its finished text into this one.
                JSONTextWriter memberWriter(aside, JSONStyle::compact);
                if (error_code error = value(field.value(), memberWriter)) {
                    return error;
                }
                // The member's writer is finished before aside.size() is taken as the member's
                // end, so the recorded range covers the whole value.
                memberWriter.finish();
            }
            members.push_back({begin, static_cast<std::uint32_t>(key.size()), static_cast<std::uint32_t>(aside.size())});
        }
        // Taken only after the last append: a view made earlier could point at storage that
        // `aside` has since given up.
        const std::string_view written = aside;
        const auto keyOf = [written](const Member& member) { return written.substr(member.begin, member.keySize); };
        // Of equal keys the one read first sorts first, having been written first.
        std::sort(members.begin(), members.end(), [&keyOf](const Member& a, const Member& b) {
            // This is the same byte order that Checker uses for its `previous < key` test, so
            // objects that skip the sorting come out in the same order as those that go through
            // it.
            const int order = keyOf(a).compare(keyOf(b));
            return order < 0 || (order == 0 && a.begin < b.begin);
        });
        writer.beginObject();
        // For keys read as b:1, a:2, b:3 the sorted order is a:2, b:1, b:3. The entry b:1 is
        // skipped because its neighbour has the same key, which leaves a:2 and b:3.
        for (std::size_t i = 0; i < members.size(); ++i) {
            // Of equal keys, the last one read wins.
            if (i + 1 < members.size() && keyOf(members[i + 1]) == keyOf(members[i])) {
                continue;
            }
            const Member& member = members[i];
            writer.key(keyOf(member));
            // The value was already written as compact JSON, so it is copied as it stands. Its
            // length is the member's whole range less the key: 3 - 0 - 1 = 2 bytes for b12.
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

// Reads text_ a second time with the reader's own parser, so the line given to check must still be
// the current one and nothing else may be using that parser. A value that is no object ends in a
// throw from get_object.
std::string MCPRawJSON::requestArguments(bool& holdsDataURL) const {
    ondemand::parser& parser = reader_->parser_->parser;
    ondemand::document document;
    // The third argument counts the bytes from the start of text_ to the end of the buffer, which
    // lets the parser read past the text without a copy. In a buffer of 300 bytes, a text of 100
    // starting at 50 has 150 bytes after it, giving 250.
    if (error_code error =
            parser.iterate(text_.data(), text_.size(), text_.size() + reader_->paddedLength(text_)).get(document)) {
        throwOnDemandError(error);
    }
    ondemand::object object;
    if (error_code error = document.get_object().get(object)) {
        throwOnDemandError(error);
    }
    // The base is the start of the line and not of text_, because check recorded the offsets from
    // there, and text_ may be one member deep inside the line.
    ArgumentsWriter arguments(reader_->lineStart_, reader_->unsortedObjects_);
    std::string out;
    JSONTextWriter writer(out, JSONStyle::compact);
    if (error_code error = arguments.members(object, text_.data(), writer)) {
        throwOnDemandError(error);
    }
    writer.finish();
    // Copied out only on success; when anything above throws, the caller's flag keeps its old
    // value.
    holdsDataURL = arguments.holdsDataURL;
    return out;
}

} // namespace tallisk
