// The program's allocation functions: large blocks are advised to take huge pages as they are handed out.
//
// The JSON parser allocates its largest buffers itself (one tape entry and one structural index per byte of
// text, and more string room than text), through new[]. Filling them 4 KiB page by page is a good part of
// reading a large result, and no public interface of the parser exposes them, so the advice is given here,
// where every allocation of the program passes. Only Linux has transparent huge pages to ask for; elsewhere
// the standard library's own functions stay in place, as they do under the sanitizers, which bring their own.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TALLISK_SANITIZED_ALLOCATION 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TALLISK_SANITIZED_ALLOCATION 1
#endif

#if defined(__linux__) && !defined(TALLISK_SANITIZED_ALLOCATION)
#include "Platform/POSIX/MemoryAdvice.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

void* allocate(std::size_t size) {
    // The standard asks for a distinct pointer even for zero bytes.
    void* block = std::malloc(size == 0 ? 1 : size);
    while (block == nullptr) {
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        handler();
        block = std::malloc(size == 0 ? 1 : size);
    }
    if (size >= tallisk::platform::kHugePageWorthy) {
        tallisk::platform::adviseHugePages(block, size);
    }
    return block;
}

} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
#endif
