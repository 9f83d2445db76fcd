// Ownership of Core Foundation objects: each is released when its owner goes away.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <utility>

namespace tallisk::platform {

/// Move-only owner of one Core Foundation reference obtained from a Create or Copy call (the caller's
/// +1 reference); releases it in the destructor.
template <class T>
class CFRef {
public:
    CFRef() noexcept = default;
    explicit CFRef(T reference) noexcept : reference_(reference) {}
    CFRef(CFRef&& other) noexcept : reference_(other.release()) {}
    CFRef& operator=(CFRef&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    CFRef(const CFRef&) = delete;
    CFRef& operator=(const CFRef&) = delete;
    ~CFRef() { reset(); }

    T get() const noexcept { return reference_; }
    explicit operator bool() const noexcept { return reference_ != nullptr; }
    /// Gives up ownership and returns the reference.
    T release() noexcept { return std::exchange(reference_, nullptr); }
    /// Releases the owned reference, if any, and takes `reference`.
    void reset(T reference = nullptr) noexcept {
        if (reference_ != nullptr) {
            CFRelease(reference_);
        }
        reference_ = reference;
    }

private:
    T reference_ = nullptr;
};

} // namespace tallisk::platform
