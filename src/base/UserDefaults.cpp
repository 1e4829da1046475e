#include "base/UserDefaults.h"

#include "base/Bundle.h"
#include "base/PrivateFiles.h"
#include "base/StandardFolders.h"
#include "base/SystemLog.h"

namespace velmora {

namespace {

constexpr std::size_t kMaxDefaultsBytes = 4u << 20;

// A bundle identifier is used as a folder name only when it is one plain
// path component.
bool usableFolderName(const std::string& id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
           id.find('\0') == std::string::npos;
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

// Reads the file once (see the header for what happens when it is unusable).
void UserDefaults::loadLocked() const {
    if (loaded_) return;
    loaded_ = true;
    values_ = Json::object();
    auto bytes = files::readBounded(file_, kMaxDefaultsBytes, /*ownerOnly=*/true);
    if (!bytes && bytes.error().code == "FILE_NOT_PRIVATE" && files::tightenOwnFile(file_)) {
        systemLog(LogLevel::Warning, "User defaults were readable by others and were made private.");
        bytes = files::readBounded(file_, kMaxDefaultsBytes, /*ownerOnly=*/true);
    }
    std::string problem;
    if (!bytes) {
        if (bytes.error().code == "FILE_NOT_FOUND") return;
        problem = "could not be read (" + bytes.error().message + ")";
    } else if (auto parsed = json::parse(*bytes); parsed && parsed->is_object()) {
        values_ = std::move(*parsed);
        return;
    } else {
        problem = "are not a JSON object";
    }
    fileUsable_ = false;
    systemLog(LogLevel::Warning, "User defaults " + problem +
                                     "; the file is left as it is and changes are kept until the application quits.");
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    return json::string(values_, key);
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    return json::boolean(values_, key);
}

std::optional<double> UserDefaults::number(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    return json::number(values_, key);
}

std::optional<Json> UserDefaults::value(std::string_view key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    const Json* v = json::member(values_, key);
    if (!v) return std::nullopt;
    return *v;
}

namespace {

Status persist(const std::filesystem::path& file, const Json& values) {
    auto text = json::write(values);
    if (!text) return fail("FILE_IO_FAILED", "The value cannot be stored as JSON.");
    auto parent = file.parent_path();
    if (!parent.empty()) {
        Status dir = files::ensurePrivateDirectory(parent);
        if (!dir) return dir;
    }
    return files::writeAtomically(file, *text);
}

}  // namespace

Status UserDefaults::storeLocked(Json next) {
    if (!fileUsable_) {
        // Nothing may replace a file that could not be read: it may hold
        // every setting the user has.
        if (!json::write(next)) return fail("FILE_IO_FAILED", "The value cannot be stored as JSON.");
        values_ = std::move(next);
        return fail("FILE_IO_FAILED", "The settings file could not be read; the change lasts until the application quits.");
    }
    // Memory changes only once the file holds the change.
    Status s = persist(file_, next);
    if (s) values_ = std::move(next);
    return s;
}

Status UserDefaults::set(std::string_view key, Json value) {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    Json next = values_;
    next[std::string(key)] = std::move(value);
    return storeLocked(std::move(next));
}

Status UserDefaults::remove(std::string_view key) {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    if (!values_.contains(std::string(key))) return {};
    Json next = values_;
    next.erase(std::string(key));
    return storeLocked(std::move(next));
}

}  // namespace velmora
