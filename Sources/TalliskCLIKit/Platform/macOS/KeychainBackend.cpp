// The access key's secret store on macOS: one generic-password item in the login Keychain.
#include "TalliskCLIKit/Platform/SecretStoreBackend.h"

#include "Platform/macOS/CFRef.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tallisk::platform {
namespace {

// Sizes the buffer for the worst case, converts, then trims to what was written. Returns nothing
// when the conversion fails, which statusFor passes on as a status without text.
std::optional<std::string> utf8String(CFStringRef text) {
    CFIndex length = CFStringGetLength(text);
    // The length counts UTF-16 units, not bytes: "é" has length 1 but takes two bytes in UTF-8.
    // The extra byte is for the terminating zero that CFStringGetCString writes.
    CFIndex capacity = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
    std::string buffer(static_cast<std::size_t>(capacity), '\0');
    if (!CFStringGetCString(text, buffer.data(), capacity, kCFStringEncodingUTF8)) {
        return std::nullopt;
    }
    // Drops the unused rest of the buffer, which would otherwise stay in the string as zero bytes.
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

// Every status carries the Keychain's own text when it has one; the credential store decides whether the
// text is shown (a success's text only when its data proves unusable).
SecretStoreStatus statusFor(OSStatus status) {
    // A Copy call, so the message is ours to release. It may be null, and then the status goes out
    // with its number alone.
    CFRef<CFStringRef> message(SecCopyErrorMessageString(status, nullptr));
    std::optional<std::string> text;
    if (message) {
        text = utf8String(message.get());
    }
    return SecretStoreStatus{static_cast<std::int32_t>(status), std::move(text)};
}

// Yields an empty owner when the string cannot be made, for instance from bytes that are not
// UTF-8, so callers must test it before use.
CFRef<CFStringRef> makeString(std::string_view text) {
    return CFRef<CFStringRef>(CFStringCreateWithBytes(kCFAllocatorDefault,
                                                      reinterpret_cast<const UInt8*>(text.data()),
                                                      static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8,
                                                      false));
}

// Wraps the caller's bytes without copying them, so no Core Foundation buffer outlives the call with the
// key in it; the Keychain copies what it stores. The caller's bytes must outlive the returned object.
CFRef<CFDataRef> borrowData(std::string_view bytes) {
    // An empty view may carry a null pointer, so a static byte stands in for it. With length 0 it
    // is never read.
    static const UInt8 kEmpty = 0;
    const UInt8* start = bytes.empty() ? &kEmpty : reinterpret_cast<const UInt8*>(bytes.data());
    // kCFAllocatorNull as the deallocator keeps Core Foundation from freeing bytes it does not
    // own.
    return CFRef<CFDataRef>(
        CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, start, static_cast<CFIndex>(bytes.size()), kCFAllocatorNull));
}

// The type callbacks make the dictionary retain its keys and values, so the owners that supplied
// them may go away first.
CFRef<CFMutableDictionaryRef> makeDictionary() {
    return CFRef<CFMutableDictionaryRef>(CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
}

// Class, service and account: the query that every operation starts from, and nothing else.
CFRef<CFMutableDictionaryRef> makeBaseQuery(std::string_view service, std::string_view account) {
    CFRef<CFStringRef> serviceText = makeString(service);
    CFRef<CFStringRef> accountText = makeString(account);
    CFRef<CFMutableDictionaryRef> query = makeDictionary();
    // A null value must not reach CFDictionarySetValue with these callbacks. The empty owner
    // returned instead is what each operation reports as errSecAllocate.
    if (!serviceText || !accountText || !query) {
        return {};
    }
    CFDictionarySetValue(query.get(), kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(query.get(), kSecAttrService, serviceText.get());
    CFDictionarySetValue(query.get(), kSecAttrAccount, accountText.get());
    return query;
}

// Holds no state: each operation builds its own query and returns the Keychain's result through
// statusFor, leaving the meaning of a status to the caller.
class KeychainBackend final : public SecretStoreBackend {
public:
    SecretStoreLookup find(std::string_view service, std::string_view account) const override {
        CFRef<CFMutableDictionaryRef> query = makeBaseQuery(service, account);
        if (!query) {
            return {statusFor(errSecAllocate), std::nullopt};
        }
        CFDictionarySetValue(query.get(), kSecReturnData, kCFBooleanTrue);
        CFDictionarySetValue(query.get(), kSecMatchLimit, kSecMatchLimitOne);
        CFTypeRef rawResult = nullptr;
        OSStatus status = SecItemCopyMatching(query.get(), &rawResult);
        // Owned before any check, so every return below releases it; a null result is simply not
        // released.
        CFRef<CFTypeRef> result(rawResult);
        SecretStoreStatus outcome = statusFor(status);
        // The order matters: CFGetTypeID must not be given null. A success without usable data
        // returns the success status and no value.
        if (status != errSecSuccess || !result || CFGetTypeID(result.get()) != CFDataGetTypeID()) {
            return {std::move(outcome), std::nullopt};
        }
        auto data = static_cast<CFDataRef>(result.get());
        CFIndex length = CFDataGetLength(data);
        // An item that exists but is empty gives an empty string, distinct from the missing value
        // above.
        if (length == 0) {
            return {std::move(outcome), std::string()};
        }
        // The bytes are copied out here because the data object is released when `result` goes
        // away.
        return {std::move(outcome),
                std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), static_cast<std::size_t>(length))};
    }

    // Replaces only the secret of an existing item. When none matches, the status is
    // errSecItemNotFound and nothing is created.
    SecretStoreStatus update(std::string_view service, std::string_view account, std::string_view data) override {
        CFRef<CFMutableDictionaryRef> query = makeBaseQuery(service, account);
        CFRef<CFMutableDictionaryRef> changes = makeDictionary();
        CFRef<CFDataRef> bytes = borrowData(data);
        if (!query || !changes || !bytes) {
            return statusFor(errSecAllocate);
        }
        CFDictionarySetValue(changes.get(), kSecValueData, bytes.get());
        return statusFor(SecItemUpdate(query.get(), changes.get()));
    }

    // The base query doubles as the new item's attributes, so find, update and remove match it
    // later. An existing item is left unchanged and gives errSecDuplicateItem.
    SecretStoreStatus add(std::string_view service, std::string_view account, std::string_view data) override {
        CFRef<CFMutableDictionaryRef> item = makeBaseQuery(service, account);
        CFRef<CFDataRef> bytes = borrowData(data);
        if (!item || !bytes) {
            return statusFor(errSecAllocate);
        }
        CFDictionarySetValue(item.get(), kSecValueData, bytes.get());
        // The null pointer asks for no result, so there is nothing to release.
        return statusFor(SecItemAdd(item.get(), nullptr));
    }

    // Deleting an item that does not exist is reported as errSecItemNotFound, not as success.
    SecretStoreStatus remove(std::string_view service, std::string_view account) override {
        CFRef<CFMutableDictionaryRef> query = makeBaseQuery(service, account);
        if (!query) {
            return statusFor(errSecAllocate);
        }
        return statusFor(SecItemDelete(query.get()));
    }
};

} // namespace
} // namespace tallisk::platform

namespace tallisk {

// Each call makes a new backend; as it has no fields, several can coexist and work on the same
// Keychain items.
std::shared_ptr<SecretStoreBackend> makeSystemSecretStoreBackend() {
    return std::make_shared<platform::KeychainBackend>();
}

} // namespace tallisk
