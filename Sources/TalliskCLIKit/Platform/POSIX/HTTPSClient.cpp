// HTTPS downloads through libcurl, loaded on the first transfer, into a private temporary file.
#include "Platform/POSIX/HTTPSClient.h"

#include "Platform/POSIX/DynamicLibrary.h"
#include "Platform/POSIX/FileWriting.h"
#include "Platform/POSIX/TemporaryDirectory.h"
#include "Platform/POSIX/UniqueFd.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace tallisk::platform {
namespace {

constexpr long kIdleSeconds = 30;
// More hops than any sane site needs; stops a redirect loop from running forever.
constexpr long kMaximumRedirects = 20;
#if defined(__APPLE__)
// The system's own copy, by its full path: a bare name would be searched for in the current directory too, and
// binaries from current linkers get no fallback to /usr/lib.
constexpr const char* kLibrary = "/usr/lib/libcurl.4.dylib";
#else
constexpr const char* kLibrary = "libcurl.so.4";
#endif

// libcurl and its TLS, compression and directory libraries, loaded by the first transfer: only a download
// needs them, and loading them costs every other command's start far more than the command itself.
struct Curl {
    decltype(&curl_global_init) globalInit;
    decltype(&curl_easy_init) easyInit;
    // Variadic, as declared: the option's value goes through the same argument passing as a direct call.
    decltype(&curl_easy_setopt) easySetopt;
    decltype(&curl_easy_perform) easyPerform;
    decltype(&curl_easy_getinfo) easyGetinfo;
    decltype(&curl_easy_cleanup) easyCleanup;
    decltype(&curl_easy_strerror) easyStrerror;
    decltype(&curl_slist_append) slistAppend;
    decltype(&curl_slist_free_all) slistFreeAll;
    decltype(&curl_url) url;
    decltype(&curl_url_set) urlSet;
    decltype(&curl_url_get) urlGet;
    decltype(&curl_url_cleanup) urlCleanup;
    decltype(&curl_free) curlFree;
};

const Curl& loadCurl() {
    return loadOnce<Curl>([] {
        DynamicLibrary library = DynamicLibrary::open(kLibrary);
        Curl api{};
        library.resolve(api.globalInit, "curl_global_init");
        library.resolve(api.easyInit, "curl_easy_init");
        library.resolve(api.easySetopt, "curl_easy_setopt");
        library.resolve(api.easyPerform, "curl_easy_perform");
        library.resolve(api.easyGetinfo, "curl_easy_getinfo");
        library.resolve(api.easyCleanup, "curl_easy_cleanup");
        library.resolve(api.easyStrerror, "curl_easy_strerror");
        library.resolve(api.slistAppend, "curl_slist_append");
        library.resolve(api.slistFreeAll, "curl_slist_free_all");
        library.resolve(api.url, "curl_url");
        library.resolve(api.urlSet, "curl_url_set");
        library.resolve(api.urlGet, "curl_url_get");
        library.resolve(api.urlCleanup, "curl_url_cleanup");
        library.resolve(api.curlFree, "curl_free");
        return api;
    });
}

// The library once loaded and initialised; a failure to load is the transfer's failure.
const Curl& curlLibrary() {
    const Curl* api = nullptr;
    try {
        api = &loadCurl();
    } catch (const DynamicLibraryError& error) {
        throw HTTPSClient::TransferError(std::string("The download library could not be loaded: ") + error.what());
    }
    static const CURLcode result = api->globalInit(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) {
        throw HTTPSClient::TransferError(api->easyStrerror(result));
    }
    return *api;
}

struct Sink {
    int fd = -1;
    std::uint64_t received = 0;
    std::uint64_t limit = 0;
    bool exceededLimit = false;
    int writeError = 0;
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* context) {
    auto* sink = static_cast<Sink*>(context);
    const std::size_t total = size * count;
    // curl calls this from C: nothing may be thrown through it.
    try {
        writeAll(sink->fd, std::string_view(data, total));
    } catch (const std::system_error& error) {
        sink->writeError = error.code().value();
        return 0;
    }
    sink->received += total;
    // The chunk that crosses the limit is kept, so the file's own size shows the overrun too.
    if (sink->received > sink->limit) {
        sink->exceededLimit = true;
        return 0;
    }
    return total;
}

struct CurlDeleter {
    const Curl* api;
    void operator()(CURL* handle) const noexcept { api->easyCleanup(handle); }
    void operator()(curl_slist* list) const noexcept { api->slistFreeAll(list); }
    void operator()(CURLU* url) const noexcept { api->urlCleanup(url); }
};

std::string urlPart(const Curl& api, CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (api.urlGet(url, part, &value, 0) != CURLUE_OK || value == nullptr) {
        return {};
    }
    std::string text(value);
    api.curlFree(value);
    return text;
}

template <class Value> void setOption(const Curl& api, CURL* handle, CURLoption option, Value value) {
    CURLcode result = api.easySetopt(handle, option, value);
    if (result != CURLE_OK) {
        throw HTTPSClient::TransferError(api.easyStrerror(result));
    }
}

// Web protocols only, for the request and for every redirect. The protocol lists by name came with curl 7.85;
// an older library (as some macOS releases ship) knows only the bit masks, which newer headers mark deprecated.
void allowOnlyWebProtocols(const Curl& api, CURL* handle) {
#if LIBCURL_VERSION_NUM >= 0x075500
    const CURLcode result = api.easySetopt(handle, CURLOPT_PROTOCOLS_STR, "https,http");
    if (result == CURLE_OK) {
        setOption(api, handle, CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
        return;
    }
    if (result != CURLE_UNKNOWN_OPTION) {
        throw HTTPSClient::TransferError(api.easyStrerror(result));
    }
#endif
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    constexpr long kWebProtocols = CURLPROTO_HTTPS | CURLPROTO_HTTP;
    setOption(api, handle, CURLOPT_PROTOCOLS, kWebProtocols);
    setOption(api, handle, CURLOPT_REDIR_PROTOCOLS, kWebProtocols);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

} // namespace

HTTPSClient::BodyFile::BodyFile(BodyFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}

HTTPSClient::BodyFile& HTTPSClient::BodyFile::operator=(BodyFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

HTTPSClient::BodyFile::~BodyFile() { remove(); }

void HTTPSClient::BodyFile::remove() noexcept {
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
}

HTTPSClient::Response HTTPSClient::get(const std::string& url, std::uint64_t bodyLimit) const {
    const Curl& api = curlLibrary();

    Response response;
    std::string directory = userTemporaryDirectory();
    while (directory.size() > 1 && directory.back() == '/') {
        directory.pop_back();
    }
    std::string pathTemplate = directory + (directory == "/" ? "" : "/") + "TalliskTransfer-XXXXXX";
    UniqueFd file(::mkostemp(pathTemplate.data(), O_CLOEXEC));
    if (!file) {
        throw TransferError("Could not create a file for the download in " + directory + ": " + std::strerror(errno));
    }
    response.body = BodyFile(pathTemplate);

    std::unique_ptr<CURL, CurlDeleter> handle(api.easyInit(), {&api});
    if (!handle) {
        throw TransferError("Could not start the transfer.");
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Sink sink{file.get(), 0, bodyLimit, false, 0};
    std::unique_ptr<curl_slist, CurlDeleter> connectTo(nullptr, {&api});
    for (const auto& entry : options_.connectTo) {
        curl_slist* appended = api.slistAppend(connectTo.get(), entry.c_str());
        if (appended == nullptr) {
            throw TransferError("Out of memory.");
        }
        connectTo.release();
        connectTo.reset(appended);
    }

    CURL* curl = handle.get();
    setOption(api, curl, CURLOPT_ERRORBUFFER, errorBuffer);
    setOption(api, curl, CURLOPT_URL, url.c_str());
    setOption(api, curl, CURLOPT_HTTPGET, 1L);
    // CURLOPT_NOSIGNAL stays off: curl then holds SIGPIPE off while it runs, so a server that hangs up while
    // TLS writes to it cannot end the program.
    // An empty proxy keeps libcurl from taking one from the environment: the program reads no configuration.
    setOption(api, curl, CURLOPT_PROXY, "");
    allowOnlyWebProtocols(api, curl);
    setOption(api, curl, CURLOPT_FOLLOWLOCATION, 1L);
    setOption(api, curl, CURLOPT_MAXREDIRS, kMaximumRedirects);
    setOption(api, curl, CURLOPT_CONNECTTIMEOUT, kIdleSeconds);
    setOption(api, curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    setOption(api, curl, CURLOPT_LOW_SPEED_TIME, kIdleSeconds);
    setOption(api, curl, CURLOPT_WRITEFUNCTION, &receive);
    setOption(api, curl, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
    if (!options_.caFile.empty()) {
        setOption(api, curl, CURLOPT_CAINFO, options_.caFile.c_str());
    }
    if (connectTo) {
        setOption(api, curl, CURLOPT_CONNECT_TO, connectTo.get());
    }

    CURLcode result = api.easyPerform(curl);
    if (sink.writeError != 0) {
        throw TransferError("Could not write the download to " + response.body.path() + ": " +
                            std::strerror(sink.writeError));
    }
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.exceededLimit)) {
        throw TransferError(errorBuffer[0] != '\0' ? std::string(errorBuffer) : api.easyStrerror(result));
    }
    response.bodyExceededLimit = sink.exceededLimit;

    api.easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    char* effectiveURL = nullptr;
    if (api.easyGetinfo(curl, CURLINFO_EFFECTIVE_URL, &effectiveURL) == CURLE_OK && effectiveURL != nullptr) {
        std::unique_ptr<CURLU, CurlDeleter> parsed(api.url(), {&api});
        if (parsed && api.urlSet(parsed.get(), CURLUPART_URL, effectiveURL, 0) == CURLUE_OK) {
            response.finalScheme = urlPart(api, parsed.get(), CURLUPART_SCHEME);
            response.finalHost = urlPart(api, parsed.get(), CURLUPART_HOST);
        }
    }
    return response;
}

} // namespace tallisk::platform
