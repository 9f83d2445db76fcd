// Scripted stand-ins for the Shortcuts tool, and the TMPDIR the bridge sees while they run.
#include "ScriptedShortcut.h"

#include "ScratchFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace tallisk::test {

void writeShellScript(const std::string& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    if (::chmod(path.c_str(), 0755) != 0) {
        ADD_FAILURE() << "could not make " << path << " executable";
    }
}

std::string writeScriptedShortcut(const std::string& path, const std::string& prologue, const std::string& body) {
    // The bridge passes: run NAME --input-path REQUEST --output-path RESPONSE.
    writeShellScript(path, prologue + R"sh(id=$(sed -n 's/.*"requestId":"\([^"]*\)".*/\1/p' "$4")
out="$6"
)sh" + body);
    return path;
}

TemporaryDirectoryVariable::TemporaryDirectoryVariable(const std::string& path) {
    if (const char* previous = std::getenv("TMPDIR")) {
        previous_ = previous;
    }
    ::setenv("TMPDIR", path.c_str(), 1);
}

TemporaryDirectoryVariable::~TemporaryDirectoryVariable() {
    if (previous_) {
        ::setenv("TMPDIR", previous_->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

} // namespace tallisk::test
