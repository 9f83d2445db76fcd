// The auth configure, status and clear commands.
#include "Commands.h"

#include <stdexcept>

namespace tallisk::cli {

void runAuth(CLIConfiguration::AuthenticationCommand) { throw std::runtime_error("auth is not available in this build."); }

} // namespace tallisk::cli
