// Client set-up and local keys: one Node.js script run per operation.
//
// A run is bounded: the script gets its request on standard input (then
// end of input), and has `Timing::scriptSeconds` to print its result and
// exit. Past that, or once it printed the output limit, its whole process
// group is ended (SIGTERM, SIGKILL after the grace period) and the run
// fails. The script leads its own process group, and whatever it started is
// ended with it, so a helper that keeps the output open cannot prolong a run.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "agent_interface/DesktopAutomationHost.h"
#include "base/ChildPipe.h"
#include "base/Dispatch.h"

namespace velmora {

namespace fs = std::filesystem;

// Holds by value all that a run needs, so the background thread never reads the host. Both users
// fill it by position, so the order of the fields matters.
struct DesktopAutomationHost::ScriptJob {
    fs::path node;
    fs::path script;
    std::vector<std::pair<std::string, std::string>> environment;
    std::string request;
    Timing timing;
};

namespace {

using SteadyClock = std::chrono::steady_clock;

// Negative once the deadline has passed. The steady clock keeps changes of the system time from
// stretching or shortening a run.
double secondsLeft(SteadyClock::time_point deadline) {
    return std::chrono::duration<double>(deadline - SteadyClock::now()).count();
}

// Ends the process group: SIGTERM, then SIGKILL when it is still there after
// the grace period.
void endRun(const std::shared_ptr<ChildProcess>& process, double grace) {
    process->terminate();
    if (!process->waitUntilExit(grace)) {
        process->kill();
        // This wait is bounded as well, so ending a run takes about twice the grace period at
        // worst: with 2 seconds of grace, about 4.
        process->waitUntilExit(grace);
    }
}

// Runs one script to its end; its result object, or nothing.
std::optional<Json> runToEnd(const DesktopAutomationHost::Timing& timing, const fs::path& node, const fs::path& script,
                             const std::vector<std::pair<std::string, std::string>>& environment,
                             const std::string& request) {
    // One deadline covers writing, reading and exiting. With 10 seconds allowed, 1 spent writing
    // and 6 reading leave 3 for the exit.
    const auto deadline =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(timing.scriptSeconds));
    auto input = child_pipe::make();
    auto output = child_pipe::make();
    if (!input || !output) return std::nullopt;

    ChildProcess::Options options;
    options.executable = node;
    options.arguments = {script.string()};
    options.environment = environment;
    options.descriptors = {{0, input->readEnd.get()}, {1, output->writeEnd.get()}};
    options.newProcessGroup = true;
    options.endGroupWithChild = true;
    auto launched = ChildProcess::launch(options, nullptr);
    // The parent's copies of the child's ends must go. While the parent held the output's write
    // end, `readAll` would never see end of file, and an open read end would hide that the script
    // had stopped reading.
    input->readEnd.reset();
    output->writeEnd.reset();
    if (!launched) return std::nullopt;
    const auto& process = launched.value();

    // The whole request is written before any output is read, so the script has to take in its
    // input before printing more than a pipe holds.
    const int written = child_pipe::writeAll(input->writeEnd.get(), request, secondsLeft(deadline));
    input->writeEnd.reset();  // end of input
    if (written != 0) {
        endRun(process, timing.killGraceSeconds);
        return std::nullopt;
    }

    std::string out;
    const auto end = child_pipe::readAll(output->readEnd.get(), out, DesktopAutomationHost::kScriptOutputLimit,
                                         secondsLeft(deadline));
    // Only end of file counts as complete output. Output of exactly the limit is refused too,
    // because it may have been cut off there.
    if (end != child_pipe::ReadEnd::EndOfFile || out.size() >= DesktopAutomationHost::kScriptOutputLimit) {
        endRun(process, timing.killGraceSeconds);
        return std::nullopt;
    }
    // Its exit status does not matter, but a script that lingers past the
    // limit gives no result.
    if (!process->waitUntilExit(std::max(0.0, secondsLeft(deadline)))) {
        endRun(process, timing.killGraceSeconds);
        return std::nullopt;
    }
    auto result = json::parse(out);
    // An array or a bare value is valid JSON but not a result; callers may count on an object.
    if (!result || !result->is_object()) return std::nullopt;
    return result;
}

}  // namespace

// The blocking run happens on a utility queue, and `done` is called on the main queue, also when
// there is no result. Callbacks can thus change the host's members there without a lock.
void DesktopAutomationHost::runScript(ScriptJob job, std::function<void(std::optional<Json>)> done) {
    dispatch::global(dispatch::QoS::Utility).async([job = std::move(job), done = std::move(done)]() mutable {
        auto result = runToEnd(job.timing, job.node, job.script, job.environment, job.request);
        dispatch::main().async([done = std::move(done), result = std::move(result)]() mutable {
            done(std::move(result));
        });
    });
}

Json DesktopAutomationHost::clientRequest(const std::string& action, const std::optional<std::string>& id) const {
    Json request = {{"supportDirectory", applicationSupport_.string()},
                    {"launcherPath", launcherPath().string()},
                    {"action", action}};
    // The variable wins over the product's folder name, and that name counts only if it starts
    // with "VV": "VVtest" is sent as the namespace, while with "Test" the key is left out.
    if (auto ns = variable("VELMORA_VALIDATION_NAMESPACE")) {
        request["validationNamespace"] = *ns;
    } else if (auto folder = env_.info.string("ProductApplicationSupportDirectory"); folder && folder->starts_with("VV")) {
        request["validationNamespace"] = *folder;
    }
    if (id) request["id"] = *id;
    return request;
}

// Status runs may overlap, but only one changing run is allowed at a time; another is refused with
// CONFIG_BUSY, not queued.
void DesktopAutomationHost::clientOperation(const std::string& action, const std::optional<std::string>& id,
                                            Reply completion) {
    if (!env_.resourceFolder) {
        completion(managementError("APP_NOT_READY"));
        return;
    }
    const Json request = clientRequest(action, id);
    const bool mutation = action != "status";
    if (mutation) {
        if (clientMutationInFlight_) {
            completion(managementError("CONFIG_BUSY"));
            return;
        }
        // Only the callback below clears this flag. A return added between here and `runScript`
        // would have to clear it, or each later change would be refused as busy.
        clientMutationInFlight_ = true;
    }
    // A request that cannot be written is sent as an empty object, leaving the script to answer
    // it, whereas `localKeyOperation` refuses in that case.
    ScriptJob job{*env_.resourceFolder / "runtime" / "node",
                  *env_.resourceFolder / "agent-interface" / "external-agent-clients.cjs",
                  {{"HOME", env_.homeFolder.string()}, {"PATH", "/usr/bin:/bin"}, {"TMPDIR", temporaryFolder().string()}},
                  json::write(request).value_or("{}"),
                  env_.timing};
    if (auto home = variable("VELMORA_EXTERNAL_AGENTS_HOME")) job.environment.emplace_back("VELMORA_EXTERNAL_AGENTS_HOME", *home);
    std::weak_ptr<DesktopAutomationHost> weakSelf = weak_from_this();
    runScript(std::move(job), [weakSelf, mutation, completion = std::move(completion)](std::optional<Json> result) {
        auto self = weakSelf.lock();
        // The script has run by now, so CONFIG_FAILED here does not mean that the client's set-up
        // is unchanged.
        if (!self) {
            completion(managementError("CONFIG_FAILED"));
            return;
        }
        // Cleared before `completion`, also after a failed run, so the completion can start the
        // next change at once.
        if (mutation) self->clientMutationInFlight_ = false;
        completion(self->adoptClientResult(result));
    });
}

// Takes over a result entirely or not at all: after a failure the previous snapshot and text stay
// in place. Success is answered with the full public status, not with the script's own object.
Json DesktopAutomationHost::adoptClientResult(const std::optional<Json>& result) {
    if (!result) return managementError("CONFIG_FAILED");
    const Json* clients = json::array(*result, "clients");
    const auto text = json::string(*result, "genericMcpJson");
    // A missing `ok` compares unequal to true, so it counts as failure. The list must have as many
    // entries as there are known clients, so a partial list cannot replace a full one.
    const bool adoptable = json::boolean(*result, "ok") == true && clients && clients->size() == kClientIdentifiers.size() &&
                           std::all_of(clients->begin(), clients->end(), [](const Json& c) { return c.is_object(); }) &&
                           text.has_value();
    if (adoptable) {
        Json snapshot = Json::array();
        for (const Json& client : *clients) {
            // Each entry is rebuilt from these five fields: whatever else the script prints is
            // dropped, and a missing field gets a default, so the page finds the same keys for
            // each client.
            snapshot.push_back(Json{{"id", json::string(client, "id").value_or("")},
                                    {"name", json::string(client, "name").value_or("")},
                                    {"installed", json::boolean(client, "installed").value_or(false)},
                                    {"state", json::string(client, "state").value_or("disconnected")},
                                    {"restartToApply", json::boolean(client, "restartToApply").value_or(false)}});
        }
        clientSnapshot_ = std::move(snapshot);
        genericMcpJson_ = *text;
        return publicStatus();
    }
    // Only the script's error code is passed on. A result without one, such as `ok` true with a
    // short list, becomes CONFIG_FAILED.
    if (const Json* error = json::object(*result, "error")) {
        if (auto code = json::string(*error, "code")) return managementError(*code);
    }
    return managementError("CONFIG_FAILED");
}

// Makes sure of the key folder first, then lets the token script do the work. Unlike client
// changes, these runs are not limited to one at a time here.
void DesktopAutomationHost::localKeyOperation(const std::string& subaction, const std::string& userId,
                                              const std::optional<std::string>& name,
                                              const std::optional<std::string>& id, Reply completion) {
    if (!env_.resourceFolder) {
        completion(managementError("APP_NOT_READY"));
        return;
    }
    struct stat support {};
    // `lstat` does not follow links, so a symbolic link in the folder's place fails the directory
    // test below.
    if (::lstat(supportURL_.c_str(), &support) != 0) {
        // A true value here is an error, not success.
        if (files::makeMissingFolders(supportURL_)) {
            completion(managementError("APP_NOT_READY"));
            return;
        }
    } else if (!S_ISDIR(support.st_mode) || support.st_uid != ::geteuid() || (support.st_mode & 0077) != 0) {
        completion(managementError("APP_NOT_READY"));
        return;
    }
    Json request = {{"directory", supportURL_.string()}, {"action", subaction}, {"userId", userId}};
    if (name) request["name"] = *name;
    if (id) request["id"] = *id;
    auto written = json::write(request);
    if (!written) {
        completion(managementError("keysActionFailed"));
        return;
    }
    ScriptJob job{*env_.resourceFolder / "runtime" / "node",
                  *env_.resourceFolder / "agent-interface" / "token-store.cjs",
                  {{"HOME", env_.homeFolder.string()}, {"PATH", "/usr/bin:/bin"}, {"TMPDIR", temporaryFolder().string()}},
                  std::move(*written),
                  env_.timing};
    // The script's object goes to the page as it is, including an error it reports itself. The
    // callback uses no host members, so it answers even if the host is gone by then.
    runScript(std::move(job), [completion = std::move(completion)](std::optional<Json> result) {
        completion(result ? std::move(*result) : managementError("keysActionFailed"));
    });
}

}  // namespace velmora
