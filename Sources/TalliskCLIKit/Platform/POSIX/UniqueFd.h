// An owned file descriptor, closed when its owner goes away.
#pragma once

#include <utility>

namespace tallisk::platform {

/// Move-only owner of one file descriptor; closes it in the destructor.
class UniqueFd {
public:
    /// Owns nothing.
    UniqueFd() noexcept = default;
    /// Owns `fd` (a negative value means nothing).
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    /// Takes over the descriptor of `other`.
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    /// Closes the owned descriptor and takes over the one of `other`.
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    /// Closes the owned descriptor.
    ~UniqueFd() { reset(); }

    /// The descriptor, still owned; -1 when there is none.
    int get() const noexcept { return fd_; }
    /// Whether a descriptor is owned.
    explicit operator bool() const noexcept { return fd_ >= 0; }
    /// Gives up ownership and returns the descriptor.
    int release() noexcept { return std::exchange(fd_, -1); }
    /// Closes the owned descriptor, if any, and takes `fd`.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

} // namespace tallisk::platform
