// Shared pieces of the credential tests: scratch folders, a test bundle, an
// in-memory keyring and small file helpers. Every key used in these tests is
// an obviously fake value.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/Bundle.h"
#include "platform/SecretStore.h"
#include "support/TempDir.h"
#include "sidecar/DesktopProviderCredentialStore.h"

namespace velmora::testing {

// Secret Service services of two providers.
inline constexpr char kOpenAIService[] = "app.velmora.provider.openai";
inline constexpr char kCompatibleService[] = "app.velmora.provider.openai-compatible";

// The inner block closes the stream, so the bytes are written out before the mode changes. The
// chmod sets the mode whatever the umask is, and also when the file already existed with another
// mode.
inline void writeFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    ::chmod(path.c_str(), mode);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Installs a bundle whose Info.plist holds `entries` (raw XML for each
// value, e.g. "<string>private-file</string>" or "<true/>") as the main
// bundle for the lifetime of the object.
class TestBundle {
public:
    explicit TestBundle(std::initializer_list<std::pair<std::string, std::string>> entries) {
        std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict>\n";
        // Nothing is escaped. The pair {"K", "<true/>"} becomes <key>K</key><true/>, so the value
        // must be a whole element.
        for (const auto& [key, value] : entries) xml += "<key>" + key + "</key>" + value + "\n";
        xml += "</dict></plist>\n";
        writeFile(dir_.path() / "Info.plist", xml, 0644);
        auto bundle = Bundle::at(dir_.path());
        // ASSERT macros need a function returning void and cannot be used in a constructor. The
        // check below therefore keeps value() from being taken from a failed result.
        EXPECT_TRUE(bundle.ok());
        if (bundle) Bundle::overrideMain(std::move(bundle.value()));
        // Reset after the switch, so that no state from before the new bundle carries over.
        DesktopProviderCredentialStore::resetForTesting();
    }
    ~TestBundle() {
        // The override ends here, before dir_ deletes the folder: members are destroyed after the
        // destructor body has run.
        Bundle::overrideMain(std::nullopt);
        DesktopProviderCredentialStore::resetForTesting();
    }

private:
    TempDir dir_;
};

// Points $XDG_DATA_HOME at a scratch folder for the lifetime of the object.
class ScratchDataHome {
public:
    ScratchDataHome() {
        // The value is copied into a string before setenv, which may invalidate the pointer from
        // getenv. An unset variable leaves previous_ empty, and the destructor then unsets it
        // instead of setting it to "".
        if (const char* old = std::getenv("XDG_DATA_HOME")) previous_ = old;
        ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    }
    // The environment belongs to the whole process, so nested objects have to end in reverse order
    // for the first value to return.
    ~ScratchDataHome() {
        if (previous_) {
            ::setenv("XDG_DATA_HOME", previous_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
    }
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    TempDir dir_;
    std::optional<std::string> previous_;
};

// An in-memory keyring. `locked` makes every item need the user: reads
// without interaction, writes and removals answer InteractionRequired.
class FakeSecretStore final : public platform::SecretStore {
public:
    struct ReadCall {
        std::string service;
        std::string account;
        bool allowInteraction;
    };

    platform::SecretRead read(std::string_view service, std::string_view account, bool allowInteraction) override {
        std::lock_guard<std::mutex> guard(lock);
        // Recorded ahead of every answer, so failed and forced reads appear in the list too.
        reads.push_back({std::string(service), std::string(account), allowInteraction});
        // The forced status comes first and carries readValue with it, whether or not an item
        // exists.
        if (readStatus) return platform::SecretRead{*readStatus, readValue};
        auto it = items.find({std::string(service), std::string(account)});
        // Checked before the lock: a missing item reads as NotFound even while the keyring is
        // locked.
        if (it == items.end()) return platform::SecretRead{platform::SecretStatus::NotFound, {}};
        if (locked && !allowInteraction) return platform::SecretRead{platform::SecretStatus::InteractionRequired, {}};
        return platform::SecretRead{platform::SecretStatus::Ok, it->second};
    }
    platform::SecretStatus store(std::string_view service, std::string_view account, std::string_view value) override {
        std::lock_guard<std::mutex> guard(lock);
        // Counts attempts, including refused ones.
        ++stores;
        // A forced status skips the write, so even a forced Ok leaves the items unchanged.
        if (storeStatus) return *storeStatus;
        if (locked) return platform::SecretStatus::InteractionRequired;
        items[{std::string(service), std::string(account)}] = std::string(value);
        return platform::SecretStatus::Ok;
    }
    platform::SecretStatus remove(std::string_view service, std::string_view account) override {
        std::lock_guard<std::mutex> guard(lock);
        ++removes;
        if (removeStatus) return *removeStatus;
        // Unlike read, this does not look for the item first: removing a missing item from a
        // locked keyring answers InteractionRequired.
        if (locked) return platform::SecretStatus::InteractionRequired;
        // erase returns how many entries went, 1 or 0, which chooses between Ok and NotFound.
        return items.erase({std::string(service), std::string(account)}) ? platform::SecretStatus::Ok
                                                                          : platform::SecretStatus::NotFound;
    }

    // Looks at the stored state for a test. It ignores the lock flag and forced answers and adds
    // nothing to reads.
    std::optional<std::string> item(const std::string& service, const std::string& account) {
        std::lock_guard<std::mutex> guard(lock);
        auto it = items.find({service, account});
        if (it == items.end()) return std::nullopt;
        return it->second;
    }

    // Not recursive: a test that holds it must not call the methods above.
    std::mutex lock;
    // Keyed by service first, then account.
    std::map<std::pair<std::string, std::string>, std::string> items;
    std::vector<ReadCall> reads;
    int stores = 0;
    int removes = 0;
    bool locked = false;
    std::optional<platform::SecretStatus> readStatus;  // forces every read's answer
    std::string readValue;
    std::optional<platform::SecretStatus> storeStatus;
    std::optional<platform::SecretStatus> removeStatus;
};

// Installs a fresh FakeSecretStore as the credential store's keyring, with no
// bundle, for the duration of each test.
class FakeKeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        Bundle::overrideMain(std::nullopt);
        DesktopProviderCredentialStore::resetForTesting();
        keyring = std::make_shared<FakeSecretStore>();
        // The test and the credential store share this object, so changes made through keyring
        // take effect on the store's next call.
        DesktopProviderCredentialStore::installSecretStore(keyring);
    }
    void TearDown() override {
        // Drops the credential store's hold on the fake, so its items and forced answers do not
        // reach the next test.
        DesktopProviderCredentialStore::installSecretStore(nullptr);
        DesktopProviderCredentialStore::resetForTesting();
    }

    std::shared_ptr<FakeSecretStore> keyring;
};

inline std::string codeOf(const DesktopCredentialStoreError& error) {
    // The error is a variant and this alternative carries a code. The other gets a fixed text, so
    // a comparison with a real code fails readably instead of throwing.
    if (auto own = std::get_if<DesktopProviderCredentialError>(&error)) return own->code;
    return "<private-file error>";
}
inline std::string messageOf(const DesktopCredentialStoreError& error) {
    if (auto own = std::get_if<DesktopProviderCredentialError>(&error)) return own->message;
    // std::get throws if the variant holds neither of the two types handled here.
    return std::get<DesktopPrivateCredentialFilesError>(error).description;
}

}  // namespace velmora::testing
