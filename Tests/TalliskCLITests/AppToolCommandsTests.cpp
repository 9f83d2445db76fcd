// The built program's tools, capabilities, guide and call, end to end against the simulated app.
#include "PrivateSecretStore.h"
#include "PseudoTerminal.h"
#include "Sanitizers.h"
#include "ProcessRunner.h"
#include "ScriptedInstallerTools.h"

#include "TalliskCLIKit/JSON/TalliskAgentJSONValue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

// Runs the built command-line program in child processes against a simulated app and compares its
// output, error text and exit status with exact expectations. One fixture gives a test its own
// simulator home, log, temporary folder and working folder; a second builds on it by installing
// the shortcut and saving a freshly issued key. Control passes from a test through the fixture's
// run helpers to the program, which reaches the simulator, and the simulator's log then shows what
// was asked of it. The folders are shared by the runs within one test, so workouts, keys and log
// lines from an earlier run are seen by later ones. Teardown clears the key first, then looks for
// leftovers, then deletes the folders.
extern char** environ;

namespace tallisk {
namespace {

#ifdef TALLISK_TEST_SIMULATED_CLI

// Starts with a space because it is appended straight after the app's own sentence in the two
// authentication refusals.
constexpr const char* kAuthenticationHint = " Run `tallisk auth configure` to save the current key.";
// Expected both when the shortcut has really been uninstalled and when the simulator is told to
// act as if it were, so both routes must end in the same text.
constexpr const char* kNotInstalled =
    "Error: The shortcut \u201CTallisk Agent Bridge\u201D is not in My Shortcuts. Create it with one \u201CRun "
    "Tallisk Agent Request\u201D action and set Request to Shortcut Input.\n";

using Environment = std::map<std::string, std::string>;

// Returns the names in the order the system lists them, hidden ones included. A folder that cannot
// be opened gives an empty list, the same as an empty folder.
std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* directory = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(directory)) {
            std::string name = entry->d_name;
            // These two entries stand for the folder itself and its parent, so they say nothing
            // about what was left in it.
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(directory);
    }
    return names;
}

// The simulator's app, Shortcuts library and log in private folders, and tallisk's TMPDIR beside them, so
// that every run can be checked for what it left behind.
class SimulatedAppTest : public ::testing::Test {
protected:
    // The search for leftovers has to come before the folders are removed, or there would be
    // nothing left to find.
    void TearDown() override {
        for (const auto& name : entriesOf(temporary_)) {
            // A backward search from position 0 can match at the very start alone, so this tests
            // for a prefix: a result of 0 means the name begins with it, and a name without it
            // gives npos and passes.
            EXPECT_NE(name.rfind("TalliskCLI-", 0), 0u) << name << " was left in TMPDIR";
        }
        test::removeTree(home_);
        test::removeTree(temporary_);
        test::removeTree(work_);
    }

    // Runs a program with the fixture's folders in its environment and collects its output, error
    // text and status. Relative paths in the arguments resolve against the working folder, which
    // is why tests can name files they wrote there without a path.
    test::RunResult run(std::vector<std::string> arguments, Environment environment = {}, std::string input = {}) const {
        test::RunOptions options;
        options.input = std::move(input);
        options.environment = std::move(environment);
        // Set after the caller's variables have been moved in, so these values win over a caller's
        // entry of the same name and a run cannot end up in another test's folders.
        options.environment["TALLISK_SIMULATOR_HOME"] = home_;
        options.environment["TALLISK_SIMULATOR_LOG"] = log_;
        options.environment["TMPDIR"] = temporary_;
        options.workingDirectory = work_;
        return test::runProcess(arguments, options);
    }
    // Puts the program's path before the words, so a test lists what a user would type after the
    // command name.
    test::RunResult tallisk(std::vector<std::string> words, Environment environment = {}, std::string input = {}) const {
        words.insert(words.begin(), TALLISK_TEST_SIMULATED_CLI);
        return run(std::move(words), std::move(environment), std::move(input));
    }
    /// The environment tallisk runs with: the test's, with the simulator's folders and `extra` in place of its own.
    std::vector<std::string> talliskEnvironment(const Environment& extra = {}) const {
        std::vector<std::string> environment;
        // The process environment is an array of "NAME=value" strings ended by a null pointer, not
        // by a count.
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text = *entry;
            // The inherited entries are dropped rather than followed by new ones, because an
            // environment may hold one name twice and many readers take the first. The prefix also
            // removes an inherited simulator result or act that would change the answers.
            if (!text.starts_with("TMPDIR=") && !text.starts_with("TALLISK_SIMULATOR_")) environment.emplace_back(text);
        }
        environment.push_back("TMPDIR=" + temporary_);
        environment.push_back("TALLISK_SIMULATOR_HOME=" + home_);
        environment.push_back("TALLISK_SIMULATOR_LOG=" + log_);
        // These come after the filter has run, so a simulator variable given by the test is kept
        // although its prefix is filtered above.
        for (const auto& [name, value] : extra) environment.push_back(name + "=" + value);
        return environment;
    }
    /// Runs tallisk as tallisk({...}) does, but with standard output on `output` (a descriptor of ours, or
    /// closed when -1), `input` on standard input and SIGPIPE at its default disposition, as a shell starts a
    /// command.
    test::RunResult talliskWritingTo(const std::vector<std::string>& words, int output,
                                     const std::string& input = {}) const {
        // The program's path becomes argument zero and is also what is started below, without a
        // search through PATH.
        std::vector<std::string> arguments{TALLISK_TEST_SIMULATED_CLI};
        arguments.insert(arguments.end(), words.begin(), words.end());
        std::vector<std::string> environment = talliskEnvironment();
        // The pointers refer to the characters inside the strings above, so neither vector of
        // strings may grow or be destroyed before the child has been started.
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& variable : environment) envp.push_back(variable.data());
        envp.push_back(nullptr);

        // Error text goes to a file instead of a pipe, so the parent can simply wait for the
        // child: no pipe can fill up and block both of them.
        const std::string errorPath = work_ + "/stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string inputPath = work_ + "/stdin.txt";
        {
            // The inner block ends the stream's life, which flushes and closes it. Without that
            // the child could open the file before the input had reached it.
            std::ofstream(inputPath, std::ios::binary) << input;
        }
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inputPath.c_str(), O_RDONLY, 0);
        // A negative number asks for a child that starts with no standard output at all, which
        // differs from one whose output leads to a device that refuses writes.
        if (output < 0) {
            posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
        } else {
            // The duplicate does not inherit the close-on-exec flag, so callers can open their
            // descriptor with that flag and the child still gets it as standard output.
            posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
        }
        // Truncating matters because one test calls this helper many times in the same folder;
        // text of a longer earlier error would otherwise remain behind a shorter one.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        // An ignored signal stays ignored in a program started by the ignoring process. Resetting
        // it here makes the child's behaviour independent of how the test runner treats SIGPIPE.
        posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
        // The set of signals given above takes effect only when this flag is set as well.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        pid_t pid = -1;
        // Reports failure through its return value, not through errno, so that value is what the
        // message below is made from.
        const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        test::RunResult result;
        if (error != 0) {
            ADD_FAILURE() << "could not start tallisk: " << std::strerror(error);
            return result;
        }
        int status = 0;
        // A signal may interrupt the wait before the child has ended; repeating it keeps the
        // status from being read too early and the child from being left unreaped.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Death by a signal is mapped as shells do it: SIGPIPE is 13 and would give 141, which the
        // tests can tell from the expected status 1. The output field stays empty, since standard
        // output went to the caller's descriptor.
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.err = test::readFile(errorPath);
        return result;
    }
    // Sends one command to the simulator itself, such as installing the shortcut or issuing a key.
    // It goes through the same run helper, so it changes the very state that later runs of the
    // program see.
    test::RunResult simulator(const std::string& command) const {
        return run({TALLISK_TEST_FAKE_SHORTCUTS, "simulator", command});
    }

    /// The simulator's log lines of shortcut runs (not listings or its own commands), oldest first.
    std::vector<JSONObject> shortcutRuns() const {
        std::vector<JSONObject> runs;
        std::istringstream lines(test::readFile(log_));
        // The log holds one JSON value per line, so each line is parsed by itself. The pointers
        // are used without a check: a line that is not an object with an argument list breaks the
        // helper's precondition.
        for (std::string line; std::getline(lines, line);) {
            TalliskAgentJSONValue entry = TalliskAgentJSONValue::parse(line);
            // A reference into the parsed entry, valid until the end of this pass; what is kept is
            // therefore copied into the result.
            const auto& argv = *entry.objectValue()->find("argv")->arrayValue();
            // Index 0 is the program and index 1 its command, so a line with fewer than two
            // arguments cannot be a run. The size test must stand first to keep the index in
            // range.
            if (argv.size() > 1 && *argv[1].stringValue() == "run") runs.push_back(*entry.objectValue());
        }
        return runs;
    }

    std::string home_ = test::makeScratchFolder("tallisk-simulator-home-");
    std::string temporary_ = test::makeScratchFolder("tallisk-cli-tmp-");
    std::string work_ = test::makeScratchFolder("tallisk-cli-work-");
    // Built from the working folder's path, so it must be declared after it: members are
    // initialised in the order of their declaration.
    std::string log_ = work_ + "/simulator.log";
};

// With the shortcut installed and a freshly issued key configured, as after `tallisk setup`.
class AppToolCommandsTest : public SimulatedAppTest {
protected:
    // Without a secret store the method returns before any key is issued, and the null pointer
    // tells teardown that there is nothing to clear.
    void SetUp() override {
        store_ = test::PrivateSecretStore::forCurrentTest();
        if (store_ == nullptr) {
            return;
        }
        // A fatal assertion in a helper leaves just that helper. This wrapper carries the failure
        // on, so setup stops too and the test body is not run with a half-prepared app.
        ASSERT_NO_FATAL_FAILURE(prepareApp());
    }
    // The key is cleared while the folders still exist, because that run needs them, and before
    // the base class looks for leftovers, so the clearing run is checked too. Its status is not
    // examined.
    void TearDown() override {
        if (store_ != nullptr) {
            tallisk({"auth", "clear"});
        }
        SimulatedAppTest::TearDown();
    }

    // Brings app and store to one known state: installed shortcut, then a new key, then that key
    // saved. The order matters because the key printed by the second step is the standard input of
    // the third. It is also called between cases to undo what they changed.
    void prepareApp() const {
        ASSERT_EQ(simulator("install").status, 0);
        test::RunResult issued = simulator("issue-key");
        ASSERT_EQ(issued.status, 0) << issued.err;
        test::RunResult saved = tallisk({"auth", "configure"}, {}, issued.out);
        ASSERT_EQ(saved.status, 0) << saved.err;
    }

    /// The result of a successful `call`, read back.
    TalliskAgentJSONValue callResult(const std::string& tool, const std::string& arguments) const {
        // A failed status is recorded without ending the method, since fatal assertions cannot be
        // used in a function that returns a value. The output is parsed even then.
        test::RunResult result = tallisk({"call", tool, "--arguments", arguments});
        EXPECT_EQ(result.status, 0) << result.err;
        return TalliskAgentJSONValue::parse(result.out);
    }

    // Set once in setup and not deleted by this class; null means that no key was prepared.
    test::PrivateSecretStore* store_ = nullptr;
};

// Two command names must yield one document, compared byte for byte. The layout is then checked
// both against the JSON printer and against literal fragments, so a change in the printer itself
// is noticed as well.
TEST_F(AppToolCommandsTest, ToolsAndCapabilitiesPrintTheSamePrettyDocument) {
    test::RunResult tools = tallisk({"tools"});
    test::RunResult capabilities = tallisk({"capabilities"});
    EXPECT_EQ(tools.err, "");
    EXPECT_EQ(tools.status, 0);
    EXPECT_EQ(capabilities.out, tools.out);
    EXPECT_EQ(capabilities.status, 0);

    TalliskAgentJSONValue document = TalliskAgentJSONValue::parse(tools.out);
    // Parsing the output and printing it again must give the same bytes, which fixes indentation,
    // key order and the single final line feed at once.
    EXPECT_EQ(tools.out, document.prettyPrinted() + "\n");
    EXPECT_NE(tools.out.find("\n  \"tools\" : [\n"), std::string::npos) << "two-space indentation, \" : \"";
    EXPECT_NE(tools.out.find("(running/cycling)"), std::string::npos) << "slashes are written as they are";
    EXPECT_NE(tools.out.find("\u201Cw-1\u201D"), std::string::npos) << "non-ASCII is written as itself";
    ASSERT_NE(document.objectValue(), nullptr);
    const auto* entries = document.objectValue()->find("tools");
    ASSERT_TRUE(entries != nullptr && entries->arrayValue() != nullptr);
    EXPECT_EQ(entries->arrayValue()->size(), 8u);

    auto runs = shortcutRuns();
    // One run of the shortcut for each of the two commands; a second request behind either of them
    // would raise the count.
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& entry : runs) {
        EXPECT_EQ(*entry.find("tool")->stringValue(), "get_capabilities");
    }
}

TEST_F(AppToolCommandsTest, GuidePrintsTheGuideTextVerbatimForEachActivity) {
    struct Case {
        const char* name;
        // The same choice of activity written twice: as command-line options here and as tool
        // arguments in the next field. The two routes have to agree.
        std::vector<std::string> options;
        std::string arguments;
        std::string firstLine;
    };
    const Case cases[] = {
        {"no activity", {}, "{}", "Tallisk keeps a log of your workouts."},
        {"running", {"--activity", "running"}, R"({"activity": "running"})", "Running guide"},
        {"cycling", {"--activity", "cycling"}, R"({"activity": "cycling"})", "Cycling guide"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words = {"guide"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        test::RunResult result = tallisk(words);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
        // Fetches the same guide through the general call command, where it arrives as a JSON
        // string. Decoding that string gives the text which the guide command must have printed
        // plain.
        TalliskAgentJSONValue called = callResult("get_guide", c.arguments);
        const TalliskAgentJSONValue* guide = called.objectValue() ? called.objectValue()->find("guide") : nullptr;
        ASSERT_TRUE(guide != nullptr && guide->stringValue() != nullptr);
        EXPECT_EQ(result.out, *guide->stringValue() + "\n");
        // Requires the title at the very start and an empty line after it, so nothing may be
        // printed before the guide.
        EXPECT_EQ(result.out.rfind(c.firstLine + "\n\n", 0), 0u);
        // Looks for a backslash followed by the letter n, the form a line break would have if the
        // JSON string had been printed undecoded.
        EXPECT_EQ(result.out.find("\\n"), std::string::npos) << "line breaks are not escaped";
    }
}

// A terminal is shown the control characters of the app's text instead of obeying them (no clipboard written, no
// screen cleared), with its line feeds and tabs kept; piped, the text is the app's, byte for byte.
TEST_F(AppToolCommandsTest, GuideOnATerminalShowsTheControlCharactersOfTheAppsText) {
    const Environment result = {
        {"TALLISK_SIMULATOR_RESULT", R"({"guide":"Run\u001b]52;c;aGk=\u0007 easy.\n\tThen\u001b[2J rest.\r\u009b"})"}};
    test::RunResult piped = tallisk({"guide"}, result);
    // The C1 character U+009B is written here as its UTF-8 bytes C2 9B, and the carriage return
    // stays as well. The one byte added to the text is the final line feed.
    EXPECT_EQ(piped.out, "Run\x1b]52;c;aGk=\x07 easy.\n\tThen\x1b[2J rest.\r\u009b\n");
    EXPECT_EQ(piped.status, 0);

    // Kept in a variable of its own because the child's environment array points into it until the
    // program has been started.
    std::vector<std::string> environment = talliskEnvironment(result);
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    test::TerminalRun run;
    // Runs in the child, where a successful execve does not return. Reaching the next statement
    // means the program could not be started, and 127 is the status shells use for that.
    run.child = [&envp] {
        char* argv[] = {const_cast<char*>(TALLISK_TEST_SIMULATED_CLI), const_cast<char*>("guide"), nullptr};
        ::execve(argv[0], argv, envp.data());
        return 127;
    };
    test::TerminalResult shown = test::runOnTerminal(run);
    EXPECT_EQ(shown.status, 0) << shown.transcript;
    // The terminal turns each line feed into a carriage return and a line feed.
    EXPECT_EQ(shown.transcript, "Run\\u001B]52;c;aGk=\\u0007 easy.\r\n\tThen\\u001B[2J rest.\\u000D\\u009B\r\n");
}

#if defined(__linux__)
// Arguments or an answer that the memory left cannot hold once read are reported as that, with their size, not as
// broken JSON. The limit is on the address space, which only Linux enforces.
TEST_F(AppToolCommandsTest, ArgumentsOrAnAnswerTooLargeForTheMemoryLeftAreReportedAsSuch) {
    if (test::kSanitized) {
        GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
    }
    // Arguments of 48 MB that fit in memory as text but not once read, and an answer of 300 MB alike.
    std::string numbers = R"({"a":[1)";
    // Starts at 7 bytes and grows by 2 each pass, so it stops at 48,000,001. The closing bracket
    // and brace make 48,000,003, the count in the expected message. The text holds almost 24
    // million numbers, each needing far more room once parsed than its two bytes.
    while (numbers.size() < 48'000'000) {
        numbers += ",1";
    }
    test::writeFile(work_ + "/large.json", numbers + "]}");
    struct Case {
        const char* name;
        const char* limit;
        std::vector<std::string> words;
        std::string error;
    };
    const Case cases[] = {
        {"arguments", "ulimit -v 400000", {"call", "list_workouts", "--arguments-file", work_ + "/large.json"},
         "Error: There was not enough memory to read the tool arguments' 48000003 bytes.\n"},
        {"answer", "ulimit -v 1000000", {"call", "generate_report", "--arguments", R"({"size_bytes": 300000000})"},
         "Error: Could not read the Tallisk shortcut output: there was not enough memory to read its [0-9]{9} "
         "bytes\\.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit is set in a shell, which then replaces itself with the program, so the limit
        // holds for it and the status is its own. The extra "sh" fills $0, which leaves the
        // program's path as the first of the "$@" words. The number given to ulimit counts units
        // of 1024 bytes.
        std::vector<std::string> words = {"/bin/sh", "-c", std::string(c.limit) + "; exec \"$@\"", "sh",
                                          TALLISK_TEST_SIMULATED_CLI};
        words.insert(words.end(), c.words.begin(), c.words.end());
        test::RunResult result = run(words);
        EXPECT_EQ(result.out, "");
        // The whole error text must match. A pattern is used because the answer's size is fixed
        // just to nine digits: the response is a little larger than the 300,000,000 bytes asked
        // for.
        EXPECT_TRUE(std::regex_match(result.err, std::regex(c.error))) << result.err;
        EXPECT_EQ(result.status, 1);
    }
}
#endif

TEST_F(AppToolCommandsTest, GuideWithoutGuideTextInTheResultFails) {
    // All four results are valid JSON and arrive in a successful response, so the failure has to
    // come from the check for a string under "guide", not from the parser.
    const std::pair<const char*, const char*> cases[] = {
        {"object without guide", R"({"text": "Run easy."})"},
        {"guide that is a number", R"({"guide": 5})"},
        {"bare string", R"("Run easy.")"},
        {"array", R"(["Run easy."])"},
    };
    for (const auto& [name, resultJSON] : cases) {
        SCOPED_TRACE(name);
        test::RunResult result = tallisk({"guide"}, {{"TALLISK_SIMULATOR_RESULT", resultJSON}});
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Error: Invalid response from Tallisk: Tallisk returned no guide text.\n");
        EXPECT_EQ(result.status, 1);
    }
}

TEST_F(AppToolCommandsTest, CallCreatesListsAndDeletesWorkoutsWithInlineAndFileArguments) {
    test::RunResult created = tallisk(
        {"call", "create_workout", "--arguments",
         R"({"title": "Tempo run", "activity": "running", "date": "2024-05-01", "duration_minutes": 42.5,)"
         R"( "notes": "Negative split, 5:10/km \u2014 felt \"easy\""})"});
    EXPECT_EQ(created.err, "");
    EXPECT_EQ(created.status, 0);
    // The keys come out in alphabetical order although they were sent with the title first. The id
    // is w-1 because the simulator's home is new for this test.
    EXPECT_EQ(created.out, "{\n"
                           "  \"activity\" : \"running\",\n"
                           "  \"date\" : \"2024-05-01\",\n"
                           "  \"duration_minutes\" : 42.5,\n"
                           "  \"id\" : \"w-1\",\n"
                           "  \"notes\" : \"Negative split, 5:10/km \u2014 felt \\\"easy\\\"\",\n"
                           "  \"title\" : \"Tempo run\"\n"
                           "}\n");

    // A relative --arguments-file is taken from the current directory.
    test::writeFile(work_ + "/ride.json",
                    R"({"title": "Hill repeats", "activity": "cycling", "date": "2024-05-03", "duration_minutes": 90})");
    test::RunResult fromFile = tallisk({"call", "create_workout", "--arguments-file", "ride.json"});
    EXPECT_EQ(fromFile.err, "");
    EXPECT_EQ(fromFile.status, 0);
    // The expected ride, written out by hand with the second id, w-2. It is used again below as
    // the content of three listings.
    const TalliskAgentJSONValue ride = TalliskAgentJSONValue::parse(
        R"({"activity": "cycling", "date": "2024-05-03", "duration_minutes": 90, "id": "w-2", "title": "Hill repeats"})");
    EXPECT_EQ(fromFile.out, ride.prettyPrinted() + "\n");
    EXPECT_NE(fromFile.out.find("\"duration_minutes\" : 90,"), std::string::npos) << "a whole number has no fraction";

    // Standard input, a pipe here, serves as the file too.
    test::RunResult fromStandardInput =
        tallisk({"call", "list_workouts", "--arguments-file", "/dev/stdin"}, {}, R"({"activity": "cycling"})");
    EXPECT_EQ(fromStandardInput.status, 0) << fromStandardInput.err;
    // The filter must have taken effect: the run created first is absent, which shows that the
    // arguments from standard input were read and not treated as empty.
    EXPECT_EQ(fromStandardInput.out,
              TalliskAgentJSONValue::object({{"workouts", TalliskAgentJSONValue::array({ride})}}).prettyPrinted() + "\n");

    test::RunResult listed = tallisk({"call", "list_workouts"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // Taken from what creation printed, so the listing has to return the very values that were
    // reported then.
    const TalliskAgentJSONValue run = TalliskAgentJSONValue::parse(created.out);
    // The ride stands first; it is later than the run both in date, 3 May against 1 May, and in
    // creation.
    EXPECT_EQ(listed.out, TalliskAgentJSONValue::object({{"workouts", TalliskAgentJSONValue::array({ride, run})}})
                                  .prettyPrinted() +
                              "\n");

    // Deletion answers with the id. The listing that follows proves the removal and that the other
    // workout was left alone.
    EXPECT_EQ(callResult("delete_workout", R"({"id": "w-1"})"), TalliskAgentJSONValue::parse(R"({"deleted": "w-1"})"));
    EXPECT_EQ(callResult("list_workouts", "{}"),
              TalliskAgentJSONValue::object({{"workouts", TalliskAgentJSONValue::array({ride})}}));
}

TEST_F(AppToolCommandsTest, CallRunsTheShortcutWithAPrivateRequestFile) {
    ASSERT_EQ(tallisk({"call", "list_workouts"}).status, 0);
    auto runs = shortcutRuns();
    ASSERT_EQ(runs.size(), 1u);
    const auto& entry = runs[0];
    const auto& argv = *entry.find("argv")->arrayValue();
    // Seven arguments: the program, the command, the shortcut's name, and two options with a path
    // each. An exact count is required before the indexes below are used.
    ASSERT_EQ(argv.size(), 7u);
    EXPECT_EQ(*argv[1].stringValue(), "run");
    EXPECT_EQ(*argv[2].stringValue(), "Tallisk Agent Bridge");
    EXPECT_EQ(*argv[3].stringValue(), "--input-path");
    EXPECT_EQ(*argv[5].stringValue(), "--output-path");
    const std::string& request = *argv[4].stringValue();
    // Everything before the last slash. Both files are then compared with this folder, so request
    // and response must lie side by side.
    const std::string folder = request.substr(0, request.rfind('/'));
    EXPECT_EQ(request, folder + "/request.json");
    EXPECT_EQ(*argv[6].stringValue(), folder + "/response.json");
    // The folder has to sit directly in the run's TMPDIR and carry the prefix that teardown
    // searches for; with another prefix the leftover check would pass without seeing it.
    EXPECT_EQ(folder.rfind(temporary_ + "/TalliskCLI-", 0), 0u) << folder;
    // Read from the simulator's log, because the modes have to be seen while the shortcut runs.
    // 0600 and 0700 give access to the owner alone.
    EXPECT_EQ(*entry.find("requestMode")->stringValue(), "0600");
    EXPECT_EQ(*entry.find("directoryMode")->stringValue(), "0700");
    EXPECT_EQ(entry.find("hadAccessKey")->boolValue(), true);
}

TEST_F(AppToolCommandsTest, CallPrintsAnyResultAsPrettyJSON) {
    // The result is an array at the top level holding three kinds of value, so the command may not
    // assume an object.
    test::RunResult result = tallisk({"call", "list_workouts"}, {{"TALLISK_SIMULATOR_RESULT", R"([1, "a/b", {"k": true}])"}});
    EXPECT_EQ(result.out, "[\n  1,\n  \"a/b\",\n  {\n    \"k\" : true\n  }\n]\n");
    EXPECT_EQ(result.status, 0);

    // A large result comes through whole: the bridge must drain and read it all.
    test::RunResult report = tallisk({"call", "generate_report", "--arguments", R"({"size_bytes": 1000000})"});
    ASSERT_EQ(report.status, 0) << report.err;
    EXPECT_GT(report.out.size(), 1000000u);
    EXPECT_EQ(report.out, TalliskAgentJSONValue::parse(report.out).prettyPrinted() + "\n");
}

TEST_F(AppToolCommandsTest, RefusalsOfTheAppAndAMissingShortcutEndInOneErrorLine) {
    struct Case {
        const char* name;
        // Steps that put the app into the state of the case. The first word chooses the program
        // and the rest is passed to it; an empty list leaves the prepared state as it is.
        std::vector<std::string> before;
        std::vector<std::string> words;
        std::string err;
    };
    const std::string rejected = "Error: Tallisk rejected the request ";
    const Case cases[] = {
        {"no key stored",
         {"tallisk", "auth", "clear"},
         {"tools"},
         rejected + "(authentication_required): Agent access needs an access key. Generate one in Tallisk > "
                    "Settings > Agent Access." +
             kAuthenticationHint + "\n"},
        {"the app issued a new key",
         {"simulator", "issue-key"},
         {"guide"},
         rejected + "(authentication_failed): The access key was not accepted. Generate a new one in Tallisk > "
                    "Settings > Agent Access." +
             kAuthenticationHint + "\n"},
        {"unknown tool", {}, {"call", "nope"}, rejected + "(unknown_tool): Tallisk has no tool named \u201Cnope\u201D.\n"},
        {"disabled tool",
         {},
         {"call", "export_workouts", "--arguments", R"({"format": "csv"})"},
         rejected + "(tool_disabled): The export_workouts tool is turned off. Turn it on in Tallisk > Settings > "
                    "Agent Access.\n"},
        {"argument the app refuses",
         {},
         {"call", "list_workouts", "--arguments", R"({"limit": 0})"},
         rejected + "(invalid_arguments): The limit argument must be at least 1.\n"},
        // The request stays valid JSON: the app reads it and names the tool as it arrived, repaired.
        {"tool name with bytes that are not UTF-8",
         {},
         {"call", "\xFF\xFE"},
         rejected + "(unknown_tool): Tallisk has no tool named \u201C\uFFFD\uFFFD\u201D.\n"},
        // The app's text is printed whole, what follows its NUL included, with the NUL shown rather than sent.
        {"app message holding a NUL",
         {},
         {"call", "list_workouts", "--arguments", R"({"x\u0000y": 1})"},
         rejected + "(invalid_arguments): list_workouts has no argument named \u201Cx\\u0000y\u201D.\n"},
        {"shortcut not installed", {"simulator", "uninstall"}, {"tools"}, kNotInstalled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.before.empty()) {
            // Drops the word that names the program: {"simulator", "issue-key"} becomes
            // {"issue-key"}. The simulator takes a single command, so its first remaining word is
            // enough.
            std::vector<std::string> step(c.before.begin() + 1, c.before.end());
            test::RunResult done = c.before[0] == "tallisk" ? tallisk(step) : simulator(step[0]);
            ASSERT_EQ(done.status, 0) << done.err;
        }
        // For the case of a new key, the saved key is now the old one, while after clearing there
        // is none at all. The app answers these with different codes, and both get the hint.
        test::RunResult result = tallisk(c.words);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, 1);
        // Cases share one app, and some remove the key, replace it or uninstall the shortcut.
        // Preparing again keeps a case from failing because of the one before it. The checks above
        // are not fatal, so this is reached even after a mismatch.
        ASSERT_NO_FATAL_FAILURE(prepareApp());
    }
}

TEST_F(AppToolCommandsTest, ShortcutFaultsEndInOneErrorLine) {
    struct Case {
        const char* name;
        // The fault is chosen by variables of a single run and leaves the installed app unchanged,
        // so these cases need no repair between them.
        Environment environment;
        std::string err;
    };
    const std::string invalid = "Error: Invalid response from Tallisk: ";
    // The error text is trimmed before use: two spaces and a line feed around a message vanish,
    // and a text of nothing but blanks counts as no details. Adjacent literals such as "\x9b" "2J"
    // are split because a hexadecimal escape takes in all hex digits that follow, and the 2 is
    // one.
    const Case cases[] = {
        {"not JSON", {{"TALLISK_SIMULATOR_ACT", "bad-json"}}, invalid + "Tallisk returned malformed JSON.\n"},
        {"empty response file", {{"TALLISK_SIMULATOR_ACT", "empty-file"}}, invalid + "Tallisk returned malformed JSON.\n"},
        {"no output at all",
         {{"TALLISK_SIMULATOR_ACT", "no-output"}},
         "Error: The Tallisk shortcut completed without returning a JSON response.\n"},
        {"exit 3 with blank stderr",
         {{"TALLISK_SIMULATOR_ACT", "exit"}, {"TALLISK_SIMULATOR_EXIT_CODE", "3"}, {"TALLISK_SIMULATOR_STDERR", " \n \n"}},
         "Error: The Tallisk shortcut failed with exit code 3: No error details were returned.\n"},
        {"exit 7 with a message",
         {{"TALLISK_SIMULATOR_ACT", "exit"}, {"TALLISK_SIMULATOR_EXIT_CODE", "7"},
          {"TALLISK_SIMULATOR_STDERR", "  The action stopped.\n"}},
         "Error: The Tallisk shortcut failed with exit code 7: The action stopped.\n"},
        {"missing shortcut whatever the library says", {{"TALLISK_SIMULATOR_ACT", "not-installed"}}, kNotInstalled},
        {"protocol version 2",
         {{"TALLISK_SIMULATOR_ACT", "wrong-version"}},
         invalid + "Tallisk returned unsupported protocol version 2.\n"},
        {"another request's id",
         {{"TALLISK_SIMULATOR_ACT", "wrong-id"}},
         invalid + "The response requestId does not match the request.\n"},
        {"success without id",
         {{"TALLISK_SIMULATOR_ACT", "no-id"}},
         invalid + "The response requestId does not match the request.\n"},
        {"success without result", {{"TALLISK_SIMULATOR_ACT", "ok-without-result"}}, invalid + "Tallisk returned no result.\n"},
        {"failure without error",
         {{"TALLISK_SIMULATOR_ACT", "fail-without-error"}},
         "Error: Tallisk rejected the request (unknown_error): Tallisk did not provide error details.\n"},
        // A title change, a colour, a C1 CSI and DEL: shown, not obeyed; the line feed and the tab are text.
        {"terminal controls in the app's text",
         {{"TALLISK_SIMULATOR_ACT", "exit"},
          {"TALLISK_SIMULATOR_STDERR", "\x1b]0;owned\x07 \x1b[31mred\xc2\x9b" "2J\x7f\nnext\tline \xe2\x80\x9cq\xe2\x80\x9d"}},
         "Error: The Tallisk shortcut failed with exit code 1: \\u001B]0;owned\\u0007 \\u001B[31mred\\u009B2J\\u007F"
         "\nnext\tline \u201Cq\u201D\n"},
        {"exit 255 with a message on two lines",
         {{"TALLISK_SIMULATOR_ACT", "exit"}, {"TALLISK_SIMULATOR_EXIT_CODE", "255"},
          {"TALLISK_SIMULATOR_STDERR", "multi\nline"}},
         "Error: The Tallisk shortcut failed with exit code 255: multi\nline\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RunResult result = tallisk({"tools"}, c.environment);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.status, 1);
    }

    // A response on standard output, with no response file, is the answer.
    test::RunResult fromStandardOutput = tallisk({"tools"}, {{"TALLISK_SIMULATOR_ACT", "no-file-stdout"}});
    EXPECT_EQ(fromStandardOutput.status, 0) << fromStandardOutput.err;
    // Compared with an ordinary run, so the way the response arrived may not show in the output.
    EXPECT_EQ(fromStandardOutput.out, tallisk({"tools"}).out);
}

// Output that cannot be written is a failure, never a cut-off success: a full disk is named, a reader that went
// away ends the command quietly, as filters do.
TEST_F(AppToolCommandsTest, AFailedWriteOfTheOutputEndsWithStatusOne) {
    // Covers plain text, small results, a result of about a megabyte and the server, since a write
    // may fail at once or only when a buffer is flushed.
    const std::vector<std::string> commands[] = {
        // The server ends at its first answer that cannot be written, as at the end of its input.
        {"mcp"},
        {"version"},
        {"help"},
        {"tools"},
        {"guide"},
        {"call", "list_workouts"},
        {"call", "generate_report", "--arguments", R"({"size_bytes": 1000000})"},
        {"auth", "status"},
    };
    // The full device accepts being opened and refuses writes for lack of space. It does not exist
    // on every system, so that part is left out where it is absent.
    const bool haveFullDevice = ::access("/dev/full", W_OK) == 0;
    for (const auto& words : commands) {
        SCOPED_TRACE(words[0] + (words.size() > 1 ? " " + words[1] : ""));
        // The server writes when it has something to answer, so it is given one ping. With empty
        // input it would have no output that could fail.
        const std::string input = words[0] == "mcp" ? std::string(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n") : "";
        if (haveFullDevice) {
            const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
            ASSERT_GE(full, 0);
            test::RunResult result = talliskWritingTo(words, full, input);
            ::close(full);
            EXPECT_EQ(result.err, "Error: Could not write to standard output: " +
                                      std::generic_category().message(ENOSPC) + "\n");
            EXPECT_EQ(result.status, 1);
        }
        // Where there is no full device, a descriptor open for reading makes the write fail all the same.
        const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(readOnly, 0);
        // Opening for reading succeeds, so the child starts with a valid standard output and meets
        // the error at its first write, which the system refuses with EBADF.
        test::RunResult refused = talliskWritingTo(words, readOnly, input);
        ::close(readOnly);
        EXPECT_EQ(refused.err, "Error: Could not write to standard output: " +
                                   std::generic_category().message(EBADF) + "\n");
        EXPECT_EQ(refused.status, 1);
        int ends[2];
        // The reading end is closed before the child starts, so the first write finds no reader.
        // There is no race with a reader that leaves midway.
        ASSERT_EQ(::pipe(ends), 0);
        ::close(ends[0]);
        test::RunResult result = talliskWritingTo(words, ends[1], input);
        ::close(ends[1]);
        // The helper restores SIGPIPE's default, which would kill a program that does nothing
        // about it and give 141. An empty error text with status 1 shows that the program dealt
        // with the lost reader itself.
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 1) << "not ended by SIGPIPE, and not reported as success";
    }
}

// A closed standard output is held on the null device from the start, so nothing the key lookup opens can take
// its place and receive the result: the write fails and says so.
TEST_F(AppToolCommandsTest, ACommandStartedWithStandardOutputClosedReportsTheFailedWrite) {
    // The value -1 makes the helper close standard output in the child. The expected message is
    // the same as for a descriptor that is not open for writing.
    test::RunResult result = talliskWritingTo({"call", "list_workouts"}, -1);
    EXPECT_EQ(result.err, "Error: Could not write to standard output: " + std::generic_category().message(EBADF) + "\n");
    EXPECT_EQ(result.status, 1);
}

#if defined(__linux__)
// A bus that takes the connection and never says a word: looking up, saving and removing the key each give up
// after the time limit.
TEST_F(SimulatedAppTest, AKeyOperationThatIsNeverAnsweredEndsWithTheCredentialError) {
    const std::string socketPath = work_ + "/silent-bus";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address field has a fixed size and the path needs a terminating zero too, hence strictly
    // less. A longer temporary path ends the test here instead of being cut off.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Connections are completed by the system and wait in the queue, although accept is never
    // called. The client therefore connects successfully and then waits for an answer that does
    // not come.
    ASSERT_EQ(::listen(listener, 8), 0);
    // The shortcut is installed so that its absence cannot be the reason for an error; what
    // remains to fail is the key operation.
    ASSERT_EQ(simulator("install").status, 0);
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::string input;
    };
    const Case cases[] = {
        {"lookup", {"call", "list_workouts"}, ""},
        {"save", {"auth", "configure"}, "tlk_never_stored_anywhere_at_all\n"},
        {"removal", {"auth", "clear"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Points the program at the silent socket in place of the session's bus. Each case waits
        // out the limit of 10 seconds, so the three together take about half a minute.
        test::RunResult result = tallisk(c.words, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socketPath}}, c.input);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        // After the prompt, when the key is read first.
        EXPECT_NE(result.err.find("Error: Could not access the Tallisk key in the macOS Keychain: The Secret Service "
                                  "did not answer within 10 seconds.\n"),
                  std::string::npos)
            << result.err;
    }
    ::close(listener);
    // The key is looked up before the shortcut is started, so a lookup that fails must leave no
    // run in the log.
    EXPECT_TRUE(shortcutRuns().empty());
}
#endif

// Needs no secret store: the arguments are refused before anything else is touched.
TEST_F(SimulatedAppTest, CallRefusesArgumentsThatAreNotAJSONObjectWithoutRunningTheShortcut) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::string err;
        // True when the expected text is the complete error output. False when it is just the
        // beginning, because a description by the JSON or file reader follows whose wording is not
        // fixed here.
        bool wholeLine;
    };
    const std::string notAnObject = "Error: Tool arguments must be a JSON object.\n";
    const std::string notJSON = "Error: Tool arguments are not valid JSON: ";
    const std::string unreadable = "Error: Could not read --arguments-file: ";
    test::writeFile(work_ + "/array.json", "[1]");
    test::writeFile(work_ + "/broken.json", R"({"limit": )");
    const Case cases[] = {
        {"array", {"--arguments", "[1]"}, notAnObject, true},
        {"number", {"--arguments", "5"}, notAnObject, true},
        {"null", {"--arguments", "null"}, notAnObject, true},
        {"string", {"--arguments", R"("limit")"}, notAnObject, true},
        {"empty text", {"--arguments", ""}, notJSON, false},
        {"cut-off object", {"--arguments", R"({"limit": )"}, notJSON, false},
        {"file holding an array", {"--arguments-file", "array.json"}, notAnObject, true},
        {"file holding broken JSON", {"--arguments-file", work_ + "/broken.json"}, notJSON, false},
        {"missing file", {"--arguments-file", "missing.json"}, unreadable, false},
        {"folder", {"--arguments-file", work_}, unreadable, false},
        // Input without an end, and a file one byte over the limit, fail at the limit instead of filling memory.
        {"endless input", {"--arguments-file", "/dev/zero"},
         unreadable + "/dev/zero is larger than 64 MiB, the most tallisk reads.\n", true},
        {"file over the limit", {"--arguments-file", "huge.json"},
         unreadable + "huge.json is larger than 64 MiB, the most tallisk reads.\n", true},
    };
    // Sparse: the size alone refuses it.
    test::writeFile(work_ + "/huge.json", "{}");
    // 64 shifted left by 20 is 67,108,864 bytes, and one more makes 67,108,865, the smallest size
    // over the limit. Resizing keeps the two bytes already written and fills the rest with zeros.
    std::filesystem::resize_file(work_ + "/huge.json", (std::uintmax_t{64} << 20) + 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words = {"call", "list_workouts"};
        words.insert(words.end(), c.options.begin(), c.options.end());
        test::RunResult result = tallisk(words);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.status, 1);
        if (c.wholeLine) {
            EXPECT_EQ(result.err, c.err);
        } else {
            // Tests for a prefix, as the search is confined to position 0. The next check then
            // demands that something follows it.
            EXPECT_EQ(result.err.rfind(c.err, 0), 0u) << result.err;
            EXPECT_GT(result.err.size(), c.err.size()) << "the reader's own description follows";
            // The first line feed has to be the last character. Text with no line feed fails as
            // well, because npos differs from that position.
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line";
        }
    }
    // Looks at the whole log, not just at runs, so even a listing of the shortcuts before the
    // arguments were refused would be noticed.
    EXPECT_EQ(test::readFile(log_), "") << "no shortcut ran";
}

#endif

} // namespace
} // namespace tallisk
