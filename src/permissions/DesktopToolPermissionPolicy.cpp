/*
 * Decides whether a tool may run without a prompt, and keeps the mode and two consents behind that
 * decision in step with user defaults. The members hold what is in force: activate() loads them
 * for an account, setMode() and authorizeMcp() write the store first and the members afterwards,
 * and the approval tests read the members alone. The helpers ending in Locked take no lock
 * themselves; they run under the caller's, or during construction. The public accessors do lock,
 * and the mutex is not recursive, so they must not be called while it is held.
 */
#include "permissions/DesktopToolPermissionPolicy.h"

#include <algorithm>
#include <array>

#include "base/Crypto.h"
#include "base/SystemLog.h"

namespace velmora {

namespace {

using Mode = DesktopToolPermissionMode;

// The only tools the policy can ever allow without asking.
constexpr std::array<std::string_view, 12> kLocalTools = {
    "read", "grep", "find", "ls", "write", "edit", "bash", "quelt_browser", "browser", "app_library",
    "app_library_write", "mcp"};
// The tools the workspace mode allows.
constexpr std::array<std::string_view, 2> kMutationTools = {"write", "edit"};
// Tools that need no workspace root to be allowed.
constexpr std::array<std::string_view, 5> kRootExemptTools = {"browser", "quelt_browser", "app_library",
                                                              "app_library_write", "mcp"};

template <std::size_t N>
bool among(const std::array<std::string_view, N>& set, std::string_view tool) {
    return std::find(set.begin(), set.end(), tool) != set.end();
}

}  // namespace

// --- Descriptor --------------------------------------------------------------

Json DesktopToolPermissionDescriptor::dictionary() const {
    // The scope follows the mode alone: ask and workspace both give "selected-workspace", even
    // when no workspace is bound. A missing root is written as null, so the key is present either
    // way.
    return Json{{"mode", tool_permission_mode::rawValue(mode)},
                {"rootId", rootId ? Json(*rootId) : Json(nullptr)},
                {"generation", generation},
                {"workspaceBound", workspaceBound},
                {"scope", mode == Mode::full ? "local-computer" : "selected-workspace"},
                {"persistent", true},
                {"accountScoped", true},
                {"queltAuthorized", queltAuthorized},
                {"mcpAuthorized", mcpAuthorized},
                {"revision", revision},
                {"availableModes", tool_permission_mode::catalog()}};
}

// --- Policy ------------------------------------------------------------------

DesktopToolPermissionPolicy::DesktopToolPermissionPolicy(UserDefaults& defaults)
    : defaults_(defaults), mode_(storedModeLocked(kModeKey)) {
    // mode_ has already been read through defaults_, which works because defaults_ is declared
    // before it.
    if (defaults_.keptLost()) comeUpNarrow();
}

void DesktopToolPermissionPolicy::comeUpNarrow() {
    // Which mode a lost narrowing chose is not known: every stored mode is
    // ask from now on, never wider than what the user chose.
    UserDefaults::Change change;
    for (const std::string& key : defaults_.keys(kModeKey)) {
        // Lets through account keys with no further dot. "VelmoraToolPermissionMode.account.YWJj"
        // passes; the same key with ".mcpDisclosure", or the ".migrated" marker, does not, so no
        // mode is written over a consent or the marker.
        const bool accountMode = key.compare(0, kAccountKeyPrefix.size(), kAccountKeyPrefix) == 0 &&
                                 key.find('.', kAccountKeyPrefix.size()) == std::string::npos;  // Base64 has none
        if (key != kModeKey && !accountMode) continue;
        change.emplace_back(key, Json(std::string(tool_permission_mode::rawValue(Mode::ask))));
        // The consents go in the same change as the mode. An MCP consent left at true would count
        // again once the mode returned to full, because setMode() does not clear it then.
        change.emplace_back(key + std::string(kQueltSuffix), Json(0));
        change.emplace_back(key + std::string(kMcpSuffix), Json(false));
    }
    if (!change.empty()) {
        if (Status stored = defaults_.update(change, UserDefaults::IfUnsaved::keepInForce); !stored) {
            systemLog(LogLevel::Warning, "The tool permission modes put back to ask could not be saved yet: " +
                                             stored.error().message);
        }
    }
    // Comes after the update, so the loss is not acknowledged before the narrowed modes were
    // handed to the store.
    defaults_.acknowledgeLost();
    systemLog(LogLevel::Warning, "A narrowing of tool access was lost by the last run: every mode is ask.");
    // The constructor read mode_ before the reset, so it is read again here.
    mode_ = storedModeLocked(kModeKey);
}

// Encoding keeps dots in an id from being mistaken for a suffix: "a.b" becomes "YS5i".
// comeUpNarrow() relies on this to tell mode keys from consent keys.
std::string DesktopToolPermissionPolicy::accountKey(std::string_view accountId) {
    return std::string(kAccountKeyPrefix) + crypto::base64Encode(accountId);
}

bool DesktopToolPermissionPolicy::validRootId(const std::optional<std::string>& rootId) {
    // The presence test must stay first, since the others dereference the optional. "my-repo:1" is
    // valid; "a/b", an empty id and one of 161 characters are not.
    if (!rootId || rootId->empty() || rootId->size() > kMaxRootIdLength) return false;
    // ASCII only, so bytes and characters are the same count.
    return std::all_of(rootId->begin(), rootId->end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == ':' || c == '-';
    });
}

std::string DesktopToolPermissionPolicy::currentKeyLocked() const {
    return account_ ? accountKey(*account_) : std::string(kModeKey);
}

// Missing and unreadable values both give ask: " Workspace " reads as workspace, "everything" as
// ask.
Mode DesktopToolPermissionPolicy::storedModeLocked(std::string_view key) const {
    return tool_permission_mode::parse(defaults_.string(key)).value_or(tool_permission_mode::defaultMode);
}

void DesktopToolPermissionPolicy::activate(const std::optional<std::string>& accountId) {
    std::lock_guard<std::mutex> guard(lock_);
    // Two empty optionals are equal too, so a first call while signed out returns here and keeps
    // the mode the constructor loaded.
    if (accountId == account_) return;
    account_ = accountId;
    ++revision_;
    if (!account_) {
        // Signing out puts ask in force without reading what is stored under the signed-out key.
        mode_ = Mode::ask;
        queltConsent_ = false;
        mcpConsent_ = false;
        return;
    }
    const std::string key = accountKey(*account_);
    // With a legacy mode of workspace, account A with nothing stored receives it and the marker is
    // set; account B, also without a mode, then starts in ask. An account that already has a mode
    // skips the copy and leaves the marker as it was.
    if (!defaults_.string(key) && defaults_.boolean(kMigratedKey) != true) {
        // The mode chosen before modes were kept per account goes to the first
        // account activated, once per user-defaults domain. Not stored, it is
        // not used either (the account starts in ask) and is copied at the
        // next activation.
        const std::string legacy(tool_permission_mode::rawValue(storedModeLocked(kModeKey)));
        // Mode and marker share one update, so the marker is not set by a separate write that
        // could succeed without the copy.
        if (Status stored = defaults_.update({{key, Json(legacy)}, {std::string(kMigratedKey), Json(true)}}); !stored) {
            systemLog(LogLevel::Warning, "The tool permission mode could not be copied to the account: " +
                                             stored.error().message);
        }
    }
    mode_ = storedModeLocked(key);
    // The copy above writes no consent. An account that has just received full from it, with no
    // consent stored of its own, is still asked for quelt_browser until setMode() is called with
    // full.
    queltConsent_ = defaults_.number(key + std::string(kQueltSuffix)).value_or(0) > 0;
    // (A mode put in force unsaved is what the store reads back: the file's
    // would be the one given up.)
    mcpConsent_ = defaults_.boolean(key + std::string(kMcpSuffix)).value_or(false);
}

Mode DesktopToolPermissionPolicy::currentMode() const {
    std::lock_guard<std::mutex> guard(lock_);
    return mode_;
}

std::int64_t DesktopToolPermissionPolicy::revision() const {
    std::lock_guard<std::mutex> guard(lock_);
    return revision_;
}

bool DesktopToolPermissionPolicy::queltAuthorized() const {
    std::lock_guard<std::mutex> guard(lock_);
    return queltConsent_;
}

bool DesktopToolPermissionPolicy::mcpAuthorized() const {
    std::lock_guard<std::mutex> guard(lock_);
    return mcpConsent_;
}

Status DesktopToolPermissionPolicy::setMode(Mode mode, bool evenUnsaved) {
    std::lock_guard<std::mutex> guard(lock_);
    const bool quelt = mode == Mode::full;
    const std::string key = currentKeyLocked();
    UserDefaults::Change change{{key, Json(std::string(tool_permission_mode::rawValue(mode)))},
                                {key + std::string(kQueltSuffix), Json(quelt ? 1 : 0)}};
    // On full the stored MCP consent is left alone, so choosing full again keeps it. Any narrower
    // mode clears it, and a later return to full needs authorizeMcp() once more.
    if (mode != Mode::full) change.emplace_back(key + std::string(kMcpSuffix), Json(false));
    // In force unsaved, the store writes it with its next saved change.
    Status stored = defaults_.update(change, evenUnsaved ? UserDefaults::IfUnsaved::keepInForce
                                                         : UserDefaults::IfUnsaved::discard);
    // Leaving before the members are touched keeps them equal to the store. With evenUnsaved the
    // change goes on, and the error is still returned at the end.
    if (!stored && !evenUnsaved) return stored;
    mode_ = mode;
    ++revision_;
    queltConsent_ = quelt;
    if (mode != Mode::full) mcpConsent_ = false;
    return stored;
}

Status DesktopToolPermissionPolicy::authorizeMcp() {
    std::lock_guard<std::mutex> guard(lock_);
    // The mode is not checked here: the consent is recorded under any mode, but modeAllows()
    // counts it only under full.
    if (Status stored = defaults_.set(currentKeyLocked() + std::string(kMcpSuffix), true); !stored) return stored;
    mcpConsent_ = true;
    ++revision_;
    return {};
}

bool DesktopToolPermissionPolicy::modeAllows(std::string_view tool) const {
    std::lock_guard<std::mutex> guard(lock_);
    // A tool name not on the list is refused in every mode, full included.
    if (!among(kLocalTools, tool)) return false;
    // Handled before the switch, because the full case would let "mcp" through without its
    // consent.
    if (tool == "mcp") return mode_ == Mode::full && mcpConsent_;
    switch (mode_) {
    case Mode::ask: return false;
    // "write" and "edit" pass; "read" is refused here just like "bash", as the list holds only
    // those two.
    case Mode::workspace: return among(kMutationTools, tool);
    case Mode::full: return tool != "quelt_browser" || queltConsent_;
    }
    return false;
}

bool DesktopToolPermissionPolicy::shouldAutoApprove(std::string_view tool, const std::optional<std::string>& rootId,
                                                    std::int64_t generation) const {
    if (!validGeneration(generation)) return false;
    // Under full with generation 5 and no root, "browser" goes on to the mode test while "bash" is
    // refused. With generation 0 neither gets this far.
    if (!validRootId(rootId) && !among(kRootExemptTools, tool)) return false;
    return modeAllows(tool);
}

DesktopToolPermissionDescriptor DesktopToolPermissionPolicy::descriptor(const std::optional<std::string>& rootId,
                                                                        std::int64_t generation) const {
    DesktopToolPermissionDescriptor d;
    // Both checks must pass before the root is shown: root "ws1" with generation 0 gives
    // workspaceBound false and no rootId, while the generation is still reported as given. Mode
    // and consents are filled in either way.
    d.workspaceBound = validRootId(rootId) && validGeneration(generation);
    if (d.workspaceBound) d.rootId = rootId;
    d.generation = generation;
    d.mode = currentMode();
    d.queltAuthorized = queltAuthorized();
    d.mcpAuthorized = mcpAuthorized();
    d.revision = revision();
    return d;
}

}  // namespace velmora
