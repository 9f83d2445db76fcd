// The credential store's load, save and remove on an in-memory secret store.
#include "TalliskCLIKit/Bridge/TalliskAgentCredentialStore.h"

#include "TalliskCLIKit/CommandLine/CLIError.h"
#include "InMemorySecretStoreBackend.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

namespace tallisk {
namespace {

using Operation = InMemorySecretStoreBackend::Operation;

// Service and account together identify an item. The tests seed the backend with this pair and
// change one half of it to make foreign items.
constexpr const char* kService = "com.orrowfen.TalliskCLI.agent-access";
constexpr const char* kAccount = "default";

class TalliskAgentCredentialStoreTest : public ::testing::Test {
protected:
    // Must be declared before store, whose initializer uses it: members are initialized in order
    // of declaration. A new fixture per test means that each one starts with an empty backend.
    std::shared_ptr<InMemorySecretStoreBackend> backend = std::make_shared<InMemorySecretStoreBackend>();
    TalliskAgentCredentialStore store{kService, kAccount, backend};
};

// Turns a thrown CLIError into a value that can be compared; an empty result means that nothing
// was thrown. Exceptions of other types pass through and fail the test.
std::optional<CLIError> errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const CLIError& error) {
        return error;
    }
    return std::nullopt;
}

// A missing item and an empty one must stay distinguishable: the first loads as nullopt, the
// second as "".
TEST_F(TalliskAgentCredentialStoreTest, LoadsNothingWhenNoKeyIsStoredAndAnEmptyItemAsEmptyText) {
    EXPECT_EQ(store.loadAccessKey(), std::nullopt);

    backend->setItem(kService, kAccount, "");
    EXPECT_EQ(store.loadAccessKey(), "");
}

// Saving tries an update first and adds only when there was nothing to update. The first save
// makes an update and an add, the second just an update, hence two updates and one add.
TEST_F(TalliskAgentCredentialStoreTest, SavingTwiceKeepsOneItemWithTheSecondKey) {
    store.saveAccessKey("tlk_first");
    store.saveAccessKey("tlk_second");

    EXPECT_EQ(backend->itemCount(), 1u);
    EXPECT_EQ(backend->item(kService, kAccount), "tlk_second");
    EXPECT_EQ(store.loadAccessKey(), "tlk_second");
    EXPECT_EQ(backend->callCount(Operation::update), 2u);
    EXPECT_EQ(backend->callCount(Operation::add), 1u);
}

// Each foreign item shares one half of the pair, so a lookup or removal that ignored the service
// or the account would hit one of them.
TEST_F(TalliskAgentCredentialStoreTest, KeepsItsItemApartFromOtherServicesAndAccounts) {
    backend->setItem(kService, "other", "tlk_other_account");
    backend->setItem("other.service", kAccount, "tlk_other_service");

    EXPECT_EQ(store.loadAccessKey(), std::nullopt);
    store.saveAccessKey("tlk_mine");
    store.removeAccessKey();

    EXPECT_EQ(backend->item(kService, "other"), "tlk_other_account");
    EXPECT_EQ(backend->item("other.service", kAccount), "tlk_other_service");
}

// The second removal finds no item, which has to count as success.
TEST_F(TalliskAgentCredentialStoreTest, RemovingTwiceSucceedsBothTimes) {
    store.saveAccessKey("tlk_key");

    EXPECT_NO_THROW(store.removeAccessKey());
    EXPECT_NO_THROW(store.removeAccessKey());
    EXPECT_EQ(store.loadAccessKey(), std::nullopt);
    EXPECT_EQ(backend->itemCount(), 0u);
}

TEST_F(TalliskAgentCredentialStoreTest, ReportsEveryOtherStatusWithItsTextAndChangesNothing) {
    enum class Action { load, save, remove };
    struct Case {
        const char* name;
        std::optional<std::string> storedData;
        // Empty when the stored data alone must cause the failure.
        std::optional<Operation> forcedOperation;
        SecretStoreStatus forcedStatus;
        Action action;
        const char* detail;
    };
    // The detail is the status's text when it has one, otherwise "OSStatus " and the signed code,
    // as in -128 giving "OSStatus -128". In the first case the lookup itself succeeds, so
    // undecodable data is reported with code 0.
    const Case cases[] = {
        {"data that is not UTF-8", "tlk_\xC3\x28", std::nullopt, {}, Action::load, "OSStatus 0"},
        {"success without data, with the success status's text", std::nullopt, Operation::find,
         {0, "No error."}, Action::load, "No error."},
        {"locked store, with its text", "tlk_key", Operation::find,
         {-25308, "User interaction is not allowed."}, Action::load, "User interaction is not allowed."},
        {"status without text, minus sign kept", "tlk_key", Operation::find, {-128, std::nullopt}, Action::load,
         "OSStatus -128"},
        {"failed update of an existing item never adds", "tlk_key", Operation::update,
         {-25293, "The user name or passphrase you entered is not correct."}, Action::save,
         "The user name or passphrase you entered is not correct."},
        {"failed update of a missing item never adds", std::nullopt, Operation::update, {-61, std::nullopt},
         Action::save, "OSStatus -61"},
        {"failed add", std::nullopt, Operation::add, {-34, std::nullopt}, Action::save, "OSStatus -34"},
        {"failed delete", "tlk_key", Operation::remove, {-25244, "Invalid attempt to change the owner of this item."},
         Action::remove, "Invalid attempt to change the owner of this item."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A backend per case keeps forced statuses, items and call counts from reaching the next
        // one.
        auto memory = std::make_shared<InMemorySecretStoreBackend>();
        if (c.storedData) {
            memory->setItem(kService, kAccount, *c.storedData);
        }
        if (c.forcedOperation) {
            memory->forceStatus(*c.forcedOperation, c.forcedStatus);
        }
        TalliskAgentCredentialStore failing(kService, kAccount, memory);

        auto error = errorOf([&] {
            switch (c.action) {
            case Action::load:
                failing.loadAccessKey();
                break;
            case Action::save:
                failing.saveAccessKey("tlk_new");
                break;
            case Action::remove:
                failing.removeAccessKey();
                break;
            }
        });

        // An empty optional does not equal an error, so an action that did not throw fails here.
        // The check below then skips the dereference.
        EXPECT_EQ(error, CLIError::credentialStorage(c.detail));
        if (error) {
            EXPECT_EQ(error->errorDescription(),
                      std::string("Could not access the Tallisk key in the macOS Keychain: ") + c.detail);
        }
        // Covers both directions: an existing key keeps its old value, not "tlk_new", and where
        // nothing was stored nothing may appear.
        EXPECT_EQ(memory->item(kService, kAccount), c.storedData);
        // The final item alone could not show an add that was attempted and refused, so the calls
        // are counted.
        if (c.action == Action::save && c.forcedOperation == Operation::update) {
            EXPECT_EQ(memory->callCount(Operation::add), 0u);
        }
    }
}

} // namespace
} // namespace tallisk
