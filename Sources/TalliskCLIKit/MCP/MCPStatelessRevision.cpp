// Telling the stateless revision's requests apart, and the members its results carry.
#include "MCP/MCPStatelessRevision.h"

#include "TalliskCLIKit/JSON/JSONWriter.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallisk::MCPStatelessRevision {
namespace {

bool contains(std::span<const std::string_view> versions, std::string_view version) {
    return std::find(versions.begin(), versions.end(), version) != versions.end();
}

MCPValue::Array versionList(std::span<const std::string_view> versions) {
    MCPValue::Array list;
    for (std::string_view version : versions) {
        list.push_back(MCPValue::string(std::string(version)));
    }
    return list;
}

// One member to place into written JSON: its key, and the text of the whole member without a separator.
struct NewMember {
    std::string key;
    std::string text;
};

// The top-level keys of a written object, each with the offset of its opening quotation mark, and the offset
// of the object's closing brace; offsets count bytes across all pieces. The reading stops at the first key
// past `lastKey`, since nothing is placed after it, and then the closing brace is left unknown.
struct TopLevelLayout {
    std::vector<std::pair<std::string, std::size_t>> keys;
    std::size_t closingBrace = 0;
};

TopLevelLayout layoutOf(const std::vector<std::string>& pieces, std::string_view lastKey) {
    TopLevelLayout layout;
    std::size_t offset = 0;
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    bool expectKey = false;
    bool readingKey = false;
    std::string key;
    for (const std::string& piece : pieces) {
        std::size_t at = 0;
        while (at < piece.size()) {
            if (inString) {
                if (escaped) {
                    escaped = false;
                    if (readingKey) {
                        key.push_back(piece[at]);
                    }
                    ++at;
                    continue;
                }
                // Strings are most of the text: skip to the next byte that matters in one tight loop.
                std::size_t end = at;
                while (end < piece.size() && piece[end] != '"' && piece[end] != '\\') {
                    ++end;
                }
                const std::size_t stop = end == piece.size() ? std::string::npos : end;
                if (readingKey) {
                    key.append(piece, at, end - at);
                }
                if (stop == std::string::npos) {
                    break;
                }
                at = stop + 1;
                if (piece[stop] == '\\') {
                    escaped = true;
                    if (readingKey) {
                        key.push_back('\\');
                    }
                    continue;
                }
                inString = false;
                if (readingKey) {
                    readingKey = false;
                    const bool past = key > lastKey;
                    layout.keys.back().first = std::move(key);
                    key.clear();
                    if (past) {
                        return layout;
                    }
                }
                continue;
            }
            const char byte = piece[at];
            if (byte == '"') {
                inString = true;
                if (depth == 1 && expectKey) {
                    readingKey = true;
                    expectKey = false;
                    layout.keys.emplace_back(std::string(), offset + at);
                }
            } else if (byte == '{' || byte == '[') {
                ++depth;
                expectKey = depth == 1;
            } else if (byte == '}' || byte == ']') {
                --depth;
                if (depth == 0) {
                    layout.closingBrace = offset + at;
                }
            } else if (byte == ',' && depth == 1) {
                expectKey = true;
            }
            ++at;
        }
        offset += piece.size();
    }
    return layout;
}

// Written JSON of an object with `members` placed where their keys sort, so that the members stay in order.
MCPValue withMembers(const std::vector<std::string>& pieces, std::vector<NewMember> members) {
    std::sort(members.begin(), members.end(), [](const NewMember& a, const NewMember& b) { return a.key < b.key; });
    TopLevelLayout layout = layoutOf(pieces, members.empty() ? std::string_view() : members.back().key);
    // Where each new member goes, in the order of the offsets.
    std::vector<std::pair<std::size_t, std::string>> insertions;
    // Members placed last follow a member unless the object was empty and none has been placed there yet.
    bool followsMember = !layout.keys.empty();
    for (NewMember& member : members) {
        auto next = std::find_if(layout.keys.begin(), layout.keys.end(),
                                 [&member](const auto& existing) { return existing.first > member.key; });
        if (next != layout.keys.end()) {
            insertions.emplace_back(next->second, member.text + ",");
        } else {
            insertions.emplace_back(layout.closingBrace, (followsMember ? "," : "") + member.text);
            followsMember = true;
        }
    }
    std::stable_sort(insertions.begin(), insertions.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<std::string> result;
    result.reserve(pieces.size() + 2 * insertions.size());
    std::size_t base = 0;
    auto insertion = insertions.begin();
    for (const std::string& piece : pieces) {
        std::size_t from = 0;
        while (insertion != insertions.end() && insertion->first < base + piece.size()) {
            std::size_t at = insertion->first - base;
            if (at > from) {
                result.emplace_back(piece, from, at - from);
            }
            result.push_back(std::move(insertion->second));
            from = at;
            ++insertion;
        }
        result.emplace_back(piece, from);
        base += piece.size();
    }
    return MCPValue::streamedJSON(
        [result = std::move(result)](JSONTextWriter& message) { message.raw(result); });
}

// The text a streamed value writes, in the pieces its writer hands on.
std::vector<std::string> piecesOf(const MCPValue::StreamedJSON& streamed) {
    constexpr std::size_t kPieceSize = std::size_t{1} << 20;
    std::vector<std::string> pieces;
    const std::function<void(std::string_view)> sink = [&pieces](std::string_view piece) {
        pieces.emplace_back(piece);
    };
    JSONTextWriter writer(sink, kPieceSize, JSONStyle::compact);
    (*streamed.write)(writer);
    writer.finish();
    return pieces;
}

} // namespace

Era eraOf(const MCPValue* params, const Revisions& revisions) {
    const MCPValue* meta = params != nullptr ? params->find("_meta") : nullptr;
    const MCPValue* version = meta != nullptr ? meta->find(kProtocolVersionKey) : nullptr;
    if (version == nullptr) {
        return Era::handshake;
    }
    if (version->stringValue() == nullptr) {
        throw JSONRPCError::invalidParams("The _meta member " + std::string(kProtocolVersionKey) +
                                          " must be a protocol version string.");
    }
    const std::string& requested = *version->stringValue();
    if (requested != revisions.stateless) {
        if (contains(revisions.handshake, requested)) {
            return Era::handshake;
        }
        throw JSONRPCError::unsupportedProtocolVersion(requested, versionList(revisions.all));
    }
    const MCPValue* capabilities = meta->find(kClientCapabilitiesKey);
    if (capabilities == nullptr || capabilities->objectValue() == nullptr) {
        throw JSONRPCError::invalidParams("Protocol version " + requested + " needs the _meta member " +
                                          std::string(kClientCapabilitiesKey) + ", an object.");
    }
    return Era::stateless;
}

MCPValue completeResult(MCPValue result, const MCPValue& serverInfo, const CacheHint* cacheHint) {
    MCPValue::Object members{
        {"_meta", MCPValue::object({{std::string(kServerInfoKey), serverInfo}})},
        {"resultType", MCPValue::string("complete")},
    };
    if (cacheHint != nullptr) {
        members.emplace("cacheScope", MCPValue::string(cacheHint->shared ? "public" : "private"));
        members.emplace("ttlMs", MCPValue::integer(cacheHint->timeToLiveMilliseconds));
    }
    if (MCPValue::Object* object = result.objectValue()) {
        for (auto& [key, value] : members) {
            object->insert_or_assign(key, std::move(value));
        }
        return result;
    }
    if (const MCPValue::StreamedJSON* streamed = result.streamedJSONValue()) {
        // A streamed object that takes members gets them as it is written, still streamed.
        if (streamed->writeWithMembers) {
            return MCPValue::streamedJSON([write = streamed->writeWithMembers,
                                           members = std::move(members)](JSONTextWriter& message) {
                (*write)(message, members);
            });
        }
        // Any other is written out here, once, to place the members, and held whole.
        std::vector<NewMember> placed;
        for (const auto& [key, value] : members) {
            placed.push_back({key, MCPValue::object({{key, value}}).compactJSON()});
            // {"key":value} without its braces is the member itself.
            placed.back().text = placed.back().text.substr(1, placed.back().text.size() - 2);
        }
        return withMembers(piecesOf(*streamed), std::move(placed));
    }
    return result;
}

} // namespace tallisk::MCPStatelessRevision
