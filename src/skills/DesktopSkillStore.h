// The imported skill store: the skills the user imported from a file or
// installed from the service's catalog, kept in a private folder.
//
// Layout under the Application Support folder:
//   desktop-agent/skills/              the store root (0700)
//   desktop-agent/skills/index.json    the index (0600, at most 256 KiB)
//   desktop-agent/skills/<id>/SKILL.md one skill's text, byte for byte (0600)
//
// A skill is one UTF-8 `SKILL.md`: a front-matter block naming and describing
// the skill, then prompt text. `parse` is the one front-matter parser; the
// host skill catalog uses it too.
//
// Threading contract
// - Every public operation may be called from any thread. Each holds the
//   store's recursive lock from start to end, so operations never interleave:
//   the import runs on the main thread, the list and the catalog install on
//   the imported-skill I/O queue, the payload on a run's start.
// - The index is read once, at construction, and kept equal to the saved
//   file: every change edits it in memory, saves the whole file, and rolls
//   the memory (and the skill's files) back when the save fails.
// - A store that fails its whole-store check stays refused: list, install and
//   payload answer the same error until the files are put right.
// - index.json is read at start as every store reads its file
//   (files::loadStoreFile): a read that fails on the file is tried again; an
//   index that still cannot be read is kept untouched and every operation
//   answers "SKILL_STORE_UNAVAILABLE" in that run (`fileNotice`); an index
//   that is damage is left where it is ("SKILL_STORE_CORRUPT"). A skill's
//   text that cannot be read now is said so the same way, and read again at
//   the next call. Leftovers of writes cut off before their rename (of the
//   index and of the skills' texts) are removed at start.
//
// Errors are `DesktopSkillStoreError` values whose code and message the page
// receives unchanged; nothing is thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/Json.h"
#include "base/Result.h"
#include "base/StoreFile.h"

namespace velmora {

struct DesktopSkillStoreError {
    std::string code;
    std::string message;

    bool operator==(const DesktopSkillStoreError&) const = default;
};

class DesktopSkillStore {
public:
    template <class T>
    using Outcome = Result<T, DesktopSkillStoreError>;

    static constexpr std::size_t maxSkillBytes = 65'536;
    static constexpr std::size_t maxSkillDescriptionBytes = 1'024;
    static constexpr std::size_t maxSkillNameLength = 64;
    static constexpr std::size_t maxSkillRecords = 64;
    static constexpr std::size_t maxManifestBytes = 262'144;
    // Lines of a SKILL.md in which the front matter is looked for.
    static constexpr std::size_t frontMatterLineWindow = 256;

    // What the front-matter parser reads.
    struct Parsed {
        std::string name;
        std::string description;  // one line
        // The description line's value as written when it was a block header
        // (">-", "|2"); absent otherwise.
        std::optional<std::string> descriptionHeader;

        bool operator==(const Parsed&) const = default;
    };

    // One stored skill. Dates are whole seconds since 1970 (UTC).
    struct Record {
        std::string id;
        std::string name;
        std::string description;
        std::int64_t byteCount = 0;
        std::int64_t importedAt = 0;
        std::int64_t updatedAt = 0;

        bool operator==(const Record&) const = default;
    };

    // index.json.
    struct Manifest {
        std::vector<Record> records;  // insertion order
        std::optional<std::string> selectedID;

        bool operator==(const Manifest&) const = default;
    };

    // The store's writes, replaceable in tests. `writeAtomically` replaces a
    // file in one step (a temporary file created 0600 exclusively, then
    // renamed) and answers as files::writeAtomically does (once renamed, the
    // write took effect); `setMode` changes a file's or folder's mode without
    // following a link and answers whether it succeeded.
    struct FileOperations {
        std::function<files::AtomicWrite(const std::filesystem::path&, std::string_view bytes)> writeAtomically;
        std::function<bool(const std::filesystem::path&, mode_t mode)> setMode;
        // The read of index.json at start and the pause between its tries
        // (`read` and `pause`; empty: the system's). The limits are the
        // store's own.
        files::StoreReadOptions indexReading;
        // The real operations.
        static FileOperations system();
    };

    // --- The file format ------------------------------------------------

    // Reads the front matter of a SKILL.md text (valid UTF-8). Errors:
    // "SKILL_FILE_INVALID" with the message of the rule that failed.
    static Outcome<Parsed> parse(std::string_view content);
    // Whether a block header (`|`, `>-`, `|2 # note`) is what `value` holds.
    static bool isBlockHeader(std::string_view value);
    static bool isValidSkillID(std::string_view id);

    // --- The store --------------------------------------------------------

    // Prepares `<applicationSupport>/desktop-agent/skills`, loads the index
    // (a missing file is an empty store) and checks the whole store.
    static Outcome<std::shared_ptr<DesktopSkillStore>> create(const std::filesystem::path& applicationSupportURL,
                                                              FileOperations operations = FileOperations::system());

    // {"skills": [{id, name, description, origin: "imported"}...], "selectedId"?}.
    Outcome<Json> listSkills();
    // Imports the SKILL.md at `file` (a local path the user chose) and selects
    // it: {"skill": summary}.
    Outcome<Json> importSkill(const std::filesystem::path& file);
    // Stores catalog text; a stored skill of the same name is replaced in
    // place: {"skill": summary, "alreadyInstalled": bool}.
    Outcome<Json> installCatalogSkill(std::string_view content);
    // {id, name, description, content, contentSHA256} of one skill, for a run.
    Outcome<Json> payload(std::string_view id);

    const std::filesystem::path& rootURL() const { return rootURL_; }
    const std::filesystem::path& manifestURL() const { return manifestURL_; }
    // A copy of the index in memory.
    Manifest manifest() const;
    // What the store says of index.json when it could not be read at start
    // ("SKILLS_FILE_UNAVAILABLE"); nothing when it was read.
    std::optional<files::StoreNotice> fileNotice() const;

    // --- File safety (the caller holds the store's lock) ------------------

    // A folder: not a link, owned by the real user, no group or other bits.
    static Outcome<void> validateTrustedDirectory(const std::filesystem::path& folder);
    // A regular file (not a link), the user's own and private, of exactly
    // `expected` bytes and at most `maxBytes`.
    static Outcome<void> validateTrustedRegularFile(const std::filesystem::path& file, std::size_t maxBytes,
                                                    std::int64_t expected);
    // Creates the folder (and missing parents) 0700, tightens it to 0700
    // without following a link, then checks it as trusted.
    static Outcome<void> ensureDirectory(const std::filesystem::path& folder);
    // A regular file of at most `maxBytes`, opened without following a link
    // and without blocking; any failure is `code` and `message`.
    static Outcome<std::string> readRegularFile(const std::filesystem::path& file, std::size_t maxBytes,
                                                bool requireOwnerPrivate, const std::string& code,
                                                const std::string& message);
    // index.json read at start: the index (empty when there is none), or
    // "SKILL_STORE_CORRUPT" for damage. `load` tells whether it was read
    // (`unavailable`: it could not be, and the index is empty).
    static Outcome<Manifest> loadManifest(const std::filesystem::path& manifestURL,
                                          const files::StoreReadOptions& reading, files::StoreLoad& load);
    // The index's bytes: compact JSON, keys sorted, whole-second UTC dates.
    static std::optional<std::string> encodeManifest(const Manifest& manifest);
    static std::optional<Manifest> decodeManifest(std::string_view bytes);

    // Dates as index.json writes them: "2025-03-01T09:30:00Z".
    static std::string formatDate(std::int64_t secondsSince1970);
    // Internet date-times with whole seconds ("Z" or an offset); nothing for
    // anything else, fractional seconds included.
    static std::optional<std::int64_t> parseDate(std::string_view text);

    DesktopSkillStore(const DesktopSkillStore&) = delete;
    DesktopSkillStore& operator=(const DesktopSkillStore&) = delete;

private:
    DesktopSkillStore(std::filesystem::path root, FileOperations operations);

    // How a failed save left index.json.
    enum class SaveFailure { fileUnchanged, fileReplaced };

    // With `failedPath`, where the check failed, relative to the root.
    Outcome<void> validateManifest(std::string* failedPath = nullptr) const;
    // A record's text, checked against the record, and what it parses to.
    Outcome<std::pair<std::string, Parsed>> readContent(const Record& record) const;
    Outcome<std::string> resolvedDescription(const Record& record) const;
    Outcome<Json> importSelectedFile(const std::filesystem::path& file);
    // Saves the index in memory; on failure says whether index.json was
    // already replaced.
    Result<void, std::pair<DesktopSkillStoreError, SaveFailure>> persistManifest();
    // After a failed save that replaced index.json, writes the (rolled back)
    // index again; false when that failed too.
    bool restoreManifestFile();
    // Writes a skill's text and sets its modes: the file 0600, the folder 0700.
    bool writeSkillFile(const std::filesystem::path& folder, std::string_view bytes);
    Outcome<Json> addSkill(const std::string& bytes, const Parsed& parsed, std::int64_t now, bool select);
    Outcome<Json> replaceSkill(std::size_t index, const std::string& bytes, const Parsed& parsed, std::int64_t now);
    void removeSkillFolder(const std::string& id);
    Json summary(const Record& record, const std::string& description) const;
    std::filesystem::path folderOf(const std::string& id) const { return rootURL_ / id; }
    std::filesystem::path skillFileOf(const std::string& id) const { return rootURL_ / id / "SKILL.md"; }

    const std::filesystem::path rootURL_;
    const std::filesystem::path manifestURL_;
    FileOperations operations_;
    mutable std::recursive_mutex lock_;
    Manifest manifest_;
    // index.json could not be read at start: every operation is refused and
    // nothing is written over it.
    std::optional<files::StoreNotice> unavailable_;
};

}  // namespace velmora
