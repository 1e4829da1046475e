/*
 * Runs the desktop agent as a child node process and talks to it over a local socket, one request
 * and one reply at a time. Each launch carries a connection generation, a number that only grows
 * and is written to disk before it is used, so a restart or rotation can be told from what came
 * before. An unexpected exit leads to a limited number of automatic restarts, each under a new
 * generation, while an intended stop is marked first so that its exit is left alone. Three locks
 * are taken in a fixed order: `lifecycleLock_` for whole operations, `generationFileLock_` for the
 * stored number, then `lock_` for the fields in memory. Progress goes out as small JSON events to
 * a single replaceable handler.
 */
#include "sidecar/DesktopAgentSidecarSupervisor.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "base/Bundle.h"
#include "base/ChildProcess.h"
#include "base/Crypto.h"
#include "base/Dispatch.h"
#include "base/PrivateFiles.h"
#include "base/StandardFolders.h"
#include "base/StoreFile.h"
#include "base/SystemLog.h"
#include "base/Unicode.h"
#include "base/Uuid.h"
#include "sidecar/DesktopAgentFailure.h"
#include "sidecar/DesktopSidecarEnvironment.h"
#include "sidecar/DesktopSidecarIpc.h"

namespace velmora {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The generation file holds a handful of digits; a larger file is not ours.
constexpr std::size_t kGenerationFileMaxBytes = 4096;
constexpr std::size_t kSandboxImageFileMaxBytes = 4096;
// Used twice in a forced stop: as the time allowed after the polite request, and again as the wait
// after the kill.
constexpr double kStopGraceSeconds = 2.0;
constexpr double kUpdateExitSeconds = 8.0;
constexpr double kReadyPollSeconds = 0.05;
// Multiplied by the restart count: the first automatic restart waits 0.25 s, the second 0.5 s.
constexpr double kRestartStepSeconds = 0.25;

// Measured on the steady clock, so a change of the system time cannot make a duration negative.
// Fractions are cut off: 1.9 ms gives 1.
std::int64_t elapsedMs(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// ^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{11}$
bool isLegacySocketName(std::string_view name) {
    // 8 + 4 + 4 + 4 + 11 hex digits and 4 hyphens make 35, one character less than a full UUID, so
    // a file named with a complete UUID does not match.
    if (name.size() != 35) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!isLowerHex(c)) {
            return false;
        }
    }
    // Index 14 is the first digit of the third group and index 19 the first of the fourth, where a
    // UUID keeps its version and variant.
    return name[14] >= '1' && name[14] <= '5' &&
           (name[19] == '8' || name[19] == '9' || name[19] == 'a' || name[19] == 'b');
}

Failure<DesktopBridgeError> generationInvalid() {
    return fail("GENERATION_INVALID", "Desktop connection generation is invalid.");
}

Failure<DesktopBridgeError> generationExhausted() {
    return fail("GENERATION_INVALID", "Desktop connection generation is exhausted.");
}

// The generation stored by the previous run (0 for a missing or empty file),
// read the way every store reads its file (files::loadStoreFile): contents
// that are not a number, or anything but a regular file in its place, are
// set aside and the count starts again; a file that cannot be read at all (too
// many open files, an I/O error) is tried again and, while it still fails,
// kept as it is and refused: the next generation must come after every one
// handed out before, which only the file knows. A negative value or one that
// leaves no room for the next generation (including any value too large to
// represent) is refused.
Result<std::int64_t> readStoredGeneration(const fs::path& file) {
    std::int64_t value = 0;
    bool invalid = false;
    files::StoreReadOptions options;
    options.maxBytes = kGenerationFileMaxBytes;
    const files::StoreLoad load = files::loadStoreFile(file, options, [&](std::string_view bytes) -> std::optional<std::string> {
        std::string_view text = unicode::trimAscii(bytes, unicode::kAsciiWhiteSpace);
        // An empty file leaves `value` at 0 and counts as read, so the first generation handed out
        // is 1.
        if (text.empty()) return std::nullopt;
        bool negative = false;
        // One leading sign is accepted: "+12" reads as 12 and "-0" as 0, while "-5" is refused
        // below and a lone "-" is not a number.
        if (text.front() == '+' || text.front() == '-') {
            negative = text.front() == '-';
            text.remove_prefix(1);
            if (text.empty()) return "does not hold a number";
        }
        for (char c : text) {
            if (c < '0' || c > '9') return "does not hold a number";
        }
        // Saturate well above the limit so that overflowing digits stay invalid.
        constexpr std::int64_t kSaturated = std::int64_t{1} << 40;
        std::int64_t read = 0;
        for (char c : text) {
            // The product is formed before it is capped, and it still fits: 2^40 * 10 + 9 is about
            // 1.1e13, far below the 64-bit limit.
            read = std::min(kSaturated, read * 10 + (c - '0'));
        }
        // A number out of range is reported through `invalid`, not as damage. Returning a problem
        // here would let the file be set aside and the count start again from 0. The largest value
        // accepted is `maxGeneration` - 1, which leaves exactly one generation to hand out.
        invalid = (negative && read != 0) || read > DesktopAgentSidecarSupervisor::maxGeneration - 1;
        if (!invalid) value = read;
        return std::nullopt;
    });
    if (invalid) return generationInvalid();
    // A file set aside starts the count again at 0. One that is unavailable or unusable stops
    // creation, since a guess could repeat a generation already used.
    switch (load.state) {
        case files::StoreLoad::State::unavailable:
        case files::StoreLoad::State::unusable:
            return fail("GENERATION_UNAVAILABLE", "The desktop connection generation file " + load.problem + ".");
        case files::StoreLoad::State::setAside:
            return std::int64_t{0};
        case files::StoreLoad::State::missing:
        case files::StoreLoad::State::loaded:
            break;
    }
    return value;
}

// Events are small objects built on hot paths (three per "health" request):
// the member list is sized once and filled in order.
Json event(std::string_view kind, std::size_t members) {
    Json e = Json::object();
    auto& m = e.get_ref<Json::object_t&>();
    m.reserve(members);
    m.emplace_back("kind", std::string(kind));
    return e;
}

// Appends without looking for the key, so each key may be added only once per event. A second add
// would leave two members of the same name.
void add(Json& e, const char* key, Json value) { e.get_ref<Json::object_t&>().emplace_back(key, std::move(value)); }

// The default of 4 covers kind, stage, state and generation. A caller that adds more passes the
// larger total, as `stageEnd` does with 6, to avoid a second allocation.
Json stageEvent(std::string_view stage, std::string_view state, std::int64_t generation, std::size_t members = 4) {
    Json e = event("runtime_stage", members);
    add(e, "stage", std::string(stage));
    add(e, "state", std::string(state));
    add(e, "generation", generation);
    return e;
}

Json stageEnd(std::string_view stage, std::string_view state, std::int64_t generation, std::int64_t elapsed,
              std::string_view code) {
    Json e = stageEvent(stage, state, generation, 6);
    add(e, "elapsedMs", elapsed);
    add(e, "code", std::string(code));
    return e;
}

Json generationEvent(std::string_view kind, std::int64_t generation, std::size_t members = 2) {
    Json e = event(kind, members);
    add(e, "generation", generation);
    return e;
}

}  // namespace

// The socket name is cut from `sessionId_`, so `sessionId_` must be declared before `socketURL_`:
// members are initialised in declaration order. Only 16 characters are used because the whole path
// has to fit in a socket address.
DesktopAgentSidecarSupervisor::DesktopAgentSidecarSupervisor(const fs::path& applicationSupportURL)
    : applicationSupportURL_(applicationSupportURL),
      authorityDirectoryURL_(applicationSupportURL / "desktop-agent"),
      generationFileURL_(authorityDirectoryURL_ / "connection-generation"),
      sessionId_(uuid::make()),
      socketURL_(authorityDirectoryURL_ / "ipc" / (sessionId_.substr(0, 16) + ".sock")) {}

// Prepares everything but starts no process. The folder must exist before the generation file is
// read, and the next generation is stored before the supervisor is returned: a file holding 41 is
// rewritten as 42, and 42 is the value in use. If any step fails, no supervisor is handed out.
Result<std::shared_ptr<DesktopAgentSidecarSupervisor>> DesktopAgentSidecarSupervisor::create(
    const fs::path& applicationSupportURL) {
    std::shared_ptr<DesktopAgentSidecarSupervisor> supervisor(new DesktopAgentSidecarSupervisor(applicationSupportURL));
    if (auto made = files::ensurePrivateDirectory(supervisor->authorityDirectoryURL_); !made) {
        return Failure<DesktopBridgeError>{made.error()};
    }
    removeLegacyTruncatedSockets(supervisor->authorityDirectoryURL_);

    auto previous = readStoredGeneration(supervisor->generationFileURL_);
    if (!previous) return Failure<DesktopBridgeError>{previous.error()};
    std::lock_guard<std::mutex> file(supervisor->generationFileLock_);
    auto next = supervisor->persistNextGeneration(*previous);
    if (!next) return Failure<DesktopBridgeError>{next.error()};
    supervisor->generationValue_ = *next;

    // The secure generator aborts the process rather than return weak bytes,
    // so there is no failure to report here.
    supervisor->token_ = crypto::randomHex(32);
    return supervisor;
}

// The process is moved out under the lock and stopped without it, since the stop can take seconds.
// The exit callback holds a weak pointer that can no longer be locked by now, so it does nothing
// and no restart follows.
DesktopAgentSidecarSupervisor::~DesktopAgentSidecarSupervisor() {
    std::shared_ptr<ChildProcess> running;
    {
        std::lock_guard<std::mutex> guard(lock_);
        running = std::move(process_);
    }
    if (running && running->isRunning()) terminateAndWait(running, kStopGraceSeconds);
    ::unlink(socketURL_.c_str());
    crypto::wipe(token_);
}

std::int64_t DesktopAgentSidecarSupervisor::generation() const {
    std::lock_guard<std::mutex> guard(lock_);
    return generationValue_;
}

// Empty both before a launch and after an exit that has not been handled yet, when `process_` is
// still set but no longer running.
std::optional<int> DesktopAgentSidecarSupervisor::processIdentifier() const {
    std::lock_guard<std::mutex> guard(lock_);
    if (!process_ || !process_->isRunning()) return std::nullopt;
    return process_->processIdentifier();
}

// The handler is kept behind a shared pointer, so one being called on another thread stays alive
// while it is replaced here. An empty handler turns events off.
void DesktopAgentSidecarSupervisor::setOnEvent(EventHandler handler) {
    auto shared = handler ? std::make_shared<const EventHandler>(std::move(handler)) : nullptr;
    std::lock_guard<std::mutex> guard(eventLock_);
    onEvent_ = std::move(shared);
}

std::shared_ptr<const DesktopAgentSidecarSupervisor::EventHandler> DesktopAgentSidecarSupervisor::eventReceiver() const {
    std::lock_guard<std::mutex> guard(eventLock_);
    return onEvent_;
}

// The handler runs on the calling thread, after `eventLock_` is released, so it may replace
// itself. `launchLocked` emits some events while holding `lock_`; a handler must not call straight
// back into methods that take that lock, such as `generation()`, but pass such work on.
void DesktopAgentSidecarSupervisor::emit(const Json& e) const {
    if (auto receiver = eventReceiver()) (*receiver)(e);
}

// ---------------------------------------------------------------------------
// Files

Status DesktopAgentSidecarSupervisor::persistGeneration(std::int64_t generation, const fs::path& file) {
    return files::writeAtomically(file, std::to_string(generation) + "\n").status();
}

// Takes the highest of the floor, the stored number and the one in use, then adds one: floor 5,
// stored 7 and current 6 give 8. The caller must hold `generationFileLock_`, which guards
// `storedGeneration_`, and must not hold `lock_`, which is taken here. Empty once `maxGeneration`
// is reached.
std::optional<std::int64_t> DesktopAgentSidecarSupervisor::nextGenerationAfter(std::int64_t floor) {
    std::int64_t from = std::max(floor, storedGeneration_);
    {
        std::lock_guard<std::mutex> guard(lock_);
        from = std::max(from, generationValue_);
    }
    if (from >= maxGeneration) return std::nullopt;
    return from + 1;
}

Status DesktopAgentSidecarSupervisor::storeGeneration(std::int64_t generation) {
    // `storedGeneration_` moves only after the write succeeded, so it never claims a number that
    // did not reach the file.
    if (auto written = persistGeneration(generation, generationFileURL_); !written) return written;
    storedGeneration_ = std::max(storedGeneration_, generation);
    return {};
}

// Only the file and `storedGeneration_` change here. The caller puts the result into
// `generationValue_` when it is ready to use it.
Result<std::int64_t> DesktopAgentSidecarSupervisor::persistNextGeneration(std::int64_t floor) {
    const auto next = nextGenerationAfter(floor);
    if (!next) return generationExhausted();
    if (auto stored = storeGeneration(*next); !stored) return Failure<DesktopBridgeError>{stored.error()};
    return *next;
}

// Clears sockets with the older truncated names directly in the authority folder; current ones
// live in its "ipc" subfolder. This is best effort, and an error reading the folder ends it
// quietly.
void DesktopAgentSidecarSupervisor::removeLegacyTruncatedSockets(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    const uid_t uid = ::getuid();
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.' || !isLegacySocketName(name)) continue;
        struct stat st {};
        // `lstat` looks at the entry itself, so a link that points to a socket is left alone. Only
        // sockets owned by this user are removed.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (S_ISSOCK(st.st_mode) && st.st_uid == uid) ::unlink(it->path().c_str());
    }
}

// Any problem, whether a missing file, a file that is too large or text that is not an image
// reference, gives no value, and the launch goes on without an image from this file.
std::optional<std::string> DesktopAgentSidecarSupervisor::validatedSandboxImageConfig() const {
    auto bytes = files::readBounded(authorityDirectoryURL_ / "sandbox-image-ref", kSandboxImageFileMaxBytes,
                                    /*ownerOnly=*/true);
    if (!bytes) return std::nullopt;
    std::string_view text = unicode::trimAscii(*bytes, unicode::kAsciiWhiteSpace);
    if (!DesktopSidecarEnvironment::isSandboxImageReference(text)) return std::nullopt;
    return std::string(text);
}

// ---------------------------------------------------------------------------
// Launch

Status DesktopAgentSidecarSupervisor::start() {
    std::lock_guard<std::recursive_mutex> life(lifecycleLock_);
    // An exit being handled may be storing the generation its restart will
    // run under: the launch waits for it.
    std::unique_lock<std::mutex> file(generationFileLock_);
    std::unique_lock<std::mutex> guard(lock_);
    // Released only once `lock_` is held, so no exit can slip in between the two and change the
    // generation about to be launched.
    file.unlock();
    // Automatic restarts are allowed again, but `restartCount_` keeps its value. Only `restart`
    // sets it back to zero.
    stopping_ = false;
    return launchLocked(guard);
}

// Enters and leaves with `lock_` held through `guard`, but releases it around the launch itself.
// Callers also hold `lifecycleLock_`. A process that is already running counts as success, with no
// events.
Status DesktopAgentSidecarSupervisor::launchLocked(std::unique_lock<std::mutex>& guard) {
    if (process_ && process_->isRunning()) return {};
    // The admission token was handed out by the previous process and means nothing to a new one.
    runAdmissionToken_.clear();
    const auto started = Clock::now();
    // Copied because `lock_` is released below; the process, its exit callback and all the launch
    // events must name the same generation.
    const std::int64_t launchGeneration = generationValue_;
    // The process starts without `lock_`: starting node takes a while, and
    // the generation and everything else `lock_` guards are read meanwhile
    // (the host's event handling on the main thread among them).
    // `lifecycleLock_` keeps every other start, stop and rotation out.
    guard.unlock();
    emit(stageEvent("launch", "started", launchGeneration));
    auto launched = launchProcess(launchGeneration);
    guard.lock();
    if (launched) {
        std::shared_ptr<ChildProcess> task = std::move(*launched);
        process_ = task;
        emit(generationEvent("sidecar_started", launchGeneration));
        // An exit before the process was installed found nothing to handle:
        // it is handled now, once `lock_` is free (handling twice is harmless:
        // only the installed process is handled).
        if (!task->isRunning()) {
            std::weak_ptr<DesktopAgentSidecarSupervisor> weakSelf = weak_from_this();
            // Run on a queue because `handleTermination` takes `generationFileLock_` and then
            // `lock_`. Calling it here, with `lock_` held, would block on itself.
            dispatch::global(dispatch::QoS::Utility).async([weakSelf, task, launchGeneration] {
                if (auto self = weakSelf.lock()) self->handleTermination(task, launchGeneration);
            });
        }
    }
    const bool ok = launched.ok();
    emit(stageEnd("launch", ok ? "complete" : "failed", launchGeneration, elapsedMs(started),
                  ok ? "OK" : "SIDECAR_START_FAILED"));
    if (!ok) return Failure<DesktopBridgeError>{launched.error()};
    return {};
}

// Runs without `lock_`. It checks the packaged files, prepares the socket folder, builds the
// child's environment and launches node with the script as its only argument. Failures before the
// launch leave no process behind.
Result<std::shared_ptr<ChildProcess>> DesktopAgentSidecarSupervisor::launchProcess(std::int64_t launchGeneration) {
    auto runtimeMissing = [] { return fail("DESKTOP_RUNTIME_MISSING", "The packaged desktop runtime is missing."); };
    auto bundle = Bundle::main();
    if (!bundle) return runtimeMissing();
    auto resources = bundle->resourceFolder();
    if (!resources) return runtimeMissing();
    std::error_code ec;
    const fs::path node = fs::absolute(*resources / "runtime" / "node", ec);
    const fs::path script = fs::absolute(*resources / "desktop-agent" / "sidecar.cjs", ec);
    if (ec || !fs::exists(node, ec) || !fs::exists(script, ec)) return runtimeMissing();

    const std::string socketPath = socketURL_.string();
    // The extra byte is the terminating zero that the socket address also has to hold. Checked
    // here so that a path that is too long gives a clear error instead of a child that cannot
    // listen.
    if (socketPath.size() + 1 > DesktopSidecarIpc::maxSocketAddressBytes) {
        return Failure<DesktopBridgeError>{DesktopSidecarIpc::error("IPC_PATH_LIMIT")};
    }
    if (auto made = files::ensurePrivateDirectory(socketURL_.parent_path()); !made) {
        return Failure<DesktopBridgeError>{made.error()};
    }
    ::unlink(socketPath.c_str());

    DesktopSidecarEnvironment::Inputs inputs;
    inputs.applicationSupport = applicationSupportURL_;
    inputs.socketPath = socketPath;
    inputs.token = token_;
    inputs.sessionId = sessionId_;
    inputs.parentPid = static_cast<long>(::getpid());
    inputs.generation = launchGeneration;
    inputs.info = bundle->info();
    inputs.bundleIdentifier = bundle->identifier();
    inputs.launchArguments = DesktopSidecarEnvironment::currentLaunchArguments();
    inputs.applicationEnvironment = ChildProcess::currentEnvironment();
    inputs.realHome = homeFolder();
    // A valid image reference in the application's environment wins over the one in the file. An
    // invalid value is ignored, and the file is then consulted.
    for (const auto& [name, value] : inputs.applicationEnvironment) {
        if (name == "VELMORA_DESKTOP_BASH_IMAGE" && DesktopSidecarEnvironment::isSandboxImageReference(value)) {
            inputs.sandboxImage = value;
        }
    }
    if (!inputs.sandboxImage) inputs.sandboxImage = validatedSandboxImageConfig();
    if (DesktopSidecarEnvironment::homeMode(inputs.info) == DesktopSidecarEnvironment::HomeMode::Normal) {
        inputs.dockerClient =
            DesktopSidecarEnvironment::findDockerClient(DesktopSidecarEnvironment::dockerClientCandidates());
    }
    auto environment = DesktopSidecarEnvironment::build(inputs);
    // The built environment has its own copy of the token by now, so this one is wiped whether or
    // not the build succeeded.
    crypto::wipe(inputs.token);
    if (!environment) return Failure<DesktopBridgeError>{environment.error()};

    ChildProcess::Options options;
    options.executable = node;
    options.arguments = {script.string()};
    options.workingDirectory = script.parent_path();
    options.environment = std::move(*environment);

    std::weak_ptr<DesktopAgentSidecarSupervisor> weakSelf = weak_from_this();
    // The callback carries the generation of this launch, because `generationValue_` may have been
    // rotated by the time the process exits.
    auto launched = ChildProcess::launch(
        options, [weakSelf, launchGeneration](const std::shared_ptr<ChildProcess>& task) {
            if (auto self = weakSelf.lock()) self->handleTermination(task, launchGeneration);
        });
    // The child has its environment once the launch returns, so the parent's copy of the token is
    // wiped, also when the launch failed.
    for (auto& [name, value] : options.environment) {
        if (name == "VELMORA_DESKTOP_IPC_TOKEN") crypto::wipe(value);
    }
    if (!launched) {
        return fail("SIDECAR_START_FAILED",
                    "The desktop sidecar could not be started (errno " + std::to_string(launched.error().value()) + ").");
    }
    return std::move(*launched);
}

// ---------------------------------------------------------------------------
// Requests

Result<Json> DesktopAgentSidecarSupervisor::request(std::string_view action, const Json& payload, double timeout,
                                                    std::optional<std::int64_t> generationOverride,
                                                    std::size_t maxResponseBytes) {
    // An explicit generation lets a rotation speak under the old number while the new one is
    // already on disk. Other calls use the current one.
    const std::int64_t requestGeneration = generationOverride ? *generationOverride : generation();
    // Stage events go to the receiver present when the request begins; with
    // none, they are not built at all.
    std::shared_ptr<const EventHandler> receiver;
    // Actions without a stage name send no events.
    const std::string_view stage = DesktopSidecarIpc::stageName(action);
    if (!stage.empty()) receiver = eventReceiver();
    const auto started = Clock::now();
    if (receiver) {
        Json e = stageEvent(stage, "started", requestGeneration, 5);
        // The time-out as the exchange clamps it for the socket.
        add(e, "timeoutMs", static_cast<std::int64_t>(DesktopSidecarIpc::sanitizeTimeout(timeout) * 1000.0));
        (*receiver)(e);
    }
    // Used when no valid reply was obtained. The event carries one general code, while the caller
    // gets the exact error. A refusal by the sidecar itself is reported further down with its own
    // code.
    auto transportFailure = [&](const DesktopBridgeError& error) -> Result<Json> {
        if (receiver) (*receiver)(stageEnd(stage, "failed", requestGeneration, elapsedMs(started), "IPC_REQUEST_FAILED"));
        return Failure<DesktopBridgeError>{error};
    };

    // The caller's payload goes out as it is; a changed one is a copy.
    const Json* body = &payload;
    Json amended;
    // A null payload is sent as an empty object; any other value that is not an object is refused
    // before anything is sent.
    if (payload.is_null()) {
        amended = Json::object();
        body = &amended;
    }
    if (!body->is_object()) return transportFailure(desktopAgentFailure());
    // The token goes into a copy, so the caller's payload is not altered. `lock_` is held only for
    // reading the token and is free again before the exchange, which may wait for the whole
    // time-out.
    if (DesktopSidecarIpc::carriesAdmissionToken(action)) {
        if (body != &amended) amended = payload;
        body = &amended;
        std::lock_guard<std::mutex> guard(lock_);
        amended["admissionToken"] = runAdmissionToken_;
    }

    const std::string id = DesktopSidecarIpc::requestId();
    auto line = DesktopSidecarIpc::encodeRequest(id, token_, requestGeneration, action, *body);
    if (!line) return transportFailure(line.error());
    // The limit counts the line without its line feed.
    if (line->size() - 1 > DesktopSidecarIpc::maxRequestBytes) {
        crypto::wipe(*line);
        return transportFailure(DesktopSidecarIpc::error("IPC_REQUEST_LIMIT"));
    }

    auto replyLine = DesktopSidecarIpc::exchange(socketURL_.native(), *line, timeout, maxResponseBytes);
    crypto::wipe(*line);
    if (!replyLine) return transportFailure(replyLine.error());
    // The reply is decoded against the id of this request.
    auto reply = DesktopSidecarIpc::decodeReply(*replyLine, id);
    if (!reply) return transportFailure(reply.error());

    if (reply->ok) {
        if (receiver) {
            (*receiver)(stageEnd(stage, "complete", requestGeneration, elapsedMs(started), "OK"));
            // A health answer also proves that the socket is listening, which is reported as a
            // stage of its own.
            if (action == "health") (*receiver)(stageEvent("socket_listening", "complete", requestGeneration));
        }
        return std::move(reply->result);
    }
    if (receiver) (*receiver)(stageEnd(stage, "failed", requestGeneration, elapsedMs(started), reply->error.code));
    return Failure<DesktopBridgeError>{reply->error};
}

// ---------------------------------------------------------------------------
// Lifecycle

void DesktopAgentSidecarSupervisor::terminateAndWait(const std::shared_ptr<ChildProcess>& process,
                                                     double graceSeconds) {
    // Asks first and kills only after the grace period. With a grace of 2 s the two waits add up
    // to about 4 s at most. Callers do not hold `lock_` here, so the exit can be handled
    // meanwhile.
    process->terminate();
    if (process->waitUntilExit(graceSeconds)) return;
    process->kill();
    // SIGKILL cannot be ignored; the wait only covers the kernel's tear-down
    // and the exit report.
    process->waitUntilExit(kStopGraceSeconds);
}

// Safe to call with nothing running: the abort request then fails, its result is ignored, and no
// stop event is sent.
void DesktopAgentSidecarSupervisor::stop() {
    std::lock_guard<std::recursive_mutex> life(lifecycleLock_);
    std::shared_ptr<ChildProcess> remembered;
    std::int64_t stopGeneration;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Set before the process is asked to end, so that `handleTermination` sees an intended
        // exit and plans no restart.
        stopping_ = true;
        remembered = process_;
        stopGeneration = generationValue_;
    }
    (void)request("abort_all", Json::object(), 0.5);
    if (remembered && remembered->isRunning()) terminateAndWait(remembered, kStopGraceSeconds);

    bool cleared = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Either this method or `handleTermination` removes the process from `process_`, and
        // whichever does it sends the stop event. That keeps it to one event per exit.
        if (remembered && process_ == remembered) {
            process_.reset();
            cleared = true;
        }
    }
    if (cleared) {
        Json e = generationEvent("sidecar_stopped", stopGeneration, 3);
        e["reason"] = "intentional";
        emit(e);
    }
    ::unlink(socketURL_.c_str());
}

Status DesktopAgentSidecarSupervisor::restart() {
    std::lock_guard<std::recursive_mutex> life(lifecycleLock_);
    // `stop` takes `lifecycleLock_` again, which works because that lock is recursive. Holding it
    // from here to the end keeps any other start or rotation from coming between the stop and the
    // launch.
    stop();
    // The next generation is on disk before anyone sees it, and it is
    // written without `lock_`: the main thread reads the generation under
    // that lock while the flush takes what the disk takes.
    std::unique_lock<std::mutex> file(generationFileLock_);
    // A floor of 0 adds nothing: the stored generation and the one in use decide the next.
    auto next = persistNextGeneration(0);
    if (!next) return Failure<DesktopBridgeError>{next.error()};
    std::unique_lock<std::mutex> guard(lock_);
    file.unlock();
    // Taken before the launch, so that the launch's own events are of the
    // current generation when they are handled.
    generationValue_ = std::max(generationValue_, *next);
    // A requested restart gives back the full allowance of automatic ones.
    restartCount_ = 0;
    stopping_ = false;
    if (auto launched = launchLocked(guard); !launched) return launched;
    emit(generationEvent("sidecar_restarted", *next));
    return {};
}

// Moves a running sidecar to a new generation without restarting it. The number is stored first,
// then the sidecar is told, and only after it agrees does the supervisor use it. If the request
// fails, the number is spent: with 5 in use and 6 stored, the next attempt takes 7.
Result<std::int64_t> DesktopAgentSidecarSupervisor::rotateGeneration() {
    std::lock_guard<std::recursive_mutex> life(lifecycleLock_);
    const std::int64_t old = generation();
    // The file lock ends with this block. Held during the request, it would keep an exit from
    // being handled for as long as the reply takes.
    Result<std::int64_t> next = [&] {
        std::lock_guard<std::mutex> file(generationFileLock_);
        return persistNextGeneration(old);
    }();
    if (!next) return next;
    Json payload = Json::object();
    payload["nextGeneration"] = *next;
    // Sent under the old generation, the one the sidecar still knows.
    auto rotated = request("authority.rotate", std::move(payload), 2.0, old);
    if (!rotated) return Failure<DesktopBridgeError>{rotated.error()};
    {
        std::lock_guard<std::mutex> guard(lock_);
        // An exit handled meanwhile may already have moved past `old`; the
        // generation never goes back.
        generationValue_ = std::max(generationValue_, *next);
    }
    return next;
}

// Success means the sidecar was idle, was asked to end and exited with status 0. `stopping_` then
// stays set, so nothing brings it back before the update. Every other outcome is an error, and the
// application is expected to keep running.
Status DesktopAgentSidecarSupervisor::stopForUpdate() {
    std::lock_guard<std::recursive_mutex> life(lifecycleLock_);
    auto reply = request("update.quiesce", Json::object(), 8.0);
    if (!reply) return Failure<DesktopBridgeError>{reply.error()};
    const std::int64_t current = generation();
    // A missing or mistyped field counts as a refusal, and so does an answer about another
    // generation.
    if (json::boolean(*reply, "quiescent") != true || json::integer(*reply, "generation") != current) {
        return fail("UPDATE_BUSY", "Wait for active work to finish before updating.");
    }

    std::shared_ptr<ChildProcess> remembered;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The sidecar may have exited after it answered, with the exit already handled. There is
        // then nothing left whose clean end could be confirmed.
        if (!process_) return fail("UPDATE_EXIT_UNCONFIRMED", "The worker exit could not be confirmed.");
        stopping_ = true;
        remembered = process_;
    }
    remembered->terminate();
    const bool exited = remembered->waitUntilExit(kUpdateExitSeconds);
    // Being ended by the signal itself does not count as clean, even though the process is gone;
    // it has to exit by itself with 0.
    if (exited && remembered->terminationReason() == ChildProcess::TerminationReason::Exit &&
        remembered->terminationStatus() == 0) {
        return {};
    }

    if (exited) {
        // Gone, but not cleanly, and its exit was taken as intended: no
        // automatic restart follows. The update goes no further, so the
        // application keeps running and needs its sidecar back, under a new
        // generation.
        if (auto restarted = restart(); !restarted) {
            Json failed = generationEvent("sidecar_restart_failed", generation(), 3);
            failed["code"] = restarted.error().code;
            emit(failed);
        }
    } else {
        std::lock_guard<std::mutex> guard(lock_);
        // The process outlived the wait and remains in use, so from here on its exit is unexpected
        // again and may lead to an automatic restart.
        stopping_ = false;
    }
    if (!exited && remembered->isRunning()) {
        // Undoes the quiesce request. The sidecar may answer with a new admission token, which
        // later requests that carry one need. If this request fails, the old token stays.
        auto released = request("update.release", Json::object(), 2.0);
        if (released) {
            if (auto token = json::string(*released, "admissionToken")) {
                std::lock_guard<std::mutex> guard(lock_);
                runAdmissionToken_ = *token;
            }
        }
    }
    // Returned even when the restart above worked, because the update itself must not go on.
    return fail("UPDATE_EXIT_UNCONFIRMED", "The worker did not exit cleanly. The installed application is unchanged.");
}

// Asks the sidecar to settle idle runs, under a fresh recovery id for each call. The admission
// token in the answer is for this class alone.
Result<Json> DesktopAgentSidecarSupervisor::reconcileIdleRuns() {
    std::lock_guard<std::recursive_mutex> life(lifecycleLock_);
    Json payload = Json::object();
    payload["recoveryId"] = uuid::make();
    auto reply = request("run.reconcile-idle", std::move(payload), 5.0);
    if (!reply) return Failure<DesktopBridgeError>{reply.error()};
    Json result = reply->is_object() ? std::move(*reply) : Json::object();
    // A token is taken only from an answer that says the sidecar is quiescent. Otherwise the one
    // held so far stays in force.
    if (json::boolean(result, "quiescent") == true) {
        if (auto token = json::string(result, "admissionToken")) {
            std::lock_guard<std::mutex> guard(lock_);
            runAdmissionToken_ = *token;
        }
    }
    // Removed in every case, so the token does not reach the caller even when it was not taken.
    result.erase("admissionToken");
    return result;
}

// Polls with short health requests until one succeeds. A time-out that is zero, negative or not a
// number fails at once without a request; otherwise at least one is made, and the last error is
// returned.
Status DesktopAgentSidecarSupervisor::waitUntilReady(double timeout) {
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                           std::isnan(timeout) ? 0.0 : std::clamp(timeout, 0.0, 1e6)));
    DesktopBridgeError last = DesktopSidecarIpc::error("IPC_UNAVAILABLE");
    if (!(Clock::now() < deadline)) return Failure<DesktopBridgeError>{last};
    while (true) {
        auto health = request("health", Json::object(), 0.25);
        if (health) return {};
        last = health.error();
        std::this_thread::sleep_for(std::chrono::duration<double>(kReadyPollSeconds));
        // Looked at only between attempts, so the call can return a little after the deadline when
        // the last request runs past it.
        if (!(Clock::now() < deadline)) return Failure<DesktopBridgeError>{last};
    }
}

// Handles the end of a launched process: removes it, decides on a restart, reserves the generation
// for it and plans it. It may be called twice for one process, by the exit callback and by
// `launchLocked`.
void DesktopAgentSidecarSupervisor::handleTermination(const std::shared_ptr<ChildProcess>& task,
                                                      std::int64_t launchedGeneration) {
    bool wasStopping;
    bool restartWanted = false;
    bool restartMade = false;
    std::int64_t current;
    int count;
    // Held until the generation of the restart is stored and taken, so that
    // no restart, rotation or start comes in between; `lock_` is not held
    // while the file is written.
    std::unique_lock<std::mutex> file(generationFileLock_);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Only the installed process counts. One that `stop` has already removed, or that a newer
        // launch has replaced, is ignored and sends no event.
        if (!task || process_ != task) return;
        process_.reset();
        wasStopping = stopping_;
        if (!wasStopping && restartCount_ < maxRestarts) {
            // Counted when the restart is planned, not when it succeeds, so a sidecar that keeps
            // crashing runs out of attempts.
            ++restartCount_;
            restartWanted = true;
        }
    }
    // Taken even when it cannot be stored (the exit then counts as
    // exhausted); after the last generation there is none to take.
    const std::optional<std::int64_t> next =
        restartWanted ? nextGenerationAfter(launchedGeneration) : std::nullopt;
    // No restart without a stored generation: otherwise the next run of the application could hand
    // out the same number again.
    if (next) restartMade = storeGeneration(*next).ok();
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The maximum keeps the number from going back if a rotation finished in between.
        if (next) generationValue_ = std::max(generationValue_, *next);
        current = generationValue_;
        count = restartCount_;
    }
    file.unlock();

    Json stopped = generationEvent("sidecar_stopped", launchedGeneration, 3);
    // "restarting" promises only that a restart is planned. "exhausted" covers a used-up
    // allowance, no generation left and a failed write alike.
    stopped["reason"] = wasStopping ? "intentional" : (restartMade ? "restarting" : "exhausted");
    emit(stopped);

    if (restartMade) {
        std::weak_ptr<DesktopAgentSidecarSupervisor> weakSelf = weak_from_this();
        // The generation travels with the delayed call, which is how `automaticRestart` finds out
        // whether it is still wanted.
        dispatch::global(dispatch::QoS::Utility).asyncAfter(count * kRestartStepSeconds, [weakSelf, current] {
            if (auto self = weakSelf.lock()) self->automaticRestart(current);
        });
    } else if (!wasStopping) {
        Json failed = generationEvent("sidecar_failed", current, 3);
        failed["code"] = "SIDECAR_RESTART_EXHAUSTED";
        emit(failed);
    }
}

void DesktopAgentSidecarSupervisor::automaticRestart(std::int64_t scheduledGeneration) {
    std::lock_guard<std::recursive_mutex> life(lifecycleLock_);
    std::unique_lock<std::mutex> guard(lock_);
    // The world may have changed during the delay. A stop, a new generation or a process already
    // installed each cancel the restart: planned for 8, it does nothing once `restart` has moved
    // on to 9.
    if (stopping_ || generationValue_ != scheduledGeneration || process_) return;
    if (launchLocked(guard)) {
        emit(generationEvent("sidecar_restarted", scheduledGeneration));
    } else {
        // A launch that fails here leaves no process whose exit could trigger another attempt, so
        // the sidecar stays down until `start` or `restart` is called.
        Json failed = generationEvent("sidecar_restart_failed", scheduledGeneration, 3);
        failed["code"] = "SIDECAR_START_FAILED";
        emit(failed);
    }
}

}  // namespace velmora
