// The secret store of a test process: a private Secret Service on Linux, a throwaway keychain on macOS.
#include "PrivateSecretStore.h"

#include <gtest/gtest.h>

#include <memory>

#if defined(__APPLE__)
#include "ProcessRunner.h"
#include "ScratchFiles.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>
#include <vector>
#else
#include "SecretServiceSession.h"
#endif

namespace tallisk::test {

#if defined(__APPLE__)

namespace {

constexpr const char* kSecurity = "/usr/bin/security";
constexpr const char* kPassword = "tallisk-test-keychain";
// Every keychain made here lives in a folder named so; one that a killed test process left on the search list
// is recognised by it and never put back.
constexpr const char* kFolderPrefix = "tallisk-test-keychain-";

RunResult security(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), kSecurity);
    return runProcess(arguments);
}

// The paths that `security list-keychains` and `security default-keychain` print: one a line, indented and in
// quotation marks.
std::vector<std::string> printedPaths(const std::string& text) {
    std::vector<std::string> paths;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto start = line.find_first_not_of(" \t\"");
        const auto end = line.find_last_not_of(" \t\"\r");
        if (start != std::string::npos && end != std::string::npos && end >= start) {
            paths.push_back(line.substr(start, end - start + 1));
        }
    }
    return paths;
}

bool isOurs(const std::string& path) { return path.find(kFolderPrefix) != std::string::npos; }

// Whether this run is on a CI machine, where the user account exists for the run alone (CI is set by GitHub
// Actions and the other CI services). Elsewhere the keychain search list and the default are a developer's own.
bool onContinuousIntegration() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0' && std::strcmp(ci, "false") != 0 && std::strcmp(ci, "0") != 0;
}

// The user's own temporary folder (what TMPDIR names at login), where the lock that orders test processes lives.
std::string userTemporaryFolder() {
    char buffer[PATH_MAX];
    const std::size_t size = ::confstr(_CS_DARWIN_USER_TEMP_DIR, buffer, sizeof buffer);
    if (size == 0 || size > sizeof buffer) {
        return "/tmp/";
    }
    std::string folder(buffer);
    return folder.back() == '/' ? folder : folder + "/";
}

// Holds a Core Foundation object and releases it.
template <typename T>
struct Owned {
    T value = nullptr;
    explicit Owned(T held) : value(held) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (value != nullptr) {
            CFRelease(value);
        }
    }
};

Owned<CFStringRef> makeString(const std::string& text) {
    return Owned<CFStringRef>(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                                      static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
}

} // namespace

PrivateSecretStore* PrivateSecretStore::forCurrentTest() {
    // A throwaway keychain must be the default for the programs a test starts to save into it; on a developer's
    // Mac that would also take in whatever another app saves meanwhile, and delete it with the keychain.
    if (!onContinuousIntegration()) {
        [] {
            GTEST_SKIP() << "needs a throwaway keychain made the user's default for the run, which the tests do only "
                            "where CI is set (a CI runner, or a Mac account kept for it), never on a developer's own";
        }();
        return nullptr;
    }
    static std::string failure;
    static std::unique_ptr<PrivateSecretStore> store = [] {
        std::unique_ptr<PrivateSecretStore> made(new PrivateSecretStore());
        failure = made->start();
        // A keychain half set up is taken down again by the destructor.
        return failure.empty() ? std::move(made) : nullptr;
    }();
    if (store == nullptr) {
        // Fatal, so that the test itself does not run.
        [] { FAIL() << "could not set up a throwaway keychain: " << failure; }();
    }
    return store.get();
}

std::string PrivateSecretStore::start() {
    const std::string lockPath = userTemporaryFolder() + "tallisk-test-keychain.lock";
    lock_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0) {
        return "open " + lockPath + ": " + std::strerror(errno);
    }
    // Released when the descriptor closes, at the latest when this process ends, however it ends.
    while (::flock(lock_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return "flock " + lockPath + ": " + std::strerror(errno);
        }
    }

    RunResult list = security({"list-keychains", "-d", "user"});
    if (list.status != 0) {
        return "security list-keychains: " + list.err;
    }
    std::vector<std::string> kept;
    for (const std::string& path : printedPaths(list.out)) {
        if (!isOurs(path)) {
            kept.push_back(path);
        }
    }
    previousList_ = std::move(kept);
    // A user may have no default keychain at all; then there is none to put back. One left as the default by a
    // killed test process gives way to the first keychain of the list.
    RunResult defaultKeychain = security({"default-keychain", "-d", "user"});
    if (std::vector<std::string> paths = printedPaths(defaultKeychain.out);
        defaultKeychain.status == 0 && paths.size() == 1) {
        if (!isOurs(paths.front())) {
            previousDefault_ = paths.front();
        } else if (!previousList_->empty()) {
            previousDefault_ = previousList_->front();
        }
    }

    folder_ = makeScratchFolder(kFolderPrefix);
    if (folder_.empty()) {
        return "no folder for the keychain";
    }
    keychain_ = folder_ + "/test.keychain-db";
    std::vector<std::string> searchList = {"list-keychains", "-d", "user", "-s", keychain_};
    searchList.insert(searchList.end(), previousList_->begin(), previousList_->end());
    const std::vector<std::vector<std::string>> steps = {
        {"create-keychain", "-p", kPassword, keychain_},
        // No options: the keychain never locks itself, neither after a while nor on sleep.
        {"set-keychain-settings", keychain_},
        {"unlock-keychain", "-p", kPassword, keychain_},
        searchList,
        {"default-keychain", "-d", "user", "-s", keychain_},
    };
    for (const auto& step : steps) {
        RunResult result = security(step);
        if (result.status != 0) {
            if (step.front() == "create-keychain") {
                keychain_.clear();
            }
            return "security " + step.front() + ": " + result.err;
        }
    }
    return {};
}

PrivateSecretStore::~PrivateSecretStore() {
    if (!keychain_.empty()) {
        if (previousDefault_) {
            security({"default-keychain", "-d", "user", "-s", *previousDefault_});
        }
        if (previousList_) {
            std::vector<std::string> searchList = {"list-keychains", "-d", "user", "-s"};
            searchList.insert(searchList.end(), previousList_->begin(), previousList_->end());
            security(searchList);
        }
        security({"delete-keychain", keychain_});
    }
    if (!folder_.empty()) {
        removeTree(folder_);
    }
    if (lock_ >= 0) {
        ::close(lock_);
    }
}

std::size_t PrivateSecretStore::itemCount(const std::string& service, const std::string& account) const {
    Owned<CFStringRef> serviceText = makeString(service);
    Owned<CFStringRef> accountText = makeString(account);
    Owned<CFMutableDictionaryRef> query(CFDictionaryCreateMutable(kCFAllocatorDefault, 0,
                                                                  &kCFTypeDictionaryKeyCallBacks,
                                                                  &kCFTypeDictionaryValueCallBacks));
    if (serviceText.value == nullptr || accountText.value == nullptr || query.value == nullptr) {
        ADD_FAILURE() << "could not build a keychain query";
        return 0;
    }
    CFDictionarySetValue(query.value, kSecClass, kSecClassGenericPassword);
    CFDictionarySetValue(query.value, kSecAttrService, serviceText.value);
    CFDictionarySetValue(query.value, kSecAttrAccount, accountText.value);
    CFDictionarySetValue(query.value, kSecMatchLimit, kSecMatchLimitAll);
    CFDictionarySetValue(query.value, kSecReturnAttributes, kCFBooleanTrue);
    CFTypeRef found = nullptr;
    const OSStatus status = SecItemCopyMatching(query.value, &found);
    Owned<CFTypeRef> result(found);
    if (status == errSecItemNotFound) {
        return 0;
    }
    if (status != errSecSuccess || result.value == nullptr || CFGetTypeID(result.value) != CFArrayGetTypeID()) {
        ADD_FAILURE() << "SecItemCopyMatching failed with status " << status;
        return 0;
    }
    return static_cast<std::size_t>(CFArrayGetCount(static_cast<CFArrayRef>(result.value)));
}

#else

PrivateSecretStore* PrivateSecretStore::forCurrentTest() {
    std::string skipReason;
    SecretServiceSession* session = SecretServiceSession::shared(skipReason);
    if (session == nullptr) {
        [&skipReason] { GTEST_SKIP() << skipReason; }();
        return nullptr;
    }
    static PrivateSecretStore store;
    store.session_ = session;
    return &store;
}

PrivateSecretStore::~PrivateSecretStore() = default;

std::size_t PrivateSecretStore::itemCount(const std::string& service, const std::string& account) const {
    return session_->itemCount(service, account);
}

std::optional<std::string> PrivateSecretStore::lookUp(const std::string& service, const std::string& account) const {
    return session_->lookUp(service, account);
}

#endif

} // namespace tallisk::test
