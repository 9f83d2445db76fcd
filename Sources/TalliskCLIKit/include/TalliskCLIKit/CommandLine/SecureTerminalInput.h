// Reading the access key from the user: without echo on a terminal, as one line from a pipe or file.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tallisk {

/// Home of the access-key read; holds no state.
class SecureTerminalInput {
public:
    SecureTerminalInput() = delete;

    /// Size of the buffer that the terminal read fills.
    static constexpr std::size_t kBufferSize = 512;

    /// On a terminal, shows `prompt` there and reads one line without echo (at most 511 bytes); otherwise
    /// writes `prompt` to standard error and reads one line of standard input. Returns the line without
    /// its line terminator and untrimmed, malformed UTF-8 replaced by U+FFFD.
    /// Throws CLIError::unableToReadAccessKey.
    static std::string readAccessKey(std::string_view prompt);

    /// The same read with a caller-provided terminal buffer, which is zeroed before the read and wiped
    /// after it, so a caller can check that nothing of the key is left in it.
    static std::string readAccessKey(std::string_view prompt, std::span<char, kBufferSize> buffer);

    /// Overwrites the text's bytes with zeros and empties it; the optimiser cannot leave this out.
    static void wipe(std::string& text) noexcept;

    /// `bytes` as UTF-8, each maximal malformed subsequence replaced by U+FFFD.
    static std::string decodeUTF8(std::string_view bytes);
};

} // namespace tallisk
