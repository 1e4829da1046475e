// The device id in the keyring and in the isolated build's private file, and
// the device proof read.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/Unicode.h"
#include "cloud/CloudTestSupport.h"
#include "support/TempDir.h"

namespace velmora::cloud_test {
namespace {

namespace fs = std::filesystem;
using platform::SecretStatus;

const std::string kOrigin = "https://cloud.example.com";
// Keyring items are keyed by service and origin. This is the service name used when an identity
// sets no prefix of its own.
const std::string kIdService = "app.velmora.desktop.device-id";

// An identity with only a keyring: no creation lock and no identity file. Tests that need either
// one set it on the returned value.
DesktopCloudBridge::Identity identityOn(const std::shared_ptr<MemorySecretStore>& secrets) {
    DesktopCloudBridge::Identity identity;
    identity.secrets = secrets;
    return identity;
}

// The stream is a temporary, so the bytes are flushed and the file closed before the mode changes.
// The explicit chmod makes the mode independent of the umask.
void writeBytes(const fs::path& path, const std::string& bytes, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(path.c_str(), mode);
}

// Uses lstat, so a link reports its own mode and not its target's. A missing path gives 0, which
// no expected mode here equals, and the mask drops the file type bits.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A missing file reads as an empty string, so a comparison fails plainly instead of throwing.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CloudKeyringIdentity, ReadsNormalisesAndCreatesOnce) {
    auto secrets = std::make_shared<MemorySecretStore>();
    // Upper case, leading spaces and a newline: the returned id must be trimmed and lowered while
    // the stored text stays as it is.
    const std::string stored = "  6F1F3C1E-8A52-4A0E-9C1B-2F4D5E6A7B8C\n";
    secrets->items[{kIdService, kOrigin}] = stored;
    auto id = DesktopCloudBridge::stableDeviceId(identityOn(secrets), kOrigin);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, "6f1f3c1e-8a52-4a0e-9c1b-2f4d5e6a7b8c");
    EXPECT_EQ((secrets->items[{kIdService, kOrigin}]), stored);  // never rewritten
    EXPECT_EQ(secrets->stores, 0);
    // No lookup may ask for user interaction, whatever it finds.
    for (const auto& read : secrets->reads) EXPECT_FALSE(read.allowInteraction);

    // None yet: a new lower-case id, one per origin.
    auto a = DesktopCloudBridge::stableDeviceId(identityOn(secrets), "https://a.example.com");
    // The same host on another port is another origin, so it gets its own item and its own id.
    auto b = DesktopCloudBridge::stableDeviceId(identityOn(secrets), "https://a.example.com:8443");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(uuid::isValid(*a));
    EXPECT_EQ(*a, unicode::toLowerAscii(*a));
    EXPECT_NE(*a, *b);
    // Asking again returns the first id, which shows that it was stored and not made anew for each
    // call.
    EXPECT_EQ(*DesktopCloudBridge::stableDeviceId(identityOn(secrets), "https://a.example.com"), *a);
}

TEST(CloudKeyringIdentity, KeyringFailures) {
    // The value seeds the keyring item and readStatus forces the outcome of the read. With both
    // empty the item is simply missing, so the code goes on to create an id and storeStatus
    // decides the result.
    struct Case {
        std::optional<std::string> value;
        std::optional<SecretStatus> readStatus;
        SecretStatus storeStatus;
        std::string code;
        std::string message;
    };
    // A read that needs interaction has its own code, so the caller can tell it from a plain
    // failure. The same status while storing is reported as the general failure.
    const std::vector<Case> cases = {
        {"not-a-uuid", std::nullopt, SecretStatus::Ok, "DESKTOP_DEVICE_ID_FAILED", "Desktop device identity is invalid."},
        {std::nullopt, SecretStatus::InteractionRequired, SecretStatus::Ok, "DESKTOP_DEVICE_ID_INTERACTION_REQUIRED",
         "Desktop device identity needs a one-time user-initiated Keychain authorization."},
        {std::nullopt, SecretStatus::Failed, SecretStatus::Ok, "DESKTOP_DEVICE_ID_FAILED",
         "Desktop device identity could not be read."},
        {std::nullopt, std::nullopt, SecretStatus::InteractionRequired, "DESKTOP_DEVICE_ID_FAILED",
         "Desktop device identity could not be stored."},
    };
    for (const auto& c : cases) {
        auto secrets = std::make_shared<MemorySecretStore>();
        if (c.value) secrets->items[{kIdService, kOrigin}] = *c.value;
        if (c.readStatus) secrets->readStatus[kIdService] = *c.readStatus;
        secrets->storeStatus = c.storeStatus;
        auto id = DesktopCloudBridge::stableDeviceId(identityOn(secrets), kOrigin);
        ASSERT_FALSE(id) << c.message;
        EXPECT_EQ(id.error().code, c.code);
        EXPECT_EQ(id.error().message, c.message);
        // A malformed item is an error, not a reason to write a new id over it.
        if (c.value) {
            EXPECT_EQ(secrets->stores, 0);
        }
    }
}

TEST(CloudKeyringIdentity, ConcurrentCreatorsAgreeUnderTheLock) {
    testing::TempDir tmp;
    auto secrets = std::make_shared<MemorySecretStore>();
    auto identity = identityOn(secrets);
    // The lock file makes the read, create and store steps one unit. Without it, several threads
    // could find no item and each store a different id.
    identity.creationLock = tmp.path() / "device.lock";
    std::vector<std::string> ids(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The vector already has its full size and each thread writes only its own slot, so the
        // writes need no mutex. The index is captured by value because the loop goes on changing
        // it.
        threads.emplace_back([&, i] { ids[i] = DesktopCloudBridge::stableDeviceId(identity, kOrigin).value(); });
    }
    for (auto& t : threads) t.join();
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
    // One store for six callers means that those who waited found the winner's id once they held
    // the lock.
    EXPECT_EQ(secrets->stores, 1);
}

TEST(CloudDeviceProof, ReadWithoutInteraction) {
    auto secrets = std::make_shared<MemorySecretStore>();
    const std::string service = "app.velmora.desktop.device-proof";
    // A missing proof is an error and none is created, unlike a missing device id.
    auto missing = DesktopCloudBridge::keychainSecret(secrets.get(), service, kOrigin);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "DESKTOP_DEVICE_PROOF_REQUIRED");
    EXPECT_EQ(missing.error().message, "Desktop device proof is unavailable.");
    secrets->items[{service, kOrigin}] = std::string(42, 'p');  // the callers judge the form
    EXPECT_EQ(*DesktopCloudBridge::keychainSecret(secrets.get(), service, kOrigin), std::string(42, 'p'));
    // The item is still present, but the forced status wins, so this covers a locked item and not
    // a missing one.
    secrets->readStatus[service] = SecretStatus::InteractionRequired;
    auto locked = DesktopCloudBridge::keychainSecret(secrets.get(), service, kOrigin);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().code, "DESKTOP_DEVICE_PROOF_INTERACTION_REQUIRED");
    for (const auto& read : secrets->reads) EXPECT_FALSE(read.allowInteraction);
}

// Application Support (S) / "Velmora Test" app folder (A) / desktop-agent (D) / device-id.
class CloudIdentityFile : public ::testing::Test {
protected:
    // Only the support folder is created, with a mode that nobody else can write to. The folders
    // below it are left out so that a test can check how they are made.
    void SetUp() override {
        support = tmp.path() / "support";
        fs::create_directories(support);
        ::chmod(support.c_str(), 0755);
        // The other two folders are derived from the returned path, so they follow the layout the
        // bridge itself chooses.
        file = *DesktopCloudBridge::deviceIdentityFileURL(support, "app.velmora.validation");
        app = file.parent_path().parent_path();
        agent = file.parent_path();
    }
    // Needed before a test writes the identity file by hand, since opening a stream creates no
    // folders. Both are set to 0700 because the mode from create_directories depends on the umask.
    void makeFolders() {
        fs::create_directories(agent);
        ::chmod(app.c_str(), 0700);
        ::chmod(agent.c_str(), 0700);
    }
    // The isolated build's identity has its own service prefix and a file. It shares the fixture's
    // keyring, so repeated calls within a test see the same items and counters.
    DesktopCloudBridge::Identity isolated() {
        auto identity = identityOn(secrets);
        identity.servicePrefix = "app.velmora.validation.desktop.";
        identity.identityFile = file;
        return identity;
    }
    // Gives "ok" or the error message. The message is used because different refusals share one
    // error code.
    std::string readError() {
        auto read = DesktopCloudBridge::readPersistedDeviceId(file);
        return read ? std::string("ok") : read.error().message;
    }

    testing::TempDir tmp;
    fs::path support, app, agent, file;
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
};

TEST_F(CloudIdentityFile, LocationNeedsAPlainFolderName) {
    EXPECT_EQ(file, support / "app.velmora.validation" / "desktop-agent" / "device-id");
    // The name becomes a single path component: a space is refused, ".." would climb out of the
    // support folder, and 81 characters are too long.
    EXPECT_FALSE(DesktopCloudBridge::deviceIdentityFileURL(support, "Velmora Test"));
    EXPECT_FALSE(DesktopCloudBridge::deviceIdentityFileURL(support, ".."));
    EXPECT_FALSE(DesktopCloudBridge::deviceIdentityFileURL(support, std::string(81, 'a')));
}

TEST_F(CloudIdentityFile, TheFileWinsThenTheKeyringIsCarriedOverThenANewId) {
    // Neither: a new id goes only to the file.
    auto fresh = DesktopCloudBridge::stableDeviceId(isolated(), kOrigin);
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(fileText(file), *fresh + "\n");
    EXPECT_EQ(secrets->stores, 0);
    // The folders did not exist before this call, so these modes are the ones the bridge sets
    // itself.
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(agent), 0700u);

    // A valid file: the keyring is never read.
    secrets->reads.clear();
    EXPECT_EQ(*DesktopCloudBridge::stableDeviceId(isolated(), kOrigin), *fresh);
    EXPECT_TRUE(secrets->reads.empty());

    // No file but a keyring item: the item's id is written to the file.
    fs::remove(file);
    secrets->items[{"app.velmora.validation.desktop.device-id", kOrigin}] = "6F1F3C1E-8A52-4A0E-9C1B-2F4D5E6A7B8C";
    // The id is normalised on the way, so the file holds the lower-case form even though the item
    // is in upper case.
    EXPECT_EQ(*DesktopCloudBridge::stableDeviceId(isolated(), kOrigin), "6f1f3c1e-8a52-4a0e-9c1b-2f4d5e6a7b8c");
    EXPECT_EQ(fileText(file), "6f1f3c1e-8a52-4a0e-9c1b-2f4d5e6a7b8c\n");
}

TEST_F(CloudIdentityFile, HostileFilesAreRefusedAndNeverOverwritten) {
    makeFolders();
    const std::string id = "6f1f3c1e-8a52-4a0e-9c1b-2f4d5e6a7b8c";
    struct Case {
        std::string bytes;
        mode_t mode;
        std::string error;
    };
    // 45 spaces, 36 id characters and 47 newlines make 128 bytes, which is still accepted. One
    // more space makes 129 and is refused, although trimming would leave the same id, so the limit
    // applies to the raw size.
    const std::string padded = std::string(45, ' ') + id + std::string(47, '\n');  // 128 bytes
    // The two mode cases hold a valid id, so only the permissions can fail them: 0640 lets the
    // group read, and 0200 lacks the owner's read bit.
    const std::vector<Case> cases = {
        {padded, 0600, "ok"},
        {padded + " ", 0600, "The isolated desktop device identity is too large."},
        {id + "\n", 0640, "The isolated desktop device identity must be a private regular file."},
        {id + "\n", 0200, "The isolated desktop device identity must be a private regular file."},
        {"not an id\n", 0600, "The isolated desktop device identity is invalid."},
    };
    for (const auto& c : cases) {
        writeBytes(file, c.bytes, c.mode);
        EXPECT_EQ(readError(), c.error) << c.bytes.size() << " " << c.mode;
        // A bad file must stop the lookup. Falling back to the keyring or to a new id would
        // silently change the device's identity.
        auto made = DesktopCloudBridge::stableDeviceId(isolated(), kOrigin);
        if (c.error == "ok") continue;
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().code, "DESKTOP_DEVICE_ID_FAILED");
        EXPECT_EQ(fileText(file), c.bytes);
        // Clears the path for the next case and, after the last one, for the link below, which
        // could not be created over an existing file.
        fs::remove(file);
    }

    // A link in the file's place is not followed.
    writeBytes(tmp.path() / "elsewhere", id + "\n", 0600);
    // The target is a private file with a valid id, so the link itself is the only reason for the
    // refusal.
    fs::create_symlink(tmp.path() / "elsewhere", file);
    EXPECT_EQ(readError(), "The isolated desktop device identity could not be read.");
    fs::remove(file);

    // Persisting over a different stored id is a conflict that leaves it.
    writeBytes(file, id + "\n", 0600);
    auto conflict = DesktopCloudBridge::persistDeviceId("0b0e2a4c-1d3f-4e5a-8b6c-7d8e9f0a1b2c", file);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().code, "DESKTOP_DEVICE_ID_CONFLICT");
    EXPECT_EQ(conflict.error().message, "The isolated desktop device identity changed and was not replaced.");
    EXPECT_EQ(fileText(file), id + "\n");
    // Persisting the id that is already stored succeeds, so repeating the call does no harm.
    EXPECT_TRUE(DesktopCloudBridge::persistDeviceId(id, file));
    // No temporary file is left behind.
    for (const auto& entry : fs::directory_iterator(agent)) EXPECT_EQ(entry.path().filename(), "device-id");
}

TEST_F(CloudIdentityFile, FoldersMustBeTrusted) {
    const std::string id = "6f1f3c1e-8a52-4a0e-9c1b-2f4d5e6a7b8c";
    makeFolders();
    ::chmod(agent.c_str(), 0750);
    // Group read and search access on the innermost folder is enough to be refused. The mode is
    // restored afterwards so that the next failure has a single cause.
    auto persisted = DesktopCloudBridge::persistDeviceId(id, file);
    ASSERT_FALSE(persisted);
    EXPECT_EQ(persisted.error().message, "The isolated desktop device identity directory must be private.");
    ::chmod(agent.c_str(), 0700);

    ::chmod(support.c_str(), 0775);
    // Whoever can write to the parent could swap the folders below it, so private inner folders do
    // not make up for this.
    persisted = DesktopCloudBridge::persistDeviceId(id, file);
    ASSERT_FALSE(persisted);
    EXPECT_EQ(persisted.error().message, "The isolated desktop device identity parent is writable by another user.");
    ::chmod(support.c_str(), 0755);

    fs::remove_all(app);
    fs::create_directories(tmp.path() / "real");
    // The app folder is now a link to a real directory owned by the same user, and it is refused
    // for being a link.
    fs::create_symlink(tmp.path() / "real", app);
    persisted = DesktopCloudBridge::persistDeviceId(id, file);
    ASSERT_FALSE(persisted);
    EXPECT_EQ(persisted.error().message, "The isolated desktop device identity directory is not trusted.");
    // The check must come before the inner folder is made, or it would appear at the link's
    // target.
    EXPECT_FALSE(fs::exists(tmp.path() / "real" / "desktop-agent"));
}

TEST_F(CloudIdentityFile, AnotherUsersFileIsRefused) {
    // Changing a file's owner takes root, so the test is skipped for ordinary users.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
    makeFolders();
    writeBytes(file, "6f1f3c1e-8a52-4a0e-9c1b-2f4d5e6a7b8c\n", 0600);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    // Mode and content are fine and root could read the file anyway, so the refusal has to come
    // from comparing the owner.
    EXPECT_EQ(readError(), "The isolated desktop device identity must be a private regular file.");
}

}  // namespace
}  // namespace velmora::cloud_test
