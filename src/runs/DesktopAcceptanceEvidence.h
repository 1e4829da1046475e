// The acceptance evidence log: an opt-in JSON-lines file in which the host
// records a sanitised trace of an acceptance run (its own events, title
// attempts, and a reduction of agent runs' runtime events). Only allow-listed
// keys with checked values reach the file.
//
// The log is on only when an outside harness placed an owner-only marker
// ("acceptance-run-id") in the desktop-agent folder before the host was
// built; the application never writes it. The de-duplication and failure
// tables are kept whether or not the file is on.
//
// Threads: any thread but the evidence queue. Records are built without a
// lock; appends run synchronously on the host's serial evidence queue, so
// lines never interleave and a caller returns after its line is written. The
// key sets and the failure table change only under one lock.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/Dispatch.h"
#include "base/Json.h"
#include "interfaces/DesktopAcceptanceEvidenceSeam.h"

namespace velmora {

class DesktopAcceptanceEvidence final : public DesktopAcceptanceEvidenceSeam {
public:
    // Hands an event to the host's whole recording (diagnostics first, then
    // this log's `recordEvent`).
    using RecordThroughHost = std::function<void(const Json& event)>;

    // `file`: the evidence file, or nothing to write none.
    DesktopAcceptanceEvidence(std::optional<std::filesystem::path> file, std::shared_ptr<dispatch::Queue> queue,
                              RecordThroughHost recordThroughHost);

    // The evidence file the marker in `applicationSupport`/desktop-agent
    // names, or nothing when the marker is missing, a link, not a regular
    // file, open to group or others, another user's, or names no valid run.
    static std::optional<std::filesystem::path> evidenceURL(const std::filesystem::path& applicationSupport);

    void recordEvent(const Json& event) override;
    void recordRuntimeEvents(const Json& events, const Json& result, const std::string& runId) override;
    void recordRuntimePage(const RunPage& page, const std::string& runId) override;

    // True the first time a key (or, with `terminalRun`, a run's terminal
    // event) is claimed. Each set keeps its latest claims: beyond its bound
    // the oldest are forgotten.
    bool claimRuntimeEvent(const std::string& key, const std::optional<std::string>& terminalRun);

    const std::optional<std::filesystem::path>& file() const { return file_; }

    // The line's object for an event recorded at `nowMillis`, or nothing when
    // the event is not recorded.
    static std::optional<Json> record(const Json& event, double nowMillis);
    // A number whose integer value v is 0 <= v <= maximum and equals it.
    static std::optional<std::int64_t> boundedInteger(const Json* value, std::int64_t maximum);
    static Json transportDiagnostics(const Json* value);
    static Json runtimeUsage(const Json* value);

    static constexpr std::size_t kMaxLineBytes = 4095;
    static constexpr std::size_t kMaxEventKeys = 512;
    static constexpr std::size_t kMaxTerminalRuns = 256;
    static constexpr std::size_t kMaxFailures = 128;

private:
    // One runtime event of a reply; then the reply itself (its terminal
    // record).
    void recordRuntimeEvent(const Json& event, const std::string& runId);
    void recordRuntimeResult(const Json& result, const std::string& runId);

    void append(const std::string& line);

    std::optional<std::filesystem::path> file_;
    std::shared_ptr<dispatch::Queue> queue_;
    RecordThroughHost recordThroughHost_;
    std::mutex dedupLock_;
    std::unordered_set<std::string> eventKeys_;
    std::unordered_set<std::string> terminalRuns_;
    // The claims of each set, oldest first: a full set lets its oldest go.
    std::deque<std::string> eventKeyOrder_;
    std::deque<std::string> terminalRunOrder_;
    std::map<std::string, Json> failures_;
};

}  // namespace velmora
