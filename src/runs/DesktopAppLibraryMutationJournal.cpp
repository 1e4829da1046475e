// The journal's file access, begin and transitions. Each access is one
// read-modify-write of a scope's file under the in-process mutex and the
// directory's `flock`; nothing is written when the body fails or changes
// nothing.
#include <cerrno>
#include <utility>

#include "base/CanonicalJson.h"
#include "base/FileLock.h"
#include "base/PrivateFiles.h"
#include "base/StoreFile.h"
#include "base/Unicode.h"
#include "runs/DesktopAppLibraryMutation.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnknown = "APP_MUTATION_UNKNOWN";
constexpr std::string_view kUnavailable = "APP_JOURNAL_UNAVAILABLE";
constexpr std::string_view kCorrupt = "APP_JOURNAL_CORRUPT";
constexpr std::string_view kChanged = "APP_OPERATION_CHANGED";

// Whether a record's member `key` is the string `value` (read in place: the
// loops below look at every record of the journal).
bool is(const Json& record, std::string_view key, std::string_view value) {
    const Json* member = json::member(record, key);
    return member && member->is_string() && member->get_ref<const std::string&>() == value;
}

bool hasString(const Json& record, std::string_view key) {
    const Json* member = json::member(record, key);
    return member && member->is_string();
}

bool wellFormedRecord(const Json& record) {
    return record.is_object() && hasString(record, "operationKey") && hasString(record, "digest") &&
           hasString(record, "status");
}

bool hasStatus(const Json& record, std::string_view status) { return is(record, "status", status); }

bool open(const Json& record) { return hasStatus(record, "prepared") || hasStatus(record, "dispatching"); }

// The canonical text of an array of records, the same bytes as
// `canonical::canonicalJson(records)`, and where each record's text ends in
// it. The text of a record neither listed in `changed` nor appended (index
// `kept` and up) is copied from `previous`, whose records end at
// `previousEnds`; with no such layout every record is written.
std::optional<std::string> canonicalRecords(const Json& records, std::size_t kept, std::vector<std::size_t> changed,
                                            const std::string& previous,
                                            const std::vector<std::size_t>& previousEnds,
                                            std::vector<std::size_t>& ends) {
    const bool reuse = previousEnds.size() == kept && kept <= records.size();
    std::vector<bool> fresh(records.size(), !reuse);
    for (std::size_t index : changed) {
        if (index < fresh.size()) fresh[index] = true;
    }
    for (std::size_t index = kept; index < fresh.size(); ++index) fresh[index] = true;

    std::string out;
    out.reserve(previous.size() + 4096);
    out.push_back('[');
    ends.clear();
    ends.reserve(records.size());
    for (std::size_t index = 0; index < records.size(); ++index) {
        if (index != 0) out.push_back(',');
        if (fresh[index]) {
            auto text = canonical::canonicalJson(records[index]);
            if (!text) return std::nullopt;
            out += *text;
        } else {
            const std::size_t begin = index == 0 ? 1 : previousEnds[index - 1] + 1;
            out.append(previous, begin, previousEnds[index] - begin);
        }
        ends.push_back(out.size());
    }
    out.push_back(']');
    return out;
}

}  // namespace

std::optional<std::string> DesktopAppLibraryMutation::journal(const std::string& scope, const Body& body) {
    std::lock_guard guard(lock_);
    if (files::makeMissingFolders(root_)) return std::string(kUnknown);
    auto held = files::FileLock::acquire(root_ / ".lock");
    if (!held) return std::string(kUnavailable);

    const fs::path path = root_ / (scope + ".json");
    Json records = Json::array();
    // Owner-only, no link followed, bounded: a journal that another user or a
    // link put there is a file-system error like an unreadable one. A file
    // that still holds what this object last read or wrote is compared, not
    // read and parsed again.
    auto holds = [&path](const std::string& bytes) {
        auto same = files::holdsExactly(path, bytes, true);
        return same && *same;
    };
    std::optional<Parsed> last = std::exchange(parsed_, std::nullopt);
    std::optional<std::string> onDisk;  // the file's bytes, when it exists
    std::vector<std::size_t> ends;
    const bool unchanged = last && last->scope == scope && holds(last->bytes);
    if (unchanged) {
        records = std::move(last->records);
        ends = std::move(last->ends);
        onDisk = std::move(last->bytes);
    } else {
        auto read = files::readBounded(path, kMaximumJournalBytes, true);
        if (read) {
            auto parsed = json::parse(*read);
            if (!parsed) return std::string(kUnknown);
            if (!parsed->is_array()) return std::string(kCorrupt);
            for (const auto& record : *parsed) {
                if (!wellFormedRecord(record)) return std::string(kCorrupt);
            }
            records = std::move(*parsed);
            onDisk = std::move(*read);
        } else if (read.error().code != "FILE_NOT_FOUND") {
            return std::string(kUnknown);
        }
    }

    // The body reports the records it changed: the file is rewritten
    // exactly when its canonical bytes would change. A failed body may have
    // changed the records in memory, so they are not kept.
    const std::size_t kept = records.size();
    std::vector<std::size_t> changed;
    if (auto failed = body(records, changed)) return failed;
    if (changed.empty() && records.size() == kept) {
        if (onDisk) parsed_ = Parsed{scope, std::move(*onDisk), std::move(records), std::move(ends)};
        return std::nullopt;
    }

    std::vector<std::size_t> written;
    const std::string none;
    auto bytes = canonicalRecords(records, kept, std::move(changed), onDisk ? *onDisk : none, ends, written);
    if (!bytes) return std::string(kUnknown);
    // Writes of this scope cut off by a killed process left their temporary
    // files (each as large as the journal); they go before this process's
    // first write of it. Every writer holds the lock: none is in progress.
    if (tidiedScopes_.insert(scope).second) files::removeWriteLeftovers(path);
    if (!files::writeAtomically(path, *bytes)) return std::string(kUnknown);
    // Read back: what the file holds now must be what was written.
    if (!holds(*bytes)) return std::string(kUnavailable);
    parsed_ = Parsed{scope, std::move(*bytes), std::move(records), std::move(written)};
    return std::nullopt;
}

std::optional<std::string> DesktopAppLibraryMutation::begin(const std::string& scope, const Json& input,
                                                            Begun& begun) {
    const std::string operationId = json::string(input, "operationId").value_or("");
    const std::string action = json::string(input, "action").value_or("");
    Json content = input;
    content.erase("operationId");
    auto canonicalContent = canonical::canonicalJson(content);
    if (!canonicalContent) return std::string(kUnknown);
    // Ids are UUIDs (checked by `valid`): lower-casing ASCII is enough.
    const std::string lowerId = unicode::toLowerAscii(operationId);
    const std::string digest = canonical::sha256Hex(*canonicalContent);
    const std::string key = canonical::sha256Hex(scope + std::string(1, '\0') + lowerId);

    return journal(scope, [&](Json& records, std::vector<std::size_t>& changed) -> std::optional<std::string> {
        // Preparations of an earlier process can never be dispatched.
        for (std::size_t index = 0; index < records.size(); ++index) {
            Json& record = records[index];
            if (!hasStatus(record, "prepared") || is(record, "instance", instance_)) continue;
            record["status"] = "cancelled";
            record["result"] = Json{{"isError", true}, {"code", "APP_MUTATION_CANCELLED"}};
            changed.push_back(index);
        }

        if (action == "operation_status") {
            const Json* found = nullptr;
            for (auto it = records.rbegin(); it != records.rend() && !found; ++it) {
                if (!lowerId.empty() ? is(*it, "operationId", lowerId) : open(*it)) found = &*it;
            }
            if (!found && lowerId.empty() && !records.empty()) found = &records.back();
            begun.entry = found ? *found : Json{{"status", "not_found"}};
            begun.fresh = false;
            return std::nullopt;
        }

        for (const auto& record : records) {
            if (!is(record, "operationKey", key)) continue;
            if (!is(record, "digest", digest)) return std::string("APP_OPERATION_CONFLICT");
            begun.entry = record;
            begun.fresh = false;
            return std::nullopt;
        }

        if (action == "create") {
            for (const auto& record : records) {
                if (!is(record, "digest", digest) || !hasStatus(record, "committed")) continue;
                Json alias = record;
                alias["operationKey"] = key;
                alias["operationId"] = lowerId;
                alias["receiptKey"] = json::string(record, "receiptKey").value_or(*json::string(record, "operationKey"));
                alias["originalOperationId"] = json::string(record, "originalOperationId")
                                                   .value_or(json::string(record, "operationId").value_or(""));
                records.push_back(alias);
                begun.entry = std::move(alias);
                begun.fresh = false;
                return std::nullopt;
            }
        }

        for (const auto& record : records) {
            if (open(record)) {
                return "APP_OPERATION_UNRESOLVED:" + json::string(record, "operationId").value_or("");
            }
        }

        Json fresh{{"operationId", lowerId}, {"operationKey", key},        {"digest", digest},
                   {"status", "prepared"},   {"instance", instance_},      {"createdAt", now_()}};
        records.push_back(fresh);
        begun.entry = std::move(fresh);
        begun.fresh = true;
        return std::nullopt;
    });
}

std::optional<std::string> DesktopAppLibraryMutation::transition(const std::string& scope, const std::string& key,
                                                                 const std::string& from, const std::string& to,
                                                                 const Json* result, std::optional<double> deadline) {
    return journal(scope, [&](Json& records, std::vector<std::size_t>& changed) -> std::optional<std::string> {
        for (std::size_t index = 0; index < records.size(); ++index) {
            Json& record = records[index];
            if (!is(record, "operationKey", key)) continue;
            if (!hasStatus(record, from)) return std::string(kChanged);
            if (from == "prepared" && !is(record, "instance", instance_)) return std::string(kChanged);
            record["status"] = to;
            if (result) record["result"] = *result;
            if (deadline) record["deadline"] = *deadline;
            changed.push_back(index);
            return std::nullopt;
        }
        return std::string(kChanged);
    });
}

}  // namespace velmora
