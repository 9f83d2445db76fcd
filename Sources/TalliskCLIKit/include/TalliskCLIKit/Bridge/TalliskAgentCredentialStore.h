// The access key's home: one item in the user's secret store (the login Keychain on macOS).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tallisk {

class SecretStoreBackend;

/// Loads, saves and removes the access key under one service and account; holds no copy of the key.
class TalliskAgentCredentialStore {
public:
    /// A store on the system's secret store.
    TalliskAgentCredentialStore(std::string service, std::string account);
    /// A store on the given backend (tests use an in-memory one).
    TalliskAgentCredentialStore(std::string service, std::string account, std::shared_ptr<SecretStoreBackend> backend);

    const std::string& service() const noexcept { return service_; }
    const std::string& account() const noexcept { return account_; }

    /// The stored key, or nothing when none is stored; throws CLIError::credentialStorage.
    std::optional<std::string> loadAccessKey() const;
    /// Stores the key, replacing any stored one; throws CLIError::credentialStorage.
    void saveAccessKey(std::string_view key) const;
    /// Removes the stored key; a missing key is not an error; throws CLIError::credentialStorage.
    void removeAccessKey() const;

private:
    std::string service_;
    std::string account_;
    std::shared_ptr<SecretStoreBackend> backend_;
};

} // namespace tallisk
