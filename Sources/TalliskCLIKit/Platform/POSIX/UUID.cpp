// Random UUIDs from the system's generator.
#include "Platform/POSIX/UUID.h"

#include <uuid/uuid.h>

namespace tallisk::platform {

std::string makeUUID() {
    uuid_t bytes;
    uuid_generate_random(bytes);
    char text[37];
    uuid_unparse_upper(bytes, text);
    return std::string(text, 36);
}

} // namespace tallisk::platform
