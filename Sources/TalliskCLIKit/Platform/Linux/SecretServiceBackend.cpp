// The access key's secret store on Linux: one item in the Secret Service's default collection, via libsecret,
// which is loaded on the first call.
#include "TalliskCLIKit/Platform/SecretStoreBackend.h"

#include "Platform/POSIX/DynamicLibrary.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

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
constexpr const char* kLibrary = "libsecret-1.so.0";
// How long one call of the Secret Service (a lookup, a save, a removal) may take. It answers in milliseconds,
// and one started on demand in a second or two; one that never answers (stopped, or a bus that accepts and
// says nothing) must not hold a command for ever.
constexpr std::chrono::seconds kTimeLimit{10};

// libsecret and the GLib calls around it, loaded on the first credential call: they bring a dozen libraries
// with them, which every other command would otherwise load and relocate at each start for nothing.
struct Libsecret {
    decltype(&secret_service_lookup_sync) serviceLookupSync;
    decltype(&secret_service_search_sync) serviceSearchSync;
    decltype(&secret_service_store_sync) serviceStoreSync;
    decltype(&secret_service_clear_sync) serviceClearSync;
    decltype(&secret_item_set_secret_sync) itemSetSecretSync;
    decltype(&secret_value_new) valueNew;
    decltype(&secret_value_get) valueGet;
    decltype(&secret_value_unref) valueUnref;
    decltype(&secret_error_get_quark) errorGetQuark;
    decltype(&g_error_matches) errorMatches;
    decltype(&g_error_free) errorFree;
    decltype(&g_hash_table_new_full) hashTableNewFull;
    decltype(&g_hash_table_insert) hashTableInsert;
    decltype(&g_hash_table_unref) hashTableUnref;
    decltype(&g_str_hash) strHash;
    decltype(&g_str_equal) strEqual;
    decltype(&g_strdup) strDup;
    decltype(&g_strndup) strNDup;
    decltype(&g_free) gFree;
    decltype(&g_list_free_full) listFreeFull;
    decltype(&g_object_unref) objectUnref;
    decltype(&g_cancellable_new) cancellableNew;
    decltype(&g_cancellable_cancel) cancellableCancel;
};

// The GLib functions come through libsecret's handle, which searches the libraries it depends on too.
const Libsecret& libsecret() {
    return loadOnce<Libsecret>([] {
        DynamicLibrary library = DynamicLibrary::open(kLibrary);
        Libsecret api{};
        library.resolve(api.serviceLookupSync, "secret_service_lookup_sync");
        library.resolve(api.serviceSearchSync, "secret_service_search_sync");
        library.resolve(api.serviceStoreSync, "secret_service_store_sync");
        library.resolve(api.serviceClearSync, "secret_service_clear_sync");
        library.resolve(api.itemSetSecretSync, "secret_item_set_secret_sync");
        library.resolve(api.valueNew, "secret_value_new");
        library.resolve(api.valueGet, "secret_value_get");
        library.resolve(api.valueUnref, "secret_value_unref");
        library.resolve(api.errorGetQuark, "secret_error_get_quark");
        library.resolve(api.errorMatches, "g_error_matches");
        library.resolve(api.errorFree, "g_error_free");
        library.resolve(api.hashTableNewFull, "g_hash_table_new_full");
        library.resolve(api.hashTableInsert, "g_hash_table_insert");
        library.resolve(api.hashTableUnref, "g_hash_table_unref");
        library.resolve(api.strHash, "g_str_hash");
        library.resolve(api.strEqual, "g_str_equal");
        library.resolve(api.strDup, "g_strdup");
        library.resolve(api.strNDup, "g_strndup");
        library.resolve(api.gFree, "g_free");
        library.resolve(api.listFreeFull, "g_list_free_full");
        library.resolve(api.objectUnref, "g_object_unref");
        library.resolve(api.cancellableNew, "g_cancellable_new");
        library.resolve(api.cancellableCancel, "g_cancellable_cancel");
        return api;
    });
}

struct ErrorDeleter {
    const Libsecret* api;
    void operator()(GError* error) const { api->errorFree(error); }
};
struct HashTableDeleter {
    const Libsecret* api;
    void operator()(GHashTable* table) const { api->hashTableUnref(table); }
};
struct SecretValueDeleter {
    const Libsecret* api;
    void operator()(SecretValue* value) const { api->valueUnref(value); }
};
struct ItemListDeleter {
    const Libsecret* api;
    void operator()(GList* items) const { api->listFreeFull(items, api->objectUnref); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableDeleter>;
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueDeleter>;
using ItemListPtr = std::unique_ptr<GList, ItemListDeleter>;

// A missing or broken libsecret fails each call like an unreachable Secret Service would, with the loader's
// reason as the text.
std::optional<SecretStoreStatus> loadFailure(const Libsecret*& api) {
    try {
        api = &libsecret();
        return std::nullopt;
    } catch (const DynamicLibraryError& error) {
        return SecretStoreStatus::failure(kSecretServiceFailure,
                                          std::string("The Secret Service library could not be loaded: ") +
                                              error.what());
    }
}

AttributesPtr attributesFor(const Libsecret& api, std::string_view service, std::string_view account) {
    AttributesPtr attributes(api.hashTableNewFull(api.strHash, api.strEqual, api.gFree, api.gFree), {&api});
    api.hashTableInsert(attributes.get(), api.strDup("service"), api.strNDup(service.data(), service.size()));
    api.hashTableInsert(attributes.get(), api.strDup("account"), api.strNDup(account.data(), account.size()));
    return attributes;
}

// libsecret copies the bytes into its own non-swappable memory, which it wipes when the value goes.
SecretValuePtr secretValueFor(const Libsecret& api, std::string_view data) {
    return SecretValuePtr(api.valueNew(data.data(), static_cast<gssize>(data.size()), "text/plain"), {&api});
}

SecretStoreStatus statusFor(const Libsecret& api, const ErrorPtr& error) {
    if (api.errorMatches(error.get(), api.errorGetQuark(), SECRET_ERROR_NO_SUCH_OBJECT)) {
        return SecretStoreStatus::itemNotFound();
    }
    std::string message = error->message != nullptr ? error->message : "";
    if (message.empty()) {
        return SecretStoreStatus::failure(kSecretServiceFailure);
    }
    return SecretStoreStatus::failure(kSecretServiceFailure, std::move(message));
}

SecretStoreLookup lookUp(const Libsecret& api, const std::string& service, const std::string& account,
                         GCancellable* cancellable) {
    AttributesPtr attributes = attributesFor(api, service, account);
    GError* rawError = nullptr;
    SecretValuePtr value(api.serviceLookupSync(nullptr, &kSchema, attributes.get(), cancellable, &rawError), {&api});
    ErrorPtr error(rawError, {&api});
    if (error) {
        return {statusFor(api, error), std::nullopt};
    }
    if (!value) {
        return {SecretStoreStatus::itemNotFound(), std::nullopt};
    }
    // The raw bytes, not the text accessor: the credential store decides whether they are UTF-8.
    gsize length = 0;
    const gchar* bytes = api.valueGet(value.get(), &length);
    SecretStoreStatus success{SecretStoreStatus::kSuccess, kSuccessText};
    if (bytes == nullptr) {
        return {success, std::nullopt};
    }
    return {success, std::string(bytes, length)};
}

// One call, shared by the caller and the thread that makes it: whichever lets go last frees it.
template <class Result> struct PendingCall {
    explicit PendingCall(const Libsecret& library) : api(library), cancellable(library.cancellableNew()) {}
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    ~PendingCall() { api.objectUnref(cancellable); }

    const Libsecret& api;
    GCancellable* cancellable;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    Result result;
};

template <class Result> Result failed(SecretStoreStatus status);
template <> SecretStoreStatus failed(SecretStoreStatus status) { return status; }
template <> SecretStoreLookup failed(SecretStoreStatus status) { return {std::move(status), std::nullopt}; }

// Runs `call` on a thread of its own, after the calls before it, and waits for it no longer than the limit: a
// cancelled call of libsecret may still wait on a bus that never answers, and is then left behind, with the
// calls queued behind it.
template <class Result>
Result withinTimeLimit(const Libsecret& api, const std::shared_ptr<std::mutex>& gate,
                       std::function<Result(const Libsecret&, GCancellable*)> call) {
    auto pending = std::make_shared<PendingCall<Result>>(api);
    try {
        std::thread([pending, gate, call = std::move(call)] {
            Result result;
            {
                std::lock_guard lock(*gate);
                result = call(pending->api, pending->cancellable);
            }
            {
                std::lock_guard lock(pending->mutex);
                pending->result = std::move(result);
                pending->done = true;
            }
            pending->finished.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        return failed<Result>(SecretStoreStatus::failure(kSecretServiceFailure, error.what()));
    }
    std::unique_lock lock(pending->mutex);
    if (!pending->finished.wait_for(lock, kTimeLimit, [&] { return pending->done; })) {
        pending->api.cancellableCancel(pending->cancellable);
        return failed<Result>(SecretStoreStatus::failure(
            kSecretServiceFailure,
            "The Secret Service did not answer within " + std::to_string(kTimeLimit.count()) + " seconds."));
    }
    return std::move(pending->result);
}

SecretStoreStatus updateAll(const Libsecret& api, GHashTable* attributes, SecretValue* value, GCancellable* cancellable) {
    GError* rawError = nullptr;
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
    ItemListPtr items(api.serviceSearchSync(nullptr, &kSchema, attributes, flags, cancellable, &rawError), {&api});
    ErrorPtr error(rawError, {&api});
    if (error) {
        return statusFor(api, error);
    }
    if (!items) {
        return SecretStoreStatus::itemNotFound();
    }
    // Every matching item gets the new bytes, as the Keychain's update changes every item it matches.
    // The list holds SecretItems only; the checked cast macro would call into GObject for nothing.
    for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
        if (!api.itemSetSecretSync(static_cast<SecretItem*>(entry->data), value, cancellable, &rawError)) {
            return statusFor(api, ErrorPtr(rawError, {&api}));
        }
    }
    return SecretStoreStatus::success();
}

class SecretServiceBackend final : public SecretStoreBackend {
public:
    SecretStoreLookup find(std::string_view service, std::string_view account) const override {
        const Libsecret* api = nullptr;
        if (auto failure = loadFailure(api)) {
            return {std::move(*failure), std::nullopt};
        }
        return withinTimeLimit<SecretStoreLookup>(
            *api, gate_,
            [service = std::string(service), account = std::string(account)](const Libsecret& library,
                                                                              GCancellable* cancellable) {
                return lookUp(library, service, account, cancellable);
            });
    }

    SecretStoreStatus update(std::string_view service, std::string_view account, std::string_view data) override {
        const Libsecret* api = nullptr;
        if (auto failure = loadFailure(api)) {
            return std::move(*failure);
        }
        // Made here: the key goes into libsecret's own memory at once, not into a copy the thread holds.
        std::shared_ptr<GHashTable> attributes = attributesFor(*api, service, account);
        std::shared_ptr<SecretValue> value = secretValueFor(*api, data);
        return withinTimeLimit<SecretStoreStatus>(
            *api, gate_, [attributes, value](const Libsecret& library, GCancellable* cancellable) {
                return updateAll(library, attributes.get(), value.get(), cancellable);
            });
    }

    SecretStoreStatus add(std::string_view service, std::string_view account, std::string_view data) override {
        const Libsecret* api = nullptr;
        if (auto failure = loadFailure(api)) {
            return std::move(*failure);
        }
        std::shared_ptr<GHashTable> attributes = attributesFor(*api, service, account);
        std::shared_ptr<SecretValue> value = secretValueFor(*api, data);
        return withinTimeLimit<SecretStoreStatus>(
            *api, gate_, [attributes, value](const Libsecret& library, GCancellable* cancellable) {
                GError* rawError = nullptr;
                // No schema here: with one, libsecret would add an "xdg:schema" attribute beside service and
                // account.
                if (!library.serviceStoreSync(nullptr, nullptr, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                              kItemLabel, value.get(), cancellable, &rawError)) {
                    return statusFor(library, ErrorPtr(rawError, {&library}));
                }
                return SecretStoreStatus::success();
            });
    }

    SecretStoreStatus remove(std::string_view service, std::string_view account) override {
        const Libsecret* api = nullptr;
        if (auto failure = loadFailure(api)) {
            return std::move(*failure);
        }
        std::shared_ptr<GHashTable> attributes = attributesFor(*api, service, account);
        return withinTimeLimit<SecretStoreStatus>(
            *api, gate_, [attributes](const Libsecret& library, GCancellable* cancellable) {
                GError* rawError = nullptr;
                gboolean removed =
                    library.serviceClearSync(nullptr, &kSchema, attributes.get(), cancellable, &rawError);
                ErrorPtr error(rawError, {&library});
                if (error) {
                    return statusFor(library, error);
                }
                return removed ? SecretStoreStatus::success() : SecretStoreStatus::itemNotFound();
            });
    }

private:
    // One call into libsecret at a time; shared with a lookup thread that may outlive its caller.
    std::shared_ptr<std::mutex> gate_ = std::make_shared<std::mutex>();
};

} // namespace
} // namespace tallisk::platform

namespace tallisk {

std::shared_ptr<SecretStoreBackend> makeSystemSecretStoreBackend() {
    return std::make_shared<platform::SecretServiceBackend>();
}

} // namespace tallisk
