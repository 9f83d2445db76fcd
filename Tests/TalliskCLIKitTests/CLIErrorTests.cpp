// Tests of the error catalogue's sentences and equality.
#include "TalliskCLIKit/CommandLine/CLIError.h"

#include <gtest/gtest.h>

namespace tallisk {
namespace {

TEST(CLIErrorTest, BuildsTheSentencesWithTheirVariants) {
    const std::string hint = " Run `tallisk auth configure` to save the current key.";
    struct Case {
        CLIError error;
        std::string sentence;
    };
    const Case cases[] = {
        {CLIError::invalidArguments("Unknown command: X"), "Unknown command: X"},
        {CLIError::shortcutFailed(1, "boom"), "The Tallisk shortcut failed with exit code 1: boom"},
        {CLIError::shortcutFailed(1, ""), "The Tallisk shortcut failed with exit code 1: No error details were returned."},
        {CLIError::shortcutFailed(-15, "x"), "The Tallisk shortcut failed with exit code -15: x"},
        {CLIError::agentRequestFailed("authentication_failed", "M"), "Tallisk rejected the request (authentication_failed): M" + hint},
        {CLIError::agentRequestFailed("authentication_required", "M"), "Tallisk rejected the request (authentication_required): M" + hint},
        {CLIError::agentRequestFailed("Authentication_Failed", "M"), "Tallisk rejected the request (Authentication_Failed): M"},
        {CLIError::agentRequestFailed("not_found", ""), "Tallisk rejected the request (not_found): "},
        {CLIError::shortcutTimedOut(120),
         "The Tallisk shortcut did not finish within 120 seconds. A write may still have reached the connected "
         "provider, so check Tallisk or the provider before retrying."},
        {CLIError::shortcutNotInstalled("Tallisk Agent Bridge"),
         "The shortcut \xE2\x80\x9CTallisk Agent Bridge\xE2\x80\x9D is not in My Shortcuts. Create it with one "
         "\xE2\x80\x9CRun Tallisk Agent Request\xE2\x80\x9D action and set Request to Shortcut Input."},
        {CLIError::unableToWriteOutput("No space left on device"),
         "Could not write to standard output: No space left on device"},
        {CLIError::credentialStorage("OSStatus -25293"),
         "Could not access the Tallisk key in the macOS Keychain: OSStatus -25293"},
        {CLIError::shortcutInstallTimedOut(2),
         "The Agent Bridge shortcut did not appear within 2 seconds. If the import sheet is still open, choose Add "
         "Shortcut, then rerun `tallisk setup`."},
        {CLIError::shortcutResourceMissing("/usr/local/share/tallisk/Tallisk Agent Bridge.shortcut"),
         "The signed Agent Bridge shortcut is missing from /usr/local/share/tallisk/Tallisk Agent Bridge.shortcut. "
         "Reinstall the Tallisk CLI package or use `tallisk install-shortcut --download`."},
        {CLIError::missingOutput(), "The Tallisk shortcut completed without returning a JSON response."},
        {CLIError::invalidResponse("Tallisk returned no result."), "Invalid response from Tallisk: Tallisk returned no result."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence);
        EXPECT_EQ(c.error.errorDescription(), c.sentence);
        EXPECT_STREQ(c.error.what(), c.sentence.c_str());
    }
}

TEST(CLIErrorTest, ComparesCaseAndValues) {
    EXPECT_NE(CLIError::shortcutTimedOut(120), CLIError::shortcutTimedOut(121));
    EXPECT_EQ(CLIError::missingOutput(), CLIError::missingOutput());
    EXPECT_NE(CLIError::shortcutTimedOut(5), CLIError::shortcutInstallTimedOut(5));
    EXPECT_NE(CLIError::invalidResponse("a"), CLIError::unreadableOutput("a"));
    EXPECT_EQ(CLIError::agentRequestFailed("c", "m"), CLIError::agentRequestFailed("c", "m"));
}

} // namespace
} // namespace tallisk
