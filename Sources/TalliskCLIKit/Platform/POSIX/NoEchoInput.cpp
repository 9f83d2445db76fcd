// Reading from the terminal with echo off, reading one line of standard input, and wiping memory.
#include "Platform/POSIX/NoEchoInput.h"

#include "Platform/POSIX/FileWriting.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

#ifdef __APPLE__
#include <readpassphrase.h>
#else
#include <bsd/readpassphrase.h>
#endif

namespace tallisk::platform {

bool standardInputIsTerminal() noexcept { return ::isatty(STDIN_FILENO) != 0; }

bool readFromTerminalWithoutEcho(const std::string& prompt, std::span<char> buffer) noexcept {
    // RPP_REQUIRE_TTY: the key is read only from the controlling terminal, never from a redirected input.
    return ::readpassphrase(prompt.c_str(), buffer.data(), buffer.size(), RPP_REQUIRE_TTY) != nullptr;
}

std::optional<std::string> readLineFromStandardInput() {
    std::string line;
    line.reserve(512);
    for (;;) {
        char byte = 0;
        ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        if (line.size() == kLongestStandardInputLine) {
            // No key is this long: input such as /dev/zero would otherwise be read until memory runs out.
            wipeMemory(line.data(), line.size());
            return std::nullopt;
        }
        if (line.size() == line.capacity()) {
            // Grow by hand so the outgrown buffer is wiped instead of handed back with the key in it.
            std::string larger;
            larger.reserve(line.capacity() * 2);
            larger.assign(line);
            wipeMemory(line.data(), line.size());
            line.swap(larger);
        }
        line.push_back(byte);
        if (byte == '\n') {
            break;
        }
    }
    if (line.empty()) {
        return std::nullopt;
    }
    return line;
}

void writeToStandardError(std::string_view bytes) noexcept {
    try {
        writeAll(STDERR_FILENO, bytes);
    } catch (const std::system_error&) {
        // A prompt that cannot be shown does not stop the key from being read.
    }
}

void wipeMemory(void* bytes, std::size_t count) noexcept {
    // Stores through a volatile pointer are observable behaviour, so they survive dead-store elimination
    // even when the memory is freed right after; explicit_bzero is missing on macOS.
    auto* cursor = static_cast<volatile unsigned char*>(bytes);
    for (std::size_t i = 0; i < count; ++i) {
        cursor[i] = 0;
    }
}

} // namespace tallisk::platform
