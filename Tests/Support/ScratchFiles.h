// Files and scratch folders for tests: whole-file reads and writes, private folders under /tmp.
#pragma once

#include <string>

namespace tallisk::test {

/// Writes `bytes` to `path`, replacing it; fails the test on error.
void writeFile(const std::string& path, const std::string& bytes);
/// The bytes of `path`, or empty when it cannot be read.
std::string readFile(const std::string& path);
/// A new private folder under /tmp named `prefix` + random characters.
std::string makeScratchFolder(const std::string& prefix);
/// Removes `path` and everything under it, ignoring errors.
void removeTree(const std::string& path);

} // namespace tallisk::test
