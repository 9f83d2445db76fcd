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

/// The value of a number that the on-demand parser refuses and the document reader takes (the on-demand parser
/// gives up on exponents of very many digits, such as 0e999999999999999999999, which the other reads as 0); empty
/// when the document reader refuses it too. The white space that may follow `token` is ignored.
std::optional<double> numberByDocumentRules(std::string_view token);

/// Throws the parser's error as JSONReadError, in a sentence, or std::bad_alloc when its room could not be had.
[[noreturn]] void throwOnDemandError(error_code error);

} // namespace tallisk
