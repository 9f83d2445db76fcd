// Binary data in MCP messages as data URLs: Base64 both ways, and the data URLs that tool arguments may hold.
#pragma once

#include "TalliskCLIKit/MCP/MCPValue.h"

#include <optional>
#include <string>
#include <string_view>

namespace tallisk {

/// `data` as a Base64 data URL: "data:" [media type] ";base64," payload.
std::string dataURL(const MCPValue::BinaryData& data);

/// The bytes of `text`, a data URL ("data:" [media type] [";charset=" C] [";base64"] "," payload), when its
/// payload decodes (strict Base64 with the marker, percent-decoding to UTF-8 without); nothing otherwise.
std::optional<MCPValue::BinaryData> decodeDataURL(std::string_view text);

/// `value` with every string at any depth that is a decodable data URL replaced by its binary data (the
/// reading rule for tool-call arguments, which the server applies while writing them from the message's text;
/// this tree form is what the tests and the fuzzers check that writing against).
MCPValue decodingDataURLs(MCPValue value);

} // namespace tallisk
