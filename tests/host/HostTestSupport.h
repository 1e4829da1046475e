// Fakes and fixtures for the agent host tests: a recording web view and
// configuration, recording component stand-ins, and a temporary bundle that
// becomes the main bundle.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/Bundle.h"
#include "base/Dispatch.h"
#include "base/Json.h"
#include "host/DesktopAgentHost.h"
#include "host/PageDeliveryScripts.h"
#include "platform/WebView.h"
#include "platform/Window.h"
#include "support/FakeWebView.h"
#include "support/MainQueueFixture.h"
#include "support/NullPlatform.h"
#include "support/TempDir.h"

namespace velmora::testing {

namespace fs = std::filesystem;

inline void writeFile(const fs::path& path, const std::string& text) {
    // Creates missing parent folders first, since opening an output stream does not. An existing
    // file is replaced, not appended to.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A bundle folder (Info.plist, Resources/web/index.html) installed as the main
// bundle for the fixture's life.
class TempBundle {
public:
    using Value = std::variant<bool, std::string>;

    // With no entries given, the plist holds just the default identifier.
    explicit TempBundle(std::map<std::string, Value> info = {}) { setInfo(std::move(info)); }
    // Runs before folder_ is destroyed, so the main bundle no longer points at the folder when
    // that is deleted.
    ~TempBundle() { Bundle::overrideMain(std::nullopt); }
    // The override is process-wide, and a copy's destructor would remove it while the other object
    // still relied on it.
    TempBundle(const TempBundle&) = delete;
    TempBundle& operator=(const TempBundle&) = delete;

    // Rewrites Info.plist and reinstalls the bundle.
    void setInfo(std::map<std::string, Value> info) {
        // Added only when absent, so a test can supply an identifier of its own.
        if (!info.count("CFBundleIdentifier")) info["CFBundleIdentifier"] = std::string("app.velmora.desktop");
        std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict>\n";
        // Keys and texts are written as they are, without XML escaping, so they must not contain
        // characters such as < or &.
        for (const auto& [key, value] : info) {
            xml += "<key>" + key + "</key>";
            // A plist boolean is an element of its own, not text: true becomes <true/>, while the
            // text "true" becomes a string element.
            if (const bool* b = std::get_if<bool>(&value)) {
                xml += *b ? "<true/>" : "<false/>";
            } else {
                xml += "<string>" + std::get<std::string>(value) + "</string>";
            }
            xml += "\n";
        }
        xml += "</dict></plist>\n";
        // Both files are on disk before the folder is opened as a bundle below.
        writeFile(root() / "Info.plist", xml);
        writeFile(web() / "index.html", "<!doctype html><title>test</title>");
        auto bundle = Bundle::at(root());
        // ASSERT_TRUE needs a function returning void, which is why this work is here and not in
        // the constructor. On failure it returns early and leaves the earlier override in place.
        ASSERT_TRUE(bundle.ok()) << bundle.error().message;
        Bundle::overrideMain(std::move(*bundle));
    }

    // Links Resources/runtime/node to `node` and the sidecar script to
    // `script`, for tests that start a real sidecar from the bundle.
    void linkSidecar(const fs::path& node, const fs::path& script) {
        // The folders must exist before the links can be made in them.
        fs::create_directories(resources() / "runtime");
        fs::create_directories(resources() / "desktop-agent");
        // create_symlink throws when the link already exists, so linkSidecar can be called once
        // per bundle.
        fs::create_symlink(node, resources() / "runtime" / "node");
        fs::create_symlink(script, resources() / "desktop-agent" / "sidecar.cjs");
    }

    fs::path root() const { return folder_.path() / "Velmora.app"; }
    fs::path resources() const { return root() / "Resources"; }
    fs::path web() const { return resources() / "web"; }
    const fs::path& base() const { return folder_.path(); }

private:
    TempDir folder_;
};

// An Info.plist's entries (besides the bundle identifier).
using Info = std::map<std::string, TempBundle::Value>;

// The JSON payloads of the evaluated scripts that call `prefix`, from the
// `from`-th evaluated script on.
inline std::vector<Json> evaluatedPayloads(const FakeWebView& webView, std::string_view prefix, std::size_t from = 0) {
    // Takes the argument out of each matching call: with the prefix "f(", the script f({"a":1});
    // yields {"a":1}. Scripts with another beginning are skipped, and the result keeps the order
    // of evaluation. A `from` equal to the number of scripts gives an empty list.
    std::vector<Json> out;
    const auto& scripts = webView.evaluatedScripts();
    for (std::size_t i = from; i < scripts.size(); ++i) {
        std::string_view body(scripts[i]);
        if (!body.starts_with(prefix)) continue;
        body.remove_prefix(prefix.size());
        // EXPECT lets the loop go on, so one malformed script fails the test but the later
        // payloads are still collected.
        EXPECT_TRUE(body.ends_with(");")) << scripts[i];
        body.remove_suffix(2);
        auto value = json::parse(body);
        EXPECT_TRUE(value.has_value()) << scripts[i];
        // A payload that does not parse is left out, so the result can be shorter than the number
        // of matching scripts.
        if (value) out.push_back(*value);
    }
    return out;
}
using page_delivery::kEventPrefix;
using page_delivery::kReplyPrefix;

using HostTestWindow = NullWindow;

// An ordered record of the steps several fakes took (any thread).
class StepJournal {
public:
    // The order of steps is the order in which callers get the lock, which is what makes steps
    // from different threads comparable.
    void add(std::string step) {
        std::lock_guard<std::mutex> lock(mutex_);
        steps_.push_back(std::move(step));
    }
    // Returns a copy made under the lock, so the caller can walk through it while other threads go
    // on adding.
    std::vector<std::string> steps() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return steps_;
    }
    // Compares whole texts, so a step recorded with an argument, such as
    // "supervisor.deleteOwnerAuthority(x)", is counted only when the argument is given too.
    std::size_t count(const std::string& step) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<std::size_t>(std::count(steps_.begin(), steps_.end(), step));
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        steps_.clear();
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> steps_;
};

// A supervisor whose replies the test decides; records every request and
// every lifecycle call (as "supervisor.<operation>" in `journal`).
class FakeSupervisor : public DesktopAgentSidecarSupervisorSeam {
public:
    struct Request {
        std::string action;
        Json payload;
        double timeout;
        std::size_t maxResponseBytes;
        std::optional<std::int64_t> generationOverride;
    };
    using Responder = std::function<HostResult<Json>(const std::string& action, const Json& payload)>;

    std::string sessionId() const override { return "11111111-2222-4333-8444-555555555555"; }
    // Atomic, so a test can change the generation while other threads read it.
    std::int64_t generation() const override { return generationValue.load(); }
    HostResult<Json> request(const std::string& action, const Json& payload, double timeout,
                             std::optional<std::int64_t> generationOverride, std::size_t maxResponseBytes) override {
        Responder responder;
        {
            // Records the request and copies the responder under one lock, then calls it with the
            // lock released. A responder may therefore call recorded() or set() without deadlock.
            std::lock_guard<std::mutex> lock(mutex);
            // Filled by position: the struct has the size limit before the generation override,
            // the reverse of this method's parameters.
            requests.push_back({action, payload, timeout, maxResponseBytes, generationOverride});
            responder = respond;
        }
        // A request is recorded even when nobody answers it, so a test can check what was sent
        // without setting a responder.
        if (!responder) return fail("IPC_UNAVAILABLE", "The local agent is not running.");
        return responder(action, payload);
    }
    void setOnEvent(std::function<void(Json)> callback) override { onEvent = std::move(callback); }

    HostResult<void> start() override {
        // The step is journaled before its hook runs, so steps added by the hook come after it.
        // The other lifecycle calls keep the same order.
        journal->add("supervisor.start");
        return hook(onStart);
    }
    HostResult<void> waitUntilReady(double timeout) override {
        journal->add("supervisor.waitUntilReady");
        // Kept so a test can check how long the host was prepared to wait; the fake itself does
        // not wait.
        lastReadyTimeout = timeout;
        return hook(onWaitUntilReady);
    }
    void stop() override {
        journal->add("supervisor.stop");
        // Copied under the lock and called outside it, as in hook(), which cannot serve here
        // because this callback returns void.
        std::function<void()> f;
        {
            std::lock_guard<std::mutex> lock(mutex);
            f = onStop;
        }
        if (f) f();
    }
    HostResult<void> restart() override {
        journal->add("supervisor.restart");
        return hook(onRestart);
    }
    HostResult<void> stopForUpdate() override {
        journal->add("supervisor.stopForUpdate");
        return hook(onStopForUpdate);
    }
    HostResult<std::int64_t> rotateGeneration() override {
        journal->add("supervisor.rotateGeneration");
        std::function<HostResult<std::int64_t>()> f;
        {
            std::lock_guard<std::mutex> lock(mutex);
            f = onRotate;
        }
        // With a hook, generationValue stays as it is unless the hook changes it.
        if (f) return f();
        // Returns the value after the step: the first rotation from the starting 3 gives 4.
        return ++generationValue;
    }
    HostResult<Json> reconcileIdleRuns() override {
        journal->add("supervisor.reconcileIdleRuns");
        std::function<HostResult<Json>()> f;
        {
            std::lock_guard<std::mutex> lock(mutex);
            f = onReconcile;
        }
        if (f) return f();
        // By default nothing is running, so a caller waiting for idle runs can go on at once.
        return Json{{"quiescent", true}, {"activeRuns", 0}};
    }
    HostResult<std::string> prepareOwnerAuthority(std::int64_t generation) override {
        journal->add("supervisor.prepareOwnerAuthority");
        std::function<HostResult<std::string>(std::int64_t)> f;
        {
            std::lock_guard<std::mutex> lock(mutex);
            f = onPrepareOwnerAuthority;
        }
        if (f) return f(generation);
        return std::string("unconfigured");
    }
    HostResult<Json> deleteOwnerAuthority(const std::string& connectionId) override {
        journal->add("supervisor.deleteOwnerAuthority(" + connectionId + ")");
        // Goes through request(), so the deletion appears in the requests as well as in the
        // journal, and `respond` decides its answer. With no responder set it fails.
        return request("user-model.delete", Json{{"connectionId", connectionId}}, 5, std::nullopt,
                       kDefaultMaxResponseBytes);
    }

    std::vector<Request> recorded() {
        // The copy lets a test look through the requests without holding the lock against the
        // host's threads.
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }
    std::size_t requestCount(const std::string& action) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<std::size_t>(
            std::count_if(requests.begin(), requests.end(), [&](const Request& r) { return r.action == action; }));
    }
    // Sets a hook under the lock (the host calls them from other threads).
    template <class F, class V>
    void set(F& slot, V value) {
        // The slot must be a member of this object that the mutex guards, such as respond or
        // onStart; the lock gives no protection to anything else.
        std::lock_guard<std::mutex> lock(mutex);
        slot = std::move(value);
    }

    std::atomic<std::int64_t> generationValue{3};
    std::atomic<double> lastReadyTimeout{0};
    // Guards the requests, the responder and the lifecycle hooks. The event callback is set and
    // read without it.
    std::mutex mutex;
    std::vector<Request> requests;
    Responder respond;
    // What the host registered; a test calls it to play an event coming from the sidecar.
    std::function<void(Json)> onEvent;
    // A shared pointer, so a test can give several fakes the same journal and see their steps in
    // one order.
    std::shared_ptr<StepJournal> journal = std::make_shared<StepJournal>();
    // An unset hook means success; a test sets one to fail the step or to act in the middle of it.
    std::function<HostResult<void>()> onStart;
    std::function<HostResult<void>()> onWaitUntilReady;
    std::function<HostResult<void>()> onStopForUpdate;
    std::function<void()> onStop;
    std::function<HostResult<void>()> onRestart;
    std::function<HostResult<std::int64_t>()> onRotate;
    std::function<HostResult<Json>()> onReconcile;
    std::function<HostResult<std::string>(std::int64_t)> onPrepareOwnerAuthority;

private:
    HostResult<void> hook(const std::function<HostResult<void>()>& slot) {
        // The slot is passed by reference and read only under the lock. The copy is called after
        // unlocking, so a hook may set hooks or read the requests.
        std::function<HostResult<void>()> f;
        {
            std::lock_guard<std::mutex> lock(mutex);
            f = slot;
        }
        if (f) return f();
        return {};
    }
};

class FakeAccountBridge : public DesktopAccountBridgeSeam {
public:
    // The sign-in flag, the user id and the resource session are separate fields: changing one
    // leaves the others, so a test that switches accounts sets each one it needs.
    bool hasAuthenticatedSession() const override { return signedIn; }
    std::optional<std::string> authenticatedUserId() const override {
        // The user id field keeps its text while signed out, but is not handed out.
        return signedIn ? std::optional<std::string>(userId) : std::nullopt;
    }
    std::optional<ResourceSession> authenticatedResourceSession() const override { return resourceSession; }
    bool isCurrentResourceSession(const ResourceSession& session) const override {
        // With no session nothing is current. Otherwise both parts must match: after a change to
        // {2, "user-2"}, the session {1, "user-1"} is refused.
        return resourceSession && *resourceSession == session;
    }
    // Other threads are answered only after `keepCopyForOtherThreads`, from
    // the session as it was at the last `publishSession`.
    std::optional<bool> isCurrentResourceSessionOnAnyThread(const ResourceSession& session) const override {
        std::lock_guard<std::mutex> guard(copyLock_);
        // No value means that this thread cannot tell, which differs from false, a session known
        // to be out of date.
        if (!keepsCopy_) return std::nullopt;
        // Compares with the copy, not the live field. If the live session moves from user-1 to
        // user-2, user-1 still counts as current here until publishSession is called.
        return copy_ && *copy_ == session;
    }
    void keepCopyForOtherThreads() {
        // The lock covers the flag and the copy, not resourceSession, so this is to be called on
        // the thread that changes the session.
        std::lock_guard<std::mutex> guard(copyLock_);
        keepsCopy_ = true;
        copy_ = resourceSession;
    }
    void publishSession() {
        std::lock_guard<std::mutex> guard(copyLock_);
        // Does not turn the copy on: before keepCopyForOtherThreads, other threads still get no
        // value.
        copy_ = resourceSession;
    }
    // Requests and sign-ins are recorded and answered {} at once, or kept
    // for the test to answer with `holdAnswers`.
    void request(Json input, std::function<void(Answer)> completion) override {
        // The completion is moved away only when it is held. Otherwise null is stored in its place
        // and the parameter stays intact for the call on the next line.
        requests.emplace_back(std::move(input), holdAnswers ? std::move(completion) : nullptr);
        if (!holdAnswers) completion(Json::object());
    }
    void signIn(const std::string& provider, std::function<void(Answer)> completion) override {
        // Held or answered by the same rule as request().
        signIns.emplace_back(provider, holdAnswers ? std::move(completion) : nullptr);
        if (!holdAnswers) completion(Json::object());
    }
    std::optional<std::string> legalDocumentURL(const std::string& kind, const std::optional<std::string>& locale,
                                                const std::string& origin) const override {
        // Recorded before the kind is checked, so refused kinds are in the list as well.
        legalQueries.push_back({kind, locale, origin});
        if (kind != "terms" && kind != "privacy") return std::nullopt;
        // The kind "terms" with the locale "en" gives the origin followed by
        // /legal/terms?locale=en; without a locale the query is left off.
        return origin + "/legal/" + kind + (locale ? "?locale=" + *locale : "");
    }
    void validatePublicDevice(std::function<void(std::optional<Json>)> completion) override {
        // Counts held checks too, so the number can be larger than the number of answers given.
        ++deviceChecks;
        // Holding takes precedence: a held check is not answered on another thread, even when
        // answerOnAnotherThread is set.
        if (holdDeviceChecks) {
            heldDeviceChecks.push_back(std::move(completion));
            return;
        }
        if (answerOnAnotherThread) {
            // The join means the answer was given before this returns, though on a thread other
            // than the caller's. A completion that waited for the calling thread would therefore
            // deadlock.
            std::thread([completion, error = deviceError] { completion(error); }).join();
        } else {
            completion(deviceError);
        }
    }
    void notePublicDeviceActivity() override { ++activityNotes; }
    bool handleOAuthCallback(const std::string&) override {
        ++oauthCallbacks;
        return false;
    }
    // Kept for the test, which calls it to play a revoked device; this fake does not call it on
    // its own.
    void setOnPublicRevoked(std::function<void()> callback) override { onPublicRevoked = std::move(callback); }
    void setOnSignedOut(std::function<void()> callback) override { onSignedOut = std::move(callback); }

    bool signedIn = true;
    std::string userId = "user-1";
    bool answerOnAnotherThread = false;
    // Starts out matching userId, so a host built without further setup has an account with a
    // session.
    std::optional<ResourceSession> resourceSession = ResourceSession{1, "user-1"};
    // Guards keepsCopy_ and copy_; the other fields are used without a lock.
    mutable std::mutex copyLock_;
    bool keepsCopy_ = false;
    std::optional<ResourceSession> copy_;
    // Passed to the completion of a device check as it is; empty unless a test sets an error.
    std::optional<Json> deviceError;
    // Device checks kept for the test to answer (oldest first).
    bool holdDeviceChecks = false;
    std::vector<std::function<void(std::optional<Json>)>> heldDeviceChecks;
    bool holdAnswers = false;
    // The second part is null for requests answered at once, so a test may call it only for those
    // made while holdAnswers was set.
    std::vector<std::pair<Json, std::function<void(Answer)>>> requests;
    std::vector<std::pair<std::string, std::function<void(Answer)>>> signIns;
    struct LegalQuery {
        std::string kind;
        std::optional<std::string> locale;
        std::string origin;
    };
    // Mutable because the query that records into it is const.
    mutable std::vector<LegalQuery> legalQueries;
    int deviceChecks = 0;
    int activityNotes = 0;
    int oauthCallbacks = 0;
    std::function<void()> onPublicRevoked;
    std::function<void()> onSignedOut;
};

class FakeScheduledTasks : public DesktopScheduledTasksSeam {
public:
    struct AvailabilityCall {
        std::optional<std::string> ownerId;
        bool runtimeReady;
        std::optional<bool> rendererReady;
    };

    // Keeps each result with its run id in the order of arrival and does not change any schedule.
    void observe(const std::string& runId, const Json& result) override { observed.emplace_back(runId, result); }
    // Kept so that the test can ask the host for its availability, as the real scheduler would.
    void setAvailabilityProvider(std::function<Availability()> provider) override { availability = std::move(provider); }
    void setOnChange(std::function<void(Json)> callback) override { onChange = std::move(callback); }
    void setOnDue(std::function<void(Json)> callback) override { onDue = std::move(callback); }
    void start() override { journal->add("scheduled.start"); }
    void stop() override { journal->add("scheduled.stop"); }
    void interruptDispatched() override { journal->add("scheduled.interruptDispatched"); }
    void setAvailability(std::optional<std::string> ownerId, bool runtimeReady,
                         std::optional<bool> rendererReady) override {
        // Goes into a list of its own and not the journal, because tests need the values and not
        // just the order.
        availabilityCalls.push_back({std::move(ownerId), runtimeReady, rendererReady});
    }
    void rendererDidTerminate() override { journal->add("scheduled.rendererDidTerminate"); }
    Json snapshot(const std::optional<std::string>& ownerId) override {
        // The owner is the whole snapshot, with null for none, so a test can tell whose tasks the
        // host asked for.
        return Json{{"ownerId", ownerId ? Json(*ownerId) : Json(nullptr)}};
    }
    Json rendererDidLoad(const std::optional<std::string>& ownerId) override {
        journal->add("scheduled.rendererDidLoad");
        return snapshot(ownerId);
    }
    // The edits succeed and store nothing: each answers with the owner's snapshot, whatever was
    // sent.
    HostResult<Json> save(const Json&, const std::string& ownerId) override { return snapshot(ownerId); }
    HostResult<Json> setEnabled(const std::string&, bool, const std::string& ownerId) override {
        return snapshot(ownerId);
    }
    HostResult<Json> remove(const std::string&, const std::string& ownerId) override { return snapshot(ownerId); }
    HostResult<Json> runNow(const std::string&, const std::string& ownerId) override { return snapshot(ownerId); }
    HostResult<void> failBeforeDispatch(const std::string&, const std::string&, const std::string&,
                                        const std::string&) override {
        // Accepted without a record, so a test of dispatching needs another way to see this call.
        return {};
    }
    HostResult<void> markDispatch(const Json&, const std::string&, std::int64_t) override { return {}; }
    void dispatchUnconfirmed(const std::string& runId) override { journal->add("scheduled.dispatchUnconfirmed " + runId); }
    // To the host no run belongs to a schedule, whatever was passed to observe or markDispatch.
    bool containsRun(const std::string&) const override { return false; }
    bool wasDispatched(const std::string&) const override { return false; }

    std::shared_ptr<StepJournal> journal = std::make_shared<StepJournal>();
    std::vector<AvailabilityCall> availabilityCalls;
    std::vector<std::pair<std::string, Json>> observed;
    std::function<Availability()> availability;
    std::function<void(Json)> onChange;
    std::function<void(Json)> onDue;
};

// Records every event and every call of the page methods ("snapshot",
// "setEnabled(true)", "recent(600,<cursor>,<runId>)", with "@main" when made
// on the main thread); answers with `snapshotValue` and `pageValue`.
class FakeDiagnostics : public DesktopPublicDiagnosticsSeam {
public:
    void record(const Json& event, double) override {
        // Locked because events may be recorded from threads other than the test's.
        std::lock_guard<std::mutex> lock(mutex);
        recorded.push_back(event);
    }
    Json snapshot(double) override { return note("snapshot", snapshotValue); }
    Result<Json> setEnabled(bool enabled, double) override {
        // Logged before the failure is looked at, so a refused switch is in the log too. The
        // stored answer does not follow the switch: after setEnabled(false) it still says enabled
        // until the test changes it.
        Json snapshot = note(std::string("setEnabled(") + (enabled ? "true" : "false") + ")", snapshotValue);
        if (switchFailure) return Failure<DesktopBridgeError>{*switchFailure};
        return snapshot;
    }
    Json recent(std::int64_t limit, const std::optional<std::string>& cursor, const std::optional<std::string>& runId,
                double) override {
        // A missing cursor or run id is written as a dash, so a first page of 600 rows for all
        // runs reads "recent(600,-,-)".
        return note("recent(" + std::to_string(limit) + "," + cursor.value_or("-") + "," + runId.value_or("-") + ")",
                    pageValue);
    }
    // A fixed path to compare with; no folder is created there.
    std::filesystem::path folderURL() const override { return "/diagnostics-folder"; }

    std::vector<std::string> callLog() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }

    // What storing the switch fails with, when it fails.
    std::optional<DesktopBridgeError> switchFailure;
    // Guards the events and the call log. The two answers are not covered for the test's writes,
    // so they are to be set before calls are made.
    std::mutex mutex;
    std::vector<Json> recorded;
    std::vector<std::string> calls;
    Json snapshotValue = Json{{"enabled", true}, {"retentionDays", 90}, {"diskBytes", 0}, {"error", nullptr}};
    Json pageValue = Json{{"rows", Json::array()}};

private:
    Json note(std::string call, const Json& answer) {
        std::lock_guard<std::mutex> lock(mutex);
        // isMainThread is asked on the caller's thread, so the mark shows where the host made the
        // call.
        calls.push_back(call + (dispatch::isMainThread() ? "@main" : ""));
        return answer;
    }
};

class FakeCloudBridge : public DesktopCloudBridgeSeam {
public:
    // Takes the capabilities by value and changes that copy. The added connection and the removed
    // session id show that they went through the bridge.
    Json publicCapabilities(Json local) override {
        local["connectionId"] = "connection-1";
        local["cloudConnected"] = true;
        local.erase("sessionId");
        return local;
    }
    // Only counts; the web view is not kept.
    void attach(std::weak_ptr<platform::WebView>) override { ++attached; }
    void start() override { journal->add("cloud.start"); }
    void stop() override { journal->add("cloud.stop"); }
    void refreshAuthority() override { journal->add("cloud.refreshAuthority"); }
    HostResult<Json> spaceSyncAction(const Json& action) override {
        journal->add("cloud.spaceSyncAction");
        // The action is journaled before this failure, so a refused one can still be counted.
        if (spaceFailure) return Failure<HostError>{*spaceFailure};
        // Returns the action inside the answer, so a test can check from the reply what the host
        // passed on.
        return Json{{"ok", true}, {"sent", action}};
    }
    int attached = 0;
    std::optional<HostError> spaceFailure;
    // Can be replaced by the journal of another fake, to compare the order of cloud and supervisor
    // steps.
    std::shared_ptr<StepJournal> journal = std::make_shared<StepJournal>();
};

// A metered runtime whose records and answers the test sets. Every service
// call is logged ("start", "poll <run> <after>", "inspect ...", "abort <run>",
// "cancelLocally <run>"), with "@main" when made on the main thread.
class FakePublicRuntime : public DesktopPublicRuntimeSeam {
public:
    struct Binding {
        std::int64_t generation = 0;
        std::string owner;
        // When false, the run still matches its owner and generation but may not execute.
        bool executable = true;
    };
    using Answer = std::function<HostResult<Json>(const std::string& call, const Json& argument)>;

    void revoke() override { ++revoked; }
    bool contains(const std::string& runId) const override {
        std::lock_guard<std::mutex> lock(mutex);
        // Looks in `runs`, not in `bindings`. hold() fills both; a test that inserts into `runs`
        // alone gets a run that is known but bound to nobody.
        return runs.count(runId) > 0;
    }
    bool matchesBinding(const std::string& runId, std::int64_t generation, const std::string& owner) const override {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = bindings.find(runId);
        // Generation and owner must both match, and the executable flag plays no part. A run held
        // as (3, "user-1", false) matches here but is refused by allowsExecution.
        return it != bindings.end() && it->second.generation == generation && it->second.owner == owner;
    }
    bool allowsExecution(const std::string& runId, std::int64_t generation) const override {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = bindings.find(runId);
        // Does not ask for the owner, so a caller that needs the owner checked has to use
        // matchesBinding as well.
        return it != bindings.end() && it->second.generation == generation && it->second.executable;
    }
    HostResult<Json> start(const Json& payload, std::int64_t generation) override {
        // The log line has the generation; the payload is kept separately for startPayloads().
        note("start " + std::to_string(generation));
        return reply("start", payload);
    }
    HostResult<Json> poll(const std::string& runId, std::int64_t after) override {
        note("poll " + runId + " " + std::to_string(after));
        // The answer function receives the run id as its argument; the `after` position can be
        // seen only in the call log.
        return reply("poll", Json(runId));
    }
    HostResult<Json> inspect(const std::string& runId, std::int64_t after) override {
        note("inspect " + runId + " " + std::to_string(after));
        return reply("inspect", Json(runId));
    }
    HostResult<Json> abort(const std::string& runId) override {
        note("abort " + runId);
        return reply("abort", Json(runId));
    }
    // Logged without asking for an answer, so it cannot fail.
    void cancelLocally(const std::string& runId) override { note("cancelLocally " + runId); }

    // Holds a run bound to this generation and owner.
    void hold(const std::string& runId, std::int64_t generation, const std::string& owner, bool executable = true) {
        std::lock_guard<std::mutex> lock(mutex);
        runs.insert(runId);
        // Holding the same run again replaces its binding, while the set still contains it once.
        bindings[runId] = Binding{generation, owner, executable};
    }
    std::vector<std::string> callLog() const {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    std::vector<Json> startPayloads() const {
        // Contains the payloads of failed starts as well, since they are recorded before the
        // answer is known.
        std::lock_guard<std::mutex> lock(mutex);
        return started;
    }

    int revoked = 0;
    // Mutable for the const readers. It guards the runs, the bindings, the log and the copying of
    // the answer function.
    mutable std::mutex mutex;
    std::set<std::string> runs;
    std::map<std::string, Binding> bindings;
    // What the service answers; without one every call fails.
    Answer answer;
    // What the host handed the runtime when it built it.
    DesktopPublicRuntimeSeam::Arguments arguments;

private:
    void note(std::string call) {
        std::lock_guard<std::mutex> lock(mutex);
        // The mark depends on the thread that calls the service, so a test can check that slow
        // calls stay off the main thread.
        calls.push_back(call + (dispatch::isMainThread() ? "@main" : ""));
    }
    HostResult<Json> reply(const std::string& call, const Json& argument) {
        Answer f;
        {
            // The function is copied under the lock and called without it, so an answer may call
            // hold() or callLog() without deadlock.
            std::lock_guard<std::mutex> lock(mutex);
            if (call == "start") started.push_back(argument);
            f = answer;
        }
        if (!f) return fail("PUBLIC_RUNTIME_FAILED", "The metered runtime failed.");
        return f(call, argument);
    }
    std::vector<std::string> calls;
    std::vector<Json> started;
};

// An update driver whose state the test sets; records the operations.
class ScriptedUpdater : public DesktopUpdriftUpdaterSeam {
public:
    Json snapshot() const override {
        // Two entries are derived: installable is true only in "ready", and canRetryTermination
        // needs both "waiting_for_exit" and the test's canRetry.
        return Json{{"state", stateName},
                    {"code", code},
                    {"installable", stateName == "ready"},
                    {"canRetryTermination", stateName == "waiting_for_exit" && canRetry},
                    {"automaticUpdates", automatic}};
    }
    void setOnChange(std::function<void(Json)> callback) override { onChange = std::move(callback); }
    void start() override { calls.push_back("start"); }
    std::string state() const override { return stateName; }
    // Recorded without a change of state; the test moves the driver on with become().
    void check() override { calls.push_back("check"); }
    void download() override { calls.push_back("download"); }
    void install() override {
        calls.push_back("install");
        // From "ready" the host hears of the new state before install() returns. In another state
        // the call is just recorded.
        if (stateName == "ready") become("waiting_for_exit");
    }
    void cancel() override { calls.push_back("cancel"); }
    Status setAutomaticDownloads(bool enabled) override {
        calls.push_back(enabled ? "automatic(true)" : "automatic(false)");
        // A failed store leaves `automatic` as it was, so the snapshot keeps showing the old
        // preference.
        if (preferenceFailure) return Failure<DesktopBridgeError>{*preferenceFailure};
        automatic = enabled;
        return {};
    }
    // Changes the state and tells the host, as the real driver does.
    void become(const std::string& state, const std::string& newCode = "") {
        // State and code are set before the callback, because the snapshot it receives is built
        // from them. Leaving out the code clears the one from the previous state.
        stateName = state;
        code = newCode;
        if (onChange) onChange(snapshot());
    }

    std::string stateName = "idle";
    std::string code;
    // Has an effect on the snapshot only while the state is "waiting_for_exit".
    bool canRetry = false;
    bool automatic = false;
    // What storing the preference fails with, when it fails.
    std::optional<DesktopBridgeError> preferenceFailure;
    std::vector<std::string> calls;
    std::function<void(Json)> onChange;
};

// A component's stand-in (`Unavailable`) whose page-method refusals go to
// the host that built it last, while that host lasts.
template <class Unavailable>
class ConnectedStandIn : public Unavailable {
public:
    ConnectedStandIn()
        : Unavailable([this](const std::string& id, const HostError& error) {
              // Before the first connect, or after the host is gone, the refusal is dropped.
              if (auto held = host_.lock()) held->reject(id, error);
          }) {}
    // Called by each host build: the page methods' refusals go to that host.
    void connect(std::weak_ptr<DesktopAgentHost> host) { host_ = std::move(host); }

    // A factory for DesktopAgentHost::Components that connects `standIn` to
    // each host it builds and hands it over.
    template <class Fake>
    static auto factoryOf(std::shared_ptr<Fake> standIn) {
        return [standIn](std::weak_ptr<DesktopAgentHost> host) {
            standIn->connect(std::move(host));
            return standIn;
        };
    }

private:
    // Weak because the host is handed this object: a strong reference back would make a cycle, and
    // neither would be destroyed.
    std::weak_ptr<DesktopAgentHost> host_;
};

// The host's stand-in runs (their page methods are not available, no run is
// live) that keep what the host tells the run records: the start requests
// not answered yet, the generations the scheduled tasks' runs are bound to
// and the runs stopped. Main thread.
class FakeRuns final : public ConnectedStandIn<UnavailableRuns> {
public:
    bool startsPending() const override { return !pendingStartRequests.empty(); }
    // Erasing an id that is not pending does nothing, so a second answer to the same start is
    // harmless.
    void startAnswered(const std::string& id) override { pendingStartRequests.erase(id); }
    void bindGeneration(const std::string& runId, std::int64_t generation) override {
        // emplace keeps the first binding: a run bound to generation 3 and then to 4 stays at 3.
        runGenerations.emplace(runId, generation);
    }
    void markStopped(const std::string& runId) override { cancelledStarts.insert(runId); }

    // Nothing in this class adds an id; a test inserts one to make startsPending() true.
    std::set<std::string> pendingStartRequests;
    std::map<std::string, std::int64_t> runGenerations;
    std::set<std::string> cancelledStarts;
};

// The host's stand-in workspaces (their page methods are not available and
// no binding can be made) with a workspace state the test sets. Main thread.
class FakeWorkspaces final : public ConnectedStandIn<UnavailableWorkspaces> {
public:
    // Returns a reference to the field, so a value the test sets later is seen at the host's next
    // read.
    const std::optional<std::filesystem::path>& chosenFolder() const override { return workspaceURL; }
    const std::optional<std::string>& chosenRootId() const override { return workspaceRootId; }
    const BindingMap& conversationBindings() const override { return conversationWorkspaces; }
    const std::string& focusedConversation() const override { return focusedConversationId; }
    // The one piece of workspace state that this fake lets the host change.
    void focusConversation(const std::string& conversationId) override { focusedConversationId = conversationId; }

    std::optional<std::filesystem::path> workspaceURL;
    std::optional<std::string> workspaceRootId;
    BindingMap conversationWorkspaces;
    std::string focusedConversationId;
};

// Components with recording fakes for the supervisor, the account client,
// the scheduled tasks, the runs and the workspaces.
struct HostFakes {
    // Each fake exists before a host is built and stays reachable after it is gone, so tests can
    // prepare answers first and read the records last.
    std::shared_ptr<FakeSupervisor> supervisor = std::make_shared<FakeSupervisor>();
    std::shared_ptr<FakeAccountBridge> account = std::make_shared<FakeAccountBridge>();
    std::shared_ptr<FakeScheduledTasks> scheduledTasks = std::make_shared<FakeScheduledTasks>();
    std::shared_ptr<FakeDiagnostics> diagnostics = std::make_shared<FakeDiagnostics>();
    std::shared_ptr<FakePublicRuntime> publicRuntime = std::make_shared<FakePublicRuntime>();
    std::shared_ptr<FakeRuns> runs = std::make_shared<FakeRuns>();
    std::shared_ptr<FakeWorkspaces> workspaces = std::make_shared<FakeWorkspaces>();

    // The factories capture copies of the shared pointers and not this struct. Each call gives a
    // fresh set around the same fakes, and a test may replace single entries before building its
    // host.
    DesktopAgentHost::Components components() const {
        DesktopAgentHost::Components c;
        c.runs = FakeRuns::factoryOf(runs);
        c.workspaces = FakeWorkspaces::factoryOf(workspaces);
        auto supervisorRef = supervisor;
        c.supervisor = [supervisorRef](const fs::path&) -> HostResult<std::shared_ptr<DesktopAgentSidecarSupervisorSeam>> {
            // The conversion to the interface pointer is written out because the lambda returns it
            // wrapped in a HostResult.
            return std::shared_ptr<DesktopAgentSidecarSupervisorSeam>(supervisorRef);
        };
        auto tasks = scheduledTasks;
        c.scheduledTasks = [tasks](const fs::path&) -> HostResult<std::shared_ptr<DesktopScheduledTasksSeam>> {
            return std::shared_ptr<DesktopScheduledTasksSeam>(tasks);
        };
        auto accountRef = account;
        // The arguments are ignored, so a test that needs the host's account callbacks has to put
        // in a factory of its own.
        c.accountBridge = [accountRef](DesktopAccountBridgeSeam::Arguments) { return accountRef; };
        auto diagnosticsRef = diagnostics;
        c.publicDiagnostics = [diagnosticsRef](const fs::path&) { return diagnosticsRef; };
        auto runtime = publicRuntime;
        c.publicRuntime = [runtime](DesktopPublicRuntimeSeam::Arguments arguments) {
            // Kept from the latest build, so the test can use what the host gave the runtime.
            runtime->arguments = std::move(arguments);
            return runtime;
        };
        return c;
    }
};

// A host built in a temporary Application Support folder with the fakes
// above, attached to a recording web view, under a temporary main bundle.
class HostTest : public MainQueueTest {
protected:
    void SetUp() override {
        MainQueueTest::SetUp();
        // Made here and not in a constructor, because info() is virtual and a derived test's
        // version would not be called while the base is under construction.
        bundle_ = std::make_unique<TempBundle>(info());
    }
    void TearDown() override {
        // The host goes first, while the main queue and the main bundle it was built with are
        // still there; the bundle is removed last.
        host.reset();
        MainQueueTest::TearDown();
        bundle_.reset();
    }

    // The Info.plist of the bundle (besides its identifier).
    virtual Info info() { return {{"VelmoraCloudOrigin", std::string("https://cloud.example")}}; }

    // Builds `host` in the temporary Application Support folder and attaches
    // it to the recording web view.
    void makeHost(DesktopAgentHost::Components components, bool attachToWebView = true) {
        // The components are moved in, so they have to be complete at this point. The support
        // folder is inside a temporary one, apart from the user's own data.
        auto made = DesktopAgentHost::create(support_.path() / "Support", std::move(components));
        ASSERT_TRUE(made.ok()) << made.error().code << " " << made.error().message;
        host = *made;
        // A test that passes false can look at the host before any page is attached.
        if (attachToWebView) host->attach(webView, window);
    }
    void makeHost(bool attachToWebView = true) { makeHost(fakes.components(), attachToWebView); }

    platform::FrameInfo packagedFrame() const {
        // The address of the bundle's own index.html, so a call from this frame comes from the
        // packaged page.
        return {true, "file://" + (bundle_->web() / "index.html").string(), "file", "", 0};
    }
    static platform::FrameInfo remoteFrame() {
        // Has the same host name as the default cloud origin in info(), for calls that come from a
        // web page instead of the bundle.
        return {true, "https://cloud.example/app", "https", "cloud.example", 0};
    }

    // Posts a body from `frame` and runs the main queue.
    void post(const std::string& body, const std::optional<platform::FrameInfo>& frame = std::nullopt) {
        host->userContentController(
            platform::ScriptMessage{"velmoraDesktopAgentNative", body, frame ? *frame : packagedFrame()});
        // Runs what is queued for the main thread now. An answer that needs work on another thread
        // may come later, so such tests wait with waitForReplies.
        dispatch::drainMain();
    }
    void call(const std::string& method, const Json& args = Json::array(),
              const std::optional<platform::FrameInfo>& frame = std::nullopt) {
        // The number goes up before it is used: the first call is "native-1-1", and lastCallId()
        // repeats the latest one.
        post(json::write(Json{{"id", "native-1-" + std::to_string(++sequence_)}, {"method", method}, {"args", args}})
                 .value(),
             frame);
    }
    // The id of the last call made with `call`.
    std::string lastCallId() const { return "native-1-" + std::to_string(sequence_); }
    // Runs the main queue until `count` replies have arrived.
    void waitForReplies(std::size_t count) {
        // Counts from the last clearEvaluations(), so after clearing, a count of 1 means the next
        // reply.
        runUntil([&] { return replies().size() >= count; });
    }
    // Calls `method` with one argument object and runs the main queue until
    // the next reply arrived (at most `seconds`); that reply.
    Json callAndWait(const std::string& method, const Json& argument, double seconds = 10.0) {
        // The index where the next reply will be. Replies are not matched by id here, so with
        // other calls outstanding replyTo() is the one to use.
        const std::size_t before = replies().size();
        call(method, Json::array({argument}));
        runUntil([&] { return replies().size() > before; }, seconds);
        // Throws when no reply came within the time, which ends the test with a failure.
        return replies().at(before);
    }
    // Runs the main queue until the reply to the call with `id` arrived (at
    // most `seconds`); that reply, null when none came.
    Json replyTo(const std::string& id, double seconds = 10.0) {
        Json found;
        runUntil(
            [&] {
                // Looks through the replies from the start on each pass, so a reply that arrived
                // before this call is found too, unless it was cleared.
                for (const Json& reply : replies()) {
                    if (reply["id"] == id) {
                        found = reply;
                        return true;
                    }
                }
                return false;
            },
            seconds);
        // Still null when the time ran out; the caller has to check for that.
        return found;
    }
    // Replies and events evaluated in the web view since the last clear.
    std::vector<Json> replies() const { return evaluatedPayloads(*webView, kReplyPrefix, cleared_); }
    std::vector<Json> events() const { return evaluatedPayloads(*webView, kEventPrefix, cleared_); }
    // Page events of one kind since the last clear.
    std::vector<Json> eventsOfKind(const std::string& kind) const {
        std::vector<Json> out;
        for (const Json& event : events()) {
            // Keeps the order of arrival.
            if (json::string(event, "kind") == kind) out.push_back(event);
        }
        return out;
    }
    // Counts scripts of all kinds, not only replies and events.
    std::size_t evaluatedCount() const { return webView->evaluatedScripts().size() - cleared_; }
    // Moves a mark and deletes nothing: the older scripts stay in the web view, and replies() and
    // events() start after them.
    void clearEvaluations() { cleared_ = webView->evaluatedScripts().size(); }
    Json lastReply() const {
        auto all = replies();
        // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value.
        // The null returned below keeps the test running.
        EXPECT_FALSE(all.empty());
        return all.empty() ? Json() : all.back();
    }
    // What the fake sidecar answers from now on.
    void respondWith(FakeSupervisor::Responder responder) {
        // Goes through set(), because the host may be making requests from other threads at the
        // same time.
        fakes.supervisor->set(fakes.supervisor->respond, std::move(responder));
    }
    // The requests the fake sidecar received for `action`, and the actions of
    // all of them, in order.
    std::vector<FakeSupervisor::Request> requestsOf(const std::string& action) {
        std::vector<FakeSupervisor::Request> out;
        // Works on the copy from recorded(), so requests that arrive meanwhile are not included.
        for (auto& request : fakes.supervisor->recorded()) {
            if (request.action == action) out.push_back(request);
        }
        return out;
    }
    std::vector<std::string> actions() {
        std::vector<std::string> out;
        for (const auto& request : fakes.supervisor->recorded()) out.push_back(request.action);
        return out;
    }

    // The "error" object of a failed reply.
    static Json error(const std::string& code, const std::string& message) {
        return Json{{"code", code}, {"message", message}};
    }

    // Automatic-approval claims: adds one, and counts them.
    void addClaim() {
        // The claims are a set, so adding this one twice still counts as one.
        host->withAutomaticApprovalClaims([](std::set<std::string>& claims) { claims.insert("3:run:call"); });
    }
    std::size_t claims() {
        std::size_t n = 0;
        // The count is written through a reference to a local, which relies on the callback having
        // run before the call returns.
        host->withAutomaticApprovalClaims([&](std::set<std::string>& c) { n = c.size(); });
        return n;
    }

    TempBundle& bundle() { return *bundle_; }
    const fs::path& supportRoot() const { return support_.path(); }

    HostFakes fakes;
    std::shared_ptr<FakeWebView> webView = std::make_shared<FakeWebView>();
    std::shared_ptr<HostTestWindow> window = std::make_shared<HostTestWindow>();
    // Shared, but the fixture's reference has to be given up in TearDown: the members below are
    // destroyed before this one, and the support folder is among them.
    std::shared_ptr<DesktopAgentHost> host;

private:
    TempDir support_;
    std::unique_ptr<TempBundle> bundle_;
    int sequence_ = 0;
    // Index of the first script that counts as new; the lists of replies and events begin there.
    std::size_t cleared_ = 0;
};

// A host test under a bundle whose Info.plist has only its identifier.
class BareBundleHostTest : public HostTest {
protected:
    // Without the cloud origin of the base fixture, for what the host does when its bundle does
    // not configure one.
    Info info() override { return {}; }
};

// A host test under a fake clock: timers and timed waits move only when the
// test advances the clock.
class FakeClockHostTest : public HostTest {
protected:
    // Moves the clock but does not drain the main queue, so a test can look at the state before
    // queued work has run.
    void advance(double seconds) { clock_.advance(seconds); }
    std::size_t advanceAndDrain(double seconds) {
        clock_.advance(seconds);
        // Work that became due with the advance runs here, and the result of drainMain is passed
        // on.
        return dispatch::drainMain();
    }
    FakeClock& fakeClock() { return clock_.clock(); }

    // Start-up history records of one stage name, oldest first.
    std::vector<Json> stageRecords(const std::string& stage) const {
        std::vector<Json> out;
        // Reads the host's present state, so records added later need another call.
        for (const Json& record : host->state().startupStages) {
            if (json::string(record, "stage") == stage) out.push_back(record);
        }
        return out;
    }

private:
    // As a member it is in place before SetUp runs, so a host built by the test starts under the
    // fake clock. It lasts until after TearDown has released the host.
    ScopedFakeClock clock_;
};

}  // namespace velmora::testing
