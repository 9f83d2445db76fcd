// Shared libraries opened on first use, so that commands which never need them never pay for loading them.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace tallisk::platform {

/// A library or one of its functions that could not be loaded; `what()` is the loader's one-line reason.
class DynamicLibraryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A shared library opened by name and never closed, so the functions taken from it stay valid for the rest
/// of the process.
class DynamicLibrary {
public:
    /// Opens `name` (a soname, or a path) with every symbol bound now; throws DynamicLibraryError.
    static DynamicLibrary open(const char* name);

    /// Sets `function` to the library's function `name` (searched in the library and the ones it depends on),
    /// typed as declared by the library's own header; throws DynamicLibraryError when it is missing.
    template <class Function> void resolve(Function& function, const char* name) const {
        function = reinterpret_cast<Function>(address(name));
    }

private:
    explicit DynamicLibrary(void* handle) noexcept : handle_(handle) {}
    void* address(const char* name) const;

    void* handle_;
};

/// The table of functions that `load` fills in, built on the first call only (safe from several threads at
/// once) and returned by every later call; when the first call failed, each call throws the same
/// DynamicLibraryError again rather than retrying. Each distinct `load` has its own table.
template <class Table, class Load> const Table& loadOnce(Load load) {
    struct Loaded {
        Table table{};
        std::string failure;
    };
    static const Loaded loaded = [&load] {
        Loaded result;
        try {
            result.table = load();
        } catch (const DynamicLibraryError& error) {
            result.failure = error.what();
        }
        return result;
    }();
    if (!loaded.failure.empty()) {
        throw DynamicLibraryError(loaded.failure);
    }
    return loaded.table;
}

} // namespace tallisk::platform
