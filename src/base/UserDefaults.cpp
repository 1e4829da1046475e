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

// Reads the file once. A missing file is an empty store. An unreadable or
// corrupt file is also treated as empty, and is left as it is on disk until
// the next change replaces it, so nothing is lost by merely reading.
void UserDefaults::loadLocked() const {
    if (loaded_) return;
    loaded_ = true;
    values_ = Json::object();
    auto bytes = files::readBounded(file_, kMaxDefaultsBytes, /*ownerOnly=*/true);
    if (!bytes) {
        if (bytes.error().code != "FILE_NOT_FOUND") {
            systemLog(LogLevel::Warning, "User defaults could not be read: " + bytes.error().message);
        }
        return;
    }
    auto parsed = json::parse(*bytes);
    if (!parsed || !parsed->is_object()) {
        systemLog(LogLevel::Warning, "User defaults are corrupt and were ignored.");
        return;
    }
    values_ = std::move(*parsed);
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

Status UserDefaults::set(std::string_view key, Json value) {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    // Change a copy so memory and disk stay the same when the write fails.
    Json next = values_;
    next[std::string(key)] = std::move(value);
    Status s = persist(file_, next);
    if (s) values_ = std::move(next);
    return s;
}

Status UserDefaults::remove(std::string_view key) {
    std::lock_guard<std::mutex> lock(mutex_);
    loadLocked();
    if (!values_.contains(std::string(key))) return {};
    Json next = values_;
    next.erase(std::string(key));
    Status s = persist(file_, next);
    if (s) values_ = std::move(next);
    return s;
}

}  // namespace velmora
