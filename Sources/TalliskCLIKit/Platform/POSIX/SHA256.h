// SHA-256 digests as lowercase hexadecimal text.
#pragma once

#include <string>
#include <string_view>

namespace tallisk::platform {

/// The SHA-256 digest of `bytes` as 64 lowercase hexadecimal digits; throws std::runtime_error if the
/// cryptography library fails.
std::string sha256Hex(std::string_view bytes);

} // namespace tallisk::platform
