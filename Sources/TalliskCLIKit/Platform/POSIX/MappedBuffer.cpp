// Large buffers in pages of their own, which go straight back to the system when freed.
#include "Platform/POSIX/MappedBuffer.h"

#include "Platform/POSIX/MemoryAdvice.h"

#include <new>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace tallisk::platform {

MappedBuffer::MappedBuffer(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) {
        return;
    }
    const auto pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    mapped_ = (capacity + pageSize - 1) / pageSize * pageSize;
    void* const data = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
    if (data == MAP_FAILED) {
        throw std::bad_alloc();
    }
    data_ = data;
    adviseHugePages(data_, mapped_);
}

MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

MappedBuffer::~MappedBuffer() { release(); }

void MappedBuffer::release() noexcept {
    if (data_ != nullptr) {
        ::munmap(data_, mapped_);
        data_ = nullptr;
    }
}

} // namespace tallisk::platform
