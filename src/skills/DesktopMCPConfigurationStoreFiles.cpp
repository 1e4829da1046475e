// The MCP connection store's file work, every step relative to a descriptor
// opened without following links: the folders, the bounded read, the strict
// load and the compare-before-replace write.
#include <cerrno>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/CanonicalJson.h"
#include "base/StoreFile.h"
#include "skills/DesktopMCPConfigurationStore.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;
using Store = DesktopMCPConfigurationStore;
using files::UniqueFd;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The valid file is three levels deep; anything deeper is malformed anyway.
constexpr int kMaxFileDepth = 8;

Failure<DesktopMCPConfigurationError> unavailable() {
    return Failure<DesktopMCPConfigurationError>{{std::string(Store::kUnavailableCode),
                                                  std::string(Store::kUnavailableMessage)}};
}

// The folder or file is what it must be, but could not be opened or read now.
Failure<DesktopMCPConfigurationError> notReadNow() {
    return Failure<DesktopMCPConfigurationError>{{std::string(Store::kUnavailableCode),
                                                  std::string(Store::kNotReadNowMessage)}};
}

// An open of `name` in `folder` (AT_FDCWD: a path) that failed with errno,
// decided as every store decides it (files::callFailedOnTheSystemAt): the
// system failed (too many open files, an I/O error...), not the file, and
// the next operation tries again; or it is the store's refusal. ELOOP is
// always a refusal: a link, or a link or dot segment on the way
// (`openRealFolder`).
Failure<DesktopMCPConfigurationError> openFailed(int folder, const char* name, files::Kind kind) {
    const int error = errno;
    if (error != ELOOP && files::callFailedOnTheSystemAt(folder, name, kind, error)) return notReadNow();
    return unavailable();
}

// The program never changes its user, so the id is asked for once rather
// than at each of the three checks every operation makes.
bool ownedByUser(int fd, struct stat& st) {
    static const uid_t user = ::getuid();
    return ::fstat(fd, &st) == 0 && st.st_uid == user;
}

// Whether a path component is "." or "..".
bool hasDotSegment(std::string_view path) {
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(at, end - at);
        if (part == "." || part == "..") return true;
        at = end + 1;
    }
    return false;
}

// Opens the folder at the absolute `path` only when the path is its own real
// path: no symbolic link anywhere on the way and no dot segment (ELOOP
// otherwise, ENOENT when a part is missing). One openat2 call walks the path
// and refuses links as it goes, where resolving the path first would cost a
// call per part; kernels or sandboxes without openat2 get that comparison.
int openRealFolder(const std::string& path) {
    if (hasDotSegment(path)) {
        errno = ELOOP;
        return -1;
    }
    struct open_how how {};
    how.flags = kDirectoryFlags;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    auto resolved = files::resolvedPath(path);
    if (!resolved || resolved->string() != path) {
        errno = ELOOP;
        return -1;
    }
    return ::open(path.c_str(), kDirectoryFlags);
}

// The object's member names are exactly `names`.
bool hasExactly(const Json& object, std::initializer_list<std::string_view> names) {
    if (!object.is_object() || object.size() != names.size()) return false;
    for (std::string_view name : names) {
        if (!json::member(object, name)) return false;
    }
    return true;
}

// Removes the temporary file's name whatever happens to the operation (after
// a successful rename there is nothing left to remove).
class TemporaryName {
public:
    TemporaryName(int directory, std::string name) : directory_(directory), name_(std::move(name)) {}
    ~TemporaryName() { ::unlinkat(directory_, name_.c_str(), 0); }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    const char* c_str() const { return name_.c_str(); }

private:
    int directory_;
    std::string name_;
};

// `attempt` tried again, as every store's read is, while it fails on the
// system (`notReadNow`).
template <class T>
Result<T, DesktopMCPConfigurationError> retried(const files::StoreReadOptions& reading,
                                                const std::function<Result<T, DesktopMCPConfigurationError>()>& attempt) {
    std::optional<Result<T, DesktopMCPConfigurationError>> outcome;
    files::retryReadWhilePassing(reading, [&] {
        outcome.emplace(attempt());
        return !*outcome && outcome->error().message == Store::kNotReadNowMessage;
    });
    return std::move(*outcome);
}

}  // namespace

auto DesktopMCPConfigurationStore::openDirectory(bool create) const -> Outcome<std::optional<UniqueFd>> {
    return retried<std::optional<UniqueFd>>(reading_, [&] { return openDirectoryOnce(create); });
}

auto DesktopMCPConfigurationStore::read(int directory) const -> Outcome<std::optional<std::string>> {
    return retried<std::optional<std::string>>(reading_, [&] { return readOnce(directory); });
}

auto DesktopMCPConfigurationStore::openDirectoryOnce(bool create) const -> Outcome<std::optional<UniqueFd>> {
    // No link anywhere on the way to the Application Support folder.
    const fs::path& support = applicationSupportURL_;
    if (support.empty() || !support.is_absolute()) return unavailable();
    std::string standard = support.string();
    while (standard.size() > 1 && standard.back() == '/') standard.pop_back();

    UniqueFd supportFd(openRealFolder(standard));
    if (!supportFd.valid()) {
        if (errno == ENOENT && !create) return std::optional<UniqueFd>();
        return openFailed(AT_FDCWD, standard.c_str(), files::Kind::Directory);
    }
    // The owner counts; the folder's mode is the user's business.
    struct stat st {};
    if (!ownedByUser(supportFd.get(), st)) return unavailable();

    const std::string folder(kFolderName);
    UniqueFd agentFd(::openat(supportFd.get(), folder.c_str(), kDirectoryFlags));
    if (!agentFd.valid()) {
        if (errno != ENOENT) return openFailed(supportFd.get(), folder.c_str(), files::Kind::Directory);
        if (!create) return std::optional<UniqueFd>();
        const bool made = ::mkdirat(supportFd.get(), folder.c_str(), 0700) == 0;
        if (!made && errno != EEXIST) return unavailable();
        agentFd.reset(::openat(supportFd.get(), folder.c_str(), kDirectoryFlags));
        if (!agentFd.valid()) return unavailable();
        // Exactly 0700 whatever the umask, as the check below wants.
        if (made && ::fchmod(agentFd.get(), 0700) != 0) return unavailable();
    }
    if (!ownedByUser(agentFd.get(), st) || (st.st_mode & 07777) != 0700) return unavailable();
    return std::optional<UniqueFd>(std::move(agentFd));
}

auto DesktopMCPConfigurationStore::readOnce(int directory) -> Outcome<std::optional<std::string>> {
    const std::string name(kFileName);
    // Non-blocking: a FIFO planted at the name must not hang the open.
    UniqueFd fd(::openat(directory, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return std::optional<std::string>();
        return openFailed(directory, name.c_str(), files::Kind::File);
    }
    struct stat st {};
    if (!ownedByUser(fd.get(), st) || !S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 07777) != 0600 ||
        st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > maxFileBytes) {
        return unavailable();
    }
    // The file must end where its size said it would (it neither grew nor
    // shrank meanwhile): one read with room for a byte more finds its end.
    const auto size = static_cast<std::size_t>(st.st_size);
    int systemError = 0;
    auto bytes = files::readBoundedFrom(fd.get(), size, size, &systemError, /*regularFile=*/true);
    if (!bytes && systemError != 0) return notReadNow();
    if (!bytes || bytes->size() != size) return unavailable();
    return std::optional<std::string>(std::move(*bytes));
}

auto DesktopMCPConfigurationStore::load(int directory) -> Outcome<const Loaded*> {
    auto bytes = read(directory);
    if (!bytes) return Failure<DesktopMCPConfigurationError>{bytes.error()};
    if (!*bytes) return &noFile_;
    // The same bytes as the last file that loaded give the same entries:
    // parsing and checking them again could only repeat that result.
    if (lastLoaded_ && *lastLoaded_->bytes == **bytes) return &*lastLoaded_;
    Loaded loaded;
    // A repeated member name is malformed: which of its values counts would
    // be a reader's guess.
    auto document = json::parse(**bytes, json::ParseOptions{.maxDepth = kMaxFileDepth, .rejectDuplicateNames = true});
    if (!document || !hasExactly(*document, {"schemaVersion", "servers"})) return unavailable();
    if (json::number(*document, "schemaVersion") != 1.0) return unavailable();
    const Json* servers = json::array(*document, "servers");
    if (!servers || servers->size() > maxServers) return unavailable();
    for (const Json& entry : *servers) {
        if (!hasExactly(entry, {"id", "name", "url"})) return unavailable();
        auto id = json::string(entry, "id");
        auto name = json::string(entry, "name");
        auto url = json::string(entry, "url");
        if (!id || !name || !url) return unavailable();
        for (const Server& earlier : loaded.servers) {
            if (earlier.id == *id) return unavailable();
        }
        auto server = validate(*id, *name, *url);
        if (!server) return unavailable();
        loaded.servers.push_back(std::move(*server));
    }
    loaded.bytes = std::move(*bytes);
    lastLoaded_ = std::move(loaded);
    return &*lastLoaded_;
}

auto DesktopMCPConfigurationStore::persist(const std::vector<Server>& servers, int directory,
                                           const std::optional<std::string>& original) const -> Outcome<void> {
    Json list = Json::array();
    for (const Server& server : servers) {
        list.push_back(Json{{"id", server.id}, {"name", server.name}, {"url", server.url}});
    }
    // Compact, keys sorted, "/" as "\/", non-ASCII as raw UTF-8.
    auto encoded = canonical::canonicalJson(Json{{"schemaVersion", 1}, {"servers", std::move(list)}});
    if (!encoded) return unavailable();
    if (encoded->size() > maxFileBytes) {
        return Failure<DesktopMCPConfigurationError>{{std::string(kInvalidCode), std::string(kInvalidMessage)}};
    }

    TemporaryName temp(directory, files::temporaryNameFor(kFileName));
    UniqueFd fd(::openat(directory, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return unavailable();
    // Exactly 0600 whatever the umask: the file is refused with any other mode.
    if (::fchmod(fd.get(), 0600) != 0) return unavailable();
    if (!files::writeAll(fd.get(), *encoded) || ::fsync(fd.get()) != 0) return unavailable();
    if (beforeCompare_) beforeCompare_();

    // Replace only what was loaded: a change made meanwhile (by another
    // process) wins, and this operation fails.
    auto current = read(directory);
    if (!current || *current != original) return unavailable();
    const std::string name(kFileName);
    if (::renameat(directory, temp.c_str(), directory, name.c_str()) != 0) return unavailable();
    (void)::fsync(directory);
    return {};
}

}  // namespace velmora
