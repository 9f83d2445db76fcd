// A secret store held in memory, for tests: items, forced statuses and a count of calls.
#pragma once

#include "TalliskCLIKit/Platform/SecretStoreBackend.h"

#include <array>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tallisk {

/// A secret store in memory that behaves like the Keychain and can be told to fail any of its calls.
class InMemorySecretStoreBackend final : public SecretStoreBackend {
public:
    /// The four calls, for forcing a status and counting calls.
    enum class Operation : std::size_t { find, update, add, remove };

    /// Stores `data` (any bytes) under the service and account, as if added earlier.
    void setItem(std::string_view service, std::string_view account, std::string_view data) {
        std::lock_guard lock(mutex_);
        items_[key(service, account)] = std::string(data);
    }

    /// The bytes stored under the service and account, if any.
    std::optional<std::string> item(std::string_view service, std::string_view account) const {
        std::lock_guard lock(mutex_);
        auto found = items_.find(key(service, account));
        if (found == items_.end()) {
            return std::nullopt;
        }
        return found->second;
    }

    /// How many items are stored in all.
    std::size_t itemCount() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

    /// Makes every later call of `operation` end with `status` and change nothing. A forced success
    /// of `find` returns no data.
    void forceStatus(Operation operation, SecretStoreStatus status) {
        std::lock_guard lock(mutex_);
        forced_[index(operation)] = std::move(status);
    }

    /// Lets `operation` work normally again.
    void clearForcedStatus(Operation operation) {
        std::lock_guard lock(mutex_);
        forced_[index(operation)].reset();
    }

    /// How many times `operation` has been called.
    std::size_t callCount(Operation operation) const {
        std::lock_guard lock(mutex_);
        return calls_[index(operation)];
    }

    SecretStoreLookup find(std::string_view service, std::string_view account) const override {
        std::lock_guard lock(mutex_);
        ++calls_[index(Operation::find)];
        if (const auto& forced = forced_[index(Operation::find)]) {
            return {*forced, std::nullopt};
        }
        auto found = items_.find(key(service, account));
        if (found == items_.end()) {
            return {SecretStoreStatus::itemNotFound(), std::nullopt};
        }
        return {SecretStoreStatus::success(), found->second};
    }

    SecretStoreStatus update(std::string_view service, std::string_view account, std::string_view data) override {
        std::lock_guard lock(mutex_);
        ++calls_[index(Operation::update)];
        if (const auto& forced = forced_[index(Operation::update)]) {
            return *forced;
        }
        auto found = items_.find(key(service, account));
        if (found == items_.end()) {
            return SecretStoreStatus::itemNotFound();
        }
        found->second = std::string(data);
        return SecretStoreStatus::success();
    }

    SecretStoreStatus add(std::string_view service, std::string_view account, std::string_view data) override {
        std::lock_guard lock(mutex_);
        ++calls_[index(Operation::add)];
        if (const auto& forced = forced_[index(Operation::add)]) {
            return *forced;
        }
        // Like the Keychain, adding an item that exists is a failure, not a replacement.
        if (!items_.emplace(key(service, account), std::string(data)).second) {
            return SecretStoreStatus::failure(kDuplicateItem, "The specified item already exists in the keychain.");
        }
        return SecretStoreStatus::success();
    }

    SecretStoreStatus remove(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        ++calls_[index(Operation::remove)];
        if (const auto& forced = forced_[index(Operation::remove)]) {
            return *forced;
        }
        if (items_.erase(key(service, account)) == 0) {
            return SecretStoreStatus::itemNotFound();
        }
        return SecretStoreStatus::success();
    }

    /// The Keychain's errSecDuplicateItem, returned when an item is added twice.
    static constexpr std::int32_t kDuplicateItem = -25299;

private:
    static std::pair<std::string, std::string> key(std::string_view service, std::string_view account) {
        return {std::string(service), std::string(account)};
    }
    static constexpr std::size_t index(Operation operation) { return static_cast<std::size_t>(operation); }

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    std::array<std::optional<SecretStoreStatus>, 4> forced_;
    mutable std::array<std::size_t, 4> calls_{};
};

} // namespace tallisk
