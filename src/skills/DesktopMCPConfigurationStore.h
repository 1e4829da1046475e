// The user's saved MCP servers: a name and an HTTPS address each (plus at most
// one entry naming the local Quelt tool service, "quelt://local"), kept in
// <Application Support>/desktop-agent/mcp-connections.json. An entry never
// holds a command, a request header or a credential: the address may carry
// no user, password, query or fragment, so nothing secret reaches the file.
//
// The file is read afresh by every operation, so another process's change is
// seen by the next call (only the parse of bytes identical to the last loaded
// file is reused). Every file access is relative to
// descriptors opened without following links: the Application Support folder
// (its path must have no link on the way), the private "desktop-agent" folder
// (owner, exactly 0700) and the file itself (regular, owner, one link,
// exactly 0600, 1 to 98,304 bytes). A file that breaks any rule makes every
// operation fail with "MCP_CONFIG_UNAVAILABLE" until it is put right outside
// the program; it is never repaired or replaced. A folder or file that is
// what it must be but could not be opened or read now (too many open files,
// an I/O error...) is not damage: the operation fails with the same code and
// `kNotReadNowMessage`, and the next operation reads it again.
//
// A change writes a temporary file in the same folder under the name every
// store's atomic write gives it (files::temporaryNameFor), syncs it, reads
// the file again and replaces it only when it still holds exactly the bytes
// the change was based on: a writer in another process is detected rather
// than overwritten. Every failure leaves the file as it was, and no
// temporary file survives an operation; the leftovers of writes cut off by a
// killed process (under that name, or the earlier ".mcp-write-<uuid>") are
// removed when the store is made.
//
// Threading contract: every public operation may be called from any thread
// (the page bridge on the main thread, MCP tool calls on background threads).
// One mutex per store serialises them, file I/O included.
//
// Errors are `DesktopMCPConfigurationError` values whose code and message the
// page receives unchanged; nothing is thrown.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Json.h"
#include "base/PrivateFiles.h"
#include "base/StoreFile.h"
#include "base/Result.h"

namespace velmora {

struct DesktopMCPConfigurationError {
    std::string code;
    std::string message;

    bool operator==(const DesktopMCPConfigurationError&) const = default;
};

class DesktopMCPConfigurationStore {
public:
    template <class T>
    using Outcome = Result<T, DesktopMCPConfigurationError>;

    static constexpr std::size_t maxServers = 32;
    static constexpr std::size_t maxFileBytes = 98'304;
    static constexpr std::size_t maxNameCharacters = 80;  // grapheme clusters
    static constexpr std::size_t maxNameBytes = 320;
    static constexpr std::size_t maxUrlBytes = 2'048;
    static constexpr std::size_t maxHostBytes = 253;

    static constexpr std::string_view kFolderName = "desktop-agent";
    static constexpr std::string_view kFileName = "mcp-connections.json";
    // The prefix of the temporary files of earlier versions (a lower-case
    // UUID followed).
    static constexpr std::string_view kFormerTempPrefix = ".mcp-write-";
    // The one address that is not an HTTPS URL: the local Quelt tool service.
    static constexpr std::string_view kQueltUrl = "quelt://local";

    static constexpr std::string_view kInvalidCode = "MCP_CONFIG_INVALID";
    static constexpr std::string_view kUnavailableCode = "MCP_CONFIG_UNAVAILABLE";
    static constexpr std::string_view kInvalidMessage =
        "请输入名称和不含认证信息的 HTTPS MCP 地址；此入口不接受命令、请求头或凭据。";
    static constexpr std::string_view kQueltExistsMessage = "Quelt 已添加。";
    static constexpr std::string_view kTooManyMessage = "最多保存 32 个 MCP 配置。";
    static constexpr std::string_view kUnavailableMessage = "MCP 配置文件无法读取或保存，原始配置未改动。";
    static constexpr std::string_view kNotReadNowMessage = "MCP 配置文件暂时无法读取，原始配置未改动，请稍后再试。";

    // Records the folder (its "." and ".." segments removed) and removes the
    // leftovers of cut-off writes from "desktop-agent" when it is there.
    explicit DesktopMCPConfigurationStore(std::filesystem::path applicationSupportURL);

    const std::filesystem::path& applicationSupportURL() const { return applicationSupportURL_; }

    // The catalog {"servers": [{"id", "name", "url", "status": "configured"}]}
    // in file order. No folder or no file: no servers.
    Outcome<Json> listMcpConfigurations();
    // {"name", "url", "id"?}: with an id the entry with that id is replaced in
    // place, without one a new entry (a fresh lower-case UUID) is appended.
    // The catalog after the save. The folder "desktop-agent" is made (0700)
    // when missing; the Application Support folder never is.
    Outcome<Json> saveMcpConfiguration(const Json& input);
    // {"id"} exactly: the catalog after the removal. Removing the last entry
    // leaves a file with no servers; the file is never deleted.
    Outcome<Json> removeMcpConfiguration(const Json& input);

    // Tests: runs once the temporary file is written and synced, before the
    // file is compared with what was loaded (where another process's write
    // would be caught). Not for concurrent use with the operations.
    void setBeforeCompareForTesting(std::function<void()> hook) { beforeCompare_ = std::move(hook); }
    // Tests: the pauses between the tries of a read that failed on the
    // system, and how they are waited (`retryPauses`, `pause`).
    void setReadingForTesting(files::StoreReadOptions reading) { reading_ = std::move(reading); }

private:
    struct Server {
        std::string id;
        std::string name;  // trimmed
        std::string url;   // exactly as given
    };
    struct Loaded {
        std::vector<Server> servers;
        std::optional<std::string> bytes;  // the file's exact bytes; none without a file
    };

    // The "desktop-agent" folder, or none when it (or the Application
    // Support folder) is missing and may not be made.
    // Folders or a file that could not be opened or read on the system (too
    // many open files, an I/O error...) are tried again within the call, as
    // every store's read is (files::retryReadWhilePassing).
    Outcome<std::optional<files::UniqueFd>> openDirectory(bool create) const;
    Outcome<std::optional<files::UniqueFd>> openDirectoryOnce(bool create) const;
    // The file's bytes; none when there is no file.
    Outcome<std::optional<std::string>> read(int directory) const;
    static Outcome<std::optional<std::string>> readOnce(int directory);
    // What the file holds now. The entries stay valid until the next
    // operation (all of them run under `lock_`).
    Outcome<const Loaded*> load(int directory);
    static Outcome<Server> validate(const std::string& id, const std::string& name, const std::string& url);
    static bool validID(std::string_view id);
    static bool validHttpsUrl(std::string_view url);
    Outcome<void> persist(const std::vector<Server>& servers, int directory,
                          const std::optional<std::string>& original) const;
    static Json catalog(const std::vector<Server>& servers);

    const std::filesystem::path applicationSupportURL_;
    std::mutex lock_;
    std::function<void()> beforeCompare_;
    files::StoreReadOptions reading_;
    // The last file that loaded, bytes and entries (under `lock_`). Every
    // operation still reads the file whole; an exact byte match only spares
    // parsing and checking it again.
    std::optional<Loaded> lastLoaded_;
    // What a missing file holds: no entries and no bytes.
    const Loaded noFile_;
};

}  // namespace velmora
