// SHA-256 digests through OpenSSL's EVP interface, with libcrypto loaded on the first digest.
#include "Platform/POSIX/SHA256.h"

#include "Platform/POSIX/DynamicLibrary.h"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>

namespace tallisk::platform {
namespace {

#if defined(__APPLE__)
// macOS has no OpenSSL of its own that programs may load, so the build names the one it was configured with.
constexpr const char* kLibrary = TALLISK_CRYPTO_LIBRARY;
#else
constexpr const char* kLibrary = "libcrypto.so.3";
#endif

// Only the installer takes digests; loading the library at start would cost every other command.
struct Crypto {
    decltype(&EVP_Digest) digest;
    decltype(&EVP_sha256) sha256;
};

const Crypto& crypto() {
    try {
        return loadOnce<Crypto>([] {
            DynamicLibrary library = DynamicLibrary::open(kLibrary);
            Crypto api{};
            library.resolve(api.digest, "EVP_Digest");
            library.resolve(api.sha256, "EVP_sha256");
            return api;
        });
    } catch (const DynamicLibraryError& error) {
        throw std::runtime_error(std::string("The cryptography library could not be loaded: ") + error.what());
    }
}

} // namespace

std::string sha256Hex(std::string_view bytes) {
    const Crypto& api = crypto();
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (api.digest(bytes.data(), bytes.size(), digest.data(), &length, api.sha256(), nullptr) != 1 || length != 32) {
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
