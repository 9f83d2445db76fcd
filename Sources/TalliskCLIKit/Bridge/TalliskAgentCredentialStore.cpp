// Loading, saving and removing the access key in the user's secret store.
#include "TalliskCLIKit/Bridge/TalliskAgentCredentialStore.h"

#include "TalliskCLIKit/CommandLine/CLIError.h"
#include "TalliskCLIKit/Platform/SecretStoreBackend.h"
#include "TalliskCLIKit/CommandLine/SecureTerminalInput.h"

#include <utf8proc.h>

#include <string>
#include <utility>

namespace tallisk {
namespace {

std::string statusText(const SecretStoreStatus& status) {
    if (status.message) {
        return *status.message;
    }
    return "OSStatus " + std::to_string(status.code);
}

[[noreturn]] void fail(const SecretStoreStatus& status) { throw CLIError::credentialStorage(statusText(status)); }

bool isValidUTF8(const std::string& bytes) {
    const auto* cursor = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
    auto remaining = static_cast<utf8proc_ssize_t>(bytes.size());
    while (remaining > 0) {
        utf8proc_int32_t codepoint = 0;
        utf8proc_ssize_t length = utf8proc_iterate(cursor, remaining, &codepoint);
        if (length <= 0) {
            return false;
        }
        cursor += length;
        remaining -= length;
    }
    return true;
}

} // namespace

TalliskAgentCredentialStore::TalliskAgentCredentialStore(std::string service, std::string account)
    : TalliskAgentCredentialStore(std::move(service), std::move(account), makeSystemSecretStoreBackend()) {}

TalliskAgentCredentialStore::TalliskAgentCredentialStore(std::string service, std::string account,
                                                         std::shared_ptr<SecretStoreBackend> backend)
    : service_(std::move(service)), account_(std::move(account)), backend_(std::move(backend)) {}

std::optional<std::string> TalliskAgentCredentialStore::loadAccessKey() const {
    SecretStoreLookup lookup = backend_->find(service_, account_);
    if (lookup.status.isItemNotFound()) {
        return std::nullopt;
    }
    // A success that brings no data, or data that is not text, is as unusable as a failure; it is
    // reported with the success status's own text.
    if (!lookup.status.succeeded() || !lookup.data || !isValidUTF8(*lookup.data)) {
        if (lookup.data) {
            SecureTerminalInput::wipe(*lookup.data);
        }
        fail(lookup.status);
    }
    return std::move(lookup.data);
}

void TalliskAgentCredentialStore::saveAccessKey(std::string_view key) const {
    SecretStoreStatus updated = backend_->update(service_, account_, key);
    if (updated.succeeded()) {
        return;
    }
    // Only a missing item leads to an add: after any other failure the store's state is unknown, and an
    // add could leave a second item beside the one that could not be changed.
    if (!updated.isItemNotFound()) {
        fail(updated);
    }
    SecretStoreStatus added = backend_->add(service_, account_, key);
    if (!added.succeeded()) {
        fail(added);
    }
}

void TalliskAgentCredentialStore::removeAccessKey() const {
    SecretStoreStatus removed = backend_->remove(service_, account_);
    if (!removed.succeeded() && !removed.isItemNotFound()) {
        fail(removed);
    }
}

} // namespace tallisk
