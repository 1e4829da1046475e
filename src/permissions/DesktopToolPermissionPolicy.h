// The tool permission policy: per signed-in account, the permission mode and
// two extra consents (the Quelt browser tool's JavaScript, MCP tools without a
// prompt), kept in user defaults; whether a tool may run without asking; and
// a revision that counts every change, so that an approval shown under older
// rules is decided again.
//
// Thread safety: every operation may be called from any thread (page
// handlers and prompts on the main thread, approval checks of metered runs
// and the cloud bridge elsewhere). One mutex guards all state; each
// operation takes it for its own duration and user-defaults writes happen
// under it. A change that cannot be written to user defaults changes nothing
// (not even the revision) and is reported, except a mode change its caller
// wants in force even unsaved (a narrowing of access): the user defaults keep
// that one in force for the rest of the process, also when the account is
// activated again, and write it with the next change they save. The read accessors take it once
// per value, so a descriptor taken during a change may mix values from
// before and after it; the revision it carries tells.
//
// User defaults (the account key is the prefix and the standard, padded
// Base64 of the account id's UTF-8 bytes; the current key is the account key
// while an account is active, else "VelmoraToolPermissionMode"):
//   "VelmoraToolPermissionMode"                    mode while no account is
//                                                  active; also the legacy mode
//                                                  copied once to the first
//                                                  account activated
//   "VelmoraToolPermissionMode.account.<Base64>"   the account's mode
//   <current key> + ".queltDisclosure"             integer, consent when > 0
//   <current key> + ".mcpDisclosure"               boolean
//   "VelmoraToolPermissionMode.migrated"           the legacy copy was made
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "base/UserDefaults.h"
#include "permissions/DesktopToolPermissionMode.h"

namespace velmora {

// The snapshot of the policy that the page reads.
struct DesktopToolPermissionDescriptor {
    DesktopToolPermissionMode mode = DesktopToolPermissionMode::ask;
    std::optional<std::string> rootId;  // present only when workspaceBound
    std::int64_t generation = 0;
    bool workspaceBound = false;
    bool queltAuthorized = false;
    bool mcpAuthorized = false;
    std::int64_t revision = 0;

    bool operator==(const DesktopToolPermissionDescriptor&) const = default;
    // The page form: "mode", "rootId" (or null), "generation",
    // "workspaceBound", "scope", "persistent", "accountScoped",
    // "queltAuthorized", "mcpAuthorized", "revision", "availableModes".
    Json dictionary() const;
};

class DesktopToolPermissionPolicy {
public:
    static constexpr std::string_view kModeKey = "VelmoraToolPermissionMode";
    static constexpr std::string_view kAccountKeyPrefix = "VelmoraToolPermissionMode.account.";
    static constexpr std::string_view kMigratedKey = "VelmoraToolPermissionMode.migrated";
    static constexpr std::string_view kQueltSuffix = ".queltDisclosure";
    static constexpr std::string_view kMcpSuffix = ".mcpDisclosure";
    static constexpr std::int64_t kMaxGeneration = 2147483647;
    static constexpr std::size_t kMaxRootIdLength = 160;

    // Reads the mode stored under "VelmoraToolPermissionMode" (ask when
    // missing or unparsable); no account, no consents, revision 0. A
    // narrowing an earlier run lost makes every stored mode ask first (see
    // comeUpNarrow).
    // `defaults` must outlive the policy.
    explicit DesktopToolPermissionPolicy(UserDefaults& defaults);
    DesktopToolPermissionPolicy(const DesktopToolPermissionPolicy&) = delete;
    DesktopToolPermissionPolicy& operator=(const DesktopToolPermissionPolicy&) = delete;

    // Follows the signed-in account (none: signed out). A change of account
    // adds 1 to the revision; the same account changes nothing.
    void activate(const std::optional<std::string>& accountId);

    DesktopToolPermissionMode currentMode() const;
    std::int64_t revision() const;
    bool queltAuthorized() const;
    bool mcpAuthorized() const;

    // Sets and stores the mode for the current key (the mode and its consents
    // in one write); +1 revision even when the mode does not change. Full
    // access grants the Quelt consent; any other mode withdraws both
    // consents. When the write fails the error is returned and nothing
    // changes, unless `evenUnsaved`: then the mode is in force all the same
    // (the user defaults keep it until a later save writes it, see above)
    // and the error still returned.
    Status setMode(DesktopToolPermissionMode mode, bool evenUnsaved = false);
    // Records the MCP consent for the current key; +1 revision.
    Status authorizeMcp();
    // What became of a mode kept in force unsaved (see UserDefaults::kept).
    UserDefaults::Kept keptUnsaved() const { return defaults_.kept(); }

    // Whether the mode in force lets `tool` run without a prompt.
    bool modeAllows(std::string_view tool) const;
    // The auto-approval test of a run's tool call: a generation in
    // 1...2^31-1, a valid root id unless the tool needs none, and the mode.
    bool shouldAutoApprove(std::string_view tool, const std::optional<std::string>& rootId,
                           std::int64_t generation) const;
    DesktopToolPermissionDescriptor descriptor(const std::optional<std::string>& rootId,
                                               std::int64_t generation) const;

    // Present, 1 to 160 characters of [A-Za-z0-9._:-].
    static bool validRootId(const std::optional<std::string>& rootId);
    static bool validGeneration(std::int64_t generation) { return generation >= 1 && generation <= kMaxGeneration; }
    // "VelmoraToolPermissionMode.account." + Base64 of the id.
    static std::string accountKey(std::string_view accountId);

private:
    // At creation, when the user defaults lost a narrowing of an earlier run
    // without a record of it: every stored mode (the signed-out one and each
    // account's) becomes ask, its consents withdrawn, kept in force like any
    // narrowing; the settings' notice tells the page.
    void comeUpNarrow();
    // The key the mode and consents of the current account are stored under.
    std::string currentKeyLocked() const;
    DesktopToolPermissionMode storedModeLocked(std::string_view key) const;

    mutable std::mutex lock_;
    UserDefaults& defaults_;
    DesktopToolPermissionMode mode_;
    std::optional<std::string> account_;
    bool queltConsent_ = false;
    bool mcpConsent_ = false;
    std::int64_t revision_ = 0;
};

}  // namespace velmora
