// The stateless MCP revision served beside the handshake revisions: no "initialize", each request names its
// revision and the client's capabilities in "_meta", and each result says it is complete.
#pragma once

#include "MCP/JSONRPCDispatcher.h"
#include "TalliskCLIKit/MCP/MCPValue.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace tallisk::MCPStatelessRevision {

/// The "_meta" keys of a request that the revision reads, and the one of a result that names the server.
inline constexpr std::string_view kProtocolVersionKey = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kClientCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kServerInfoKey = "io.modelcontextprotocol/serverInfo";

/// How a request is served.
enum class Era {
    /// As the handshake revisions serve it: the request names no revision in "_meta", or one of those.
    handshake,
    /// On its own, under the stateless revision, which it names together with the keys that revision requires.
    stateless,
};

/// The revisions a server speaks: the stateless one, the handshake ones, and all of them as it lists them.
struct Revisions {
    std::string_view stateless;
    std::span<const std::string_view> handshake;
    std::span<const std::string_view> all;
};

/// Reads the era from a request's "params". Throws JSONRPCError: invalid params when "_meta" names a revision
/// with anything but a string, or names the stateless revision without an object of client capabilities;
/// unsupported protocol version, with `revisions.all`, when it names a revision the server does not speak.
/// Nothing but the request itself is consulted.
Era eraOf(const MCPRawJSON* params, const Revisions& revisions);

/// How long, and for whom, a client may keep a result.
struct CacheHint {
    std::int64_t timeToLiveMilliseconds = 0;
    bool shared = false;
};

/// `result` (an object, or the streamed object of a tool-call result) as the stateless revision carries it:
/// "resultType" "complete", the server's identity in "_meta", and the cache hint when there is one. Throws
/// std::logic_error for a streamed value that cannot take members.
MCPValue completeResult(MCPValue result, const MCPValue& serverInfo, const CacheHint* cacheHint = nullptr);

} // namespace tallisk::MCPStatelessRevision
