// SHA-256 digests through OpenSSL's EVP interface.
#include "Platform/POSIX/SHA256.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace tallisk::platform {

std::string sha256Hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32) {
        throw std::runtime_error("SHA-256 could not be computed.");
    }
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int index = 0; index < length; ++index) {
        text.push_back(kHexDigits[digest[index] >> 4]);
        text.push_back(kHexDigits[digest[index] & 0x0F]);
    }
    return text;
}

} // namespace tallisk::platform
