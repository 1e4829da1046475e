#include "base/UserDefaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/Bundle.h"
#include "base/PrivateFiles.h"
#include "base/StandardFolders.h"
#include "base/StoreFile.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// The notices' codes: "SETTINGS_FILE_SET_ASIDE", ...
constexpr std::string_view kNoticePrefix = "SETTINGS";

// A bundle identifier is used as a folder name only when it is one plain
// path component.
bool usableFolderName(const std::string& id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
           id.find('\0') == std::string::npos;
}

Failure<DesktopBridgeError> saveFailed(const std::string& why) {
    return fail(std::string(UserDefaults::kSaveFailed), "The setting could not be saved. " + why);
}

}  // namespace

UserDefaults& UserDefaults::standard() {
    static UserDefaults* instance = [] {
        std::string id;
        if (auto bundle = Bundle::main()) id = bundle->identifier();
        if (!usableFolderName(id)) id = "velmora-desktop";
        return new UserDefaults(configRoot() / id / "defaults.json", kReserveBytes);
    }();
    return *instance;
}

UserDefaults::UserDefaults(std::filesystem::path file, std::optional<std::uint64_t> reserveBytes)
    : file_(std::move(file)) {
    if (reserveBytes) {
        const std::string hidden = "." + file_.filename().string();
        reserve_.emplace(file_.parent_path() / (hidden + ".reserve"), *reserveBytes);
        lostMarker_ = file_.parent_path() / (hidden + ".unrecorded");
    }
}

// Reads the file once (see the header and base/StoreFile.h for what happens
// when it cannot be used or read).
void UserDefaults::loadLocked() const {
    if (loaded_) return;
    loaded_ = true;
    values_ = Json::object();
    files::StoreReadOptions options;
    options.maxBytes = kMaxFileBytes;
    options.ownerOnly = true;
    storage_ = files::loadStoreFile(file_, options, [this](std::string_view bytes) -> std::optional<std::string> {
        // A file that holds nothing holds no settings.
        if (bytes.empty()) return std::nullopt;
        auto parsed = json::parse(bytes);
        if (!parsed || !parsed->is_object()) return "is not a JSON object";
        values_ = std::move(*parsed);
        return std::nullopt;
    });
    if (!reserve_) return;
    // Changes an earlier process kept in force but could not save are in
    // force again, to be saved as soon as there is room.
    if (auto record = reserve_->readRecord(); !record) {
        systemLog(LogLevel::Warning, "The settings reserve could not be read: " + record.error().message);
    } else if (*record) {
        const auto parsed = json::parse(**record);
        const Json* set = parsed ? json::member(*parsed, "set") : nullptr;
        const Json* removed = parsed ? json::member(*parsed, "remove") : nullptr;
        if (set && set->is_object() && removed && removed->is_array()) {
            for (const auto& [key, value] : set->items()) unsaved_.insert_or_assign(key, value);
            for (const Json& key : *removed) {
                if (key.is_string()) unsaved_.insert_or_assign(key.get<std::string>(), std::nullopt);
            }
            recorded_ = true;
            restored_ = !unsaved_.empty();
            systemLog(LogLevel::Info, "Settings kept in force by the last run were put in force again.");
        } else {
            systemLog(LogLevel::Warning, "The settings reserve's record is not one; it is cleared.");
            (void)reserve_->writeRecord("");
        }
    }
    // Changes an earlier process kept that could not be recorded: which is
    // not known, only that they were lost.
    std::error_code error;
    if (fs::is_regular_file(fs::symlink_status(lostMarker_, error))) {
        lost_ = true;
        marked_ = true;
        systemLog(LogLevel::Warning, "Settings kept in force by the last run could not be recorded and were lost.");
    }
    // The room is taken while there is some (at the first start, once the
    // folder is made by the first save).
    if (reserve_->ensure()) reserveShort_ = false;
}

const Json* UserDefaults::findLocked(std::string_view key) const {
    loadLocked();
    if (auto unsaved = unsaved_.find(key); unsaved != unsaved_.end()) {
        return unsaved->second ? &*unsaved->second : nullptr;
    }
    return json::member(values_, key);
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Json* v = findLocked(key);
    return v ? json::asString(*v) : std::nullopt;
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Json* v = findLocked(key);
    return v ? json::asBoolean(*v) : std::nullopt;
}

std::optional<double> UserDefaults::number(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Json* v = findLocked(key);
    return v ? json::asNumber(*v) : std::nullopt;
}

std::optional<Json> UserDefaults::value(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const Json* v = findLocked(key);
    if (!v) return std::nullopt;
    return *v;
}

std::optional<UserDefaults::Recovery> UserDefaults::recovery() const {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    return storage_.notice(kNoticePrefix);
}

Status UserDefaults::update(const Change& change, IfUnsaved ifUnsaved) {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    // A change that cannot be written is in force all the same when its
    // caller wants that (never a value that cannot be written at all: it
    // would hold back every later change).
    const bool keep = ifUnsaved == IfUnsaved::keepInForce &&
                      std::all_of(change.begin(), change.end(),
                                  [](const auto& entry) { return !entry.second || json::write(*entry.second).has_value(); });
    auto keepInForce = [&] {
        if (!keep) return;
        for (const auto& [key, value] : change) unsaved_.insert_or_assign(key, value);
    };
    if (auto why = storage_.unwritableReason("settings")) {
        // Nothing may replace a file that could not be read: it may hold
        // every setting the user has. What is kept waits in the record.
        keepInForce();
        if (keep) keepLocked(nullptr, nullptr);
        return saveFailed(*why);
    }
    // What is in force: the file's values, those not saved yet, the change.
    Json next = values_;
    auto apply = [&next](const std::string& key, const std::optional<Json>& value) {
        if (value) {
            next[key] = *value;
        } else {
            next.erase(key);
        }
    };
    for (const auto& [key, value] : unsaved_) apply(key, value);
    for (const auto& [key, value] : change) apply(key, value);
    if (next == values_) {
        unsaved_.clear();
        afterSaveLocked();
        return {};
    }
    auto text = json::write(next);
    if (!text) return saveFailed("The value cannot be stored as JSON.");
    if (auto parent = file_.parent_path(); !parent.empty()) {
        if (Status dir = files::ensurePrivateDirectory(parent); !dir) {
            keepInForce();
            if (keep) keepLocked(nullptr, nullptr);
            return saveFailed(dir.error().message);
        }
    }
    Status written = writeFileLocked(next, *text);
    if (written) return {};
    if (!keep) return saveFailed(written.error().message);
    keepInForce();
    // Saved in the reserve's room, the change is saved like any other.
    if (keepLocked(&next, &*text)) return {};
    return saveFailed(written.error().message);
}

Status UserDefaults::writeFileLocked(Json& next, const std::string& text) {
    // The next start would set aside a file larger than it reads.
    if (text.size() > kMaxFileBytes) return fail("FILE_TOO_LARGE", "The settings are larger than the store keeps.");
    // Memory follows the file: it changes once the write took effect (see
    // files::AtomicWrite), and the change is answered as saved.
    const files::AtomicWrite written = files::writeAtomically(file_, text);
    if (!written) return written.status();
    values_ = std::move(next);
    unsaved_.clear();
    afterSaveLocked();
    return {};
}

bool UserDefaults::keepLocked(Json* next, const std::string* text) {
    if (!reserve_) return false;
    // Recorded first, in place: should the write fail again (or the process
    // end before any save), the next start has it.
    const Status recorded = reserve_->writeRecord(keptRecordLocked());
    recorded_ = recorded.ok();
    if (!recorded) {
        systemLog(LogLevel::Warning, "Settings kept in force could not be recorded: " + recorded.error().message);
        reserveShort_ = true;  // gone, or not usable: made again after a save
        // The marker instead: a name without data needs no room. Non-blocking:
        // a FIFO at its name must not hang the change (nor is it a marker).
        const int made = ::open(lostMarker_.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (made >= 0) ::close(made);
        marked_ = made >= 0;
    }
    if (!next || !text) return false;
    if (!reserve_->release()) return false;  // no room to free
    reserveShort_ = true;
    if (writeFileLocked(*next, *text)) return true;
    // The room was not used: taken back at once.
    if (reserve_->ensure()) reserveShort_ = false;
    return false;
}

std::string UserDefaults::keptRecordLocked() const {
    Json set = Json::object();
    Json removed = Json::array();
    for (const auto& [key, value] : unsaved_) {
        if (value) {
            set[key] = *value;
        } else {
            removed.push_back(key);
        }
    }
    return json::write(Json{{"set", std::move(set)}, {"remove", std::move(removed)}}).value_or("");
}

void UserDefaults::afterSaveLocked() {
    if (!reserve_) return;
    // What this process kept is saved; the marker of lost changes stays
    // until its owner acknowledged them.
    if (marked_ && (!lost_ || lostAcknowledged_)) {
        (void)files::removeFile(lostMarker_);
        marked_ = false;
    }
    if (recorded_) {
        // A record left behind would put old values in force at the next
        // start: should it not clear, the reserve goes (it is made again).
        if (Status cleared = reserve_->writeRecord(""); !cleared) {
            systemLog(LogLevel::Warning, "The settings reserve's record could not be cleared; the reserve is removed: " +
                                             cleared.error().message);
            (void)files::removeFile(reserve_->path());
            reserveShort_ = true;
        }
        recorded_ = false;
    }
    if (reserveShort_ && reserve_->ensure()) reserveShort_ = false;
}

Status UserDefaults::set(std::string_view key, Json value) { return update({{std::string(key), std::move(value)}}); }

Status UserDefaults::remove(std::string_view key) { return update({{std::string(key), std::nullopt}}); }

Status UserDefaults::saveKept() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        loadLocked();
        if (unsaved_.empty()) return {};
    }
    return update({}, IfUnsaved::keepInForce);
}

UserDefaults::Kept UserDefaults::kept() const {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    if (unsaved_.empty()) return Kept::none;
    if (recorded_) return Kept::recorded;
    return marked_ ? Kept::marked : Kept::unrecorded;
}

std::optional<UserDefaults::Recovery> UserDefaults::keptNotice() const {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    if (restored_) return Recovery{std::string(kKeptRestored), std::nullopt};
    if (lost_) return Recovery{std::string(kKeptLost), std::nullopt};
    return std::nullopt;
}

bool UserDefaults::keptLost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    return lost_ && !lostAcknowledged_;
}

void UserDefaults::acknowledgeLost() {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    if (!lost_ || !marked_) return;
    lostAcknowledged_ = true;
    // Kept again unrecorded, the marker stands for those changes now (the
    // save that writes them removes it).
    if (!unsaved_.empty() && !recorded_) return;
    if (files::removeFile(lostMarker_)) marked_ = false;
}

std::vector<std::string> UserDefaults::keys(std::string_view prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    std::vector<std::string> found;
    for (const auto& [key, value] : values_.items()) {
        if (key.compare(0, prefix.size(), prefix) == 0 && !unsaved_.count(key)) found.push_back(key);
    }
    for (const auto& [key, value] : unsaved_) {
        if (value && key.compare(0, prefix.size(), prefix) == 0) found.push_back(key);
    }
    return found;
}

}  // namespace velmora
