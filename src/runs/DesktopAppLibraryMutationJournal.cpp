// The journal's file access, begin and transitions. Each access is one
// read-modify-write of a scope's file under the in-process mutex and the
// directory's `flock`; nothing is written when the body fails or changes
// nothing.
#include <cerrno>
#include <utility>

#include "base/CanonicalJson.h"
#include "base/FileLock.h"
#include "base/PrivateFiles.h"
#include "base/Unicode.h"
#include "runs/DesktopAppLibraryMutation.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnknown = "APP_MUTATION_UNKNOWN";
constexpr std::string_view kUnavailable = "APP_JOURNAL_UNAVAILABLE";
constexpr std::string_view kCorrupt = "APP_JOURNAL_CORRUPT";
constexpr std::string_view kChanged = "APP_OPERATION_CHANGED";

bool wellFormedRecord(const Json& record) {
    return record.is_object() && json::string(record, "operationKey") && json::string(record, "digest") &&
           json::string(record, "status");
}

bool hasStatus(const Json& record, std::string_view status) { return json::string(record, "status") == status; }

bool open(const Json& record) { return hasStatus(record, "prepared") || hasStatus(record, "dispatching"); }

}  // namespace

std::optional<std::string> DesktopAppLibraryMutation::journal(const std::string& scope, const Body& body) {
    std::lock_guard guard(lock_);
    if (files::makeMissingFolders(root_)) return std::string(kUnknown);
    auto held = files::FileLock::acquire(root_ / ".lock");
    if (!held) return std::string(kUnavailable);

    const fs::path path = root_ / (scope + ".json");
    Json records = Json::array();
    // Owner-only, no link followed, bounded: a journal that another user or a
    // link put there is a file-system error like an unreadable one.
    auto read = files::readBounded(path, kMaximumJournalBytes, true);
    std::optional<Parsed> last = std::exchange(parsed_, std::nullopt);
    if (read) {
        if (last && last->scope == scope && last->bytes == *read) {
            records = std::move(last->records);
        } else {
            auto parsed = json::parse(*read);
            if (!parsed) return std::string(kUnknown);
            if (!parsed->is_array()) return std::string(kCorrupt);
            for (const auto& record : *parsed) {
                if (!wellFormedRecord(record)) return std::string(kCorrupt);
            }
            records = std::move(*parsed);
        }
    } else if (read.error().code != "FILE_NOT_FOUND") {
        return std::string(kUnknown);
    }

    // The body reports whether it changed a record: the file is rewritten
    // exactly when its canonical bytes would change. A failed body may have
    // changed the records in memory, so they are not kept.
    bool changed = false;
    if (auto failed = body(records, changed)) return failed;
    if (!changed) {
        if (read) parsed_ = Parsed{scope, std::move(*read), std::move(records)};
        return std::nullopt;
    }

    auto bytes = canonical::canonicalJson(records);
    if (!bytes) return std::string(kUnknown);
    if (!files::writeAtomically(path, *bytes)) return std::string(kUnknown);
    auto back = files::readBounded(path, kMaximumJournalBytes, true);
    if (!back || *back != *bytes) return std::string(kUnavailable);
    parsed_ = Parsed{scope, std::move(*bytes), std::move(records)};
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

    return journal(scope, [&](Json& records, bool& changed) -> std::optional<std::string> {
        // Preparations of an earlier process can never be dispatched.
        for (auto& record : records) {
            if (!hasStatus(record, "prepared") || json::string(record, "instance") == instance_) continue;
            record["status"] = "cancelled";
            record["result"] = Json{{"isError", true}, {"code", "APP_MUTATION_CANCELLED"}};
            changed = true;
        }

        if (action == "operation_status") {
            const Json* found = nullptr;
            for (auto it = records.rbegin(); it != records.rend() && !found; ++it) {
                if (!lowerId.empty() ? json::string(*it, "operationId") == lowerId : open(*it)) found = &*it;
            }
            if (!found && lowerId.empty() && !records.empty()) found = &records.back();
            begun.entry = found ? *found : Json{{"status", "not_found"}};
            begun.fresh = false;
            return std::nullopt;
        }

        for (const auto& record : records) {
            if (json::string(record, "operationKey") != key) continue;
            if (json::string(record, "digest") != digest) return std::string("APP_OPERATION_CONFLICT");
            begun.entry = record;
            begun.fresh = false;
            return std::nullopt;
        }

        if (action == "create") {
            for (const auto& record : records) {
                if (json::string(record, "digest") != digest || !hasStatus(record, "committed")) continue;
                Json alias = record;
                alias["operationKey"] = key;
                alias["operationId"] = lowerId;
                alias["receiptKey"] = json::string(record, "receiptKey").value_or(*json::string(record, "operationKey"));
                alias["originalOperationId"] = json::string(record, "originalOperationId")
                                                   .value_or(json::string(record, "operationId").value_or(""));
                records.push_back(alias);
                changed = true;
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
        changed = true;
        begun.entry = std::move(fresh);
        begun.fresh = true;
        return std::nullopt;
    });
}

std::optional<std::string> DesktopAppLibraryMutation::transition(const std::string& scope, const std::string& key,
                                                                 const std::string& from, const std::string& to,
                                                                 const Json* result, std::optional<double> deadline) {
    return journal(scope, [&](Json& records, bool& changed) -> std::optional<std::string> {
        for (auto& record : records) {
            if (json::string(record, "operationKey") != key) continue;
            if (!hasStatus(record, from)) return std::string(kChanged);
            if (from == "prepared" && json::string(record, "instance") != instance_) return std::string(kChanged);
            record["status"] = to;
            if (result) record["result"] = *result;
            if (deadline) record["deadline"] = *deadline;
            changed = true;
            return std::nullopt;
        }
        return std::string(kChanged);
    });
}

}  // namespace velmora
