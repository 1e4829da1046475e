#include "base/StoreFile.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Crypto.h"
#include "base/PrivateFiles.h"
#include "base/SystemLog.h"

namespace velmora::files {

namespace fs = std::filesystem;

namespace {

// The tag of a file moved aside: "<name>.unreadable".
constexpr std::string_view kSetAsideTag = "unreadable";

// The suffixes of the notice codes, one per outcome that is not plain.
struct NoticeSuffix {
    StoreLoad::State state;
    std::string_view suffix;
};
constexpr NoticeSuffix kNoticeSuffixes[] = {
    {StoreLoad::State::setAside, "_FILE_SET_ASIDE"},
    {StoreLoad::State::unusable, "_FILE_UNUSABLE"},
    {StoreLoad::State::unavailable, "_FILE_UNAVAILABLE"},
};

// How a failed read is taken.
enum class Failed { missing, damage, transient };

// A read that failed on a system call is damage only when what stands at
// the path is not a regular file (a link refused by O_NOFOLLOW, a socket
// that cannot be opened...); the same call failing on a regular file (too
// many open files, no memory, an I/O error, no permission, an interrupted
// call) says nothing about its contents. A read refused by a check (not a
// regular file, not private, too large) is damage.
Failed classify(const fs::path& path, const DesktopBridgeError& error, int systemError) {
    if (error.code == "FILE_NOT_FOUND") return Failed::missing;
    return callFailedOnTheSystemAt(AT_FDCWD, path.c_str(), Kind::File, systemError) ? Failed::transient
                                                                                     : Failed::damage;
}

constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::size_t kTemporaryRandomBytes = 8;

}  // namespace

bool callFailedOnTheSystemAt(int folder, const char* name, Kind kind, int systemError) {
    if (systemError == 0 || systemError == ENOENT) return false;
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    return kind == Kind::File ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
}

bool readFailureIsPassing(const fs::path& path, const DesktopBridgeError& error, int systemError) {
    return classify(path, error, systemError) == Failed::transient;
}

std::string temporaryNameFor(std::string_view name) {
    return "." + std::string(name) + std::string(kTemporaryInfix) + crypto::randomHex(kTemporaryRandomBytes);
}

bool isTemporaryNameFor(std::string_view candidate, std::string_view name) {
    const std::size_t prefix = 1 + name.size() + kTemporaryInfix.size();
    if (candidate.size() != prefix + 2 * kTemporaryRandomBytes || candidate.front() != '.' ||
        candidate.substr(1, name.size()) != name || candidate.substr(1 + name.size(), kTemporaryInfix.size()) != kTemporaryInfix) {
        return false;
    }
    const std::string_view digits = candidate.substr(prefix);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<StoreNotice> StoreLoad::notice(std::string_view codePrefix) const {
    for (const NoticeSuffix& entry : kNoticeSuffixes) {
        if (entry.state == state) return StoreNotice{std::string(codePrefix) + std::string(entry.suffix), setAsideAs};
    }
    return std::nullopt;
}

std::optional<std::string> StoreLoad::unwritableReason(std::string_view what) const {
    if (writable()) return std::nullopt;
    const std::string file = "The " + std::string(what) + " file ";
    return state == State::unavailable ? file + "could not be read; it is kept for the next start."
                                       : file + "cannot be read and could not be moved aside.";
}

FormerTemporaryName formerUuidName(std::string prefix, std::string suffix, bool upperCase) {
    return [prefix = std::move(prefix), suffix = std::move(suffix), upperCase](std::string_view candidate) {
        constexpr std::size_t kUuidLength = 36;
        if (candidate.size() != prefix.size() + kUuidLength + suffix.size() || !candidate.starts_with(prefix) ||
            !candidate.ends_with(suffix)) {
            return false;
        }
        const std::string_view id = candidate.substr(prefix.size(), kUuidLength);
        for (std::size_t i = 0; i < id.size(); ++i) {
            const char c = id[i];
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            const bool letter = upperCase ? (c >= 'A' && c <= 'F') : (c >= 'a' && c <= 'f');
            if (dash ? c != '-' : !(letter || (c >= '0' && c <= '9'))) return false;
        }
        return true;
    };
}

std::size_t removeWriteLeftoversIn(int folder, std::string_view name, const FormerTemporaryName& formerName) {
    // The listing has its own descriptor, so that removals go through the
    // folder's.
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return 0;
    DIR* listing = ::fdopendir(listed);
    if (!listing) {
        ::close(listed);
        return 0;
    }
    std::vector<std::string> leftovers;
    while (const struct dirent* entry = ::readdir(listing)) {
        const std::string_view candidate = entry->d_name;
        if (isTemporaryNameFor(candidate, name) || (formerName && formerName(candidate))) {
            leftovers.emplace_back(candidate);
        }
    }
    ::closedir(listing);
    std::size_t removed = 0;
    for (const std::string& leftover : leftovers) {
        struct stat st {};
        if (::fstatat(folder, leftover.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(folder, leftover.c_str(), 0) == 0) ++removed;
    }
    if (removed > 0) {
        systemLog(LogLevel::Info, "Removed " + std::to_string(removed) + " unfinished write" +
                                      (removed == 1 ? "" : "s") + " of " + std::string(name) + ".");
    }
    return removed;
}

std::size_t removeWriteLeftovers(const fs::path& path, const FormerTemporaryName& formerName) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return 0;
    return removeWriteLeftoversIn(folder.get(), path.filename().string(), formerName);
}

namespace {

// The places documents are being saved to, one entry per place while a save
// of it runs or waits: saves of one place take turns, so that the cleanup of
// one never removes the temporary file of another in flight; saves of
// different places never wait on each other. The table's own lock is held
// only to find, add or drop an entry, never over a save.
class SavesInFlight {
    struct Entry {
        std::mutex turn;
        std::size_t saves = 0;  // running or waiting; the entry goes at none
    };

public:
    // Holds the turn of one place for its life.
    class Turn {
    public:
        Turn(SavesInFlight& table, std::string place) : table_(table), place_(std::move(place)) {
            entry_ = table_.enter(place_);
            entry_->turn.lock();
        }
        ~Turn() {
            entry_->turn.unlock();
            table_.leave(place_);
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        SavesInFlight& table_;
        std::string place_;
        std::shared_ptr<Entry> entry_;
    };

private:
    std::shared_ptr<Entry> enter(const std::string& place) {
        std::lock_guard lock(mutex_);
        auto& entry = places_[place];
        if (!entry) entry = std::make_shared<Entry>();
        ++entry->saves;
        return entry;
    }
    void leave(const std::string& place) {
        std::lock_guard lock(mutex_);
        const auto found = places_.find(place);
        if (found != places_.end() && --found->second->saves == 0) places_.erase(found);
    }

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Entry>> places_;
};

// The place a document is saved to: its folder (as the file system knows it,
// so that two spellings of one folder are one place) and its name. A folder
// that cannot be looked at is named by its path; its save fails anyway.
std::string placeOf(const fs::path& path) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string name = path.filename().string();
    struct stat st {};
    if (::stat(parent.c_str(), &st) == 0) {
        return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/" + name;
    }
    std::error_code error;
    return "path:" + (fs::absolute(parent, error).lexically_normal() / name).string();
}

}  // namespace

bool writeUserDocument(const fs::path& path, std::string_view bytes) {
    static SavesInFlight saves;
    const SavesInFlight::Turn turn(saves, placeOf(path));
    removeWriteLeftovers(path);
    AtomicWriteOptions write;
    write.mode = 0644 & ~processUmask();
    return writeAtomically(path, bytes, write).ok();
}

StoreLoad loadStoreFile(const fs::path& path, const StoreReadOptions& options, const StoreCheck& check) {
    removeWriteLeftovers(path, options.formerTemporaryName);
    return readStoreFile(path, options, check);
}

bool retryReadWhilePassing(const StoreReadOptions& options, const std::function<bool()>& tryRead) {
    for (std::size_t attempt = 0;; ++attempt) {
        if (!tryRead()) return false;
        if (attempt >= options.retryPauses.size()) return true;
        const auto pause = options.retryPauses[attempt];
        if (options.pause) {
            options.pause(pause);
        } else {
            std::this_thread::sleep_for(pause);
        }
    }
}

StoreLoad readStoreFile(const fs::path& path, const StoreReadOptions& options, const StoreCheck& check) {
    const std::string name = path.filename().string();
    const auto read = [&](int* systemError) {
        return options.read ? options.read(path, options.maxBytes, options.ownerOnly, systemError)
                            : readBounded(path, options.maxBytes, options.ownerOnly, systemError);
    };

    StoreLoad load;
    int systemError = 0;
    std::optional<Result<std::string>> bytes;
    bool tightened = false;
    Failed failed = Failed::transient;
    std::size_t tries = 0;
    const bool stillFailing = retryReadWhilePassing(options, [&] {
        ++tries;
        bytes = read(&systemError);
        if (!*bytes && options.ownerOnly && !tightened && (*bytes).error().code == "FILE_NOT_PRIVATE" &&
            tightenOwnFile(path)) {
            tightened = true;
            systemLog(LogLevel::Warning, name + " was readable by others and was made private.");
            bytes = read(&systemError);
        }
        if (*bytes) return false;
        failed = classify(path, (*bytes).error(), systemError);
        return failed == Failed::transient;
    });
    if (!*bytes) {
        if (failed == Failed::missing) return load;
        if (stillFailing) {
            load.state = StoreLoad::State::unavailable;
            load.problem = "could not be read (" + (*bytes).error().message + ")";
            systemLog(LogLevel::Warning, name + " " + load.problem + " after " + std::to_string(tries) +
                                             " tries; it is left as it is, the defaults are used and nothing is "
                                             "saved over it until a start that can read it.");
            return load;
        }
        load.problem = "could not be used (" + (*bytes).error().message + ")";
    }
    if (*bytes) {
        const std::optional<std::string> refused = check(**bytes);
        if (!refused) {
            load.state = StoreLoad::State::loaded;
            return load;
        }
        load.problem = *refused;
    }

    if (!options.setAsideDamage) {
        load.state = StoreLoad::State::unusable;
        systemLog(LogLevel::Warning, name + " " + load.problem + "; it is left as it is for the user to put right.");
        return load;
    }
    // Damage is never written over and never followed: the name itself
    // moves, so the user keeps the bytes (or the link, or the folder) and the
    // store starts afresh beside them.
    auto moved = setAside(path, kSetAsideTag);
    if (moved) {
        load.state = StoreLoad::State::setAside;
        load.setAsideAs = moved->filename().string();
        systemLog(LogLevel::Warning, name + " " + load.problem + "; it was set aside as " + *load.setAsideAs + ".");
    } else {
        load.state = StoreLoad::State::unusable;
        systemLog(LogLevel::Warning, name + " " + load.problem + " and could not be set aside (" +
                                         moved.error().message + "); it is left as it is and nothing is saved over it.");
    }
    return load;
}

}  // namespace velmora::files
