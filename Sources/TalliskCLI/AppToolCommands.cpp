// The tools, capabilities, guide and call commands.
#include "Commands.h"

#include <stdexcept>

namespace tallisk::cli {

void runCapabilities() { throw std::runtime_error("tools is not available in this build."); }
void runGuide(std::optional<CLIConfiguration::Activity>) { throw std::runtime_error("guide is not available in this build."); }
void runCall(const std::string&, const std::optional<CLIConfiguration::ArgumentsSource>&) {
    throw std::runtime_error("call is not available in this build.");
}

} // namespace tallisk::cli
