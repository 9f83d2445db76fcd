// Scripted stand-ins for the Shortcuts tool: shell scripts that play one bridge run, and the TMPDIR the bridge
// sees while they do.
#pragma once

#include <optional>
#include <string>

namespace tallisk::test {

/// Writes an executable (0755) `/bin/sh` script at `path`: the interpreter line, then `body`; fails the test on
/// error.
void writeShellScript(const std::string& path, const std::string& body);

/// Writes at `path` a stand-in for `shortcuts run NAME --input-path REQUEST --output-path RESPONSE` that runs
/// `prologue`, sets `$id` to the request's requestId and `$out` to RESPONSE, then runs `body`; returns `path`.
std::string writeScriptedShortcut(const std::string& path, const std::string& prologue, const std::string& body);

/// Points TMPDIR at a folder for as long as it lives; its end puts back the value before it, or its absence.
class TemporaryDirectoryVariable {
public:
    /// Sets TMPDIR to `path`.
    explicit TemporaryDirectoryVariable(const std::string& path);
    ~TemporaryDirectoryVariable();
    TemporaryDirectoryVariable(const TemporaryDirectoryVariable&) = delete;
    TemporaryDirectoryVariable& operator=(const TemporaryDirectoryVariable&) = delete;

private:
    std::optional<std::string> previous_;
};

} // namespace tallisk::test
