// Scripted stand-ins for the Shortcuts listing tool and the open tool, driven and inspected through files.
#pragma once

#include "ScratchFiles.h"

#include <string>
#include <vector>

namespace tallisk::test {

/// A private folder with two shell scripts: `shortcuts` (prints the listing for "list") and `open` (records
/// the file it was given and can add the Agent Bridge shortcut to the listing). Removed by the destructor.
class ScriptedInstallerTools {
public:
    ScriptedInstallerTools();
    ~ScriptedInstallerTools();
    ScriptedInstallerTools(const ScriptedInstallerTools&) = delete;
    ScriptedInstallerTools& operator=(const ScriptedInstallerTools&) = delete;

    const std::string& shortcutsPath() const { return shortcutsPath_; }
    const std::string& openPath() const { return openPath_; }

    /// What `shortcuts list` prints on standard output (bytes, as given).
    void setListing(const std::string& listing);
    /// How `shortcuts list` ends: exit status and standard-error bytes.
    void setListingFailure(int status, const std::string& standardError);
    /// How `open` ends; with `addsShortcut`, a successful open appends "Tallisk Agent Bridge" to the listing.
    void setOpenBehaviour(int status, const std::string& standardError, bool addsShortcut);

    /// How many times `shortcuts` ran.
    int listingCount() const;
    /// The argument lists `open` was given, one entry per run, arguments joined by a space.
    std::vector<std::string> openedArguments() const;
    /// The bytes of the file as `open` saw it in its last run (empty when it was not a readable file).
    std::string lastOpenedContent() const;

private:
    std::string folder_;
    std::string shortcutsPath_;
    std::string openPath_;
};

} // namespace tallisk::test
