// Launcher files for MCP clients and the command-line tool's link.
//
// The link is a symbolic link "velmora" in "VELMORA_CLI_INSTALL_DIR" or
// ~/.local/bin. It is written only where nothing is, or where a link of this
// user leads nowhere or into another copy of the application (or the user
// asked for it); a link already at this copy's tool is left alone. Never a
// system folder, never with raised privileges.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "agent_interface/DesktopAutomationHost.h"
#include "base/StoreFile.h"
#include "base/Uuid.h"

#include <nlohmann/json.hpp>

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOtherCopyTool = "/Resources/app/bin/velmora";

// `path` for the shell: inside apostrophes, each apostrophe written as '"'"'.
std::string quoted(const std::string& path) {
    std::string out = "'";
    for (char c : path) {
        if (c == '\'') {
            out += "'\"'\"'";
        } else {
            out.push_back(c);
        }
    }
    out.push_back('\'');
    return out;
}

// An owner-only folder of this user: made (with its parents, 0700) when it
// cannot be examined; refused with EACCES when it is anything else.
int preparePrivateFolder(const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        if (auto failure = files::makeMissingFolders(folder)) return failure->error;
        return 0;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0) return EACCES;
    return 0;
}

// A folder of the user's own: made without its parents (0755) when missing;
// when present it must be a folder of this user (its mode is the user's
// business).
bool prepareUserFolder(const fs::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        if (errno != ENOENT) return false;
        if (::mkdir(folder.c_str(), 0755) != 0) return false;
        return ::chmod(folder.c_str(), 0755) == 0;
    }
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

Json linkError(std::string_view code) { return DesktopAutomationHost::managementError(code); }

}  // namespace

fs::path DesktopAutomationHost::launcherPath() const { return applicationSupport_ / "bin" / "velmora-mcp"; }

std::optional<fs::path> DesktopAutomationHost::cliToolPath() const {
    if (!env_.resourceFolder) return std::nullopt;
    return (*env_.resourceFolder / "app" / "bin" / "velmora").lexically_normal();
}

DesktopAutomationHost::Outcome DesktopAutomationHost::writeOwnedFile(const fs::path& path, std::string_view bytes,
                                                                     unsigned mode) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return posixError(EACCES);
        // As the last start left it (the usual case): no rewrite, no flush.
        if ((info.st_mode & 07777) == mode && static_cast<std::uint64_t>(info.st_size) == bytes.size()) {
            if (auto current = files::readBounded(path, bytes.size()); current && *current == bytes) return {};
        }
    } else if (errno != ENOENT) {
        return posixError(errno);
    }
    if (!files::writeAtomically(path, bytes)) return posixError(EIO);
    if (::chmod(path.c_str(), mode) != 0) return posixError(errno);
    return {};
}

DesktopAutomationHost::Outcome DesktopAutomationHost::prepareLauncher() {
    if (!env_.resourceFolder) return posixError(ENOENT);
    const fs::path launcherFolder = applicationSupport_ / "bin";
    if (const int error = preparePrivateFolder(supportURL_)) return posixError(error);
    if (const int error = preparePrivateFolder(launcherFolder)) return posixError(error);
    // Writes of these files cut off by a killed process left their
    // temporary files; they never hold anything this host reads.
    for (const fs::path& written : {supportURL_ / "launcher.json", launcherPath(), supportURL_ / "off"}) {
        files::removeWriteLeftovers(written);
    }

    const fs::path appPath = env_.bundleRoot ? *env_.bundleRoot : env_.resourceFolder->parent_path();
    auto description = json::write(Json{{"supportDirectory", applicationSupport_.string()}, {"appPath", appPath.string()}});
    if (!description) return Failure<InterfaceError>{{std::string(kSerializationDomain), EINVAL}};
    if (auto written = writeOwnedFile(supportURL_ / "launcher.json", *description, 0600); !written) return written;

    const std::string script = "#!/bin/sh\nset -eu\nexec " + quoted((*env_.resourceFolder / "runtime" / "node").string()) +
                               " " + quoted((*env_.resourceFolder / "agent-interface" / "mcp-launcher.cjs").string()) +
                               " " + quoted((supportURL_ / "launcher.json").string()) + "\n";
    if (auto written = writeOwnedFile(launcherPath(), script, 0755); !written) return written;

    struct stat marker {};
    if (!switchIsOn() && ::lstat((supportURL_ / "off").c_str(), &marker) != 0) {
        if (auto written = writeOwnedFile(supportURL_ / "off", kOffMarkerBytes, 0600); !written) return written;
    }

    // The generic MCP server entry: pretty-printed, keys sorted.
    try {
        nlohmann::json generic;
        generic["mcpServers"]["velmora"]["command"] = launcherPath().string();
        generic["mcpServers"]["velmora"]["args"] = nlohmann::json::array();
        genericMcpJson_ = generic.dump(2);
    } catch (const nlohmann::json::exception&) {
        return Failure<InterfaceError>{{std::string(kSerializationDomain), EINVAL}};
    }

    ensureCliInstalled(false);
    return {};
}

Json DesktopAutomationHost::ensureCliInstalled(bool force) {
    // Validation builds and isolated environments keep out of the user's
    // command folder, unless an install folder is named.
    const auto namedFolder = variable("VELMORA_CLI_INSTALL_DIR");
    if (!namedFolder) {
        if (variable("VELMORA_VALIDATION_NAMESPACE") || variable("VELMORA_EXTERNAL_AGENTS_HOME")) {
            return linkError("ISOLATED_VALIDATION");
        }
        if (env_.info.boolean("VelmoraIsolatedValidation").value_or(false) &&
            !env_.info.boolean("VelmoraDesktopDev").value_or(false) &&
            !env_.info.boolean("VelmoraDailyDesktop").value_or(false) &&
            !env_.info.boolean("VelmoraPublicV1Development").value_or(false)) {
            return linkError("ISOLATED_VALIDATION");
        }
    }

    const auto tool = cliToolPath();
    struct stat toolInfo {};
    if (!tool || ::stat(tool->c_str(), &toolInfo) != 0 || !S_ISREG(toolInfo.st_mode) ||
        ::access(tool->c_str(), X_OK) != 0) {
        return linkError("APP_NOT_READY");
    }

    const fs::path installFolder =
        namedFolder && !namedFolder->empty() ? fs::path(*namedFolder) : env_.homeFolder / ".local" / "bin";
    if (!namedFolder && !prepareUserFolder(env_.homeFolder / ".local")) return linkError("CLI_INSTALL_FAILED");
    if (!prepareUserFolder(installFolder)) return linkError("CLI_INSTALL_FAILED");

    const fs::path link = installFolder / "velmora";
    const Json linked = {
        {"ok", true}, {"installed", true}, {"cliLinkPath", link.string()}, {"targetPath", tool->string()}};
    Json occupied = linkError("CLI_PATH_OCCUPIED");
    occupied["error"]["path"] = link.string();

    struct stat linkInfo {};
    if (::lstat(link.c_str(), &linkInfo) != 0) {
        if (errno != ENOENT) return linkError("CLI_INSTALL_FAILED");
        if (::symlink(tool->c_str(), link.c_str()) != 0) return linkError("CLI_INSTALL_FAILED");
        return linked;
    }
    if (!S_ISLNK(linkInfo.st_mode) || linkInfo.st_uid != ::geteuid()) return occupied;

    std::error_code error;
    fs::path destination = fs::read_symlink(link, error);
    if (error) destination.clear();
    if (destination.is_relative()) destination = installFolder / destination;
    destination = destination.lexically_normal();
    if (destination == *tool) return linked;

    struct stat destinationInfo {};
    const bool nothingThere = ::lstat(destination.c_str(), &destinationInfo) != 0 && errno == ENOENT;
    if (!force && !destination.string().ends_with(kOtherCopyTool) && !nothingThere) return occupied;

    const fs::path temporary = installFolder / (".velmora." + uuid::makeUpperCase());
    if (::symlink(tool->c_str(), temporary.c_str()) != 0) return linkError("CLI_INSTALL_FAILED");
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return linkError("CLI_INSTALL_FAILED");
    }
    return linked;
}

void DesktopAutomationHost::installCliFromMenu() {
    const Json result = ensureCliInstalled(true);
    platform::PromptContent content;
    if (json::boolean(result, "ok") == true) {
        content.style = platform::PromptStyle::Informational;
        content.messageText = text("cliInstalledTitle");
        content.informativeText = text("cliInstalledDetail");
    } else {
        content.style = platform::PromptStyle::Warning;
        content.messageText = text("cliInstallFailedTitle");
        content.informativeText = text("retry");
    }
    content.buttons = {platform::PromptButton{"OK", true}};
    content.cancelButton = 0;
    if (!env_.prompts) return;
    if (!env_.window.expired()) {
        env_.prompts->beginSheet(content, nullptr);
    } else {
        env_.prompts->runModal(content);
    }
}

}  // namespace velmora
