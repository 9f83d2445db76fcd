// The mcp command.
#include "Commands.h"

#include <stdexcept>

namespace tallisk::cli {

void runMCP() { throw std::runtime_error("mcp is not available in this build."); }

} // namespace tallisk::cli
