// The on-demand parser as the MCP line reader and the arguments writer share it.
#pragma once

#include "MCP/MCPMessageText.h"

#include <simdjson.h>

#include <cstddef>
#include <new>
#include <optional>
#include <string_view>

namespace tallisk {

namespace ondemand = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

/// The document reader's limit (1024 levels with the document's own), so that both readers take the same texts:
/// containers nested deeper are refused.
inline constexpr std::size_t kDeepestNesting = 1023;

struct MCPMessageReader::Parser {
    // The parser keeps a place for each level it enters, the document's and the value's inside the deepest
    // container included: room for a few more levels than are taken, so that refusing the next one is ours.
    static constexpr std::size_t kLevels = kDeepestNesting + 8;
    static constexpr std::size_t kFirstCapacity = std::size_t{4} << 10;

    Parser() {
        if (parser.allocate(kFirstCapacity, kLevels) != SUCCESS) {
            throw std::bad_alloc();
        }
    }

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

/// Reads the number `value`, whose text is `token`, as the document reader does: by the parser where it reads it
/// exactly, else by numberByDocumentRules(). On failure, the parser's error, or NUMBER_ERROR when it was not asked.
template <class Value>
error_code readNumber(Value& value, std::string_view token, double& number) {
    error_code error = simdjson::NUMBER_ERROR;
    if (!hasLongMantissa(token)) {
        error = value.get_double().get(number);
        if (error == SUCCESS) {
            return SUCCESS;
        }
    }
    // Left unread: the parser steps over it.
    if (const std::optional<double> byDocumentRules = numberByDocumentRules(token)) {
        number = *byDocumentRules;
        return SUCCESS;
    }
    return error;
}

/// Throws the parser's error as JSONReadError, in a sentence, or std::bad_alloc when its room could not be had.
[[noreturn]] void throwOnDemandError(error_code error);

} // namespace tallisk
