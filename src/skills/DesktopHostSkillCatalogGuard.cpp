// The protected-folder guard of host skill walks: whether a link leads into a
// folder where an access may block, and a probe in a separate process that
// tells whether such access answers in time.
#include <array>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

#include "base/ChildProcess.h"
#include "base/Dispatch.h"
#include "base/PrivateFiles.h"
#include "base/Unicode.h"
#include "skills/DesktopHostSkillCatalog.h"

namespace velmora {

namespace fs = std::filesystem;

bool DesktopHostSkillCatalog::isProtectedJumpTarget(const std::string& path) const {
    if (protectedPrefixes_.empty() || path.empty()) return false;
    const std::string standard = standardized(fs::path(path)).string();
    for (const std::string& prefix : protectedPrefixes_) {
        if (standard == prefix) return true;
        if (standard.size() > prefix.size() && standard.compare(0, prefix.size(), prefix) == 0 &&
            standard[prefix.size()] == '/') {
            return true;
        }
    }
    return false;
}

std::optional<std::string> DesktopHostSkillCatalog::protectedSymlinkTarget(const fs::path& entry) const {
    if (protectedPrefixes_.empty()) return std::nullopt;
    fs::path current = entry;
    for (int hop = 0; hop < maxLinkHops; ++hop) {
        std::array<char, maxLinkTextBytes + 1> buffer{};
        const ssize_t n = ::readlink(current.c_str(), buffer.data(), maxLinkTextBytes);
        if (n <= 0) return std::nullopt;
        const std::string text = unicode::replacingInvalidUtf8(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        const fs::path target = standardized(text.front() == '/' ? fs::path(text) : current.parent_path() / text);
        if (isProtectedJumpTarget(target.string())) return target.string();

        // The target's folder may itself be reached through links.
        fs::path parent = target.parent_path();
        if (!isProtectedJumpTarget(parent.string())) {
            if (auto resolved = files::resolvedPath(parent)) parent = *resolved;
        }
        const fs::path candidate = standardized(parent / target.filename());
        if (isProtectedJumpTarget(candidate.string())) return candidate.string();

        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
        current = candidate;
    }
    return std::nullopt;
}

bool DesktopHostSkillCatalog::canProbeProtectedWithoutBlocking(const std::string& samplePath) {
    if (dispatch::monotonicNow() < protectedProbeCooldownUntil_) return false;
    ChildProcess::Options probe;
    probe.executable = options_.probeProgram;
    probe.arguments = {"-f", "%m", samplePath};
    probe.environment = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    // The application's child-process helper: null standard streams, nothing
    // else inherited, and a watcher thread that reaps the child whenever it
    // ends, so a probe stuck in the file system (where even SIGKILL waits)
    // never holds this thread beyond the time limit.
    auto started = ChildProcess::launch(probe, nullptr);
    if (!started) return false;
    const auto& child = *started;
    if (!child->waitUntilExit(protectedProbeTimeoutSeconds)) {
        if (child->processIdentifier() > 0) child->kill();
        protectedProbeCooldownUntil_ = dispatch::monotonicNow() + protectedProbeCooldownSeconds;
        return false;
    }
    protectedProbeCooldownUntil_ = -std::numeric_limits<double>::infinity();
    return true;
}

}  // namespace velmora
