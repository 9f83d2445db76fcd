// The on-demand parser as the MCP line reader and the arguments writer share it.
#pragma once

#include "MCP/MCPMessageText.h"

#include <simdjson.h>

namespace tallisk {

namespace ondemand = simdjson::ondemand;
using simdjson::error_code;
using simdjson::SUCCESS;

struct MCPMessageReader::Parser {
    ondemand::parser parser;
};

/// Throws the parser's error as JSONReadError, in a sentence, or std::bad_alloc when its room could not be had.
[[noreturn]] void throwOnDemandError(error_code error);

} // namespace tallisk
