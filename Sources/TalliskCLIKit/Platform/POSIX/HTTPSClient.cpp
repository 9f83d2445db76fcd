// HTTPS downloads through libcurl into a private temporary file.
#include "Platform/POSIX/HTTPSClient.h"

#include "Platform/POSIX/TemporaryDirectory.h"
#include "Platform/POSIX/UniqueFd.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <utility>

namespace tallisk::platform {
namespace {

constexpr long kIdleSeconds = 30;
// More hops than any sane site needs; stops a redirect loop from running forever.
constexpr long kMaximumRedirects = 20;

void initializeCurlOnce() {
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) {
        throw HTTPSClient::TransferError(curl_easy_strerror(result));
    }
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
    std::size_t done = 0;
    while (done < total) {
        ssize_t written = ::write(sink->fd, data + done, total - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            sink->writeError = errno;
            return 0;
        }
        done += static_cast<std::size_t>(written);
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
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

std::string urlPart(CURLU* url, CURLUPart part) {
    char* value = nullptr;
    if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) {
        return {};
    }
    std::string text(value);
    curl_free(value);
    return text;
}

template <class Value> void setOption(CURL* handle, CURLoption option, Value value) {
    CURLcode result = curl_easy_setopt(handle, option, value);
    if (result != CURLE_OK) {
        throw HTTPSClient::TransferError(curl_easy_strerror(result));
    }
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
    initializeCurlOnce();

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

    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) {
        throw TransferError("Could not start the transfer.");
    }
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Sink sink{file.get(), 0, bodyLimit, false, 0};
    std::unique_ptr<curl_slist, CurlDeleter> connectTo;
    for (const auto& entry : options_.connectTo) {
        curl_slist* appended = curl_slist_append(connectTo.get(), entry.c_str());
        if (appended == nullptr) {
            throw TransferError("Out of memory.");
        }
        connectTo.release();
        connectTo.reset(appended);
    }

    CURL* curl = handle.get();
    setOption(curl, CURLOPT_ERRORBUFFER, errorBuffer);
    setOption(curl, CURLOPT_URL, url.c_str());
    setOption(curl, CURLOPT_HTTPGET, 1L);
    // CURLOPT_NOSIGNAL stays off: curl then holds SIGPIPE off while it runs, so a server that hangs up while
    // TLS writes to it cannot end the program.
    // An empty proxy keeps libcurl from taking one from the environment: the program reads no configuration.
    setOption(curl, CURLOPT_PROXY, "");
    setOption(curl, CURLOPT_PROTOCOLS_STR, "https,http");
    setOption(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
    setOption(curl, CURLOPT_FOLLOWLOCATION, 1L);
    setOption(curl, CURLOPT_MAXREDIRS, kMaximumRedirects);
    setOption(curl, CURLOPT_CONNECTTIMEOUT, kIdleSeconds);
    setOption(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    setOption(curl, CURLOPT_LOW_SPEED_TIME, kIdleSeconds);
    setOption(curl, CURLOPT_WRITEFUNCTION, &receive);
    setOption(curl, CURLOPT_WRITEDATA, static_cast<void*>(&sink));
    if (!options_.caFile.empty()) {
        setOption(curl, CURLOPT_CAINFO, options_.caFile.c_str());
    }
    if (connectTo) {
        setOption(curl, CURLOPT_CONNECT_TO, connectTo.get());
    }

    CURLcode result = curl_easy_perform(curl);
    if (sink.writeError != 0) {
        throw TransferError("Could not write the download to " + response.body.path() + ": " +
                            std::strerror(sink.writeError));
    }
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.exceededLimit)) {
        throw TransferError(errorBuffer[0] != '\0' ? std::string(errorBuffer) : curl_easy_strerror(result));
    }
    response.bodyExceededLimit = sink.exceededLimit;

    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    char* effectiveURL = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effectiveURL) == CURLE_OK && effectiveURL != nullptr) {
        std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
        if (parsed && curl_url_set(parsed.get(), CURLUPART_URL, effectiveURL, 0) == CURLUE_OK) {
            response.finalScheme = urlPart(parsed.get(), CURLUPART_SCHEME);
            response.finalHost = urlPart(parsed.get(), CURLUPART_HOST);
        }
    }
    return response;
}

} // namespace tallisk::platform
