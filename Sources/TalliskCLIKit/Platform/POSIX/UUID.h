// Random UUIDs, for request identifiers and the names of private directories.
#pragma once

#include <string>

namespace tallisk::platform {

/// A new random UUID in its 36-character upper-case form.
std::string makeUUID();

} // namespace tallisk::platform
