// Private temporary directories, removed with all they hold when their owner goes away.
#include "Platform/POSIX/TemporaryDirectory.h"

#include "Platform/POSIX/InterruptCleanup.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <uuid/uuid.h>

namespace tallisk::platform {

std::string userTemporaryDirectory() {
    const char* configured = std::getenv("TMPDIR");
    if (configured != nullptr && *configured != '\0') {
        return configured;
    }
    return "/tmp";
}

std::string makeUUID() {
    uuid_t bytes;
    uuid_generate_random(bytes);
    char text[37];
    uuid_unparse_upper(bytes, text);
    return std::string(text, 36);
}

TemporaryDirectory TemporaryDirectory::create(std::string_view prefix) {
    std::error_code error;
    // Children are handed paths inside the directory and may run elsewhere: the path is absolute.
    std::string parent = std::filesystem::absolute(userTemporaryDirectory(), error).string();
    if (error) {
        throw std::system_error(error, "Could not find " + userTemporaryDirectory());
    }
    while (parent.size() > 1 && parent.back() == '/') {
        parent.pop_back();
    }
    std::filesystem::create_directories(parent, error);
    if (error) {
        throw std::system_error(error, "Could not create " + parent);
    }
    std::string path = parent + (parent == "/" ? "" : "/");
    path.append(prefix);
    path.append(makeUUID());

    // Made and registered under one lock, so that an interrupt cannot leave it behind unregistered.
    auto lock = deferInterruptCleanup();
    if (::mkdir(path.c_str(), 0700) != 0) {
        throw std::system_error(errno, std::generic_category(), "Could not create " + path);
    }
    TemporaryDirectory directory(path);
    registerDirectory(path);
    // mkdir's mode passes through the umask; the directory must be exactly 0700 whatever it is.
    if (::chmod(path.c_str(), 0700) != 0) {
        throw std::system_error(errno, std::generic_category(), "Could not set the permissions of " + path);
    }
    return directory;
}

TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
}

TemporaryDirectory::~TemporaryDirectory() { remove(); }

void TemporaryDirectory::remove() noexcept {
    if (path_.empty()) {
        return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    unregisterDirectory(path_);
    path_.clear();
}

} // namespace tallisk::platform
