// The on-demand parser as the MCP line reader and the arguments writer share it.
#pragma once

#include "MCP/MCPMessageText.h"

#include <simdjson.h>

#include <optional>
#include <string_view>

namespace tallisk {

namespace ondemand = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

struct MCPMessageReader::Parser {
    ondemand::parser parser;
};

/// The value of a number by the document reader's rules; empty when it refuses the number. The white space that
/// may follow `token` is ignored. For the numbers the on-demand parser does not read as the document reader
/// does: those it refuses (it gives up on exponents of very many digits, such as 0e999999999999999999999, which
/// the other reads as 0), and those of more digits than a 64-bit integer holds, which the on-demand parser of
/// some releases rounds wrongly (0.0007999999999999886928273 came out as 1.26e-06).
std::optional<double> numberByDocumentRules(std::string_view token);

/// Whether the on-demand parser reads this number only approximately: more than 19 digits before its exponent.
inline bool hasLongMantissa(std::string_view token) {
    std::size_t digits = 0;
    for (const char c : token) {
        if (c == 'e' || c == 'E') {
            break;
        }
        digits += c >= '0' && c <= '9' ? 1 : 0;
    }
    return digits > 19;
}

/// Throws the parser's error as JSONReadError, in a sentence, or std::bad_alloc when its room could not be had.
[[noreturn]] void throwOnDemandError(error_code error);

} // namespace tallisk
