// Typed, persistent user defaults.
//
// One JSON object in a file under the configuration folder, written
// atomically on every change. A missing file, and an empty one, is an empty
// store.
//
// The file is read once, at the first use, as every store reads its file
// (base/StoreFile.h): a file that is there but cannot be used (bytes that are
// not a JSON object, not a regular file of the user, a link, too large) is
// never replaced and never followed: it is moved aside whole under a new name
// in its folder ("defaults.json.unreadable", "-2", ... when taken; a link is
// moved as a link), and the store starts empty and saves normally from then
// on. A file that could not be opened or read (too many open files, an I/O
// error...) is tried again a few times and then left untouched: the defaults
// are in force in memory and every change fails, so that the next start that
// can read it has every setting back. Only when damage cannot be moved aside
// either does every change fail too. Each is said once in the system log (no
// values); `recovery()` tells what happened, for the status the page reads.
//
// Memory holds what the file holds: a change that cannot be written changes
// nothing and is reported to the caller. The one exception is a change its
// caller wants in force even unsaved (`IfUnsaved::keepInForce`, a narrowing
// of access): it must not be lost, so the store keeps room for it.
//
// Room for a kept change. The process-wide store keeps a reserve
// (base/SpaceReserve.h) beside its file, ".defaults.json.reserve", made at
// the first read when there is room (and grown back after every save while
// it is short): kReserveBytes, enough for the largest file the store reads
// back (kMaxFileBytes, which no write exceeds) and the folder's bookkeeping.
// A kept change whose write fails is first recorded in the reserve's header
// (written in place: it needs no room), then the reserve's room is freed and
// the write is tried once more; the room is taken back afterwards. So on a
// full disk a kept change is saved, and the answer says so.
//
// When it still cannot be written (an I/O error, no reserve), it is in force
// all the same, for every read of this store, and written with the next
// change that is saved, or by `saveKept()` (a later saved change of the same
// key replaces it). Until then the file keeps what it held; the next start
// reads the reserve's record, puts those changes in force again and saves
// them as soon as it can (`keptNotice()` says so). A kept change that could
// not be recorded either (no reserve, a record that cannot be written) leaves
// an empty marker beside the file instead (".defaults.json.unrecorded": a
// name, no data, so it needs no room): the next start knows that changes
// were lost, though not which (`keptNotice()`), and the store's owner puts
// its own safe values in force (`acknowledgeLost()` then removes the
// marker). Only where not even the marker can be made is the change lost
// without a trace: `kept()` tells each case, for the quit to say so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Json.h"
#include "base/Result.h"
#include "base/SpaceReserve.h"
#include "base/StoreFile.h"

namespace velmora {

// Thread-safe.
class UserDefaults {
public:
    // The code of every failed change.
    static constexpr std::string_view kSaveFailed = "SETTINGS_SAVE_FAILED";
    // The codes of `recovery()`.
    static constexpr std::string_view kFileSetAside = "SETTINGS_FILE_SET_ASIDE";
    static constexpr std::string_view kFileUnusable = "SETTINGS_FILE_UNUSABLE";
    static constexpr std::string_view kFileUnavailable = "SETTINGS_FILE_UNAVAILABLE";

    // What became of a file that could not be used at the first read (code
    // kFileSetAside: moved aside, the store started empty, `setAsideAs` its
    // new name in the same folder; kFileUnusable: damage that could not be
    // moved either, nothing is saved; kFileUnavailable: it could not be read,
    // it is kept, the defaults are in force and nothing is saved).
    using Recovery = files::StoreNotice;

    // The codes of `keptNotice()`.
    static constexpr std::string_view kKeptRestored = "SETTINGS_KEPT_CHANGES_RESTORED";
    static constexpr std::string_view kKeptLost = "SETTINGS_KEPT_CHANGES_LOST";
    // The largest file the store reads back, and so writes.
    static constexpr std::size_t kMaxFileBytes = 4u << 20;
    // The room the reserve keeps beyond its header: a file of kMaxFileBytes
    // and 64 KiB for the folder's entry and the file system's own blocks.
    static constexpr std::uint64_t kReserveBytes = kMaxFileBytes + (64u << 10);

    // The process-wide store at configRoot()/<bundle id or "velmora-desktop">/defaults.json,
    // with its reserve.
    static UserDefaults& standard();
    // A store backed by an explicit file (tests); with `reserveBytes`, it
    // keeps a reserve of that room beside it (".<name>.reserve").
    explicit UserDefaults(std::filesystem::path file, std::optional<std::uint64_t> reserveBytes = std::nullopt);

    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<double> number(std::string_view key) const;
    std::optional<Json> value(std::string_view key) const;

    // A change stored as one write, or not at all: each key gets its value,
    // and a key without one is removed. A change that leaves the values as
    // they are writes nothing. Errors (kSaveFailed, nothing changes): a value
    // that cannot be written as JSON, a file that cannot be written, a file
    // that could not be read at the first read, or found unusable and could
    // not be moved aside.
    using Change = std::vector<std::pair<std::string, std::optional<Json>>>;
    enum class IfUnsaved { discard, keepInForce };
    Status update(const Change& change, IfUnsaved ifUnsaved = IfUnsaved::discard);
    Status set(std::string_view key, Json value);
    Status remove(std::string_view key);
    // Writes the changes kept in force unsaved, when there are any (the
    // application's start and quit try once more); none: nothing to do.
    Status saveKept();

    // What became of the changes kept in force: none are waiting (`none`),
    // they wait in the reserve's record for a save or the next start
    // (`recorded`), they hold for this process only but the next start knows
    // that changes were lost (`marked`), or not even that (`unrecorded`).
    enum class Kept { none, recorded, marked, unrecorded };
    Kept kept() const;
    // What this start found of changes an earlier process kept unsaved: put
    // back in force from the reserve's record (code kKeptRestored), or lost,
    // as its marker says (kKeptLost); nothing otherwise.
    std::optional<Recovery> keptNotice() const;
    // Whether this start found the marker of lost changes and it has not
    // been acknowledged yet.
    bool keptLost() const;
    // The owner has put its safe values in force for the lost changes (saved
    // or recorded): the marker goes. While they are neither, it stays.
    void acknowledgeLost();
    // Every key that has a value in force and begins with `prefix`.
    std::vector<std::string> keys(std::string_view prefix) const;

    // What happened to a file that could not be used or read at the first
    // read; nothing when the file was missing or usable.
    std::optional<Recovery> recovery() const;

private:
    void loadLocked() const;
    // The value in force for `key`: an unsaved one first, else the file's.
    const Json* findLocked(std::string_view key) const;
    // Writes `text` (the form of `next`) as the file; once the file took it
    // (even should the folder's flush after it fail) memory follows: `next`
    // is in force, nothing waits unsaved.
    Status writeFileLocked(Json& next, const std::string& text);
    // The kept changes, which a write just failed to save: recorded, then,
    // given the write (`next`, `text`), tried again in the reserve's room.
    // Whether it was saved.
    bool keepLocked(Json* next, const std::string* text);
    // The reserve's record of the kept changes (empty: none).
    std::string keptRecordLocked() const;
    // After a save: the record cleared, the reserve's room taken back.
    void afterSaveLocked();

    std::filesystem::path file_;
    std::optional<files::SpaceReserve> reserve_;
    mutable std::mutex mutex_;
    mutable bool loaded_ = false;
    mutable files::StoreLoad storage_;
    mutable Json values_ = Json::object();
    // Changes in force that are not in the file yet (no value: removed).
    mutable std::map<std::string, std::optional<Json>, std::less<>> unsaved_;
    // Whether the reserve's record holds them (the record may also hold those
    // of an earlier process, read at the first read), or else the marker
    // says they were lost.
    mutable bool recorded_ = false;
    mutable bool marked_ = false;
    // What the first read found of an earlier process's kept changes.
    mutable bool restored_ = false;
    mutable bool lost_ = false;
    bool lostAcknowledged_ = false;
    std::filesystem::path lostMarker_;
    // The reserve may be short of its room (not made yet, released).
    mutable bool reserveShort_ = true;
};

}  // namespace velmora
