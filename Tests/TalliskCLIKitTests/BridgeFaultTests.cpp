// One bridge run against Shortcuts tools that misbehave: floods of output, pipes closed early, death by a
// signal mid-answer, and a run that ignores the termination request at the time-out.
#include "TalliskCLIKit/Bridge/TalliskAgentBridge.h"

#include "ProcessProbe.h"
#include "ScratchFiles.h"
#include "ScriptedShortcut.h"

#include "Platform/POSIX/ChildProcess.h"

#include "TalliskCLIKit/CommandLine/CLIError.h"
#include "InMemorySecretStoreBackend.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>
#include <variant>

namespace tallisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TalliskAgentBridgeFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/BridgeFaultTests-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directory(root_ + "/tmp");
        temporaryVariable_.emplace(root_ + "/tmp");
    }
    void TearDown() override {
        temporaryVariable_.reset();
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // A Shortcuts tool that records its pid, then runs `body` with `answer` defined to write a good response.
    std::string writeFake(const std::string& body) const {
        const std::string answer =
            R"sh(answer() { printf '{"ok":true,"protocolVersion":1,"requestId":"%s","result":{"n":1}}' "$id" > "$out"; })sh";
        return test::writeScriptedShortcut(root_ + "/fake-shortcuts", "echo $$ > '" + root_ + "/pid'\n",
                                           answer + "\n" + body);
    }

    std::size_t leftovers() const {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root_ + "/tmp")) {
            ++count;
        }
        return count;
    }

    pid_t recordedPid() const { return std::stoi(test::readFile(root_ + "/pid")); }

    std::string root_;
    std::optional<test::TemporaryDirectoryVariable> temporaryVariable_;
};

TEST_F(TalliskAgentBridgeFaultTest, EndsEveryMisbehavingRunWithItsOutcomeAndRemovesTheRequest) {
    const TalliskAgentJSONValue result = TalliskAgentJSONValue::parse(R"({"n":1})");
    struct Case {
        const char* name;
        std::string body;
        double timeout;
        // The result the call returns, or the error it throws.
        std::variant<TalliskAgentJSONValue, CLIError> outcome;
        // Whether the run is still going when the call returns: it ignored the termination request.
        bool outlivesTheCall;
    };
    const Case cases[] = {
        // More than any pipe holds, on both streams at once, before the answer: the run must not stall.
        {"megabytes on both streams, then the answer",
         "head -c 3000000 /dev/zero | tr '\\0' o & head -c 3000000 /dev/zero | tr '\\0' e >&2; wait; answer", 60,
         result, false},
        // A flood on either stream is read to its end, but only its start is kept, with a mark.
        {"a flood of standard error with a failure", "head -c 20000000 /dev/zero | tr '\\0' e >&2; exit 3", 60,
         CLIError::shortcutFailed(3, std::string(platform::ChildProcess::kKeptOutput, 'e') +
                                         platform::ChildProcess::cutMark()),
         false},
        {"a flood of standard output, then the answer", "head -c 20000000 /dev/zero | tr '\\0' o; answer", 60, result,
         false},
        {"a flood of standard output as the only answer", "head -c 20000000 /dev/zero | tr '\\0' o", 60,
         CLIError::unreadableOutput("the answer on standard output is longer than 64 KiB, the most tallisk keeps "
                                    "of it; larger answers go to response.json."),
         false},
        // The end of both pipes is not the end of the run: the answer written afterwards counts.
        {"closes its pipes early, lives on, then answers", "exec >&- 2>&-; sleep 0.5; answer", 60, result, false},
        {"killed by a signal with half an answer written", "printf '{\"ok\":tr' > \"$6\"; kill -KILL $$", 60,
         CLIError::shortcutFailed(128 + SIGKILL, ""), false},
        // The response must be a regular file within the limit, read without waiting on a writer.
        {"response that is a link to endless input", "ln -s /dev/zero \"$out\"", 60,
         CLIError::unreadableOutput("response.json is a symbolic link, not a regular file."), false},
        {"response that is a FIFO nobody writes to", "mkfifo \"$out\"", 60,
         CLIError::unreadableOutput("response.json is not a regular file."), false},
        {"response one byte over the limit", "truncate -s " + std::to_string(TalliskAgentBridge::kLargestResponse + 1) +
         " \"$out\"", 60, CLIError::unreadableOutput("response.json is larger than 1 GiB, the most tallisk reads."),
         false},
        // The request file goes at once; the run itself lives on until it ends by itself.
        {"ignores the termination request at the time-out", "trap '' TERM; sleep 4; answer", 1,
         CLIError::shortcutTimedOut(1), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<InMemorySecretStoreBackend>();
        TalliskAgentBridge bridge(writeFake(c.body), c.timeout,
                                  TalliskAgentCredentialStore("com.orrowfen.TalliskCLI.agent-access", "default", backend));
        try {
            TalliskAgentResponse response = bridge.send("list_workouts", {});
            ASSERT_TRUE(std::holds_alternative<TalliskAgentJSONValue>(c.outcome)) << "succeeded";
            EXPECT_EQ(response.result, std::get<TalliskAgentJSONValue>(c.outcome));
        } catch (const CLIError& error) {
            // Only the start of a sentence that may carry megabytes.
            std::string sentence = std::string(error.what()).substr(0, 200);
            ASSERT_TRUE(std::holds_alternative<CLIError>(c.outcome)) << sentence;
            EXPECT_TRUE(error == std::get<CLIError>(c.outcome)) << sentence;
        }
        EXPECT_EQ(leftovers(), 0u) << "the private directory with the request is gone when the call returns";
        pid_t pid = recordedPid();
        EXPECT_EQ(test::isRunning(pid), c.outlivesTheCall);
        EXPECT_TRUE(test::eventuallyStops(pid, 20s)) << "the run ended, by itself or by the termination request";
    }
}

// Someone who can write to TMPDIR renames the private folder during the run and puts another in its place:
// the request is still removed from the real folder, and the other one's files are neither read nor removed.
TEST_F(TalliskAgentBridgeFaultTest, RemovesTheRequestFromItsFolderWhereverTheFolderWasMoved) {
    const std::string moved = root_ + "/moved";
    const std::string body = "folder=$(dirname \"$4\"); mv \"$folder\" '" + moved +
                             "' && mkdir \"$folder\" && echo planted > \"$folder/planted\" && answer";
    auto backend = std::make_shared<InMemorySecretStoreBackend>();
    backend->setItem("com.orrowfen.TalliskCLI.agent-access", "default", "tlk_secret");
    TalliskAgentBridge bridge(writeFake(body), 60,
                              TalliskAgentCredentialStore("com.orrowfen.TalliskCLI.agent-access", "default", backend));
    try {
        bridge.send("list_workouts", {});
        ADD_FAILURE() << "the answer in the other folder was read";
    } catch (const CLIError& error) {
        EXPECT_TRUE(error == CLIError::missingOutput()) << error.what();
    }
    ASSERT_TRUE(fs::is_directory(moved)) << "the run moved the folder";
    EXPECT_TRUE(fs::is_empty(moved)) << "the request holding the key is gone from the moved folder";
    ASSERT_EQ(leftovers(), 1u);
    const fs::path replacement = fs::directory_iterator(root_ + "/tmp")->path();
    EXPECT_TRUE(fs::exists(replacement / "planted")) << "the folder put in its place is not ours to empty";
    EXPECT_TRUE(fs::exists(replacement / "response.json")) << "nor to read";
}

} // namespace
} // namespace tallisk
