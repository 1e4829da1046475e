// The app-library mutation journal: every write an agent run makes to the
// page's app library ("copies") is recorded on disk before it reaches the
// page, with its approval and outcome, so that a retry of the same operation
// returns the recorded outcome (or asks the page for its receipt) instead of
// writing twice, and an operation whose outcome is still open blocks new ones
// of the same account and conversation.
//
// Files under `root` (0700): ".lock", held with `flock` for one access at a
// time across processes, and one "<scope>.json" per account and
// conversation: a JSON array of records in canonical JSON (sorted keys,
// compact, "/" as "\/"), 0600. Records are appended in creation order and
// never removed.
//
// Thread safety: `execute` runs on a worker thread. Each journal access holds
// the in-process mutex, then the `flock`; the callbacks never run while
// either is held.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/Json.h"
#include "interfaces/DesktopAppLibraryMutationSeam.h"

namespace velmora {

class DesktopAppLibraryMutation final : public DesktopAppLibraryMutationSeam {
public:
    // Milliseconds since 1970.
    using Clock = std::function<double()>;

    // Touches no file. Without a clock, the process's wall clock
    // (dispatch::nowMillis).
    explicit DesktopAppLibraryMutation(std::filesystem::path root, Clock now = {});

    // Whether an input object follows the mutation input rules.
    static bool valid(const Json& input);

    Json execute(const std::string& owner, const std::string& conversation, const Json& input,
                 const Current& current, const Authorize& authorize, const Dispatch& dispatch) override;

    // The mark of the records this object prepared.
    const std::string& instance() const { return instance_; }
    // The journal file of an owner and conversation.
    std::filesystem::path journalPath(const std::string& owner, const std::string& conversation) const;

    // A page receipt as returned to the caller: the entry's operation ids
    // copied in, and an error when the record was deleted or its revision
    // moved on since the commit.
    static Json verifiedReceipt(Json receipt, const Json& entry);

    // A longest journal file read (a larger one is an error).
    static constexpr std::size_t kMaximumJournalBytes = 16 * 1024 * 1024;
    // How long after a dispatch a missing receipt still means "unknown".
    static constexpr double kDispatchWindowMillis = 9000;

private:
    // An access's body edits the records: it lists the index of every record
    // it changed in place in `changed`, and records it appends count as
    // changed; a failure code ends the access with nothing written.
    using Body = std::function<std::optional<std::string>(Json& records, std::vector<std::size_t>& changed)>;

    struct Begun {
        Json entry;
        bool fresh = false;
    };

    std::optional<std::string> journal(const std::string& scope, const Body& body);
    std::optional<std::string> begin(const std::string& scope, const Json& input, Begun& begun);
    std::optional<std::string> transition(const std::string& scope, const std::string& key, const std::string& from,
                                          const std::string& to, const Json* result,
                                          std::optional<double> deadline);

    // The last journal this object read or wrote, parsed: an access whose
    // file still holds exactly these bytes skips parsing them again (a write
    // of one operation reads its journal three times), and its write copies
    // the text of every record it did not change from `bytes` instead of
    // writing it again. `ends` holds where each record's canonical text ends
    // in `bytes`, or nothing when `bytes` were read and never written by this
    // object (their layout is then unknown). Guarded by `lock_`.
    struct Parsed {
        std::string scope;
        std::string bytes;
        Json records;
        std::vector<std::size_t> ends;
    };

    std::filesystem::path root_;
    Clock now_;
    std::string instance_;
    std::mutex lock_;
    std::optional<Parsed> parsed_;
    // The scopes whose cut-off writes this object removed (at its first
    // write of each). Guarded by `lock_`.
    std::set<std::string> tidiedScopes_;
};

}  // namespace velmora
