// Reading a whole file into memory, ready for the JSON reader.
#include "Platform/POSIX/FileReading.h"

#include "Platform/POSIX/UniqueFd.h"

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
    std::string bytes;
    // The size is only a hint: pipes and growing files are read to their end all the same.
    bytes.reserve((status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0) + spareCapacity);
    char buffer[65536];
    for (;;) {
        ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), path);
        }
        if (count == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    if (bytes.capacity() < bytes.size() + spareCapacity) {
        bytes.reserve(bytes.size() + spareCapacity);
    }
    return bytes;
}

} // namespace tallisk::platform
