// The setup and install-shortcut commands.
#include "Commands.h"

#include <stdexcept>

namespace tallisk::cli {

void runSetup() { throw std::runtime_error("setup is not available in this build."); }
void runInstallShortcut(CLIConfiguration::ShortcutInstallationSource) {
    throw std::runtime_error("install-shortcut is not available in this build.");
}

} // namespace tallisk::cli
