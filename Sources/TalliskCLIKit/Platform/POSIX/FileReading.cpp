// Reading a whole file into memory, ready for the JSON reader.
#include "Platform/POSIX/FileReading.h"

#include "Platform/POSIX/MemoryAdvice.h"
#include "Platform/POSIX/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tallisk::platform {

std::string readWholeFile(const std::string& path, std::size_t spareCapacity) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        throw std::system_error(errno, std::generic_category(), path);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        throw std::system_error(errno, std::generic_category(), path);
    }
    const auto readSome = [&](char* into, std::size_t room) {
        for (;;) {
            const ssize_t count = ::read(file.get(), into, room);
            if (count >= 0) {
                return static_cast<std::size_t>(count);
            }
            if (errno != EINTR) {
                throw std::system_error(errno, std::generic_category(), path);
            }
        }
    };
    // The size is only a hint: pipes and growing files are read to their end all the same. Bytes go
    // straight into the string, which is sized once for a file that keeps its size.
    const std::size_t expected = status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
    std::string bytes;
    bytes.reserve(expected + spareCapacity);
    adviseHugePages(bytes.data(), bytes.capacity());
    bytes.resize(std::max<std::size_t>(expected, 4096));
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            // Full as announced: a small read tells the end from more data without growing the string.
            char probe[4096];
            const std::size_t count = readSome(probe, sizeof probe);
            if (count == 0) {
                break;
            }
            bytes.resize(filled + std::max(filled, sizeof probe));
            std::copy(probe, probe + count, bytes.data() + filled);
            filled += count;
            continue;
        }
        const std::size_t count = readSome(bytes.data() + filled, bytes.size() - filled);
        if (count == 0) {
            break;
        }
        filled += count;
    }
    bytes.resize(filled);
    if (bytes.capacity() < bytes.size() + spareCapacity) {
        bytes.reserve(bytes.size() + spareCapacity);
    }
    return bytes;
}

} // namespace tallisk::platform
