// The setup and install-shortcut commands: put the Agent Bridge shortcut into Shortcuts and say what is next.
#include "BuildConfiguration.h"
#include "Commands.h"

#include "TalliskCLIKit/Bridge/TalliskAgentCredentialStore.h"
#include "TalliskCLIKit/Installer/TalliskShortcutInstaller.h"

#include <string>

namespace tallisk::cli {
namespace {

TalliskShortcutInstaller makeInstaller() {
    return TalliskShortcutInstaller(std::string(kShortcutsExecutable), std::string(kOpenExecutable),
                                    kInstallationTimeout, kSourceRoot);
}

} // namespace

void runSetup() {
    switch (makeInstaller().installPackagedShortcutIfNeeded()) {
    case InstallationResult::alreadyInstalled:
        printLine("The Tallisk Agent Bridge shortcut is already installed.");
        break;
    case InstallationResult::installed:
        printLine("The Tallisk Agent Bridge shortcut is installed.");
        break;
    case InstallationResult::openedForReplacement:
        // The shortcut appeared between the two listings; the access-key line says all that is left to say.
        break;
    }
    // An error here comes after the line above, which stays printed; the reporter still ends with status 1.
    TalliskAgentCredentialStore store{std::string(kCredentialService), std::string(kCredentialAccount)};
    if (store.loadAccessKey()) {
        printLine("An access key is already configured. Run `tallisk tools` to test the bridge.");
    } else {
        printLine("Next, generate an access key in Tallisk > Settings > Agent Access, then run `tallisk auth configure`.");
    }
}

void runInstallShortcut(CLIConfiguration::ShortcutInstallationSource source) {
    switch (makeInstaller().install(source)) {
    case InstallationResult::installed:
        printLine("The Tallisk Agent Bridge shortcut is installed.");
        break;
    case InstallationResult::openedForReplacement:
        printLine("The signed shortcut opened in Shortcuts. Review it and choose Replace to finish updating the "
                  "installed bridge.");
        break;
    case InstallationResult::alreadyInstalled:
        // install never reports this; printing the setup line would still tell the truth.
        printLine("The Tallisk Agent Bridge shortcut is already installed.");
        break;
    }
}

} // namespace tallisk::cli
