// Downloads over HTTPS into a private temporary file, reporting the status and final location.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tallisk::platform {

/// One-shot GET transfers through libcurl: redirects followed (HTTP and HTTPS only), no cache, a 30-second idle
/// limit, and the body received into a temporary file of the transfer's own.
class HTTPSClient {
public:
    /// How transfers reach their servers. The program uses the defaults; tests aim them at a loopback server.
    struct Options {
        /// A PEM file of certificate authorities to trust in place of the system's; empty for the system's.
        std::string caFile;
        /// Connection redirects in curl's "HOST:PORT:CONNECT-HOST:CONNECT-PORT" form; the URL's host name is
        /// still the one sent and verified.
        std::vector<std::string> connectTo;
    };

    /// The received body on disk (mode 0600 in the user's temporary directory), removed by its destructor.
    class BodyFile {
    public:
        BodyFile() = default;
        explicit BodyFile(std::string path) : path_(std::move(path)) {}
        BodyFile(BodyFile&& other) noexcept;
        BodyFile& operator=(BodyFile&& other) noexcept;
        BodyFile(const BodyFile&) = delete;
        BodyFile& operator=(const BodyFile&) = delete;
        ~BodyFile();

        const std::string& path() const noexcept { return path_; }
        /// Removes the file now, ignoring failure; later calls do nothing.
        void remove() noexcept;

    private:
        std::string path_;
    };

    /// What came back from one transfer.
    struct Response {
        /// The HTTP status of the final response; 0 when none arrived.
        long status = 0;
        /// Scheme and host of the final location after redirects, as reported; empty when missing.
        std::string finalScheme;
        std::string finalHost;
        /// True when receiving stopped because the body grew past the limit given to `get`.
        bool bodyExceededLimit = false;
        BodyFile body;
    };

    /// A transfer that could not be made; `what()` is curl's description of the failure.
    class TransferError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    /// A client with the given transport settings.
    explicit HTTPSClient(Options options = {}) : options_(std::move(options)) {}

    /// GETs `url`, following redirects, and stops receiving once the body passes `bodyLimit` bytes (then
    /// `bodyExceededLimit` is set and what was received so far stays in the file); throws TransferError.
    Response get(const std::string& url, std::uint64_t bodyLimit) const;

private:
    Options options_;
};

} // namespace tallisk::platform
