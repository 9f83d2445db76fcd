// Fuzz target: the data-URL rule of MCP tool arguments, and binary data written as a data URL read back.
#include "FuzzTarget.h"

#include "TalliskCLIKit/MCP/MCPDataURL.h"

#include <optional>
#include <string>

using tallisk::MCPValue;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = tallisk::fuzz::text(data, size);

    // Any text: decoded or left alone, and a string argument is binary exactly when it decodes.
    std::optional<MCPValue::BinaryData> decoded = tallisk::decodeDataURL(input);
    MCPValue argument = tallisk::decodingDataURLs(
        MCPValue::object({{"a", MCPValue::array({MCPValue::string(std::string(input))})}}));
    const MCPValue& element = argument.find("a")->arrayValue()->front();
    tallisk::fuzz::check(decoded.has_value() == (element.binaryDataValue() != nullptr),
                         "the argument rule disagrees with the data-URL reader");
    if (decoded) {
        tallisk::fuzz::check(*decoded == *element.binaryDataValue(), "the argument rule decoded other bytes");
    } else {
        tallisk::fuzz::check(element.stringValue() && *element.stringValue() == input, "a plain string was changed");
    }

    // Any bytes, with the first line as a media type: written as a data URL, they read back the same.
    std::string bytes(input);
    std::optional<std::string> mediaType;
    if (auto lineFeed = bytes.find('\n'); lineFeed != std::string::npos) {
        std::string type = bytes.substr(0, lineFeed);
        bool plain = !type.empty();
        for (char character : type) {
            plain = plain && character > ' ' && character < 0x7f && character != ',' && character != ';';
        }
        if (plain) {
            mediaType = type;
            bytes.erase(0, lineFeed + 1);
        }
    }
    std::string written;
    try {
        written = MCPValue::binaryData(bytes, mediaType).compactJSON();
    } catch (const std::exception&) {
        return 0;
    }
    MCPValue url = MCPValue::parse(written);
    tallisk::fuzz::check(url.stringValue() != nullptr, "binary data was not written as a string");
    std::optional<MCPValue::BinaryData> back = tallisk::decodeDataURL(*url.stringValue());
    tallisk::fuzz::check(back.has_value(), "a written data URL does not decode");
    tallisk::fuzz::check(back->bytes == bytes, "a written data URL decodes to other bytes");
    return 0;
}
