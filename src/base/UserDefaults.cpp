#include "base/UserDefaults.h"

#include <algorithm>

#include "base/Bundle.h"
#include "base/PrivateFiles.h"
#include "base/StandardFolders.h"
#include "base/StoreFile.h"

namespace velmora {

namespace {

constexpr std::size_t kMaxDefaultsBytes = 4u << 20;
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
        return new UserDefaults(configRoot() / id / "defaults.json");
    }();
    return *instance;
}

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

// Reads the file once (see the header and base/StoreFile.h for what happens
// when it cannot be used or read).
void UserDefaults::loadLocked() const {
    if (loaded_) return;
    loaded_ = true;
    values_ = Json::object();
    files::StoreReadOptions options;
    options.maxBytes = kMaxDefaultsBytes;
    options.ownerOnly = true;
    storage_ = files::loadStoreFile(file_, options, [this](std::string_view bytes) -> std::optional<std::string> {
        // A file that holds nothing holds no settings.
        if (bytes.empty()) return std::nullopt;
        auto parsed = json::parse(bytes);
        if (!parsed || !parsed->is_object()) return "is not a JSON object";
        values_ = std::move(*parsed);
        return std::nullopt;
    });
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
    // A change that cannot be written: in force all the same when its
    // caller wants that, to be written with the next change that is saved.
    auto notSaved = [&](Failure<DesktopBridgeError> failure) -> Status {
        // (Never a value that cannot be written at all: it would hold back
        // every later change.)
        const bool writable = std::all_of(change.begin(), change.end(), [](const auto& entry) {
            return !entry.second || json::write(*entry.second).has_value();
        });
        if (ifUnsaved == IfUnsaved::keepInForce && writable) {
            for (const auto& [key, value] : change) unsaved_.insert_or_assign(key, value);
        }
        return failure;
    };
    if (auto why = storage_.unwritableReason("settings")) {
        // Nothing may replace a file that could not be read: it may hold
        // every setting the user has.
        return notSaved(saveFailed(*why));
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
        return {};
    }
    auto text = json::write(next);
    if (!text) return saveFailed("The value cannot be stored as JSON.");
    if (auto parent = file_.parent_path(); !parent.empty()) {
        if (Status dir = files::ensurePrivateDirectory(parent); !dir) return notSaved(saveFailed(dir.error().message));
    }
    // Memory follows the file: it changes once the write took effect (see
    // files::AtomicWrite), and the change is answered as saved.
    const files::AtomicWrite written = files::writeAtomically(file_, *text);
    if (!written) return notSaved(saveFailed(written.error().message));
    values_ = std::move(next);
    unsaved_.clear();
    return {};
}

Status UserDefaults::set(std::string_view key, Json value) { return update({{std::string(key), std::move(value)}}); }

Status UserDefaults::remove(std::string_view key) { return update({{std::string(key), std::nullopt}}); }

Status UserDefaults::saveKept() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (unsaved_.empty()) return {};
    }
    return update({});
}

}  // namespace velmora
