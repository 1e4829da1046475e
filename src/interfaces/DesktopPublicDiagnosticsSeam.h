// What the agent host asks of the redacted diagnostics store (public build
// only): recording every event it emits, and the diagnostics page methods.
//
// Thread safety: every operation may be called from any thread; the store
// serialises them. Times are wall-clock milliseconds since 1970.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/Json.h"
#include "base/Result.h"

namespace velmora {

class DesktopPublicDiagnosticsSeam {
public:
    virtual ~DesktopPublicDiagnosticsSeam() = default;
    // Appends a whitelisted line when diagnostics are enabled; ignores other
    // events. Never fails.
    virtual void record(const Json& event, double nowMillis) = 0;
    // {"enabled", "retentionDays", "diskBytes", "error"}; makes the folder.
    virtual Json snapshot(double nowMillis) = 0;
    // Switches recording and returns the snapshot after the change; an error
    // when the switch cannot be stored (it stays as it was).
    virtual Result<Json> setEnabled(bool enabled, double nowMillis) = 0;
    // One page of rows, newest first: {"enabled", "rows", "nextCursor",
    // "retentionDays", "error"}. Blocks while it reads.
    virtual Json recent(std::int64_t limit, const std::optional<std::string>& cursor,
                        const std::optional<std::string>& runId, double nowMillis) = 0;
    // The folder the store writes.
    virtual std::filesystem::path folderURL() const = 0;
};

}  // namespace velmora
