/*
 * Replaces the application's bundle with the help of a second process. `install`, in the running
 * application, copies the new bundle beside the current one, checks the copy, tries the exchange
 * on two empty folders and starts the copy's executable with a pidfd of itself.
 * `runInstallerProcess` is the other side: it waits for the application to end, exchanges the two
 * bundles and becomes the application. The argument order and descriptor 3 are the contract
 * between them and have to change together. The old bundle then lies at the incoming path until
 * `removeLeftovers` deletes it, and a failure before the launch leaves the current bundle
 * untouched.
 */
#include "updates/DesktopUpdateInstaller.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "base/Bundle.h"
#include "base/ChildProcess.h"
#include "base/PrivateFiles.h"
#include "base/Uuid.h"

extern char** environ;

namespace velmora {

namespace fs = std::filesystem;

namespace {

using updates::UpdateError;
using updates::failure;

// The number under which the child finds the application's pidfd; `runInstallerProcess` also
// spells it out in a /proc path, so both must agree.
constexpr int kApplicationDescriptor = 3;

// The errno goes into the cause as well as the text, so that a full disk can be told from a
// refused write further up.
UpdateError copyFailure(int error) {
    return UpdateError::installationNotAllowed(
        std::string("The update could not be placed beside the application: ") + std::strerror(error) + ".",
        UpdateError::Cause{error, 0});
}

// Makes the names in a folder durable; syncing a file does not cover its entry in the folder.
int fsyncFolder(const fs::path& folder) {
    files::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::fsync(fd.get()) != 0) return errno;
    return 0;
}

// Copies one regular file's bytes and permission bits, synced. 0 or errno.
int copyFile(int sourceFolder, int targetFolder, const char* name) {
    // Opened relative to the folder's descriptor and without following a link, so the name cannot
    // lead out of the tree being copied.
    files::UniqueFd source(::openat(sourceFolder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source.valid()) return errno;
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) return errno;
    // Tested again on the opened file, because the name may stand for something else than when
    // `copyTree` looked at it.
    if (!S_ISREG(st.st_mode)) return EINVAL;
    // O_EXCL makes an existing target an error. The file stays private to its owner until its
    // bytes are complete.
    files::UniqueFd target(::openat(targetFolder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target.valid()) return errno;
    off_t remaining = st.st_size;
    while (remaining > 0) {
        // May copy less than asked, hence the loop. The null offsets let both files' own positions
        // advance, so the fallback below continues where this call stopped.
        const ssize_t copied = ::copy_file_range(source.get(), nullptr, target.get(), nullptr,
                                                 static_cast<size_t>(remaining), 0);
        if (copied < 0) {
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EOPNOTSUPP && errno != EINVAL) return errno;
            // No in-kernel copy between these files: read and write.
            char block[65'536];
            for (;;) {
                const ssize_t got = ::read(source.get(), block, sizeof block);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    return errno;
                }
                if (got == 0) break;
                // A write may take only part of the block: if 40,000 of 65,536 bytes are taken,
                // the next round writes the other 25,536 from offset 40,000.
                for (ssize_t done = 0; done < got;) {
                    const ssize_t put = ::write(target.get(), block + done, static_cast<size_t>(got - done));
                    if (put < 0) {
                        if (errno == EINTR) continue;
                        return errno;
                    }
                    done += put;
                }
            }
            // The inner loop has read to the end of the file, so `remaining` no longer matters.
            break;
        }
        if (copied == 0) break;  // the file shrank meanwhile; the check after the copy decides
        remaining -= copied;
    }
    // Set explicitly because the umask does not apply to `fchmod`. The mask drops the file type:
    // 0100755 becomes 0755.
    if (::fchmod(target.get(), st.st_mode & 07777) != 0) return errno;
    if (::fsync(target.get()) != 0) return errno;
    return 0;
}

// Copies a tree of folders and regular files (anything else is refused),
// every file and folder synced. Depth first, holding open only the folders
// on the way down to the one being copied (a bundle can hold more folders
// than the process may open descriptors); a folder gets its mode and its
// sync once everything below it is written. 0 or errno.
int copyTree(const fs::path& source, const fs::path& target, const std::function<void()>& beforeFile) {
    using Listing = std::unique_ptr<DIR, int (*)(DIR*)>;
    struct Frame {
        Listing source;
        files::UniqueFd target;
        mode_t mode;
    };
    // A stack with one frame for each level, two descriptors in each: five levels down it holds
    // ten, however many folders the tree has.
    std::vector<Frame> open;
    const auto enter = [&](files::UniqueFd folder, files::UniqueFd copy, mode_t mode) -> int {
        // `fdopendir` takes over the descriptor only when it succeeds; until then `folder` closes
        // it.
        Listing listing(::fdopendir(folder.get()), ::closedir);
        if (!listing) return errno;
        folder.release();  // the listing closes it
        open.push_back({std::move(listing), std::move(copy), mode});
        return 0;
    };
    files::UniqueFd top(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.valid()) return errno;
    struct stat topStat {};
    if (::fstat(top.get(), &topStat) != 0) return errno;
    // Fails if the target exists, so the caller has to clear it first. The mode 0700 allows
    // writing inside even when the source folder is read-only, say 0555; the real mode follows at
    // the end.
    if (::mkdir(target.c_str(), 0700) != 0) return errno;
    files::UniqueFd topTarget(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!topTarget.valid()) return errno;
    if (int error = enter(std::move(top), std::move(topTarget), topStat.st_mode); error != 0) return error;

    while (!open.empty()) {
        // The reference becomes invalid when the frame is popped or when `enter` pushes another,
        // as the vector may move its storage. Both paths therefore go straight to the next round.
        Frame& frame = open.back();
        const int sourceFolder = ::dirfd(frame.source.get());
        struct dirent* entry = ::readdir(frame.source.get());
        if (!entry) {
            if (::fchmod(frame.target.get(), frame.mode & 07777) != 0 || ::fsync(frame.target.get()) != 0) return errno;
            open.pop_back();
            continue;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(sourceFolder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        if (S_ISDIR(st.st_mode)) {
            files::UniqueFd childSource(::openat(sourceFolder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!childSource.valid() || ::mkdirat(frame.target.get(), name, 0700) != 0) return errno;
            files::UniqueFd childTarget(::openat(frame.target.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!childTarget.valid()) return errno;
            if (int error = enter(std::move(childSource), std::move(childTarget), st.st_mode); error != 0) return error;
            continue;
        }
        // The stat above does not follow links, so a symbolic link shows up as itself and is
        // refused here along with pipes, sockets and devices.
        if (!S_ISREG(st.st_mode)) return EINVAL;
        if (beforeFile) beforeFile();
        if (int error = copyFile(sourceFolder, frame.target.get(), name); error != 0) return error;
    }
    // The name of the new top folder is an entry of its parent, which the syncs inside the tree do
    // not cover.
    return fsyncFolder(target.parent_path());
}

std::vector<std::pair<std::string, std::string>> processEnvironment() {
    std::vector<std::pair<std::string, std::string>> variables;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const std::size_t equals = text.find('=');
        // Skips entries without a name or without `=`. The split is at the first `=`, so `A=b=c`
        // gives `A` and `b=c`.
        if (equals == std::string::npos || equals == 0) continue;
        variables.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
    return variables;
}

// A relative path inside a bundle: no "..", not absolute, not empty.
bool isInsideRelative(const fs::path& relative) {
    if (relative.empty() || relative.is_absolute()) return false;
    for (const fs::path& component : relative) {
        // For a bundle `/opt/app`, `/opt/app/bin/run` comes in as `bin/run` and passes, while
        // `/usr/bin/run` comes in as `../../usr/bin/run` and is refused. The bundle's own path
        // gives `.`, which is no executable either. The test is on the text alone and resolves no
        // links.
        if (component == ".." || component == ".") return false;
    }
    return true;
}

// Replaces the running process and keeps its process ID. `execve` returns only on failure, so the
// exit with 126 is reached only then.
[[noreturn]] void becomeApplication(const fs::path& executable, bool relaunched) {
    std::string program = executable.string();
    std::string flag(DesktopUpdateInstaller::kRelaunchedArgument);
    // Without the flag the second slot is null and already ends the list.
    char* argv[] = {program.data(), relaunched ? flag.data() : nullptr, nullptr};
    ::execve(program.c_str(), argv, environ);
    ::_exit(126);
}

}  // namespace

DesktopUpdateInstaller::DesktopUpdateInstaller(Environment environment) : environment_(std::move(environment)) {}

// `/opt/App` gives `/opt/.App.update`. It is in the same folder because a rename cannot cross file
// systems. Both processes derive the path here, and `runInstallerProcess` refuses any other.
fs::path DesktopUpdateInstaller::incomingPath(const fs::path& current) {
    return current.parent_path() / ("." + current.filename().string() + ".update");
}

// Both names must exist already. The kernel swaps them atomically, so neither is missing at any
// moment; a file system without support gives an errno.
int DesktopUpdateInstaller::exchangeInOneStep(const fs::path& a, const fs::path& b) {
    if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return errno;
    return 0;
}

updates::UpdateResult<void> DesktopUpdateInstaller::install(const DesktopUpdateController::InstallationPlan& plan) const {
    const fs::path current = plan.currentApplicationURL;
    const fs::path incoming = incomingPath(current);
    const fs::path executable = environment_.executable.empty() ? runningExecutable() : environment_.executable;
    // The same relative path is later used to start the installer from the copy and the
    // application after the exchange, so the executable has to lie inside the bundle.
    const fs::path relativeExecutable = executable.lexically_relative(current);
    if (!current.is_absolute() || !isInsideRelative(relativeExecutable)) {
        return failure(UpdateError::installationNotAllowed("The application's executable is not inside its bundle."));
    }

    // 1. The copy, beside the bundle (a copy left by an earlier attempt goes).
    step("copy");
    int removeError = 0;
    if (!files::removeTree(incoming, &removeError)) return failure(copyFailure(removeError));
    if (int error = copyTree(plan.applicationURL, incoming, [this] { step("copy-file"); }); error != 0) {
        files::removeTree(incoming);
        return failure(copyFailure(error));
    }

    // 2. The copy is what gets installed: check it, not the original.
    step("check");
    if (environment_.checkBundle) {
        if (auto checked = environment_.checkBundle(incoming, plan.manifest); !checked) {
            files::removeTree(incoming);
            return checked;
        }
    }

    // 3. Can this file system exchange two names in one step?
    step("probe");
    const Exchange exchange = environment_.exchange ? environment_.exchange : Exchange(exchangeInOneStep);
    const std::string probe = "." + current.filename().string() + ".probe-" + uuid::makeUpperCase();
    const fs::path probeA = current.parent_path() / (probe + "-a");
    const fs::path probeB = current.parent_path() / (probe + "-b");
    // Tried on empty folders in the same place while the application still runs and can report a
    // refusal. The error is kept in a variable before the folders are removed, since `rmdir` may
    // change errno.
    int probeError = ::mkdir(probeA.c_str(), 0700) != 0 || ::mkdir(probeB.c_str(), 0700) != 0 ? errno : 0;
    if (probeError == 0) probeError = exchange(probeA, probeB);
    ::rmdir(probeA.c_str());
    ::rmdir(probeB.c_str());
    if (probeError != 0) {
        files::removeTree(incoming);
        return failure(UpdateError::installationNotAllowed(
            "The application's folder cannot replace the application in one step.", UpdateError::Cause{probeError, 0}));
    }

    // 4. The installer, from the copy, waiting for this process to end.
    step("launch");
    // A pidfd stands for this very process and not for its number, which could be reused after it
    // exits. It becomes readable when the process ends, and the child waits for that.
    const int self = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    if (self < 0) {
        // Saved before the removal, which may overwrite errno.
        const int error = errno;
        files::removeTree(incoming);
        return failure(UpdateError::installationNotAllowed("The installer cannot watch the application.",
                                                           UpdateError::Cause{error, 0}));
    }
    files::UniqueFd selfFd(self);
    ChildProcess::Options options;
    // The installer runs from the new bundle's copy, whose files lie at the application's path
    // after the exchange.
    options.executable = incoming / relativeExecutable;
    // `runInstallerProcess` expects exactly the three values after the first, in this order.
    options.arguments = {std::string(kInstallArgument), current.string(), incoming.string(), relativeExecutable.string()};
    options.environment = environment_.environment.empty() ? processEnvironment() : environment_.environment;
    options.descriptors = {{kApplicationDescriptor, selfFd.get()}};
    // The child's real work begins only after this process has ended, so it must not end with it.
    options.outlivesApplication = true;
    auto launched = ChildProcess::launch(options, nullptr);
    if (!launched) {
        files::removeTree(incoming);
        return failure(UpdateError::installationNotAllowed("The installer could not be started.",
                                                           UpdateError::Cause{launched.error().value(), 0}));
    }
    // Success means that the installer is running and waiting; nothing has been exchanged yet.
    return {};
}

int DesktopUpdateInstaller::runInstallerProcess(const std::vector<std::string>& arguments,
                                                const std::function<void(std::string_view step)>& onStep,
                                                const Exchange& exchange) {
    auto step = [&](std::string_view name) {
        if (onStep) onStep(name);
    };
    // Returns 2 for arguments or a descriptor it does not accept and 3 for a failed wait, in each
    // case before the bundles are touched. Past the wait it does not return, as both outcomes end
    // in `becomeApplication`.
    if (arguments.size() != 3) return 2;
    const fs::path current = arguments[0];
    const fs::path incoming = arguments[1];
    const fs::path relativeExecutable = arguments[2];
    // Only ever the pair this installer makes: the bundle and its sibling.
    if (!current.is_absolute() || incoming != incomingPath(current) || !isInsideRelative(relativeExecutable)) return 2;

    // 5. Until the application has exited: descriptor 3 must be a pidfd.
    std::error_code unreadable;
    // The link names the kind of the open descriptor. Without a pidfd there is nothing to wait
    // for, and an unreadable link gives an empty path, which is refused as well.
    if (fs::read_symlink("/proc/self/fd/3", unreadable).string() != "anon_inode:[pidfd]") return 2;
    step("wait");
    struct pollfd application {kApplicationDescriptor, POLLIN, 0};
    for (;;) {
        // No time limit: the application may refuse to quit for as long as the user keeps it open.
        const int ready = ::poll(&application, 1, -1);
        if (ready > 0) {
            if (application.revents & POLLIN) break;
            // An event without POLLIN does not show that the application has ended, so the
            // exchange is given up.
            return 3;
        }
        // An interrupted wait starts again; any other error ends the attempt.
        if (ready < 0 && errno != EINTR) return 3;
    }
    ::close(kApplicationDescriptor);

    // 6. One step: the bundle's path holds the old or the new bundle, whole.
    step("exchange");
    const int error = exchange ? exchange(incoming, current) : exchangeInOneStep(incoming, current);
    // The old bundle is still in its place and is started without the flag, so it reports no
    // update. This call does not return, so the lines below run only after a successful exchange.
    if (error != 0) becomeApplication(current / relativeExecutable, false);
    // Makes the exchanged names survive a power loss. The result is not used, because the exchange
    // has already happened and the application has to start either way.
    fsyncFolder(current.parent_path());
    step("relaunch");
    becomeApplication(current / relativeExecutable, true);
}

void DesktopUpdateInstaller::removeLeftovers(const fs::path& current, const fs::path& staging) {
    // After an exchange this path holds the previous bundle, so call it only once the new
    // application is running. A folder that cannot be removed now is tried again by the next
    // `install`.
    files::removeTree(incomingPath(current));
    if (!staging.empty()) files::removeTree(staging);
}

}  // namespace velmora
