// Reading a store's file at start: the one way every store that keeps its
// state in one file (written by `writeAtomically`) and sets aside what it
// cannot use reads that file.
//
// What the store finds decides what becomes of the file:
// - nothing at the path: the store starts empty;
// - bytes that were read: the store's own check takes what it can use; bytes
//   it refuses are damage;
// - something that is not a regular file (a folder, a link, a FIFO, a
//   socket), a file larger than the store reads, or one that is not the
//   user's own (owner-only stores; a file of the user that others may read is
//   made private first): damage;
// - a file that could not be opened, inspected or read (too many open files,
//   no memory, an I/O error, no permission, an interrupted call...): not
//   damage. The read is tried again a few times; while it still fails the
//   file is left untouched and nothing may be written over it (the store
//   works from its defaults in memory), so that the next start that can read
//   it has every value back.
// Damage is moved aside whole under a new name ("<name>.unreadable", "-2",
// ...; see `setAside`), never replaced or followed, and the store starts
// afresh and saves as usual; should it not move either, it is left as it is
// and nothing may be written over it. A store whose damage the user puts
// right himself (`setAsideDamage` false) leaves it where it is and refuses
// to work from it. Every outcome but the plain ones is said once in the
// system log, naming the file and never its contents.
//
// At the same time the temporary files that `writeAtomically` left beside
// the store (a write cut off before its rename: a killed process, a power
// cut) are removed: they never hold the store, only a write that did not
// happen. A store that named its temporary files otherwise before says how
// (`formerTemporaryName`), so that the leftovers of those writes go too.
//
// Thread safety: a function of its arguments; the store serialises its own
// load.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/PrivateFiles.h"
#include "base/Result.h"

namespace velmora::files {

// Whether a name is one a store gave its temporary files before they were
// named as `writeAtomically` names them (see `formerUuidName`).
using FormerTemporaryName = std::function<bool(std::string_view candidate)>;

// What a store says of its file at start, for the status the page reads.
struct StoreNotice {
    // "<PREFIX>_FILE_SET_ASIDE": damage moved aside, the store started afresh;
    // "<PREFIX>_FILE_UNUSABLE": damage that could not be moved; nothing is saved;
    // "<PREFIX>_FILE_UNAVAILABLE": the file could not be read; it is kept, the
    // defaults are in force and nothing is saved until a start that can read it.
    std::string code;
    // The damaged file's new name in the same folder (set aside only).
    std::optional<std::string> setAsideAs;
    bool operator==(const StoreNotice&) const = default;
};

struct StoreLoad {
    enum class State {
        missing,      // nothing at the path
        loaded,       // read and taken by the store (empty bytes included)
        setAside,     // damage, moved aside as `setAsideAs`
        unusable,     // damage left as it is (not to be, or could not be, moved aside)
        unavailable,  // could not be read: left untouched
    };
    State state = State::missing;
    std::optional<std::string> setAsideAs;
    // What was wrong, for the store's refusals (never file contents).
    std::string problem;

    // Whether the store has what its file holds: nothing there, or read.
    bool read() const { return state == State::missing || state == State::loaded; }
    // Whether the store may write its file: not over a file it could not
    // read or could not move aside.
    bool writable() const { return state != State::unusable && state != State::unavailable; }
    // Why the store may not write its file, for the error a change gets
    // ("The settings file could not be read; ..."), `what` naming the file
    // ("settings", "workspace"); nothing when it may.
    std::optional<std::string> unwritableReason(std::string_view what) const;
    // The notice of an outcome that is not a plain one, with codes made from
    // the store's prefix ("SETTINGS", "WORKSPACES").
    std::optional<StoreNotice> notice(std::string_view codePrefix) const;
};

struct StoreReadOptions {
    // The largest file the store reads; a larger one is damage.
    std::size_t maxBytes = 0;
    // The file must be the user's own and private (see `checkOwnerOnly`).
    bool ownerOnly = false;
    // Whether damage is moved aside (the store starts afresh) or left where
    // it is (the store refuses to work: `unusable`).
    bool setAsideDamage = true;
    // The store's earlier names for its temporary files, if any.
    FormerTemporaryName formerTemporaryName;
    // The pauses before each further try of a read that failed: one try more
    // than pauses.
    std::vector<std::chrono::milliseconds> retryPauses = {std::chrono::milliseconds(10), std::chrono::milliseconds(50),
                                                          std::chrono::milliseconds(200)};
    // The read (as `readBounded`; a store with checks of its own, or a test,
    // gives its own) and the pause.
    std::function<Result<std::string>(const std::filesystem::path&, std::size_t maxBytes, bool ownerOnly,
                                      int* systemError)>
        read;
    std::function<void(std::chrono::milliseconds)> pause;
};

// The store's check of the bytes read: it keeps what it can use and answers
// nothing when the bytes are fine, else what is wrong with them ("is not a
// JSON object"): the file is then damage and set aside, and what the check
// kept stays kept.
using StoreCheck = std::function<std::optional<std::string>(std::string_view bytes)>;

StoreLoad loadStoreFile(const std::filesystem::path& path, const StoreReadOptions& options, const StoreCheck& check);
// The tries of a read, as every store's read makes them: `tryRead` is
// called, and called again after each pause of `options.retryPauses`
// (waited with `options.pause`, else slept) for as long as it answers that
// it failed on the system (see `readFailureIsPassing`). Whether the last try
// still failed so. For a store with a read of its own (`readStoreFile` uses
// it too).
bool retryReadWhilePassing(const StoreReadOptions& options, const std::function<bool()>& tryRead);
// The read alone, without the removal of leftovers, for a store that reads
// its file at every call: it removes them once, when it is made
// (`removeWriteLeftovers`), not at every read.
StoreLoad readStoreFile(const std::filesystem::path& path, const StoreReadOptions& options, const StoreCheck& check);

// Whether a read of `path` that failed (`error` and `systemError` as
// `readBounded` reports them) failed on the system, not on what is there: a
// failed call on a regular file (too many open files, no memory, an I/O
// error, no permission...). Such a read is worth trying again and says
// nothing of the file; "FILE_NOT_FOUND" and refused checks are not passing.
// Stores that read their file at every call name such a failure apart from
// damage and try again at the next call.
bool readFailureIsPassing(const std::filesystem::path& path, const DesktopBridgeError& error, int systemError);
// The rule under it, for a store that opens its folders and file itself: a
// call on `name` in the open folder `folder` (AT_FDCWD: `name` is a path)
// that failed with the errno `systemError` failed on the system when what
// stands there is of the kind the store wants (a regular file, a folder; not
// a link), or cannot be looked at either. A call that failed on no system
// error (a refused check), or on ENOENT (nothing there: the store says what
// that means), did not.
bool callFailedOnTheSystemAt(int folder, const char* name, Kind kind, int systemError);

// The hidden name `writeAtomically` (base/PrivateFiles.h) gives its
// temporary file for a store named `name` unless told another: ".<name>.tmp-"
// and 16 random hex digits. No reader looks at it, so a leftover from a crash
// is never mistaken for the store.
std::string temporaryNameFor(std::string_view name);
// Whether `candidate` is such a name for `name`.
bool isTemporaryNameFor(std::string_view candidate, std::string_view name);

// Removes the temporary files `writeAtomically` left beside `path` under its
// own names for it (".<name>.tmp-" and 16 hex digits), and those the store
// left under the names `formerName` knows, regular files only, no link
// followed; the system log says how many. How many were removed.
std::size_t removeWriteLeftovers(const std::filesystem::path& path, const FormerTemporaryName& formerName = {});
// The same in the open folder `folder`, for the store file `name` in it.
std::size_t removeWriteLeftoversIn(int folder, std::string_view name, const FormerTemporaryName& formerName = {});

// Writes a document of the user's at `path`, a place they chose (readable as
// the umask allows), as `writeAtomically` does, after removing what earlier
// writes of it that were cut off left beside it. Writes of one place (the
// same name in the same folder) take turns, so that none removes the
// temporary file of another in flight; writes of different places never wait
// on each other (one to a folder whose flush hangs holds up no other).
// Blocks: for a worker thread.
bool writeUserDocument(const std::filesystem::path& path, std::string_view bytes);

// The recogniser of a former temporary name: `prefix`, a UUID (8-4-4-4-12
// hexadecimal digits, all in upper case or all in lower case as
// `upperCase` says), `suffix`; nothing else.
FormerTemporaryName formerUuidName(std::string prefix, std::string suffix, bool upperCase);

}  // namespace velmora::files
