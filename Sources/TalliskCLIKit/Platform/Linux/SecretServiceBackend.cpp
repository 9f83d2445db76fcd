// The access key's secret store on Linux: one item in the Secret Service's default collection, via libsecret.
#include "TalliskCLIKit/SecretStoreBackend.h"

#include <libsecret/secret.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tallisk::platform {
namespace {

// The item is found by these two attributes alone, like the Keychain's generic-password item, so that
// `secret-tool lookup service S account A` finds it too.
const SecretSchema kSchema = {
    "com.orrowfen.TalliskCLI.AccessKey",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

constexpr const char* kItemLabel = "Tallisk access key";
// The Secret Service reports failures as GErrors, whose text is what the user sees; this code stands in
// for them where a number is needed.
constexpr std::int32_t kSecretServiceFailure = -1;
// The Keychain's text for its success status, so that both platforms word a useless success alike.
constexpr const char* kSuccessText = "No error.";

struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
struct HashTableDeleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueDeleter {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListDeleter {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableDeleter>;
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueDeleter>;
using ItemListPtr = std::unique_ptr<GList, ItemListDeleter>;

AttributesPtr attributesFor(std::string_view service, std::string_view account) {
    AttributesPtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(attributes.get(), g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(attributes.get(), g_strdup("account"), g_strndup(account.data(), account.size()));
    return attributes;
}

// libsecret copies the bytes into its own non-swappable memory, which it wipes when the value goes.
SecretValuePtr secretValueFor(std::string_view data) {
    return SecretValuePtr(secret_value_new(data.data(), static_cast<gssize>(data.size()), "text/plain"));
}

SecretStoreStatus statusFor(const ErrorPtr& error) {
    if (g_error_matches(error.get(), SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT)) {
        return SecretStoreStatus::itemNotFound();
    }
    std::string message = error->message != nullptr ? error->message : "";
    if (message.empty()) {
        return SecretStoreStatus::failure(kSecretServiceFailure);
    }
    return SecretStoreStatus::failure(kSecretServiceFailure, std::move(message));
}

class SecretServiceBackend final : public SecretStoreBackend {
public:
    SecretStoreLookup find(std::string_view service, std::string_view account) const override {
        std::lock_guard lock(mutex_);
        AttributesPtr attributes = attributesFor(service, account);
        GError* rawError = nullptr;
        SecretValuePtr value(secret_service_lookup_sync(nullptr, &kSchema, attributes.get(), nullptr, &rawError));
        ErrorPtr error(rawError);
        if (error) {
            return {statusFor(error), std::nullopt};
        }
        if (!value) {
            return {SecretStoreStatus::itemNotFound(), std::nullopt};
        }
        // The raw bytes, not the text accessor: the credential store decides whether they are UTF-8.
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        SecretStoreStatus success{SecretStoreStatus::kSuccess, kSuccessText};
        if (bytes == nullptr) {
            return {success, std::nullopt};
        }
        return {success, std::string(bytes, length)};
    }

    SecretStoreStatus update(std::string_view service, std::string_view account, std::string_view data) override {
        std::lock_guard lock(mutex_);
        AttributesPtr attributes = attributesFor(service, account);
        GError* rawError = nullptr;
        auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
        ItemListPtr items(secret_service_search_sync(nullptr, &kSchema, attributes.get(), flags, nullptr, &rawError));
        ErrorPtr error(rawError);
        if (error) {
            return statusFor(error);
        }
        if (!items) {
            return SecretStoreStatus::itemNotFound();
        }
        SecretValuePtr value = secretValueFor(data);
        // Every matching item gets the new bytes, as the Keychain's update changes every item it matches.
        for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
            if (!secret_item_set_secret_sync(SECRET_ITEM(entry->data), value.get(), nullptr, &rawError)) {
                return statusFor(ErrorPtr(rawError));
            }
        }
        return SecretStoreStatus::success();
    }

    SecretStoreStatus add(std::string_view service, std::string_view account, std::string_view data) override {
        std::lock_guard lock(mutex_);
        AttributesPtr attributes = attributesFor(service, account);
        SecretValuePtr value = secretValueFor(data);
        GError* rawError = nullptr;
        // No schema here: with one, libsecret would add an "xdg:schema" attribute beside service and account.
        if (!secret_service_store_sync(nullptr, nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT, kItemLabel,
                                       value.get(), nullptr, &rawError)) {
            return statusFor(ErrorPtr(rawError));
        }
        return SecretStoreStatus::success();
    }

    SecretStoreStatus remove(std::string_view service, std::string_view account) override {
        std::lock_guard lock(mutex_);
        AttributesPtr attributes = attributesFor(service, account);
        GError* rawError = nullptr;
        gboolean removed = secret_service_clear_sync(nullptr, &kSchema, attributes.get(), nullptr, &rawError);
        ErrorPtr error(rawError);
        if (error) {
            return statusFor(error);
        }
        return removed ? SecretStoreStatus::success() : SecretStoreStatus::itemNotFound();
    }

private:
    mutable std::mutex mutex_;
};

} // namespace
} // namespace tallisk::platform

namespace tallisk {

std::shared_ptr<SecretStoreBackend> makeSystemSecretStoreBackend() {
    return std::make_shared<platform::SecretServiceBackend>();
}

} // namespace tallisk
