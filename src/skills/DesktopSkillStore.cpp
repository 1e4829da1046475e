// The imported skill store: construction, the whole-store check, list,
// import, catalog install and payload.
#include "skills/DesktopSkillStore.h"

#include <cmath>
#include <set>

#include "base/Crypto.h"
#include "base/Dispatch.h"
#include "base/PrivateFiles.h"
#include "base/SystemLog.h"
#include "base/Unicode.h"
#include "base/Uuid.h"
#include "skills/DesktopHostSkillCatalog.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCorrupt = "SKILL_STORE_CORRUPT";
constexpr std::string_view kFileInvalid = "SKILL_FILE_INVALID";
constexpr std::string_view kWriteFailed = "SKILL_STORE_WRITE_FAILED";
constexpr std::string_view kSkillUnavailable = "Skill 文件已损坏或不可用。";
constexpr std::string_view kNotUtf8Text = "SKILL.md 必须是 UTF-8 文本且不超过 64 KiB。";
constexpr std::string_view kCannotSaveSkill = "无法保存所选 Skill。";

// index.json could not be read at start (after a few tries): it is kept as
// it is, and the store neither shows nor changes skills in this run.
const DesktopSkillStoreError kIndexNotReadNow{"SKILL_STORE_UNAVAILABLE", "Skill 索引暂时无法读取，原有数据已保留。"};

DesktopSkillStoreError storeError(std::string_view code, std::string_view message) {
    return {std::string(code), std::string(message)};
}

Failure<DesktopSkillStoreError> failed(std::string_view code, std::string_view message) {
    return Failure<DesktopSkillStoreError>{storeError(code, message)};
}

Failure<DesktopSkillStoreError> failed(DesktopSkillStoreError error) {
    return Failure<DesktopSkillStoreError>{std::move(error)};
}

// Whole seconds of the injectable clock: dates are stored without fractions.
std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::floor(dispatch::nowMillis() / 1000.0)); }

}  // namespace

// Only records the paths and operations; `create` fills the manifest. The index path is built from
// the member rootURL_, not from the moved-from parameter, so rootURL_ must stay declared before
// manifestURL_.
DesktopSkillStore::DesktopSkillStore(fs::path root, FileOperations operations)
    : rootURL_(std::move(root)), manifestURL_(rootURL_ / "index.json"), operations_(std::move(operations)) {}

// The steps build on each other: the root folder must be there before the index is read, the index
// must be in memory before it can be checked against the files, and leftovers are removed only
// from folders that passed that check.
DesktopSkillStore::Outcome<std::shared_ptr<DesktopSkillStore>> DesktopSkillStore::create(
    const fs::path& applicationSupportURL, FileOperations operations) {
    std::shared_ptr<DesktopSkillStore> store(
        new DesktopSkillStore(applicationSupportURL / "desktop-agent" / "skills", std::move(operations)));
    std::lock_guard<std::recursive_mutex> guard(store->lock_);
    // A store that fails here keeps the application from starting, so the
    // log names what failed (never a file's contents).
    auto refuse = [](const DesktopSkillStoreError& error, std::string_view where) {
        systemLog(LogLevel::Error, "Skill store refused at " + std::string(where) + ": " + error.code + " " +
                                       error.message);
        return failed(error);
    };
    if (auto ready = ensureDirectory(store->rootURL_); !ready) return refuse(ready.error(), ".");
    files::StoreLoad load;
    auto loaded = loadManifest(store->manifestURL_, store->operations_.indexReading, load);
    if (!loaded) return refuse(loaded.error(), "index.json");
    store->manifest_ = std::move(*loaded);
    // An index that could not be read for now does not stop creation: the load still succeeds, and
    // the notice kept here makes the public operations refuse.
    store->unavailable_ = load.notice("SKILLS");
    std::string where;
    if (auto checked = store->validateManifest(&where); !checked) return refuse(checked.error(), where);
    // The skills' texts are written as the index is: a write cut off before
    // its rename leaves a temporary file beside the text. The check above
    // found every folder the user's own and no link.
    for (const Record& record : store->manifest_.records) files::removeWriteLeftovers(store->skillFileOf(record.id));
    return store;
}

// Returns a copy made under the lock, so the caller can read it while other threads change the
// store.
DesktopSkillStore::Manifest DesktopSkillStore::manifest() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return manifest_;
}

std::optional<files::StoreNotice> DesktopSkillStore::fileNotice() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return unavailable_;
}

// --- The whole-store check -------------------------------------------------

DesktopSkillStore::Outcome<void> DesktopSkillStore::validateManifest(std::string* failedPath) const {
    // Notes which item failed, relative to the root, for callers that want to log it, and passes
    // the error on. `failedPath` may be null, as it is for the public operations.
    auto at = [failedPath](std::string where, DesktopSkillStoreError error) {
        if (failedPath) *failedPath = std::move(where);
        return failed(std::move(error));
    };
    // The check goes from the outside in: the root folder, then the fields of the index in memory,
    // then the folder and file of each record. The first failure ends it.
    if (auto trusted = validateTrustedDirectory(rootURL_); !trusted) return at(".", trusted.error());
    const auto indexInvalid = storeError(kCorrupt, "Skill 索引无效。");
    if (manifest_.records.size() > maxSkillRecords) return at("index.json", indexInvalid);
    // Holds views into the records' own ids, so the records must not change while it is in use. It
    // finds duplicate ids and later tells whether the selection names a record.
    std::set<std::string_view> seen;
    for (const Record& r : manifest_.records) {
        // The insert reports false for an id already seen, so a second record with the same id
        // makes the index invalid. Names may repeat. A byte count of 0 is refused; 1 up to and
        // including maxSkillBytes is accepted.
        const bool valid = isValidSkillID(r.id) && seen.insert(r.id).second &&
                           DesktopHostSkillCatalog::validName(r.name) && !r.description.empty() &&
                           r.description.size() <= maxSkillDescriptionBytes && r.byteCount >= 1 &&
                           r.byteCount <= static_cast<std::int64_t>(maxSkillBytes);
        if (!valid) return at("index.json", indexInvalid);
    }
    // Having no selection is valid. A selection that is present must name a record, which can only
    // be decided after the loop above has collected every id.
    if (manifest_.selectedID &&
        (!isValidSkillID(*manifest_.selectedID) || !seen.count(*manifest_.selectedID))) {
        return at("index.json", storeError(kCorrupt, "当前 Skill 选择无效。"));
    }
    // Paths are built from ids only now that every id has passed isValidSkillID. Merging this loop
    // into the first would still need that check ahead of folderOf.
    for (const Record& r : manifest_.records) {
        if (auto trusted = validateTrustedDirectory(folderOf(r.id)); !trusted) return at(r.id, trusted.error());
        if (auto trusted = validateTrustedRegularFile(skillFileOf(r.id), maxSkillBytes, r.byteCount); !trusted) {
            return at(r.id + "/SKILL.md", trusted.error());
        }
    }
    return {};
}

DesktopSkillStore::Outcome<std::pair<std::string, DesktopSkillStore::Parsed>> DesktopSkillStore::readContent(
    const Record& record) const {
    // The record promises this file, so a failed read is reported as damage to the store and not
    // as a bad choice by the user.
    auto bytes = readRegularFile(skillFileOf(record.id), maxSkillBytes, true, std::string(kCorrupt),
                                 std::string(kSkillUnavailable));
    if (!bytes) return failed(bytes.error());
    // The size is compared in bytes, not characters: a text of two three-byte characters has a
    // byteCount of 6.
    if (static_cast<std::int64_t>(bytes->size()) != record.byteCount || !unicode::isValidUtf8(*bytes)) {
        return failed(kCorrupt, kSkillUnavailable);
    }
    auto parsed = parse(*bytes);
    if (!parsed) return failed(parsed.error());
    // The name must match exactly, while the description may match either form that `parse`
    // returns. Accepting the header form keeps records valid that hold only the header;
    // resolvedDescription reads the full text for those.
    if (parsed->name != record.name ||
        (record.description != parsed->description && record.description != parsed->descriptionHeader)) {
        return failed(kCorrupt, "Skill 元数据与文件不一致。");
    }
    return std::pair<std::string, Parsed>{std::move(*bytes), std::move(*parsed)};
}

DesktopSkillStore::Outcome<std::string> DesktopSkillStore::resolvedDescription(const Record& record) const {
    // Most of the cost is avoided here: a record that already holds its full description is
    // answered from memory, and only a block header leads to reading and parsing the file.
    if (!isBlockHeader(record.description)) return record.description;
    auto content = readContent(record);
    if (!content) return failed(content.error());
    return std::move(content->second.description);
}

Json DesktopSkillStore::summary(const Record& record, const std::string& description) const {
    // The selection is optional, and an empty optional equals no id, so without a selection every
    // summary says false. Callers must therefore update manifest_.selectedID before asking for a
    // summary.
    return Json{{"id", record.id},
                {"name", record.name},
                {"description", description},
                {"byteCount", record.byteCount},
                {"importedAt", formatDate(record.importedAt)},
                {"updatedAt", formatDate(record.updatedAt)},
                {"selected", manifest_.selectedID == record.id},
                {"attachmentPolicy", "prompt-text-only"}};
}

// --- Public operations -------------------------------------------------------

DesktopSkillStore::Outcome<Json> DesktopSkillStore::listSkills() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Comes before the whole-store check, because the manifest in memory does not stand for the
    // index on disk when that could not be read.
    if (unavailable_) return failed(kIndexNotReadNow);
    // One damaged record fails the whole list; there is no partial answer that leaves it out.
    if (auto checked = validateManifest(); !checked) return failed(checked.error());
    Json skills = Json::array();
    for (const Record& r : manifest_.records) {
        auto description = resolvedDescription(r);
        if (!description) return failed(description.error());
        skills.push_back(Json{{"id", r.id}, {"name", r.name}, {"description", *description}, {"origin", "imported"}});
    }
    Json list{{"skills", std::move(skills)}};
    // Without a selection the member is absent, not null.
    if (manifest_.selectedID) list["selectedId"] = *manifest_.selectedID;
    return list;
}

DesktopSkillStore::Outcome<Json> DesktopSkillStore::importSkill(const fs::path& file) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Never written over an index that could not be read.
    if (unavailable_) return failed(kIndexNotReadNow);
    // The guard above stays alive until this call returns, so the whole import runs under the
    // lock.
    return importSelectedFile(file);
}

DesktopSkillStore::Outcome<Json> DesktopSkillStore::importSelectedFile(const fs::path& file) {
    // Not a whole-store check: a damaged store can still take new skills.
    if (file.empty() || !file.is_absolute()) return failed(kFileInvalid, "请选择本地 SKILL.md 文件。");
    // The comparison is exact and case-sensitive: "skill.md" is refused.
    if (file.filename() != "SKILL.md") return failed(kFileInvalid, "只支持名为 SKILL.md 的文件。");
    auto bytes = readRegularFile(file, maxSkillBytes, false, std::string(kFileInvalid),
                                 "SKILL.md 必须是普通文件且不超过 64 KiB。");
    if (!bytes) return failed(bytes.error());
    if (bytes->empty() || !unicode::isValidUtf8(*bytes)) return failed(kFileInvalid, kNotUtf8Text);
    auto parsed = parse(*bytes);
    if (!parsed) return failed(parsed.error());
    // An import does not look for an existing skill of the same name. Importing the same file
    // twice gives two records with different ids, and the later one is selected.
    return addSkill(*bytes, *parsed, nowSeconds(), /*select=*/true);
}

DesktopSkillStore::Outcome<Json> DesktopSkillStore::installCatalogSkill(std::string_view content) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (unavailable_) return failed(kIndexNotReadNow);
    if (auto checked = validateManifest(); !checked) return failed(checked.error());
    // Text made up only of white space counts as empty. Trimming serves this test alone; the
    // content is stored exactly as it was given.
    if (content.size() > maxSkillBytes || !unicode::isValidUtf8(content) || unicode::trim(content).empty()) {
        return failed(kFileInvalid, kNotUtf8Text);
    }
    auto parsed = parse(content);
    if (!parsed) return failed(parsed.error());
    const std::int64_t now = nowSeconds();
    const std::string bytes(content);
    for (std::size_t i = 0; i < manifest_.records.size(); ++i) {
        // The first record with this name is replaced and the search ends. If imports left two
        // skills of one name, the later one stays as it is. The index stays valid because the lock
        // is held throughout.
        if (manifest_.records[i].name == parsed->name) return replaceSkill(i, bytes, *parsed, now);
    }
    return addSkill(bytes, *parsed, now, /*select=*/false);
}

DesktopSkillStore::Outcome<Json> DesktopSkillStore::payload(std::string_view id) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (unavailable_) return failed(kIndexNotReadNow);
    if (auto checked = validateManifest(); !checked) return failed(checked.error());
    const Record* record = nullptr;
    // A malformed id and an unknown one end in the same SKILL_NOT_FOUND answer. The loop needs no
    // early exit, since the check above has shown that ids are unique.
    if (isValidSkillID(id)) {
        for (const Record& r : manifest_.records) {
            if (r.id == id) record = &r;
        }
    }
    if (!record) return failed("SKILL_NOT_FOUND", "所选 Skill 不存在。");
    auto content = readContent(*record);
    if (!content) return failed(content.error());
    // The digest must be taken before the content is moved into the answer below. It covers the
    // exact bytes of the file, not the parsed text.
    const std::string sha = crypto::sha256Hex(content->first);
    return Json{{"id", record->id},
                {"name", record->name},
                {"description", std::move(content->second.description)},
                {"content", std::move(content->first)},
                {"contentSHA256", sha}};
}

// --- Writing skills ----------------------------------------------------------

bool DesktopSkillStore::writeSkillFile(const fs::path& folder, std::string_view bytes) {
    const fs::path file = folder / "SKILL.md";
    // The steps stop at the first failure, so false can also mean that the new text is in place
    // but a mode was not set. Callers must treat the file as possibly changed.
    return operations_.writeAtomically(file, bytes) && operations_.setMode(file, 0600) &&
           operations_.setMode(folder, 0700);
}

void DesktopSkillStore::removeSkillFolder(const std::string& id) {
    // Only ever a folder this operation made under a fresh id; the removal
    // does not follow links inside it. A failure is ignored.
    (void)files::removeTree(folderOf(id));
}

DesktopSkillStore::Outcome<Json> DesktopSkillStore::addSkill(const std::string& bytes, const Parsed& parsed,
                                                             std::int64_t now, bool select) {
    // Tested before anything is made on disk, so a full store is refused without a trace.
    if (manifest_.records.size() >= maxSkillRecords) return failed("SKILL_LIMIT", "已达到导入 Skill 数量上限。");
    // A fresh id means the folder belongs to this call alone, which is what lets the failure paths
    // below remove it whole.
    const std::string id = uuid::make();
    const fs::path folder = folderOf(id);
    if (auto ready = ensureDirectory(folder); !ready) return failed(ready.error());

    // The text is written and checked before the index names it. A process killed in between
    // leaves a folder without a record, which the whole-store check does not look at, and not a
    // record without its folder, which would stop the next start.
    std::optional<DesktopSkillStoreError> writeError;
    if (!writeSkillFile(folder, bytes)) {
        writeError = storeError(kWriteFailed, kCannotSaveSkill);
    } else if (auto trusted = validateTrustedDirectory(folder); !trusted) {
        writeError = trusted.error();
    } else if (auto file = validateTrustedRegularFile(skillFileOf(id), maxSkillBytes,
                                                      static_cast<std::int64_t>(bytes.size()));
               !file) {
        writeError = file.error();
    }
    if (writeError) {
        removeSkillFolder(id);
        // The import reports every write failure alike.
        if (select) return failed(kWriteFailed, kCannotSaveSkill);
        return failed(*writeError);
    }

    const std::optional<std::string> previousSelection = manifest_.selectedID;
    // Memory is changed first because persistManifest takes no argument and saves what the
    // manifest holds; a failed save is undone below.
    manifest_.records.push_back(Record{id, parsed.name, parsed.description, static_cast<std::int64_t>(bytes.size()),
                                       now, now});
    if (select) manifest_.selectedID = id;
    if (auto saved = persistManifest(); !saved) {
        manifest_.records.pop_back();
        // The earlier selection comes back with the rest of the index, so
        // memory stays equal to the file.
        manifest_.selectedID = previousSelection;
        // The index file is restored only if the failed save had already replaced it, and only
        // after memory is back to its old state. If it was not replaced, or was restored, the
        // folder goes; if it was replaced and could not be restored, the folder stays.
        const bool indexNamesSkill = saved.error().second == SaveFailure::fileReplaced && !restoreManifestFile();
        // An index on disk that still names the skill keeps its folder: the
        // next start must not find a record whose folder is gone.
        if (!indexNamesSkill) removeSkillFolder(id);
        return failed(saved.error().first);
    }
    const Record& added = manifest_.records.back();
    auto description = resolvedDescription(added);
    if (!description) return failed(description.error());
    Json result{{"skill", summary(added, *description)}};
    // Only a catalog install carries this member; the answer to an import has none.
    if (!select) result["alreadyInstalled"] = false;
    return result;
}

DesktopSkillStore::Outcome<Json> DesktopSkillStore::replaceSkill(std::size_t index, const std::string& bytes,
                                                                 const Parsed& parsed, std::int64_t now) {
    // A copy, not a reference: the slot is overwritten below, and the old record is needed to undo
    // that.
    const Record old = manifest_.records[index];
    const fs::path folder = folderOf(old.id);
    const fs::path file = skillFileOf(old.id);
    // The old text is held in memory so that it can be put back later. If it cannot be read, the
    // replacement stops before anything has changed.
    auto oldBytes = readRegularFile(file, maxSkillBytes, true, std::string(kCorrupt), std::string(kSkillUnavailable));
    if (!oldBytes) return failed(oldBytes.error());
    // Goes through writeSkillFile, so the modes of file and folder are set again along with the
    // text.
    auto putBackOldText = [&] { writeSkillFile(folder, *oldBytes); };

    // A write that did not take effect left the old text in place; one that
    // took effect (its folder's flush failing or not) holds the new text.
    if (!operations_.writeAtomically(file, bytes)) return failed(kWriteFailed, kCannotSaveSkill);
    // From here the new text is on disk while the record still describes the old one, so every
    // failure has to deal with both.
    std::optional<DesktopSkillStoreError> writeError;
    if (!operations_.setMode(file, 0600) || !operations_.setMode(folder, 0700)) {
        writeError = storeError(kWriteFailed, kCannotSaveSkill);
    } else if (auto trusted = validateTrustedDirectory(folder); !trusted) {
        writeError = trusted.error();
    } else if (auto trustedFile =
                   validateTrustedRegularFile(file, maxSkillBytes, static_cast<std::int64_t>(bytes.size()));
               !trustedFile) {
        writeError = trustedFile.error();
    }
    if (writeError) {
        // The record keeps its old size, so its file gets its old text back.
        putBackOldText();
        return failed(*writeError);
    }

    // Keeping the id keeps the folder, the place in the list and any selection of this skill. The
    // import date stays too; only the update date moves to now.
    manifest_.records[index] =
        Record{old.id, parsed.name, parsed.description, static_cast<std::int64_t>(bytes.size()), old.importedAt, now};
    if (auto saved = persistManifest(); !saved) {
        manifest_.records[index] = old;
        // Should index.json still describe the new text, that text stays:
        // the file and the index on disk must agree at the next start.
        const bool indexDescribesNewText =
            saved.error().second == SaveFailure::fileReplaced && !restoreManifestFile();
        // If the save never replaced index.json, or the old index was restored, the old text
        // returns. Had new text of 900 bytes replaced 500, an index left saying 900 beside the old
        // text would fail the size check at the next start.
        if (!indexDescribesNewText) putBackOldText();
        return failed(saved.error().first);
    }
    const Record& replaced = manifest_.records[index];
    auto description = resolvedDescription(replaced);
    if (!description) return failed(description.error());
    return Json{{"skill", summary(replaced, *description)}, {"alreadyInstalled", true}};
}

}  // namespace velmora
