// The four secret-store calls that the credential store is built on, with Keychain-style statuses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tallisk {

/// How one secret-store call ended: a status code as the Keychain numbers them, and its readable text if any.
struct SecretStoreStatus {
    /// The call did what was asked.
    static constexpr std::int32_t kSuccess = 0;
    /// No item matched the service and account (the Keychain's errSecItemNotFound).
    static constexpr std::int32_t kItemNotFound = -25300;

    std::int32_t code = kSuccess;
    /// The store's own text for this status; without one the credential store writes "OSStatus <code>".
    std::optional<std::string> message;

    /// A success with no text of its own.
    static SecretStoreStatus success() { return {}; }
    /// The not-found status.
    static SecretStoreStatus itemNotFound() { return {kItemNotFound, std::nullopt}; }
    /// Any other failure, with the store's own text when it has one.
    static SecretStoreStatus failure(std::int32_t code, std::optional<std::string> message = std::nullopt) {
        return {code, std::move(message)};
    }

    bool succeeded() const noexcept { return code == kSuccess; }
    bool isItemNotFound() const noexcept { return code == kItemNotFound; }
    bool operator==(const SecretStoreStatus&) const = default;
};

/// What a look-up found: its status and, on success, the item's bytes (which the store may leave out).
struct SecretStoreLookup {
    SecretStoreStatus status;
    /// The item's data as stored, not necessarily UTF-8.
    std::optional<std::string> data;
};

/// One item per service and account in the user's secret store. Implementations are safe to call from
/// several threads at once.
class SecretStoreBackend {
public:
    virtual ~SecretStoreBackend() = default;

    /// Finds the one item with this service and account and returns its bytes.
    virtual SecretStoreLookup find(std::string_view service, std::string_view account) const = 0;
    /// Replaces the bytes of the item with this service and account; kItemNotFound when there is none.
    virtual SecretStoreStatus update(std::string_view service, std::string_view account, std::string_view data) = 0;
    /// Adds a new item with this service, account and data.
    virtual SecretStoreStatus add(std::string_view service, std::string_view account, std::string_view data) = 0;
    /// Deletes the item with this service and account; kItemNotFound when there is none.
    virtual SecretStoreStatus remove(std::string_view service, std::string_view account) = 0;
};

/// The platform's secret store: the login Keychain on macOS, the Secret Service (libsecret) elsewhere.
/// Connects lazily, so making one never fails.
std::shared_ptr<SecretStoreBackend> makeSystemSecretStoreBackend();

} // namespace tallisk
