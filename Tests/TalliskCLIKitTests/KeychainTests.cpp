// The access key's round trip through the login Keychain, under a throwaway service name so that the user's
// real item is never touched. Runs on macOS only; the macOS workflow runs it in a throwaway keychain.
#include "TalliskCLIKit/Bridge/TalliskAgentCredentialStore.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unistd.h>

namespace tallisk {
namespace {

TEST(KeychainTest, SavesReplacesLoadsAndRemovesOneItemUnderAThrowawayService) {
#ifndef __APPLE__
    GTEST_SKIP() << "the Keychain is a macOS facility; the Secret Service tests cover Linux";
#else
    const std::string service = "com.orrowfen.TalliskCLI.test-" + std::to_string(::getpid());
    TalliskAgentCredentialStore store(service, "default");
    store.removeAccessKey();
    EXPECT_EQ(store.loadAccessKey(), std::nullopt);

    store.saveAccessKey("tlk_first_key_of_the_round_trip");
    store.saveAccessKey("tlk_second_key_of_the_round_trip");
    EXPECT_EQ(store.loadAccessKey(), std::optional<std::string>("tlk_second_key_of_the_round_trip"));

    store.removeAccessKey();
    EXPECT_EQ(store.loadAccessKey(), std::nullopt);
    EXPECT_NO_THROW(store.removeAccessKey());
#endif
}

} // namespace
} // namespace tallisk
