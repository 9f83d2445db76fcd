// Private temporary directories, removed with all they hold when their owner goes away.
#include "Platform/POSIX/TemporaryDirectory.h"

#include "Platform/POSIX/InterruptCleanup.h"
#include "Platform/POSIX/UUID.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tallisk::platform {
namespace {

// Deeper trees are left alone: nothing of ours nests, and a hostile one must not exhaust the stack.
constexpr int kDeepestRemoval = 64;

// Removes what the directory open as `directory` holds; returns whether it found nothing left to remove.
// unlinkat never follows a symbolic link, and subdirectories are opened with O_NOFOLLOW, so nothing outside
// the directory is touched.
bool removeContents(int directory, int depth) noexcept {
    UniqueFd listing(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
    if (!listing) {
        return false;
    }
    DIR* stream = ::fdopendir(listing.get());
    if (stream == nullptr) {
        return false;
    }
    listing.release();
    // The duplicate shares the original's position, which an earlier pass left at the end.
    ::rewinddir(stream);
    bool empty = true;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        empty = false;
        if (::unlinkat(directory, entry->d_name, 0) == 0 || errno == ENOENT) {
            continue;
        }
        if (depth < kDeepestRemoval) {
            UniqueFd child(::openat(directory, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child) {
                removeContents(child.get(), depth + 1);
                ::unlinkat(directory, entry->d_name, AT_REMOVEDIR);
            }
        }
    }
    ::closedir(stream);
    return empty;
}

bool namesDirectory(const std::string& path, int directory) noexcept {
    struct stat atPath {};
    struct stat opened {};
    return ::lstat(path.c_str(), &atPath) == 0 && ::fstat(directory, &opened) == 0 && atPath.st_dev == opened.st_dev &&
           atPath.st_ino == opened.st_ino;
}

} // namespace

void removeDirectory(int directory, const std::string& path) noexcept {
    if (directory < 0) {
        return;
    }
    // A writer still adding entries (our own request writer, or a shortcut run that has not yet seen its
    // termination request) makes the final rmdir fail: the removal is repeated, for a bounded time.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const bool wasEmpty = removeContents(directory, 0);
        if (!namesDirectory(path, directory)) {
            // Moved away, or replaced by someone else's: the contents are gone, and the path is not ours.
            if (wasEmpty) {
                return;
            }
        } else if (::rmdir(path.c_str()) == 0 || errno == ENOENT) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string userTemporaryDirectory() {
    const char* configured = std::getenv("TMPDIR");
    if (configured != nullptr && *configured != '\0') {
        return configured;
    }
    return "/tmp";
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
    // Held open from here on: whoever can write to the parent may rename the directory, and the files in it
    // are then still made and removed in ours, not in whatever takes its place.
    UniqueFd descriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!descriptor) {
        const int openError = errno;
        ::rmdir(path.c_str());
        throw std::system_error(openError, std::generic_category(), "Could not open " + path);
    }
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0 || status.st_uid != ::geteuid()) {
        // Swapped for someone else's between mkdir and open: not ours to use or to remove.
        throw std::system_error(EEXIST, std::generic_category(), "Could not create " + path);
    }
    TemporaryDirectory directory(path, std::move(descriptor));
    registerDirectory(path, directory.descriptor());
    // mkdir's mode passes through the umask; the directory must be exactly 0700 whatever it is.
    if (::fchmod(directory.descriptor(), 0700) != 0) {
        throw std::system_error(errno, std::generic_category(), "Could not set the permissions of " + path);
    }
    return directory;
}

TemporaryDirectory::TemporaryDirectory(TemporaryDirectory&& other) noexcept
    : path_(std::move(other.path_)), descriptor_(std::move(other.descriptor_)) {
    other.path_.clear();
}

TemporaryDirectory::~TemporaryDirectory() { remove(); }

void TemporaryDirectory::remove() noexcept {
    if (path_.empty()) {
        return;
    }
    removeDirectory(descriptor_.get(), path_);
    // Forgotten before the descriptor closes: interrupt cleanup may be using it until then.
    unregisterDirectory(path_);
    descriptor_.reset();
    path_.clear();
}

} // namespace tallisk::platform
