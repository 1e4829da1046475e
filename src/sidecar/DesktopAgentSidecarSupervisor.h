// The one owner of the local agent sidecar: a Node.js program from the
// bundle's resources ("runtime/node" running "desktop-agent/sidecar.cjs")
// that listens on a private unix socket.
//
// Contract
// - One supervisor per application process, made by `create` and held in a
//   shared_ptr (its exit handler and delayed restarts hold it weakly and do
//   nothing once it is gone).
// - Every operation below blocks (socket exchanges, process waits of up to
//   2 s or 8 s, the ready deadline) and must be called from a background
//   queue, never from the main thread. `generation()`, `sessionId()`,
//   `socketURL()` and the other accessors may be called from any thread.
// - Locks: `lifecycleLock` (recursive) serialises start, stop, restart,
//   rotation, stop for update, idle-run reconciliation and the automatic
//   restart; `lock` guards the process, the admission token, the generation,
//   `stopping` and the restart count. `generationFileLock` serialises the
//   writes of the generation file (each a flush of the disk). The order is
//   `lifecycleLock`, `generationFileLock`, `lock`; `lock` is never held during
//   a socket exchange, a write of the generation file, while a process starts
//   or while waiting for one, so `generation()` answers at once whatever the
//   disk does. Exit handling takes only `generationFileLock` and `lock`, so it
//   runs even while a stop holds `lifecycleLock` and waits for the exit.
// - A new generation is written to its file before it is taken, so that
//   whoever reads `generation()` (and every sidecar launched) sees a number
//   that a later start of the application will not hand out again. Only an
//   exit whose restart could not store its number takes it anyway; nothing
//   runs under it.
// - `request` takes neither lock across the exchange; any number of threads
//   may send requests at once, each over its own connection.
// - Events reach the `onEvent` receiver synchronously on the thread of the
//   operation that raised them, sometimes with `lock` held ("sidecar_started",
//   the end of a launch, restart events). The receiver must not call back into the supervisor on
//   that thread; it should move the event to another queue.
// - The two owner-authority operations work on the connection records of
//   DesktopOwnerConfiguration: `prepareOwnerAuthority` enters its queue
//   synchronously and must never be called on it; `deleteOwnerAuthority`
//   belongs on it. Hydration completions enter that queue from the
//   credential-recovery queue and raise their events from it.
// - The connection generation only grows. It is kept in the file
//   "connection-generation" (decimal digits and a line feed, mode 0600).
//   Whatever stands there that cannot be read as one (a folder, a link,
//   bytes that are no number) is set aside beside it as
//   "connection-generation.unreadable" (or "-2", "-3", ...), said once in the
//   system log, and the count starts again at 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "base/Result.h"
#include "sidecar/DesktopCredentialHydration.h"
#include "sidecar/DesktopSidecarIpc.h"

namespace velmora {

class ChildProcess;

class DesktopAgentSidecarSupervisor : public std::enable_shared_from_this<DesktopAgentSidecarSupervisor> {
public:
    // Receives events: objects with a string "kind" and members per kind.
    using EventHandler = std::function<void(const Json& event)>;

    static constexpr std::int64_t maxGeneration = 2147483647;
    static constexpr int maxRestarts = 3;
    static constexpr double defaultRequestTimeout = 30;
    static constexpr std::size_t defaultMaxResponseBytes = DesktopSidecarIpc::defaultMaxResponseBytes;

    // Creates the "desktop-agent" folder (0700), removes legacy sockets,
    // advances and stores the generation (setting an unreadable file aside)
    // and draws the IPC token. Errors: GENERATION_INVALID, IPC_TOKEN_FAILED,
    // or the file system's error.
    static Result<std::shared_ptr<DesktopAgentSidecarSupervisor>> create(
        const std::filesystem::path& applicationSupportURL);
    ~DesktopAgentSidecarSupervisor();
    DesktopAgentSidecarSupervisor(const DesktopAgentSidecarSupervisor&) = delete;
    DesktopAgentSidecarSupervisor& operator=(const DesktopAgentSidecarSupervisor&) = delete;

    const std::filesystem::path& applicationSupportURL() const { return applicationSupportURL_; }
    const std::filesystem::path& authorityDirectoryURL() const { return authorityDirectoryURL_; }
    const std::filesystem::path& generationFileURL() const { return generationFileURL_; }
    const std::string& sessionId() const { return sessionId_; }
    // authorityDirectoryURL/ipc/<first 16 characters of the session id>.sock
    const std::filesystem::path& socketURL() const { return socketURL_; }
    std::int64_t generation() const;
    // The running sidecar's process id (diagnostics).
    std::optional<int> processIdentifier() const;

    void setOnEvent(EventHandler handler);

    // The background reads of saved keys for new generations; lives as long
    // as the supervisor.
    DesktopCredentialHydration& credentialHydration() { return credentialHydration_; }

    // Launches the sidecar with the current generation unless it runs.
    Status start();

    // One request and one reply over a new connection. Returns the reply's
    // "result" (null when absent). `generationOverride` pins the request to a
    // run's or start-up's generation; without it the current one is sent.
    // The payload is written into the request line as it stands; it is copied
    // only for the actions that carry the run admission token.
    Result<Json> request(std::string_view action, const Json& payload = Json::object(),
                         double timeout = defaultRequestTimeout,
                         std::optional<std::int64_t> generationOverride = std::nullopt,
                         std::size_t maxResponseBytes = defaultMaxResponseBytes);

    // Stops the sidecar: "abort_all", SIGTERM, SIGKILL after 2 s. Never fails.
    void stop();
    // Stops, advances the generation and launches again.
    Status restart();
    // Asks the sidecar to quiesce and waits up to 8 s for its clean exit. One
    // that exits otherwise is started again under a new generation (the
    // update fails, the application goes on).
    Status stopForUpdate();
    // Advances the generation without a new process; returns the new one.
    Result<std::int64_t> rotateGeneration();
    // The sidecar's reconciliation reply without its "admissionToken".
    Result<Json> reconcileIdleRuns();
    // Sends "health" every 0.05 s until it succeeds or `timeout` seconds pass.
    Status waitUntilReady(double timeout);

    // --- Owner model connections ------------------------------------------

    // Announces every connection record in `authorityDirectoryURL` to the
    // generation (the override, else the current one) with
    // "user-model.unavailable" and queues the background read of its key;
    // each read's completion hands the key over with "user-model.hydrate" if
    // the generation and the record's binding are still the same, and raises
    // "owner_models_changed", or "runtime_stage" "credential_recovery"
    // "failed" with a code. A record that is a link, not a regular file, over
    // 1 MiB, not a JSON object or not in the file its own identity names is
    // skipped. "unconfirmed" when at least one record was announced, else
    // "unconfigured". Never fails; waits only for the announcements (5 s
    // each), never for a key read.
    std::string prepareOwnerAuthority(std::optional<std::int64_t> generationOverride = std::nullopt);
    // Removes a connection: "user-model.delete" to the sidecar first, then,
    // only after it succeeded, the key behind the record's credentialRef (a
    // session key cannot fail to go). "INVALID_REQUEST" for an identity that
    // is neither "owner" nor a UUID, before anything is sent. The sidecar's
    // reply on success. Run it on the owner configuration queue.
    Result<Json> deleteOwnerAuthority(std::string_view connectionId);

    // Writes the generation file: decimal digits and a line feed, atomically.
    static Status persistGeneration(std::int64_t generation, const std::filesystem::path& file);
    // Deletes this user's sockets in `folder` whose names are lower-case
    // UUIDs shortened by their last character. Errors are ignored.
    static void removeLegacyTruncatedSockets(const std::filesystem::path& folder);
    // The bash sandbox image named by the private file "sandbox-image-ref".
    std::optional<std::string> validatedSandboxImageConfig() const;

private:
    explicit DesktopAgentSidecarSupervisor(const std::filesystem::path& applicationSupportURL);

    // Called with `lifecycleLock_` and `guard` (on `lock_`) held; releases
    // `guard` while the process starts and holds it again on return.
    Status launchLocked(std::unique_lock<std::mutex>& guard);
    // Starts the process of `launchGeneration`; touches nothing `lock_`
    // guards.
    Result<std::shared_ptr<ChildProcess>> launchProcess(std::int64_t launchGeneration);
    void handleTermination(const std::shared_ptr<ChildProcess>& task, std::int64_t launchedGeneration);
    void automaticRestart(std::int64_t scheduledGeneration);
    // The three below are called with `generationFileLock_` held and `lock_`
    // free.
    // The generation after `floor`, the current one and every one stored so
    // far; nothing when that would pass the last one.
    std::optional<std::int64_t> nextGenerationAfter(std::int64_t floor);
    // Writes `generation` to the generation file (a flush of the disk).
    Status storeGeneration(std::int64_t generation);
    // Stores the generation `nextGenerationAfter(floor)` names and returns
    // it. GENERATION_INVALID after the last one; the file's error when it
    // cannot be written. The in-memory generation is not changed.
    Result<std::int64_t> persistNextGeneration(std::int64_t floor);
    // Waits for `process` to end after SIGTERM; SIGKILL after `graceSeconds`.
    static void terminateAndWait(const std::shared_ptr<ChildProcess>& process, double graceSeconds);
    std::shared_ptr<const EventHandler> eventReceiver() const;
    void emit(const Json& event) const;
    // Queues the key read of one announced record; see prepareOwnerAuthority.
    void submitHydration(std::int64_t generation, const std::filesystem::path& file, const Json& announced);
    // On the owner configuration queue: hands the key read for `announced`
    // over to `generation`, or raises the failure. Takes the key out of
    // `outcome` only when it sends it; the caller wipes what is left.
    void completeHydration(std::int64_t generation, const std::filesystem::path& file, const Json& announced,
                           DesktopCredentialHydration::Outcome& outcome);
    void raiseRecoveryFailure(std::int64_t generation, const std::string& code) const;

    const std::filesystem::path applicationSupportURL_;
    const std::filesystem::path authorityDirectoryURL_;
    const std::filesystem::path generationFileURL_;
    const std::string sessionId_;
    const std::filesystem::path socketURL_;
    // Every copy of the token is wiped as soon as it is no longer needed (the
    // launch's inputs and environment, the child's environment block, each
    // request line) and this one on destruction: a partial wipe would protect
    // nothing.
    std::string token_;

    mutable std::mutex lock_;
    std::recursive_mutex lifecycleLock_;
    // Serialises the writes of the generation file and the taking of the
    // generation each one stores, so that no two write the same number and
    // the file only grows. Taken after `lifecycleLock_` and before `lock_`;
    // never held while waiting for a process or a request.
    std::mutex generationFileLock_;
    // Guarded by generationFileLock_: the highest generation this supervisor
    // has written (a rotation the sidecar did not confirm leaves it above the
    // current generation).
    std::int64_t storedGeneration_ = 0;
    // Guarded by lock_.
    std::shared_ptr<ChildProcess> process_;
    std::string runAdmissionToken_;
    std::int64_t generationValue_ = 0;
    bool stopping_ = false;
    int restartCount_ = 0;

    mutable std::mutex eventLock_;
    std::shared_ptr<const EventHandler> onEvent_;

    DesktopCredentialHydration credentialHydration_;
};

}  // namespace velmora
