// Reading the access key from the user: without echo on a terminal, as one line from a pipe or file.
#include "TalliskCLIKit/CommandLine/SecureTerminalInput.h"

#include "Platform/POSIX/NoEchoInput.h"
#include "TalliskCLIKit/CommandLine/CLIError.h"

#include <algorithm>
#include <array>
#include <optional>

namespace tallisk {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool isContinuation(unsigned char byte, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return byte >= low && byte <= high;
}

// Wipes the buffer however the read ends, a throw included.
class BufferWiper {
public:
    explicit BufferWiper(std::span<char> buffer) : buffer_(buffer) {}
    BufferWiper(const BufferWiper&) = delete;
    BufferWiper& operator=(const BufferWiper&) = delete;
    ~BufferWiper() { platform::wipeMemory(buffer_.data(), buffer_.size()); }

private:
    std::span<char> buffer_;
};

} // namespace

std::string SecureTerminalInput::readAccessKey(std::string_view prompt) {
    std::array<char, kBufferSize> buffer{};
    return readAccessKey(prompt, buffer);
}

std::string SecureTerminalInput::readAccessKey(std::string_view prompt, std::span<char, kBufferSize> buffer) {
    if (platform::standardInputIsTerminal()) {
        BufferWiper wiper(buffer);
        platform::wipeMemory(buffer.data(), buffer.size());
        if (!platform::readFromTerminalWithoutEcho(std::string(prompt), buffer)) {
            throw CLIError::unableToReadAccessKey();
        }
        auto end = std::find(buffer.begin(), buffer.end(), '\0');
        return decodeUTF8(std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.begin())));
    }
    platform::writeToStandardError(prompt);
    std::optional<std::string> line = platform::readLineFromStandardInput();
    if (!line) {
        throw CLIError::unableToReadAccessKey();
    }
    if (!line->empty() && line->back() == '\n') {
        line->pop_back();
        if (!line->empty() && line->back() == '\r') {
            line->pop_back();
        }
    }
    std::string text = decodeUTF8(*line);
    wipe(*line);
    return text;
}

void SecureTerminalInput::wipe(std::string& text) noexcept {
    platform::wipeMemory(text.data(), text.size());
    text.clear();
}

std::string SecureTerminalInput::decodeUTF8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        // The allowed range of the second byte excludes overlong forms, surrogates and values past U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        }
        if (length == 0) {
            text.append(kReplacementCharacter);
            ++i;
            continue;
        }
        std::size_t valid = 1;
        while (valid < length && i + valid < bytes.size() &&
               isContinuation(static_cast<unsigned char>(bytes[i + valid]), valid == 1 ? low : 0x80,
                              valid == 1 ? high : 0xBF)) {
            ++valid;
        }
        if (valid == length) {
            text.append(bytes.substr(i, length));
        } else {
            // One replacement for the longest start of a sequence that could still have been valid.
            text.append(kReplacementCharacter);
        }
        i += valid;
    }
    return text;
}

} // namespace tallisk
