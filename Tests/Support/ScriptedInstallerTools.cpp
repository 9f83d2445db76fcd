// Scripted stand-ins for the Shortcuts listing tool and the open tool.
#include "ScriptedInstallerTools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace tallisk::test {

ScriptedInstallerTools::ScriptedInstallerTools()
    : folder_(makeScratchFolder("tallisk-installer-tools-")), shortcutsPath_(folder_ + "/shortcuts"),
      openPath_(folder_ + "/open") {
    const std::string quoted = "'" + folder_ + "'";
    writeFile(shortcutsPath_, "#!/bin/sh\n"
                              "d=" + quoted + "\n"
                              "echo run >> \"$d/listings\"\n"
                              "if [ \"$#\" -ne 1 ] || [ \"$1\" != list ]; then echo \"unexpected: $*\" >&2; exit 64; fi\n"
                              "cat \"$d/listing\"\n"
                              "cat \"$d/list-stderr\" >&2\n"
                              "exit \"$(cat \"$d/list-status\")\"\n");
    writeFile(openPath_, "#!/bin/sh\n"
                         "d=" + quoted + "\n"
                         "echo \"$*\" >> \"$d/opened\"\n"
                         "rm -f \"$d/opened-content\"\n"
                         "if [ \"$#\" -eq 1 ] && [ -f \"$1\" ]; then cat \"$1\" > \"$d/opened-content\"; fi\n"
                         "cat \"$d/open-stderr\" >&2\n"
                         "status=$(cat \"$d/open-status\")\n"
                         "if [ \"$status\" = 0 ] && [ -f \"$d/open-adds\" ]; then\n"
                         "  printf 'Tallisk Agent Bridge\\n' >> \"$d/listing\"\n"
                         "fi\n"
                         "exit \"$status\"\n");
    ::chmod(shortcutsPath_.c_str(), 0700);
    ::chmod(openPath_.c_str(), 0700);
    setListing("");
    setListingFailure(0, "");
    setOpenBehaviour(0, "", false);
}

ScriptedInstallerTools::~ScriptedInstallerTools() { removeTree(folder_); }

void ScriptedInstallerTools::setListing(const std::string& listing) { writeFile(folder_ + "/listing", listing); }

void ScriptedInstallerTools::setListingFailure(int status, const std::string& standardError) {
    writeFile(folder_ + "/list-status", std::to_string(status));
    writeFile(folder_ + "/list-stderr", standardError);
}

void ScriptedInstallerTools::setOpenBehaviour(int status, const std::string& standardError, bool addsShortcut) {
    writeFile(folder_ + "/open-status", std::to_string(status));
    writeFile(folder_ + "/open-stderr", standardError);
    if (addsShortcut) {
        writeFile(folder_ + "/open-adds", "");
    } else {
        std::error_code ignored;
        std::filesystem::remove(folder_ + "/open-adds", ignored);
    }
}

int ScriptedInstallerTools::listingCount() const {
    std::istringstream lines(readFile(folder_ + "/listings"));
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        ++count;
    }
    return count;
}

std::vector<std::string> ScriptedInstallerTools::openedArguments() const {
    std::istringstream lines(readFile(folder_ + "/opened"));
    std::vector<std::string> runs;
    for (std::string line; std::getline(lines, line);) {
        runs.push_back(line);
    }
    return runs;
}

std::string ScriptedInstallerTools::lastOpenedContent() const { return readFile(folder_ + "/opened-content"); }

} // namespace tallisk::test
