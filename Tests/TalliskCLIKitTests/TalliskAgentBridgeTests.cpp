// Tests of one bridge run against scripted stand-ins for the Shortcuts tool.
#include "TalliskCLIKit/Bridge/TalliskAgentBridge.h"

#include "ProcessProbe.h"
#include "ScratchFiles.h"
#include "ScriptedShortcut.h"

#include "TalliskCLIKit/CommandLine/CLIError.h"
#include "InMemorySecretStoreBackend.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tallisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests seed keys under this service and account, and makeBridge gives the same pair to its
// credential store. If the two drifted apart, a seeded key would not be found.
const std::string kService = "com.orrowfen.TalliskCLI.agent-access";
const std::string kAccount = "default";

// Splits on newlines. A final newline adds no empty entry, so "run\nx\n" gives two lines, and
// empty text gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        result.push_back(line);
    }
    return result;
}

// A scratch folder per test with TMPDIR pointed into it (at a folder the bridge must create itself), and
// scripted Shortcuts tools that record what they were given.
class TalliskAgentBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the random suffix into this buffer, so it must be a writable array and
        // not a string literal.
        char pattern[] = "/tmp/TalliskAgentBridgeTests-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        // The fake redirects its records into this folder, so it has to exist before a run. The
        // folder named by TMPDIR is deliberately left uncreated.
        fs::create_directory(recordDirectory());
        temporaryVariable_.emplace(temporaryDirectory());
    }

    void TearDown() override {
        // The TMPDIR override ends before the folder it names is removed. The error_code overload
        // below keeps a failed removal from throwing out of the teardown.
        temporaryVariable_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::string temporaryDirectory() const { return root_ + "/tmp"; }
    std::string recordDirectory() const { return root_ + "/record"; }
    // The fake overwrites its record files, so this shows the latest run.
    std::string recorded(const std::string& name) const { return test::readFile(recordDirectory() + "/" + name); }
    // argv is the first file the fake writes, so its presence means that the script started, even
    // if a later step in it failed.
    bool ran() const { return fs::exists(recordDirectory() + "/argv"); }

    // Records its arguments, pid, the request's bytes and the permissions it sees, finds the request id
    // (as $id) and the output path (as $out), then runs `body`.
    std::string writeFake(const std::string& body) {
        // The umask replaces the one inherited from the test process: under 0277 the record files
        // would be created 0400, and a later run could not overwrite them. "$4" is the input path,
        // after "run", the shortcut's name and "--input-path". The modes are taken here, during
        // the run, because the bridge's folder is gone afterwards. cut keeps the type letter and
        // nine permission letters and drops a trailing attribute mark such as "@".
        const std::string record = R"sh(umask 022
printf '%s\n' "$@" > "$rec/argv"
echo $$ > "$rec/pid"
cat "$4" > "$rec/request.json"
ls -ld "$(dirname "$4")" | cut -c1-10 > "$rec/directory-mode"
ls -l "$4" | cut -c1-10 > "$rec/request-mode"
)sh";
        // The assignment to rec must precede the recording lines that use it. Single quotes keep
        // the shell from expanding anything in the path.
        return test::writeScriptedShortcut(root_ + "/fake-shortcuts", "rec='" + recordDirectory() + "'\n" + record,
                                           body);
    }

    // The bridge gets the backend that backend_ points to at the time of this call. A test that
    // replaces backend_ must therefore make a new bridge, or its seeded keys and call counts
    // belong to a different store.
    TalliskAgentBridge makeBridge(const std::string& executable, double timeout = 60) const {
        return TalliskAgentBridge(executable, timeout, TalliskAgentCredentialStore(kService, kAccount, backend_));
    }

    // What is left in the bridge's temporary directory: nothing, after every run.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        // With an error code, a folder that cannot be opened gives an empty range instead of an
        // exception. A temporary directory that was not created therefore also counts as nothing
        // left over.
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(temporaryDirectory(), error)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    std::string root_;
    // Optional because its path depends on root_, which is not known until SetUp has run.
    std::optional<test::TemporaryDirectoryVariable> temporaryVariable_;
    // Shared with the bridge's credential store, so a test can seed keys, force failures and count
    // lookups from outside.
    std::shared_ptr<InMemorySecretStoreBackend> backend_ = std::make_shared<InMemorySecretStoreBackend>();
};

// Runs one fake per case. A case without an error must return {"a":1}; the others must throw the
// listed error. Both outcomes are checked, so an unexpected success fails as surely as a wrong
// error.
TEST_F(TalliskAgentBridgeTest, ReturnsOrRejectsWhatTheShortcutAnswers) {
    // "$id" is plain text to C++. The shell expands it in the here-document, so the answer repeats
    // the id of the request just sent.
    const std::string ok = R"({"ok":true,"protocolVersion":1,"requestId":"$id","result":{"a":1}})";
    // The EOF marker is unquoted on purpose: quoting it would stop the shell from replacing $id in
    // the JSON.
    auto answerFile = [](const std::string& json) { return "cat > \"$out\" <<EOF\n" + json + "\nEOF"; };
    auto answerStdout = [](const std::string& json) { return "cat <<EOF\n" + json + "\nEOF"; };
    const auto malformed = CLIError::invalidResponse("Tallisk returned malformed JSON.");
    const auto mismatch = CLIError::invalidResponse("The response requestId does not match the request.");
    const auto noResult = CLIError::invalidResponse("Tallisk returned no result.");
    const auto notInstalled = CLIError::shortcutNotInstalled("Tallisk Agent Bridge");

    struct Case {
        const char* name;
        std::string body;
        // No error means that the run must succeed.
        std::optional<CLIError> error;
        // For errors that carry a platform description: the same case, with this text in the sentence.
        std::string descriptionContains;
    };
    // Standard error is trimmed at both ends, including U+2028 and U+00A0, while the tab inside
    // "boom\tbang" stays. One byte that is not UTF-8 empties the message, so even the "find
    // shortcut" text in it is not recognised. Death by SIGKILL reports 128 + 9 = 137. An empty
    // response file is malformed, whereas no file and no standard output is missing output. A
    // success must carry the matching request id; a failure may omit it, but a different id is
    // still a mismatch.
    const Case cases[] = {
        {"answer in the response file", answerFile(ok), std::nullopt, ""},
        {"answer on standard output without a response file", answerStdout(ok), std::nullopt, ""},
        {"response file preferred to standard output",
         answerFile(ok) + "\n" + answerStdout(R"({"ok":true,"protocolVersion":1,"requestId":"$id","result":2})"),
         std::nullopt, ""},
        {"missing shortcut, typographic apostrophe",
         "echo 'Error: Couldn\xE2\x80\x99t find shortcut \xE2\x80\x9CTallisk Agent Bridge\xE2\x80\x9D' >&2; exit 1",
         notInstalled, ""},
        {"missing shortcut, plain apostrophe, any status", "echo \"Couldn't find shortcut\" >&2; exit 255",
         notInstalled, ""},
        {"failure with its message trimmed", "printf '  \\n boom\\tbang  \\n\\n' >&2; exit 2",
         CLIError::shortcutFailed(2, "boom\tbang"), ""},
        {"failure with only whitespace on standard error", "printf '   \\n\\n  ' >&2; exit 3",
         CLIError::shortcutFailed(3, ""), ""},
        {"failure with Unicode spaces around the message", "printf '\\342\\200\\250 boom \\302\\240' >&2; exit 5",
         CLIError::shortcutFailed(5, "boom"), ""},
        {"failure with standard error that is not UTF-8",
         "printf 'Couldn\\047t find shortcut \\377' >&2; exit 4", CLIError::shortcutFailed(4, ""), ""},
        {"killed by a signal", "kill -KILL $$", CLIError::shortcutFailed(128 + SIGKILL, ""), ""},
        {"success without any output", "exit 0", CLIError::missingOutput(), ""},
        {"response that is a folder", "mkdir \"$out\"",
         CLIError::unreadableOutput("response.json is not a regular file."), ""},
        {"empty response file", ": > \"$out\"", malformed, ""},
        {"response that is not JSON", answerFile("{\"ok\":true,"), malformed, ""},
        {"response without ok", answerFile(R"({"protocolVersion":1,"requestId":"$id","result":1})"), malformed, ""},
        {"response that is not an object", answerFile("[1]"), malformed, ""},
        {"unsupported protocol version",
         answerFile(R"({"ok":true,"protocolVersion":2,"requestId":"$id","result":1})"),
         CLIError::invalidResponse("Tallisk returned unsupported protocol version 2."), ""},
        {"other request id", answerFile(R"({"ok":true,"protocolVersion":1,"requestId":"x$id","result":1})"),
         mismatch, ""},
        {"success without a request id", answerFile(R"({"ok":true,"protocolVersion":1,"result":1})"), mismatch, ""},
        {"failure with another request id",
         answerFile(R"({"ok":false,"protocolVersion":1,"requestId":"other","error":{"code":"c","message":"m"}})"),
         mismatch, ""},
        {"failure without a request id",
         answerFile(R"({"ok":false,"protocolVersion":1,"error":{"code":"authentication_failed","message":"No."}})"),
         CLIError::agentRequestFailed("authentication_failed", "No."), ""},
        {"failure without details", answerFile(R"({"ok":false,"protocolVersion":1,"requestId":"$id","error":null})"),
         CLIError::agentRequestFailed("unknown_error", "Tallisk did not provide error details."), ""},
        {"success without a result", answerFile(R"({"ok":true,"protocolVersion":1,"requestId":"$id"})"), noResult,
         ""},
        {"success with a null result", answerFile(R"({"ok":true,"protocolVersion":1,"requestId":"$id","result":null})"),
         noResult, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the records of the previous case. Otherwise its argv file would satisfy the ran()
        // check below even if this fake had not started.
        fs::remove_all(recordDirectory());
        fs::create_directory(recordDirectory());
        auto bridge = makeBridge(writeFake(c.body));
        try {
            auto response = bridge.send("some_tool", {});
            EXPECT_FALSE(c.error) << "succeeded";
            ASSERT_TRUE(response.result);
            // This also settles which source was used when both answered: the competing answer on
            // standard output has the result 2.
            EXPECT_EQ(*response.result, TalliskAgentJSONValue::parse(R"({"a":1})"));
        } catch (const CLIError& error) {
            // Guards the dereference that follows. A failed ASSERT leaves the whole test, so later
            // cases do not run.
            ASSERT_TRUE(c.error) << error.what();
            if (c.descriptionContains.empty()) {
                EXPECT_EQ(error, *c.error) << error.what();
            } else {
                EXPECT_EQ(error.value().index(), c.error->value().index()) << error.what();
                EXPECT_NE(error.errorDescription().find(c.descriptionContains), std::string::npos) << error.what();
            }
        }
        EXPECT_TRUE(ran());
        // Checked after successes and failures alike, because a run has to remove its folder
        // whichever way it ends.
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
}

TEST_F(TalliskAgentBridgeTest, WritesTheRequestPrivatelyAndPassesSixArguments) {
    // Uppercase hexadecimal digits only, in groups of 8, 4, 4, 4 and 12. regex_match needs the
    // whole text to fit, so extra characters fail too.
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    auto bridge = makeBridge(writeFake(R"(cat > "$out" <<EOF
{"ok":true,"protocolVersion":1,"requestId":"$id","result":"done"}
EOF)"));
    struct Case {
        const char* name;
        std::optional<std::string> storedKey;
        // How many find calls one send makes on the secret store.
        std::size_t lookups;
    };
    const Case cases[] = {
        {"with a stored key", "tlk_secret/key", 1},
        {"without a stored key: no member, and the store asked twice", std::nullopt, 2},
    };
    std::set<std::string> directories;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new backend starts with a call count of zero and without the key from the previous
        // case.
        backend_ = std::make_shared<InMemorySecretStoreBackend>();
        if (c.storedKey) {
            backend_->setItem(kService, kAccount, *c.storedKey);
        }
        // Reuses the script already written, but binds the new backend; the old bridge still holds
        // the previous one.
        bridge = makeBridge(bridge.shortcutsExecutable());
        // A umask that takes the owner's bits: the directory and file must still end 0700 and 0600.
        mode_t previousMask = ::umask(0277);
        auto response = bridge.send("log_workout", TalliskAgentArguments{{"n", TalliskAgentJSONValue::number(5)},
                                                                           {"path", TalliskAgentJSONValue::string("a/b")}});
        ::umask(previousMask);
        EXPECT_EQ(*response.result, TalliskAgentJSONValue::string("done"));
        EXPECT_EQ(backend_->callCount(InMemorySecretStoreBackend::Operation::find), c.lookups);

        std::vector<std::string> argv = lines(recorded("argv"));
        // Must be fatal, since the checks below index up to argv[5].
        ASSERT_EQ(argv.size(), 6u);
        // The run's own folder is taken from the input path. Building the expected output path
        // from it proves that both files share one folder.
        fs::path directory = fs::path(argv[3]).parent_path();
        EXPECT_EQ(argv[0], "run");
        EXPECT_EQ(argv[1], "Tallisk Agent Bridge");
        EXPECT_EQ(argv[2], "--input-path");
        EXPECT_EQ(argv[3], (directory / "request.json").string());
        EXPECT_EQ(argv[4], "--output-path");
        EXPECT_EQ(argv[5], (directory / "response.json").string());
        EXPECT_EQ(directory.parent_path().string(), temporaryDirectory());
        std::string name = directory.filename().string();
        // rfind with position 0 looks for the prefix at the start and nowhere else.
        EXPECT_EQ(name.rfind("TalliskCLI-", 0), 0u) << name;
        // The prefix is 11 characters long. The min keeps substr from throwing on a shorter name,
        // which then fails the match instead.
        EXPECT_TRUE(std::regex_match(name.substr(std::min<std::size_t>(name.size(), 11)), uuid)) << name;
        directories.insert(name);

        EXPECT_EQ(recorded("directory-mode"), "drwx------\n");
        EXPECT_EQ(recorded("request-mode"), "-rw-------\n");

        std::string request = recorded("request.json");
        std::smatch id;
        // The id is fresh for each run, so it is read from the request and put into the expected
        // text below. The match points into request, which must stay alive and unchanged while id
        // is used.
        ASSERT_TRUE(std::regex_search(request, id, std::regex("\"requestId\":\"([^\"]*)\"")));
        EXPECT_TRUE(std::regex_match(id[1].str(), uuid)) << request;
        // Without a key the member is absent altogether, not null or empty. It comes first because
        // the members are written in key order: accessKey, arguments, protocolVersion, requestId,
        // tool.
        std::string keyMember = c.storedKey ? "\"accessKey\":\"" + *c.storedKey + "\"," : "";
        EXPECT_EQ(request, "{" + keyMember + R"("arguments":{"n":5,"path":"a/b"},"protocolVersion":1,"requestId":")" +
                               id[1].str() + R"(","tool":"log_workout"})");
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
    // A set drops duplicates, so a folder name used twice would leave one entry.
    EXPECT_EQ(directories.size(), 2u) << "each run has a fresh directory";

    // The overload that takes a known tool must send that tool's wire name.
    bridge.send(TalliskAgentTool::getCapabilities, {});
    EXPECT_NE(recorded("request.json").find(R"("tool":"get_capabilities")"), std::string::npos);

    // A relative TMPDIR still gives the tool absolute paths.
    fs::path previousDirectory = fs::current_path();
    // With root_ as the current directory, the relative "tmp" names the same folder as
    // temporaryDirectory(), so the leftovers check still looks in the right place.
    fs::current_path(root_);
    ::setenv("TMPDIR", "tmp", 1);
    bridge.send("t", {});
    fs::current_path(previousDirectory);
    // at() throws on a short record instead of reading past its end.
    EXPECT_EQ(lines(recorded("argv")).at(3).rfind(temporaryDirectory() + "/TalliskCLI-", 0), 0u) << recorded("argv");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The stored key differs from the given one, so a replaced key would show in the request file. The
// lookup count of zero also proves that the store was not consulted.
TEST_F(TalliskAgentBridgeTest, SendsARequestThatHasAKeyUnchanged) {
    backend_->setItem(kService, kAccount, "tlk_stored");
    auto bridge = makeBridge(writeFake(R"(cat > "$out" <<EOF
{"ok":true,"protocolVersion":1,"requestId":"$id","result":true}
EOF)"));
    TalliskAgentRequest request;
    // A fixed id lets the whole request be compared with one literal.
    request.requestId = "fixed-id";
    request.tool = "t";
    request.accessKey = "tlk_given";
    EXPECT_EQ(bridge.send(request).requestId, "fixed-id");
    EXPECT_EQ(recorded("request.json"),
              R"({"accessKey":"tlk_given","arguments":{},"protocolVersion":1,"requestId":"fixed-id","tool":"t"})");
    EXPECT_EQ(backend_->callCount(InMemorySecretStoreBackend::Operation::find), 0u);
}

// The first two blocks use a fake that would leave an argv file if started, so the single ran()
// check at the end covers them both.
TEST_F(TalliskAgentBridgeTest, FailsBeforeTheRunWhenTheStoreOrTheFilesFail) {
    std::string fake = writeFake("exit 0");
    {
        SCOPED_TRACE("the secret store fails");
        backend_->forceStatus(InMemorySecretStoreBackend::Operation::find, SecretStoreStatus::failure(-25293, "Locked."));
        try {
            makeBridge(fake).send("t", {});
            ADD_FAILURE() << "succeeded";
        } catch (const CLIError& error) {
            EXPECT_EQ(error, CLIError::credentialStorage("Locked.")) << error.what();
        }
        // Lifts the forced failure so that the blocks below can fail for their own reason alone.
        backend_->clearForcedStatus(InMemorySecretStoreBackend::Operation::find);
    }
    {
        SCOPED_TRACE("the temporary directory cannot be made");
        // A regular file stands where a folder is needed, so creating a folder below it fails with
        // "Not a directory".
        std::ofstream(root_ + "/file") << "x";
        ::setenv("TMPDIR", (root_ + "/file/tmp").c_str(), 1);
        try {
            makeBridge(fake).send("t", {});
            ADD_FAILURE() << "succeeded";
        } catch (const CLIError& error) {
            // Compares only the kind of error; the text passed here plays no part. The sentence is
            // searched separately for the system's wording.
            EXPECT_EQ(error.value().index(), CLIError::unreadableOutput("").value().index()) << error.what();
            EXPECT_NE(error.errorDescription().find("Not a directory"), std::string::npos) << error.what();
        }
        ::setenv("TMPDIR", temporaryDirectory().c_str(), 1);
    }
    {
        SCOPED_TRACE("the Shortcuts tool cannot be started");
        std::string missing = root_ + "/no-such-tool";
        try {
            makeBridge(missing).send("t", {});
            ADD_FAILURE() << "succeeded";
        } catch (const CLIError& error) {
            EXPECT_EQ(error, CLIError::unableToStartShortcuts(missing + ": No such file or directory")) << error.what();
        }
        // A request folder must not stay behind even when no process was started.
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    }
    EXPECT_FALSE(ran());
}

// 2.9 seconds must be reported as 2, so the fraction is cut off and not rounded to 3.
TEST_F(TalliskAgentBridgeTest, TerminatesARunThatOutlivesTheTimeoutAndNamesWholeSeconds) {
    // exec replaces the shell with sleep under the same process id. The recorded id is therefore
    // the process that must stop, with no child left sleeping behind a dead shell.
    auto bridge = makeBridge(writeFake("exec sleep 60"), 2.9);
    try {
        bridge.send("slow", {});
        ADD_FAILURE() << "succeeded";
    } catch (const CLIError& error) {
        EXPECT_EQ(error, CLIError::shortcutTimedOut(2)) << error.what();
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    // stoi stops at the newline that echo wrote after the number.
    pid_t pid = std::stoi(recorded("pid"));
    EXPECT_TRUE(test::eventuallyStops(pid)) << "the run was asked to terminate";
}

} // namespace
} // namespace tallisk
