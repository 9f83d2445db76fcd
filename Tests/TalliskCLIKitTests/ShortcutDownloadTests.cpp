// Tests of the shortcut download against a loopback HTTPS server with a certificate authority made for the run.
#include "TalliskCLIKit/Installer/TalliskShortcutInstaller.h"

#include "ProcessRunner.h"
#include "ScriptedInstallerTools.h"
#include "TalliskCLIKit/CommandLine/CLIError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tallisk {
namespace {

using Source = CLIConfiguration::ShortcutInstallationSource;
using test::readFile;
using test::writeFile;

constexpr const char* kLocationReason = "The response came from an unexpected location.";
constexpr const char* kSizeReason = "The file size is outside the allowed range.";

// The bytes the server sends for a body of `size` bytes.
std::string servedBody(std::size_t size) {
    const std::string pattern = "Tallisk Agent Bridge test body\n";
    std::string bytes;
    while (bytes.size() < size) {
        bytes += pattern;
    }
    bytes.resize(size);
    return bytes;
}

std::optional<std::string> findExecutable(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* directory = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(directory)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(directory);
    }
    return names;
}

mode_t permissionsOf(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<mode_t>(info.st_mode & 07777) : 0;
}

template <class Action> std::optional<CLIError> caughtCLIError(Action action) {
    try {
        action();
    } catch (const CLIError& error) {
        return error;
    }
    return std::nullopt;
}

class ShortcutDownloadTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::optional<std::string> openssl = findExecutable("openssl");
        std::optional<std::string> python = findExecutable("python3");
        if (!openssl || !python) {
            unavailable_ = "the openssl command and python3 are needed for the loopback HTTPS server";
            return;
        }
        pki_ = test::makeScratchFolder("tallisk-https-");
        makeCertificates(*openssl);
        startServer(*python);
    }

    static void TearDownTestSuite() {
        if (server_ > 0) {
            ::kill(server_, SIGTERM);
            int status = 0;
            ::waitpid(server_, &status, 0);
            server_ = -1;
        }
        test::removeTree(pki_);
    }

    void SetUp() override {
        if (!unavailable_.empty()) {
            GTEST_SKIP() << unavailable_;
        }
        ASSERT_GT(tlsPort_, 0) << "the HTTPS test server did not start; see " << pki_ << "/server.log";
        const char* previous = std::getenv("TMPDIR");
        if (previous != nullptr) {
            previousTemporaryDirectory_ = previous;
        }
        temporaryDirectory_ = test::makeScratchFolder("tallisk-download-tmp-");
        ::setenv("TMPDIR", temporaryDirectory_.c_str(), 1);
    }

    void TearDown() override {
        if (previousTemporaryDirectory_) {
            ::setenv("TMPDIR", previousTemporaryDirectory_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
        if (!temporaryDirectory_.empty()) {
            test::removeTree(temporaryDirectory_);
        }
    }

    static TalliskShortcutInstaller::DownloadTransport loopbackTransport() {
        const std::string tls = "127.0.0.1:" + std::to_string(tlsPort_);
        return {pki_ + "/ca.pem",
                {"tallisk.app:443:" + tls, "www.tallisk.app:443:" + tls, "evil.example:443:" + tls,
                 "tallisk.app:80:127.0.0.1:" + std::to_string(plainPort_)}};
    }

    static TalliskShortcutInstaller installer(const test::ScriptedInstallerTools& tools, double timeout = 30,
                                              TalliskShortcutInstaller::DownloadTransport transport = loopbackTransport()) {
        return TalliskShortcutInstaller(tools.shortcutsPath(), tools.openPath(), timeout, {}, {}, std::move(transport));
    }

    static void setMode(const std::string& mode) { writeFile(pki_ + "/state/mode", mode + "\n"); }

    std::vector<std::string> temporaryEntries() const { return entriesOf(temporaryDirectory_); }

    static inline std::string unavailable_;
    static inline std::string pki_;
    static inline pid_t server_ = -1;
    static inline int tlsPort_ = 0;
    static inline int plainPort_ = 0;

    std::string temporaryDirectory_;
    std::optional<std::string> previousTemporaryDirectory_;
    test::ScriptedInstallerTools tools_;

private:
    static void makeCertificates(const std::string& openssl) {
        const std::string ec = "ec_paramgen_curve:prime256v1";
        writeFile(pki_ + "/server.ext", "subjectAltName=DNS:tallisk.app,DNS:www.tallisk.app,DNS:evil.example\n"
                                        "basicConstraints=CA:FALSE\n"
                                        "keyUsage=critical,digitalSignature\n"
                                        "extendedKeyUsage=serverAuth\n");
        const std::vector<std::vector<std::string>> steps = {
            {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", pki_ + "/ca.key", "-out",
             pki_ + "/ca.pem", "-days", "2", "-subj", "/CN=Tallisk Test CA", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
            {openssl, "req", "-newkey", "ec", "-pkeyopt", ec, "-nodes", "-keyout", pki_ + "/server.key", "-out",
             pki_ + "/server.csr", "-subj", "/CN=tallisk.app"},
            {openssl, "x509", "-req", "-in", pki_ + "/server.csr", "-CA", pki_ + "/ca.pem", "-CAkey", pki_ + "/ca.key",
             "-CAcreateserial", "-out", pki_ + "/server.pem", "-days", "2", "-extfile", pki_ + "/server.ext"},
        };
        for (const auto& step : steps) {
            test::RunResult result = test::runProcess(step);
            ASSERT_EQ(result.status, 0) << step[1] << ": " << result.err;
        }
    }

    static void startServer(const std::string& python) {
        const std::string state = pki_ + "/state";
        ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
        std::vector<std::string> arguments = {python,       std::string(TALLISK_TEST_SOURCE_DIR) + "/Tests/Support/https_server.py",
                                              "--cert",     pki_ + "/server.pem",
                                              "--key",      pki_ + "/server.key",
                                              "--state-dir", state,
                                              "--parent-pid", std::to_string(::getpid())};
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const std::string log = pki_ + "/server.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int error = ::posix_spawn(&server_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(error, 0) << "could not start " << python;

        // Python needs a moment to start; give up after a generous minute rather than hang the suite.
        for (int attempt = 0; attempt < 1200; ++attempt) {
            std::istringstream ports(readFile(state + "/ports"));
            int tls = 0;
            int plain = 0;
            if (ports >> tls >> plain) {
                tlsPort_ = tls;
                plainPort_ = plain;
                return;
            }
            int status = 0;
            if (::waitpid(server_, &status, WNOHANG) == server_) {
                server_ = -1;
                FAIL() << "the HTTPS test server ended early: " << readFile(log);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        FAIL() << "the HTTPS test server did not report its ports: " << readFile(log);
    }
};

TEST_F(ShortcutDownloadTest, AcceptedDownloadIsCopiedIntoAPrivateFolderThatCleanupRemoves) {
    struct Case {
        const char* name;
        std::string mode;
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {"one byte", "size 1", 1},
        {"exactly 2^20 bytes", "size 1048576", 1048576},
        {"redirect to the www host", "redirect https://www.tallisk.app/body/300", 300},
        {"host in capitals", "redirect https://TALLISK.APP/body/300", 300},
    };
    const std::regex folderName("TalliskShortcut-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        setMode(testCase.mode);
        PreparedShortcut prepared = installer(tools_).prepareShortcut(Source::download);

        // Only the private folder is left: the transfer's own file is gone once copied.
        const std::vector<std::string> entries = temporaryEntries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_TRUE(std::regex_match(entries[0], folderName)) << entries[0];
        const std::string folder = temporaryDirectory_ + "/" + entries[0];
        EXPECT_EQ(prepared.url(), folder + "/Tallisk Agent Bridge.shortcut");
        EXPECT_EQ(entriesOf(folder), std::vector<std::string>{"Tallisk Agent Bridge.shortcut"});
        EXPECT_EQ(permissionsOf(folder), 0700u);
        EXPECT_EQ(permissionsOf(prepared.url()), 0600u);
        EXPECT_TRUE(readFile(prepared.url()) == servedBody(testCase.size));

        prepared.cleanup();
        EXPECT_TRUE(temporaryEntries().empty());
    }
}

TEST_F(ShortcutDownloadTest, RejectedDownloadGivesTheFirstFailedCheckAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::string mode;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"not found", "status 404", "The server returned HTTP 404."},
        {"redirect to another host", "redirect https://evil.example/body/300", kLocationReason},
        {"redirect to plain HTTP", "redirect http://tallisk.app/body/300", kLocationReason},
        {"empty body", "size 0", kSizeReason},
        {"one byte past 2^20", "size 1048577", kSizeReason},
        {"far past the limit", "huge", kSizeReason},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        setMode(testCase.mode);
        std::optional<CLIError> error = caughtCLIError([&] { installer(tools_).prepareShortcut(Source::download); });
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(*error, CLIError::shortcutDownloadRejected(testCase.reason));
        EXPECT_EQ(std::string(error->what()), "The downloaded Agent Bridge shortcut was rejected: " + testCase.reason);
        EXPECT_TRUE(temporaryEntries().empty());
    }
}

TEST_F(ShortcutDownloadTest, BodyFarPastTheLimitIsCutOffEarly) {
    const std::string record = pki_ + "/state/huge-sent";
    ::unlink(record.c_str());
    setMode("huge");
    std::optional<CLIError> error = caughtCLIError([&] { installer(tools_).prepareShortcut(Source::download); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, CLIError::shortcutDownloadRejected(kSizeReason));

    // The server notes how much it sent once the client hung up; the body it offered was 1 GiB.
    std::string sent;
    for (int attempt = 0; attempt < 600 && sent.empty(); ++attempt) {
        sent = readFile(record);
        if (sent.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_FALSE(sent.empty()) << "the server never saw the connection end";
    EXPECT_LT(std::stoull(sent), 64ull << 20) << sent;
}

TEST_F(ShortcutDownloadTest, CertificateOutsideTheTrustedAuthoritiesIsATransferFailure) {
    setMode("size 300");
    // The system's authorities know nothing of the test authority that signed the server's certificate.
    TalliskShortcutInstaller::DownloadTransport untrusted = loopbackTransport();
    untrusted.caFile.clear();
    std::optional<CLIError> error =
        caughtCLIError([&] { installer(tools_, 30, untrusted).prepareShortcut(Source::download); });
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(std::holds_alternative<CLIError::ShortcutDownloadFailed>(error->value())) << error->what();
    EXPECT_EQ(std::string(error->what()).rfind("Could not download the signed Agent Bridge shortcut: ", 0), 0u);
    EXPECT_TRUE(temporaryEntries().empty());
}

TEST_F(ShortcutDownloadTest, InstallRemovesTheDownloadedCopyOnEveryPath) {
    struct Case {
        const char* name;
        std::string listing;
        int openStatus;
        bool openAdds;
        double timeout;
        std::optional<InstallationResult> result;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"replacement", "Tallisk Agent Bridge\n", 0, false, 30, InstallationResult::openedForReplacement, ""},
        {"installed after the wait", "", 0, true, 30, InstallationResult::installed, ""},
        {"open fails", "", 1, false, 30, std::nullopt,
         "Could not open the Agent Bridge shortcut in Shortcuts: cannot open"},
        {"time-out", "", 0, false, 0, std::nullopt,
         "The Agent Bridge shortcut did not appear within 0 seconds. If the import sheet is still open, choose Add "
         "Shortcut, then rerun `tallisk setup`."},
    };
    setMode("size 300");
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        test::ScriptedInstallerTools tools;
        tools.setListing(testCase.listing);
        tools.setOpenBehaviour(testCase.openStatus, "cannot open\n", testCase.openAdds);
        testing::internal::CaptureStderr();
        std::optional<InstallationResult> result;
        std::optional<CLIError> error =
            caughtCLIError([&] { result = installer(tools, testCase.timeout).install(Source::download); });
        testing::internal::GetCapturedStderr();

        EXPECT_EQ(result, testCase.result);
        EXPECT_EQ(error ? std::string(error->what()) : std::string(), testCase.error);
        ASSERT_EQ(tools.openedArguments().size(), 1u);
        EXPECT_EQ(tools.openedArguments()[0].rfind(temporaryDirectory_ + "/TalliskShortcut-", 0), 0u);
        EXPECT_TRUE(tools.lastOpenedContent() == servedBody(300));
        EXPECT_TRUE(temporaryEntries().empty());
    }
}

TEST_F(ShortcutDownloadTest, ListingFailureEndsInstallBeforeAnyDownload) {
    setMode("huge");
    const std::string record = pki_ + "/state/huge-sent";
    ::unlink(record.c_str());
    tools_.setListingFailure(1, "locked\n");
    std::optional<CLIError> error = caughtCLIError([&] { installer(tools_).install(Source::download); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, CLIError::shortcutListingFailed("locked"));
    EXPECT_TRUE(tools_.openedArguments().empty());
    EXPECT_TRUE(temporaryEntries().empty());
}

} // namespace
} // namespace tallisk
