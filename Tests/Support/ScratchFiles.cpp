// Files and scratch folders for tests.
#include "ScratchFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace tallisk::test {

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream << bytes;
    stream.close();
    if (!stream) {
        ADD_FAILURE() << "could not write " << path;
    }
}

std::string readFile(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

std::string makeScratchFolder(const std::string& prefix) {
    std::string pathTemplate = "/tmp/" + prefix + "XXXXXX";
    if (::mkdtemp(pathTemplate.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed for " << pathTemplate;
    }
    return pathTemplate;
}

void removeTree(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

} // namespace tallisk::test
