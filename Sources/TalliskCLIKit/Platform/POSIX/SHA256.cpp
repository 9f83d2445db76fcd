// SHA-256 digests: CommonCrypto on macOS, OpenSSL's EVP interface elsewhere with libcrypto loaded on the first
// digest.
#include "Platform/POSIX/SHA256.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <stdexcept>

#if defined(__APPLE__)
#include <CommonCrypto/CommonDigest.h>
#else
#include "Platform/POSIX/DynamicLibrary.h"

#include <openssl/evp.h>
#endif

namespace tallisk::platform {
namespace {

constexpr std::size_t kDigestLength = 32;
using Digest = std::array<unsigned char, kDigestLength>;

#if defined(__APPLE__)

// libSystem carries CommonCrypto, so every Mac has it and nothing needs loading. Its lengths are 32-bit: larger
// texts go in slices.
Digest digestOf(std::string_view bytes) {
    constexpr std::size_t kSlice = std::size_t{1} << 30;
    CC_SHA256_CTX context;
    CC_SHA256_Init(&context);
    for (std::size_t offset = 0; offset < bytes.size(); offset += kSlice) {
        const std::size_t length = std::min(kSlice, bytes.size() - offset);
        CC_SHA256_Update(&context, bytes.data() + offset, static_cast<CC_LONG>(length));
    }
    Digest digest{};
    CC_SHA256_Final(digest.data(), &context);
    return digest;
}

#else

// Only the installer takes digests; loading the library at start would cost every other command.
struct Crypto {
    decltype(&EVP_Digest) digest;
    decltype(&EVP_sha256) sha256;
};

const Crypto& crypto() {
    try {
        return loadOnce<Crypto>([] {
            DynamicLibrary library = DynamicLibrary::open("libcrypto.so.3");
            Crypto api{};
            library.resolve(api.digest, "EVP_Digest");
            library.resolve(api.sha256, "EVP_sha256");
            return api;
        });
    } catch (const DynamicLibraryError& error) {
        throw std::runtime_error(std::string("The cryptography library could not be loaded: ") + error.what());
    }
}

Digest digestOf(std::string_view bytes) {
    const Crypto& api = crypto();
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (api.digest(bytes.data(), bytes.size(), digest.data(), &length, api.sha256(), nullptr) != 1 ||
        length != kDigestLength) {
        throw std::runtime_error("SHA-256 could not be computed.");
    }
    Digest result{};
    std::copy_n(digest.begin(), kDigestLength, result.begin());
    return result;
}

#endif

} // namespace

std::string sha256Hex(std::string_view bytes) {
    const Digest digest = digestOf(bytes);
    static constexpr char kHexDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (unsigned char byte : digest) {
        text.push_back(kHexDigits[byte >> 4]);
        text.push_back(kHexDigits[byte & 0x0F]);
    }
    return text;
}

} // namespace tallisk::platform
