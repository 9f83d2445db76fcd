// Telling the stateless revision's requests apart, and the members its results carry.
#include "MCP/MCPStatelessRevision.h"

#include "TalliskCLIKit/JSON/JSONWriter.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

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

} // namespace

Era eraOf(const MCPRawJSON* params, const Revisions& revisions) {
    // A null `params` and a missing "_meta" both leave `meta` empty, so the two lookups need no
    // error path of their own.
    const std::optional<MCPRawJSON> meta = params != nullptr ? params->find("_meta") : std::nullopt;
    const std::optional<MCPRawJSON> version = meta ? meta->find(kProtocolVersionKey) : std::nullopt;
    if (!version) {
        return Era::handshake;
    }
    // An absent version was settled above, so an empty result here means the key is there with
    // another type: a version given as the number 1 is refused, not treated as a handshake
    // request.
    const std::optional<std::string> requested = version->stringValue();
    if (!requested) {
        throw JSONRPCError::invalidParams("The _meta member " + std::string(kProtocolVersionKey) +
                                          " must be a protocol version string.");
    }
    // A handshake revision returns before the capabilities are looked at, so such a request may
    // leave them out. The error lists `revisions.all`, the stateless one included.
    if (*requested != revisions.stateless) {
        if (contains(revisions.handshake, *requested)) {
            return Era::handshake;
        }
        throw JSONRPCError::unsupportedProtocolVersion(*requested, versionList(revisions.all));
    }
    // `meta` holds a value here, since `version` was found through it.
    const std::optional<MCPRawJSON> capabilities = meta->find(kClientCapabilitiesKey);
    if (!capabilities || !capabilities->isObject()) {
        throw JSONRPCError::invalidParams("Protocol version " + *requested + " needs the _meta member " +
                                          std::string(kClientCapabilitiesKey) + ", an object.");
    }
    return Era::stateless;
}

MCPValue completeResult(MCPValue result, const MCPValue& serverInfo, const CacheHint* cacheHint) {
    MCPValue::Object members{
        {"_meta", MCPValue::object({{std::string(kServerInfoKey), serverInfo}})},
        {"resultType", MCPValue::string("complete")},
    };
    // Without a hint both keys stay absent, which differs from a hint of 0 milliseconds.
    if (cacheHint != nullptr) {
        members.emplace("cacheScope", MCPValue::string(cacheHint->shared ? "public" : "private"));
        members.emplace("ttlMs", MCPValue::integer(cacheHint->timeToLiveMilliseconds));
    }
    // `object` points into `result`, so the members are added in place, replacing those of the
    // same name.
    if (MCPValue::Object* object = result.objectValue()) {
        for (auto& [key, value] : members) {
            object->insert_or_assign(key, std::move(value));
        }
        return result;
    }
    if (const MCPValue::StreamedJSON* streamed = result.streamedJSONValue()) {
        // Only a streamed object can take members, as it is written, still streamed.
        if (!streamed->writeWithMembers) {
            throw std::logic_error("A streamed result that cannot take members was to be completed.");
        }
        // The writing happens after this function has returned and `result`, which `streamed`
        // points into, is gone. The closure therefore keeps its own `write` and `members`.
        return MCPValue::streamedJSON([write = streamed->writeWithMembers,
                                       members = std::move(members)](JSONTextWriter& message) {
            (*write)(message, members);
        });
    }
    // Other kinds, such as an array or a string, have no place for members and come back
    // unchanged.
    return result;
}

} // namespace tallisk::MCPStatelessRevision
