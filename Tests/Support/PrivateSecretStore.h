// The secret store of a test process: a private Secret Service on Linux, a throwaway keychain on macOS, so that
// no test ever reads or writes the user's own store.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tallisk::test {

class SecretServiceSession;

/// One store serves the whole test process, set up on first use and taken down when the process ends.
///
/// On Linux it is the private Secret Service of SecretServiceSession. On macOS, and only where the environment
/// variable CI is set, it is a keychain made for the process in a temporary folder, unlocked, put first on the
/// user's keychain search list and made the default keychain, so that every program the test starts saves into it;
/// at exit the previous list and default are put back and the keychain is deleted. The list and the default are
/// the user's, not the process's, so test processes on macOS take their turn with the store: the second waits
/// until the first has ended. Without CI (a developer's own Mac) the tests that need the store skip, and the
/// user's keychains are never touched.
class PrivateSecretStore {
public:
    /// The process's store for the running test. When this host cannot give one (Linux without the daemons, a Mac
    /// outside CI), marks the test skipped with the reason and returns nullptr; when setting it up fails, records a
    /// fatal failure and returns nullptr. Call it from SetUp and return when it gives nullptr.
    static PrivateSecretStore* forCurrentTest();

    PrivateSecretStore(const PrivateSecretStore&) = delete;
    PrivateSecretStore& operator=(const PrivateSecretStore&) = delete;
    /// Takes the store down (macOS: restores the search list and default, deletes the keychain).
    ~PrivateSecretStore();

    /// How many items carry this service and account. Reading attributes asks nobody's leave, whichever
    /// program saved the items.
    std::size_t itemCount(const std::string& service, const std::string& account) const;

#if !defined(__APPLE__)
    /// The secret of the item with this service and account, or nothing when there is none. Linux only: on
    /// macOS only the program that saved an item may read its secret without asking the user.
    std::optional<std::string> lookUp(const std::string& service, const std::string& account) const;
#endif

private:
    PrivateSecretStore() = default;

#if defined(__APPLE__)
    // Sets up the keychain; an empty result means it worked, else what failed.
    std::string start();

    int lock_ = -1;
    std::string folder_;
    std::string keychain_;
    std::optional<std::string> previousDefault_;
    std::optional<std::vector<std::string>> previousList_;
#else
    SecretServiceSession* session_ = nullptr;
#endif
};

} // namespace tallisk::test
