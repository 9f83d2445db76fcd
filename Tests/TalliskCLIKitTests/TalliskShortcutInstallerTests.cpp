// Tests of the shortcut installer: listing matches, the packaged copy, opening and waiting, with scripted tools.
#include "TalliskCLIKit/Installer/TalliskShortcutInstaller.h"

#include "ScriptedInstallerTools.h"
#include "TalliskCLIKit/CommandLine/CLIError.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tallisk {
namespace {

using Source = CLIConfiguration::ShortcutInstallationSource;
using test::readFile;
using test::writeFile;

// The real file from the source tree serves as the known good copy: the digest test below ties its
// bytes to expectedPackagedSHA256, so install accepts it wherever these tests pass it.
const std::string kShippedShortcut = std::string(TALLISK_TEST_SOURCE_DIR) + "/Resources/Tallisk Agent Bridge.shortcut";
// Compared byte for byte with captured standard error, final line break included, so a changed
// wording in the installer has to be changed here as well.
const std::string kPrompt = "The signed shortcut opened in Shortcuts. Review it and choose Add Shortcut.\n";

// Runs the action and hands back the CLIError it threw, so that a test can check both its value
// and its text. Any other exception type is not caught here and fails the test through GoogleTest.
template <class Action> CLIError expectCLIError(Action action) {
    try {
        action();
    } catch (const CLIError& error) {
        return error;
    }
    // ADD_FAILURE only records the failure and carries on. The fatal macros return without a
    // value, which a function returning CLIError can't do, hence the filler error after it.
    ADD_FAILURE() << "no CLIError was thrown";
    return CLIError::missingOutput();
}

TEST(TalliskShortcutInstallerTest, FindsTheNameOnAWholeLineUpToWhiteSpaceAndCanonicalEquivalence) {
    struct Case {
        const char* name;
        std::string listing;
        std::string shortcutName;
        bool expected;
    };
    const std::string bridge = "Tallisk Agent Bridge";
    // Where a break character is followed by "Cycling", the literal is split in two. A hex escape
    // takes in every hex digit after it, so "\x85Cycling" would swallow the C; the split ends the
    // escape first.
    const std::vector<Case> cases = {
        {"alone", bridge, bridge, true},
        {"among others with LF", "Morning Run\n" + bridge + "\nCycling Log\n", bridge, true},
        {"last line without a break", "Morning Run\n" + bridge, bridge, true},
        {"CR LF", "Morning Run\r\n" + bridge + "\r\nCycling Log\r\n", bridge, true},
        {"CR", "Morning Run\r" + bridge + "\rCycling Log", bridge, true},
        {"VT", "Morning Run\v" + bridge + "\vCycling Log", bridge, true},
        {"FF", "Morning Run\f" + bridge + "\fCycling Log", bridge, true},
        {"NEL", "Morning Run\xC2\x85" + bridge + "\xC2\x85" "Cycling Log", bridge, true},
        {"line separator", "Morning Run\xE2\x80\xA8" + bridge + "\xE2\x80\xA8" "Cycling Log", bridge, true},
        {"paragraph separator", "Morning Run\xE2\x80\xA9" + bridge + "\xE2\x80\xA9" "Cycling Log", bridge, true},
        {"spaces and tabs around", "  \t" + bridge + " \t \n", bridge, true},
        {"no-break and ideographic spaces around", "\xC2\xA0" + bridge + "\xE3\x80\x80\n", bridge, true},
        {"invalid bytes on another line", "\xFF\xFE\n" + bridge + "\n", bridge, true},
        {"other letter case", "tallisk agent bridge\nTALLISK AGENT BRIDGE\n", bridge, false},
        {"words after", bridge + " Copy\n", bridge, false},
        {"words before", "My " + bridge + "\n", bridge, false},
        {"zero-width space is not white space", "\xE2\x80\x8B" + bridge + "\n", bridge, false},
        {"line break inside the name", "Tallisk Agent\nBridge\n", bridge, false},
        {"empty listing", "", bridge, false},
        {"only line breaks", "\n\r\n\n", bridge, false},
        {"decomposed listing, composed name", "Cafe\xCC\x81 Bridge\n", "Caf\xC3\xA9 Bridge", true},
        {"composed listing, decomposed name", "Caf\xC3\xA9 Bridge\n", "Cafe\xCC\x81 Bridge", true},
        {"accent missing", "Cafe Bridge\n", "Caf\xC3\xA9 Bridge", false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The listing comes first and the wanted name second. Both are plain strings, so swapped
        // arguments would compile, and the two accent cases would still pass because equivalence
        // works both ways.
        EXPECT_EQ(TalliskShortcutInstaller::shortcutList(testCase.listing, testCase.shortcutName), testCase.expected);
    }
}

// The first two checks use well-known SHA-256 vectors and prove the hashing itself. If only the
// third fails, the shipped file and the built-in digest have drifted apart: replacing the shortcut
// means updating the constant too.
TEST(TalliskShortcutInstallerTest, DigestsAreLowercaseHexAndTheBuiltInOneMatchesTheShippedFile) {
    EXPECT_EQ(TalliskShortcutInstaller::sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(TalliskShortcutInstaller::sha256("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(TalliskShortcutInstaller::sha256(readFile(kShippedShortcut)),
              TalliskShortcutInstaller::expectedPackagedSHA256);
}

TEST(TalliskShortcutInstallerTest, LooksBesideTheProgramThenInUsrLocalThenInTheSourceTreeOfADeveloperBuild) {
    const std::string usrLocal = "/usr/local/share/tallisk/Tallisk Agent Bridge.shortcut";
    const std::string source = "/src/tallisk/Resources/Tallisk Agent Bridge.shortcut";
    struct Case {
        const char* executable;
        const char* sourceRoot;
        std::vector<std::string> expected;
    };
    // The first place is found by dropping the last two parts of the program's path:
    // /usr/bin/tallisk gives /usr, then /usr/share/tallisk. From /bin/tallisk nothing is left
    // before /share. A program in /usr/local/bin yields the shared path itself, which is listed
    // once and not twice. An empty program path adds no place of its own, and an empty source root
    // adds no source tree entry.
    const Case cases[] = {
        {"/usr/bin/tallisk", "/src/tallisk", {"/usr/share/tallisk/Tallisk Agent Bridge.shortcut", usrLocal, source}},
        {"/opt/homebrew/Cellar/tallisk/1.2.0/bin/tallisk", "",
         {"/opt/homebrew/Cellar/tallisk/1.2.0/share/tallisk/Tallisk Agent Bridge.shortcut", usrLocal}},
        {"/home/ann/Downloads/tallisk-1.2.0/bin/tallisk", "",
         {"/home/ann/Downloads/tallisk-1.2.0/share/tallisk/Tallisk Agent Bridge.shortcut", usrLocal}},
        {"/usr/local/bin/tallisk", "/src/tallisk", {usrLocal, source}},
        {"/bin/tallisk", "", {"/share/tallisk/Tallisk Agent Bridge.shortcut", usrLocal}},
        {"/src/tallisk/build/tallisk", "/src/tallisk",
         {"/src/tallisk/share/tallisk/Tallisk Agent Bridge.shortcut", usrLocal, source}},
        {"", "", {usrLocal}},
        {"", "/src/tallisk", {usrLocal, source}},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.executable);
        EXPECT_EQ(TalliskShortcutInstaller::packagedShortcutPaths(testCase.executable, testCase.sourceRoot),
                  testCase.expected);
    }
}

TEST(TalliskShortcutInstallerTest, TheProgramSearchesBesideItsOwnResolvedPathAndTheSourceTreeItIsGiven) {
    // This test program stands in for the installed one: it sits in the build tree's top folder.
    char* resolved = ::realpath(TALLISK_TEST_BINARY_DIR, nullptr);
    // Has to stop the test here, because building a std::string from a null pointer is undefined.
    ASSERT_NE(resolved, nullptr);
    const std::string buildFolder = resolved;
    // With a null buffer argument, realpath allocates its result, which the caller must free; the
    // copy in buildFolder is made first.
    std::free(resolved);
    // The program is buildFolder plus its own name, so dropping two parts from its path equals
    // dropping one from buildFolder: a build in /work/build looks in /work/share/tallisk. The
    // folder is resolved first because the installer resolves its own path, and a symbolic link on
    // the way would otherwise make the strings differ.
    const std::string besideIt =
        buildFolder.substr(0, buildFolder.rfind('/')) + "/share/tallisk/Tallisk Agent Bridge.shortcut";
    const std::string usrLocal = "/usr/local/share/tallisk/Tallisk Agent Bridge.shortcut";
    // An empty source root stands for a build that was given no source tree, so the list ends at
    // the shared folder.
    EXPECT_EQ(TalliskShortcutInstaller::defaultPackagedShortcutPaths({}), (std::vector<std::string>{besideIt, usrLocal}));
    EXPECT_EQ(TalliskShortcutInstaller::defaultPackagedShortcutPaths(TALLISK_TEST_SOURCE_DIR),
              (std::vector<std::string>{besideIt, usrLocal, kShippedShortcut}));
}

TEST(TalliskShortcutInstallerTest, PreparedCleanupRunsExactlyOnce) {
    int runs = 0;
    {
        // Cleanup gets three chances to run here: two explicit calls and the destructor at the end
        // of the block. The count is read after the block so that the destructor is included.
        PreparedShortcut prepared("/somewhere", [&runs]() { ++runs; });
        prepared.cleanup();
        prepared.cleanup();
    }
    EXPECT_EQ(runs, 1);
    {
        // Both objects are destroyed at the end of this block, but the move hands the cleanup
        // over, so the count rises by one, from 1 to 2. If the moved-from object kept its action,
        // the count would reach 3.
        PreparedShortcut prepared("/somewhere", [&runs]() { ++runs; });
        PreparedShortcut moved(std::move(prepared));
    }
    EXPECT_EQ(runs, 2);
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own scripted
// tools, listing count and scratch folder.
class InstallerWithScriptedToolsTest : public ::testing::Test {
protected:
    void TearDown() override { test::removeTree(scratch_); }

    // An installer that searches `packagedPaths` and names the first of them when none holds the file.
    TalliskShortcutInstaller installer(double timeout, std::vector<std::string> packagedPaths) const {
        // Copied out before the call because the order in which arguments are evaluated is
        // unspecified: reading front() beside the std::move could find the vector already emptied.
        std::string named = packagedPaths.empty() ? std::string() : packagedPaths.front();
        return TalliskShortcutInstaller(tools_.shortcutsPath(), tools_.openPath(), timeout, std::move(packagedPaths),
                                        std::move(named), {});
    }
    // The usual set-up: the first path is in a folder that is never created, so these tests also
    // pass over a missing place before they reach the shipped file.
    TalliskShortcutInstaller installer(double timeout = 30) const {
        return installer(timeout, {scratch_ + "/missing/Tallisk Agent Bridge.shortcut", kShippedShortcut});
    }

    test::ScriptedInstallerTools tools_;
    std::string scratch_ = test::makeScratchFolder("tallisk-installer-test-");
};

TEST_F(InstallerWithScriptedToolsTest, PackagedFileIsTakenFromTheFirstPlaceThatHasOne) {
    const std::string first = scratch_ + "/first.shortcut";
    writeFile(first, readFile(kShippedShortcut));
    EXPECT_EQ(installer(30, {first, kShippedShortcut}).prepareShortcut(Source::packaged).url(), first);
    EXPECT_EQ(installer(30, {scratch_ + "/none.shortcut", kShippedShortcut}).prepareShortcut(Source::packaged).url(),
              kShippedShortcut);

    // Neither place exists. The error names the first one because the fixture passes it as the
    // path to report.
    CLIError missing = expectCLIError(
        [&] { installer(30, {"/nowhere/first.shortcut", "/nowhere/second.shortcut"}).prepareShortcut(Source::packaged); });
    EXPECT_EQ(missing, CLIError::shortcutResourceMissing("/nowhere/first.shortcut"));
    EXPECT_STREQ(missing.what(), "The signed Agent Bridge shortcut is missing from /nowhere/first.shortcut. Reinstall "
                                 "the Tallisk CLI package or use `tallisk install-shortcut --download`.");
}

// A program installed under a prefix of its own takes the copy installed with it, even when an older or damaged
// copy sits in the shared folder (here a stand-in for /usr/local/share/tallisk); with no copy of its own, the
// shared one is checked as before.
TEST_F(InstallerWithScriptedToolsTest, TheProgramsOwnCopyComesBeforeAStaleSharedOne) {
    const std::string own = scratch_ + "/prefix/share/tallisk/Tallisk Agent Bridge.shortcut";
    const std::string shared = scratch_ + "/usr-local/share/tallisk/Tallisk Agent Bridge.shortcut";
    std::filesystem::create_directories(scratch_ + "/prefix/share/tallisk");
    std::filesystem::create_directories(scratch_ + "/usr-local/share/tallisk");
    writeFile(own, readFile(kShippedShortcut));
    writeFile(shared, "an older shortcut");
    // The third argument replaces the real shared folder, so a copy installed on the machine
    // running the tests can't affect the result. The empty source root keeps the shipped file out
    // of the search, leaving just the program's own place and the shared one.
    const auto search = [&](const std::string& executable) {
        return TalliskShortcutInstaller(tools_.shortcutsPath(), tools_.openPath(), 30,
                                        TalliskShortcutInstaller::packagedShortcutPaths(executable, {}, shared),
                                        shared, {});
    };

    // Only the text of the program's path matters: no bin folder is created, and
    // /prefix/bin/tallisk still leads to /prefix/share/tallisk.
    EXPECT_EQ(search(scratch_ + "/prefix/bin/tallisk").prepareShortcut(Source::packaged).url(), own);
    // Nothing exists under /elsewhere, so the search falls to the stale shared copy. This goes
    // through install, the step that would open the file, which gives the check for no opened
    // arguments its meaning.
    EXPECT_EQ(expectCLIError([&] { search(scratch_ + "/elsewhere/bin/tallisk").install(Source::packaged); }),
              CLIError::shortcutIntegrityCheckFailed());
    EXPECT_TRUE(tools_.openedArguments().empty());
    // Removing the shared copy turns the same search into the missing case. The assertion is fatal
    // because the next check would mean nothing with the file still there.
    ASSERT_EQ(::unlink(shared.c_str()), 0);
    EXPECT_EQ(expectCLIError([&] { search(scratch_ + "/elsewhere/bin/tallisk").prepareShortcut(Source::packaged); }),
              CLIError::shortcutResourceMissing(shared));
}

TEST_F(InstallerWithScriptedToolsTest, PackagedFileWithOneByteChangedIsNeverOpened) {
    std::string bytes = readFile(kShippedShortcut);
    // Flips the lowest bit of the middle byte. The length stays the same, so a check of size alone
    // would not notice the change.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    const std::string tampered = scratch_ + "/tampered.shortcut";
    writeFile(tampered, bytes);

    // A good copy is second in the list, yet the install still fails: the first file that exists
    // is the one judged, and a bad digest does not move the search on to the next place.
    CLIError error = expectCLIError([&] { installer(30, {tampered, kShippedShortcut}).install(Source::packaged); });
    EXPECT_EQ(error, CLIError::shortcutIntegrityCheckFailed());
    EXPECT_TRUE(tools_.openedArguments().empty());
    // The refused file must be left as it was, neither repaired nor deleted by any cleanup.
    EXPECT_EQ(readFile(tampered), bytes);
}

TEST_F(InstallerWithScriptedToolsTest, UnreadablePackagedFilePassesThePlatformErrorThrough) {
    const std::string folderInTheWay = scratch_ + "/Tallisk Agent Bridge.shortcut";
    // A folder under the shortcut's name exists but can't be read as a file. That must surface as
    // a std::system_error and not be passed over as a missing copy.
    ASSERT_EQ(::mkdir(folderInTheWay.c_str(), 0700), 0);
    EXPECT_THROW(installer(30, {folderInTheWay}).prepareShortcut(Source::packaged), std::system_error);
}

TEST_F(InstallerWithScriptedToolsTest, SetupWithTheShortcutPresentListsOnceAndOpensNothing) {
    tools_.setListing("Morning Run\nTallisk Agent Bridge\n");
    EXPECT_EQ(installer().installPackagedShortcutIfNeeded(), InstallationResult::alreadyInstalled);
    EXPECT_EQ(tools_.listingCount(), 1);
    EXPECT_TRUE(tools_.openedArguments().empty());
}

TEST_F(InstallerWithScriptedToolsTest, MissingShortcutIsOpenedThenWaitedForUntilItAppears) {
    tools_.setListing("Morning Run\n");
    // The open tool exits with 0 and writes nothing. The listing set above lacks the shortcut, so
    // the `installed` result depends on the last argument making it appear once the open has run.
    tools_.setOpenBehaviour(0, "", true);
    // Capture must begin before the call and be ended by GetCapturedStderr before the next one
    // starts, since GoogleTest allows one capture of a stream at a time.
    testing::internal::CaptureStderr();
    InstallationResult result = installer().installPackagedShortcutIfNeeded();
    const std::string standardError = testing::internal::GetCapturedStderr();

    EXPECT_EQ(result, InstallationResult::installed);
    EXPECT_EQ(standardError, kPrompt);
    EXPECT_EQ(kPrompt.size(), 76u);
    // The setup check, install's own check, then the first listing a second after opening.
    EXPECT_EQ(tools_.listingCount(), 3);
    EXPECT_EQ(tools_.openedArguments(), std::vector<std::string>{kShippedShortcut});
    EXPECT_EQ(tools_.lastOpenedContent(), readFile(kShippedShortcut));
}

// Differs from setup, which stops when the shortcut is present: install opens the file anyway so
// that it can be replaced. The single listing shows that no waiting follows, as the name is
// already there and its appearance would prove nothing.
TEST_F(InstallerWithScriptedToolsTest, PresentShortcutIsOpenedForReplacementWithoutPromptOrWait) {
    tools_.setListing("Tallisk Agent Bridge\n");
    testing::internal::CaptureStderr();
    InstallationResult result = installer().install(Source::packaged);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(result, InstallationResult::openedForReplacement);
    EXPECT_EQ(tools_.listingCount(), 1);
    EXPECT_EQ(tools_.openedArguments().size(), 1u);
}

TEST_F(InstallerWithScriptedToolsTest, TimeOutReportsWholeSecondsAfterThePrompt) {
    struct Case {
        const char* name;
        double timeout;
        std::int64_t reportedSeconds;
        int minimumListings;
        int maximumListings;
    };
    // The first listing is install's own check before opening, so a timeout of zero gives exactly
    // 1. With 2.5 seconds, listings about a second apart follow, and the range 2 to 4 leaves room
    // for a slow machine. The reported time drops the fraction, 2.5 becoming 2.
    const Case cases[] = {
        {"zero: no pause and no further listing", 0.0, 0, 1, 1},
        {"two and a half: truncated to two", 2.5, 2, 2, 4},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Each case gets its own tools so that the listing and open counts start again from zero.
        test::ScriptedInstallerTools tools;
        TalliskShortcutInstaller timedInstaller(tools.shortcutsPath(), tools.openPath(), testCase.timeout,
                                                {kShippedShortcut}, kShippedShortcut, {});
        testing::internal::CaptureStderr();
        CLIError error = expectCLIError([&] { timedInstaller.install(Source::packaged); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), kPrompt);
        EXPECT_EQ(error, CLIError::shortcutInstallTimedOut(testCase.reportedSeconds));
        EXPECT_EQ(tools.openedArguments().size(), 1u);
        EXPECT_GE(tools.listingCount(), testCase.minimumListings);
        EXPECT_LE(tools.listingCount(), testCase.maximumListings);
    }
    EXPECT_STREQ(CLIError::shortcutInstallTimedOut(2).what(),
                 "The Agent Bridge shortcut did not appear within 2 seconds. If the import sheet is still open, choose "
                 "Add Shortcut, then rerun `tallisk setup`.");
}

TEST_F(InstallerWithScriptedToolsTest, FailedListingCarriesItsTrimmedStandardError) {
    struct Case {
        const char* name;
        std::string standardError;
        std::string detail;
    };
    // White space is trimmed at both ends only, so the break between "first" and "second" stays.
    // Output that isn't valid UTF-8 is replaced as a whole by "Unknown error.", whereas empty
    // output stays empty.
    const std::vector<Case> cases = {
        {"spaces and a final line break", "  The library is locked. \n", "The library is locked."},
        {"Unicode white space", "\xC2\xA0\tLocked\xE2\x80\xA8\r\n", "Locked"},
        {"inner line breaks kept", "first\nsecond\n", "first\nsecond"},
        {"empty", "", ""},
        {"not UTF-8", "bad \xFF\xFE bytes\n", "Unknown error."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The listing does contain the shortcut, so this shows that a failing exit status
        // outweighs whatever the tool printed.
        tools_.setListing("Tallisk Agent Bridge\n");
        tools_.setListingFailure(1, testCase.standardError);
        EXPECT_EQ(expectCLIError([&] { installer().isShortcutInstalled(); }),
                  CLIError::shortcutListingFailed(testCase.detail));
    }
}

TEST_F(InstallerWithScriptedToolsTest, ListingFailureEndsInstallBeforeThePackagedFileIsLookedAt) {
    tools_.setListingFailure(3, "no access\n");
    // The packaged path doesn't exist either. Getting the listing error and not the missing-file
    // one proves that the listing comes first.
    CLIError error = expectCLIError([&] { installer(30, {"/nowhere/Tallisk Agent Bridge.shortcut"}).install(Source::packaged); });
    EXPECT_STREQ(error.what(), "Could not inspect installed shortcuts: no access");
    EXPECT_TRUE(tools_.openedArguments().empty());
}

TEST_F(InstallerWithScriptedToolsTest, ToolsThatCannotStartAreReportedAsTheirSteps) {
    const std::string missing = scratch_ + "/no-such-tool";
    TalliskShortcutInstaller noListing(missing, tools_.openPath(), 30, {kShippedShortcut}, kShippedShortcut, {});
    CLIError listingError = expectCLIError([&] { noListing.isShortcutInstalled(); });
    // Only the kind of error and the tool's path are checked, because the rest of the text may
    // come from the platform and vary between systems.
    EXPECT_TRUE(std::holds_alternative<CLIError::ShortcutListingFailed>(listingError.value()));
    EXPECT_NE(std::string(listingError.what()).find(missing), std::string::npos) << listingError.what();

    // Here the listing tool works and the packaged file is good, so the failure can come only from
    // starting the open tool.
    TalliskShortcutInstaller noOpen(tools_.shortcutsPath(), missing, 30, {kShippedShortcut}, kShippedShortcut, {});
    CLIError openError = expectCLIError([&] { noOpen.install(Source::packaged); });
    EXPECT_TRUE(std::holds_alternative<CLIError::UnableToOpenShortcut>(openError.value()));
    EXPECT_NE(std::string(openError.what()).find(missing), std::string::npos) << openError.what();
}

TEST_F(InstallerWithScriptedToolsTest, FailedOpenCarriesItsTrimmedStandardErrorAndNothingIsWaitedFor) {
    tools_.setOpenBehaviour(1, " The file could not be opened.\n", true);
    testing::internal::CaptureStderr();
    CLIError error = expectCLIError([&] { installer().install(Source::packaged); });
    // The prompt says that the shortcut has opened, so it must be written only after the open tool
    // succeeds; here nothing may appear.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(error.what(), "Could not open the Agent Bridge shortcut in Shortcuts: The file could not be opened.");
    // The one listing is the check before opening. A second would mean that the installer had
    // begun to wait despite the failed open.
    EXPECT_EQ(tools_.listingCount(), 1);
}

} // namespace
} // namespace tallisk
