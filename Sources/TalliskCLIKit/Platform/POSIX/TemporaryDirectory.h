// Private temporary directories, removed with all they hold when their owner goes away.
#pragma once

#include "Platform/POSIX/UniqueFd.h"

#include <string>
#include <string_view>

namespace tallisk::platform {

/// The user's temporary directory: TMPDIR when set and not empty, else /tmp.
std::string userTemporaryDirectory();

/// Removes everything in the directory open as `directory`, through that descriptor and without following a
/// symbolic link, so that it is emptied wherever it has been moved; then removes the directory itself if
/// `path` still names it. Entries that a racing writer adds meanwhile are removed too, for a bounded time.
/// Failures are ignored.
void removeDirectory(int directory, const std::string& path) noexcept;

/// A directory `prefix` + UUID in the user's temporary directory, mode 0700, held open from its creation, and
/// removed (ignoring failure) by the destructor, and also when the process is interrupted.
class TemporaryDirectory {
public:
    /// Creates the directory (exactly 0700, whatever the umask) and any missing parents, and opens it; throws
    /// std::system_error naming the path.
    static TemporaryDirectory create(std::string_view prefix);

    /// Takes over the directory; the moved-from object owns nothing.
    TemporaryDirectory(TemporaryDirectory&& other) noexcept;
    TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    /// Removes the directory with all it holds, ignoring failure.
    ~TemporaryDirectory();

    /// The directory's absolute path when it was made (empty once removed); for handing to other programs.
    const std::string& path() const noexcept { return path_; }
    /// A descriptor of the directory, open since it was made: files made and removed relative to it stay in
    /// this directory even if someone renames it. -1 once removed.
    int descriptor() const noexcept { return descriptor_.get(); }
    /// Removes the directory now; later calls and the destructor do nothing.
    void remove() noexcept;

private:
    TemporaryDirectory(std::string path, UniqueFd descriptor)
        : path_(std::move(path)), descriptor_(std::move(descriptor)) {}
    std::string path_;
    UniqueFd descriptor_;
};

} // namespace tallisk::platform
