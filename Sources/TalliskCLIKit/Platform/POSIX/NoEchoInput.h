// Reading from the terminal with echo off, reading one line of standard input, and wiping memory.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tallisk::platform {

/// Whether standard input (descriptor 0) is a terminal.
bool standardInputIsTerminal() noexcept;

/// Shows `prompt` on the controlling terminal and reads one line into `buffer` with echo off, keeping at
/// most `buffer.size() - 1` bytes and a terminating zero byte. False when no controlling terminal can be
/// opened or the read fails.
bool readFromTerminalWithoutEcho(const std::string& prompt, std::span<char> buffer) noexcept;

/// The longest line readLineFromStandardInput takes, line feed included.
inline constexpr std::size_t kLongestStandardInputLine = 65536;

/// Reads standard input one byte at a time up to and including the next line feed, so nothing after the
/// line is consumed. Returns the bytes with their line feed, or nothing when input ended (or failed)
/// before a single byte was read, or when the line runs past kLongestStandardInputLine bytes (what was read
/// is wiped); a last line without a line feed is returned as it is.
std::optional<std::string> readLineFromStandardInput();

/// Writes all of `bytes` to standard error, ignoring failures.
void writeToStandardError(std::string_view bytes) noexcept;

/// Overwrites `bytes` with zero bytes in a way the optimiser cannot leave out.
void wipeMemory(void* bytes, std::size_t count) noexcept;

} // namespace tallisk::platform
