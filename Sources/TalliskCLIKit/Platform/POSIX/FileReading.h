// Reading a whole file into memory, ready for the JSON reader.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace tallisk::platform {

/// A file that a reader refuses to take in: larger than the reader's limit, or not a regular file where one is
/// required. `what()` is a sentence naming the file and the reason.
class UnacceptableFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// `bytes` as people read a size: "64 MiB", "1 GiB", or plain bytes when not a whole number of KiB.
std::string describeByteCount(std::size_t bytes);

/// The whole file at `path` (relative to the current directory when not absolute), with at least
/// `spareCapacity` bytes of unused capacity after it. Pipes and terminals are read to their end. Throws
/// UnacceptableFile when it holds more than `limit` bytes (having read at most a few KiB past the limit), and
/// std::system_error naming the path when it cannot be read.
std::string readWholeFile(const std::string& path, std::size_t spareCapacity, std::size_t limit);

/// The whole regular file `name` in the directory open as `directory`, read as readWholeFile does. The entry
/// is opened without following a symbolic link and without waiting for a writer, so a link, FIFO, device or
/// folder is refused at once. No value when there is no entry by that name. Throws UnacceptableFile for an
/// entry that is not a regular file or holds more than `limit` bytes, std::system_error naming `name` otherwise.
/// The file goes into `reused` when its capacity is enough: memory taken before, already in the process's pages.
std::optional<std::string> readRegularFileAt(int directory, const std::string& name, std::size_t spareCapacity,
                                             std::size_t limit, std::string reused = {});

} // namespace tallisk::platform
