// Private temporary directories, removed with all they hold when their owner goes away.
#pragma once

#include <string>
#include <string_view>

namespace tallisk::platform {

/// The user's temporary directory: TMPDIR when set and not empty, else /tmp.
std::string userTemporaryDirectory();

/// A new random UUID in its 36-character upper-case form.
std::string makeUUID();

/// A directory `prefix` + UUID in the user's temporary directory, mode 0700, removed recursively
/// (ignoring failure) by the destructor, and also when the process is interrupted.
class TemporaryDirectory {
public:
    /// Creates the directory (exactly 0700, whatever the umask) and any missing parents; throws
    /// std::system_error naming the path.
    static TemporaryDirectory create(std::string_view prefix);

    /// Takes over the directory; the moved-from object owns nothing.
    TemporaryDirectory(TemporaryDirectory&& other) noexcept;
    TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    /// Removes the directory with all it holds, ignoring failure.
    ~TemporaryDirectory();

    /// The directory's absolute path (empty once removed).
    const std::string& path() const noexcept { return path_; }
    /// Removes the directory now; later calls and the destructor do nothing.
    void remove() noexcept;

private:
    explicit TemporaryDirectory(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

} // namespace tallisk::platform
