// Opening shared libraries and finding their functions through the dynamic loader.
#include "Platform/POSIX/DynamicLibrary.h"

#include <dlfcn.h>

namespace tallisk::platform {
namespace {

// dlerror's text is per thread and cleared by reading it; a null one still needs a reason to show.
std::string loaderFailure(const char* fallback) {
    const char* text = ::dlerror();
    return text != nullptr ? std::string(text) : std::string(fallback);
}

} // namespace

DynamicLibrary DynamicLibrary::open(const char* name) {
    ::dlerror();
    // Local binding keeps the library's symbols out of the global scope, where they could stand in for
    // same-named ones of libraries loaded later; binding now turns a missing dependency into a failure here
    // rather than a crash in the middle of a call.
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw DynamicLibraryError(loaderFailure((std::string(name) + ": could not be opened").c_str()));
    }
    return DynamicLibrary(handle);
}

void* DynamicLibrary::address(const char* name) const {
    ::dlerror();
    void* symbol = ::dlsym(handle_, name);
    if (symbol == nullptr) {
        throw DynamicLibraryError(loaderFailure((std::string(name) + ": undefined symbol").c_str()));
    }
    return symbol;
}

} // namespace tallisk::platform
