// Reading a whole file into memory, ready for the JSON reader.
#include "Platform/POSIX/FileReading.h"

#include "Platform/POSIX/MemoryAdvice.h"
#include "Platform/POSIX/UniqueFd.h"
#include "Platform/POSIX/WorkerThread.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <initializer_list>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tallisk::platform {
namespace {

UnacceptableFile tooLarge(const std::string& name, std::size_t limit) {
    return UnacceptableFile(name + " is larger than " + describeByteCount(limit) + ", the most tallisk reads.");
}

// Reads the first `size` bytes of the regular file `file` into `into`, the second half beside the first: a file
// just written is in the system's cache, and copying it out is the whole cost of reading it, which two
// processors share. Returns how many bytes from the start were read, fewer when the file was cut short
// meanwhile; the file's offset is left as it was.
std::size_t readInHalves(int file, const std::string& name, char* into, std::size_t size) {
    struct Part {
        std::size_t done = 0;
        int error = 0;
    };
    const auto readAt = [file](char* to, std::size_t count, std::size_t offset) {
        Part part;
        while (part.done < count) {
            const ssize_t read =
                ::pread(file, to + part.done, count - part.done, static_cast<off_t>(offset + part.done));
            if (read > 0) {
                part.done += static_cast<std::size_t>(read);
            } else if (read == 0) {
                break;
            } else if (errno != EINTR) {
                part.error = errno;
                break;
            }
        }
        return part;
    };
    const std::size_t half = size / 2;
    Part second;
    WorkerThread helper = runBeside(WorkBeside::fileHalf, size,
                                    [&] { second = readAt(into + half, size - half, half); });
    const Part first = readAt(into, half, 0);
    helper.join();
    for (const Part& part : {first, second}) {
        if (part.error != 0) {
            throw std::system_error(part.error, std::generic_category(), name);
        }
    }
    return first.done < half ? first.done : half + second.done;
}

// Reads `file` to its end, refusing more than `limit` bytes: input without an end, such as /dev/zero or a
// writer that never stops, fails once past the limit instead of filling memory.
std::string readToEnd(int file, const std::string& name, std::size_t spareCapacity, std::size_t limit,
                      std::string bytes = {}) {
    struct stat status {};
    if (::fstat(file, &status) != 0) {
        throw std::system_error(errno, std::generic_category(), name);
    }
    const std::size_t expected = status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
    if (S_ISREG(status.st_mode) && expected > limit) {
        throw tooLarge(name, limit);
    }
    const auto readSome = [&](char* into, std::size_t room) {
        for (;;) {
            const ssize_t count = ::read(file, into, room);
            if (count >= 0) {
                return static_cast<std::size_t>(count);
            }
            if (errno != EINTR) {
                throw std::system_error(errno, std::generic_category(), name);
            }
        }
    };
    // The size is only a hint: pipes and growing files are read to their end all the same. Bytes go
    // straight into the string, which is sized once for a file that keeps its size. A reused string too
    // small for the file goes first, rather than have its stale bytes copied into a larger one.
    if (bytes.capacity() < expected + spareCapacity) {
        bytes = std::string();
        bytes.reserve(expected + spareCapacity);
        adviseHugePages(bytes.data(), bytes.capacity());
    }
    // Shrinking a reused string writes nothing; only what it grows by is filled with zeros first.
    bytes.resize(std::max<std::size_t>(expected, 4096));
    std::size_t filled = 0;
    if (S_ISREG(status.st_mode) && expected >= secondThreadFrom(WorkBeside::fileHalf)) {
        filled = readInHalves(file, name, bytes.data(), expected);
        // Whatever is left, or was added meanwhile, is read on from there as from any other file.
        if (::lseek(file, static_cast<off_t>(filled), SEEK_SET) < 0) {
            throw std::system_error(errno, std::generic_category(), name);
        }
    }
    for (;;) {
        if (filled == bytes.size()) {
            // Full as announced: a small read tells the end from more data without growing the string.
            char probe[4096];
            const std::size_t count = readSome(probe, sizeof probe);
            if (count == 0) {
                break;
            }
            if (filled + count > limit) {
                throw tooLarge(name, limit);
            }
            // Growth stops at the limit (and one probe past it), so refusing costs no more memory than that.
            bytes.resize(std::min(filled + std::max(filled, sizeof probe), limit + sizeof probe));
            std::copy(probe, probe + count, bytes.data() + filled);
            filled += count;
            continue;
        }
        const std::size_t count = readSome(bytes.data() + filled, bytes.size() - filled);
        if (count == 0) {
            break;
        }
        filled += count;
        if (filled > limit) {
            throw tooLarge(name, limit);
        }
    }
    bytes.resize(filled);
    if (bytes.capacity() < bytes.size() + spareCapacity) {
        bytes.reserve(bytes.size() + spareCapacity);
    }
    return bytes;
}

} // namespace

std::string describeByteCount(std::size_t bytes) {
    constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes == 0 || bytes % 1024 != 0) {
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    std::size_t value = bytes / 1024;
    std::size_t unit = 0;
    while (value % 1024 == 0 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    return std::to_string(value) + " " + kUnits[unit];
}

std::string readWholeFile(const std::string& path, std::size_t spareCapacity, std::size_t limit) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        throw std::system_error(errno, std::generic_category(), path);
    }
    return readToEnd(file.get(), path, spareCapacity, limit);
}

std::optional<std::string> readRegularFileAt(int directory, const std::string& name, std::size_t spareCapacity,
                                             std::size_t limit, std::string reused) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a writer that may never come. A regular file's
    // reads are not affected by it.
    UniqueFd file(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        if (errno == ELOOP) {
            throw UnacceptableFile(name + " is a symbolic link, not a regular file.");
        }
        throw std::system_error(errno, std::generic_category(), name);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        throw std::system_error(errno, std::generic_category(), name);
    }
    if (!S_ISREG(status.st_mode)) {
        throw UnacceptableFile(name + " is not a regular file.");
    }
    return readToEnd(file.get(), name, spareCapacity, limit, std::move(reused));
}

} // namespace tallisk::platform
