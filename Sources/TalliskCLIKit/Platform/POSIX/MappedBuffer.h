// Large buffers in pages of their own, which go straight back to the system when freed.
#pragma once

#include <cstddef>

namespace tallisk::platform {

/// A buffer in memory mapped for it alone. The allocator may keep freed memory for later (glibc keeps what a
/// short-lived thread freed in that thread's arena), where a server that holds a large text for a moment
/// should give it back at once. Buffers of kHugePageWorthy bytes and more are advised to take huge pages.
/// Move-only.
class MappedBuffer {
public:
    /// Maps room for `capacity` bytes, untouched; throws std::bad_alloc when the system has no memory for them.
    explicit MappedBuffer(std::size_t capacity);
    MappedBuffer(MappedBuffer&& other) noexcept;
    MappedBuffer& operator=(MappedBuffer&& other) noexcept;
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;
    ~MappedBuffer();

    char* data() const noexcept { return static_cast<char*>(data_); }
    std::size_t capacity() const noexcept { return capacity_; }

private:
    void release() noexcept;

    void* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t mapped_ = 0;
};

} // namespace tallisk::platform
