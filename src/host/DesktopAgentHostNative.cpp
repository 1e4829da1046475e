// The small native page methods: presentation theme, clipboard, login item,
// dropped files, sidecar restart and idle-run reconciliation, window chrome
// and drag region, notifications and the user's provider keys.
#include <cmath>

#include "host/DesktopAgentHost.h"
#include "host/DesktopTaskNotifications.h"
#include "sidecar/DesktopOwnerConfiguration.h"

namespace velmora {

namespace {

using Host = DesktopAgentHost;

// The answer of a prompt's first button.
constexpr int kFirstButtonResponse = 1000;

// The exclusion rectangles of a drag region: entries whose four members are
// finite numbers with 0 < w < 4000 and 0 < h < 4000, in order. Anything but a
// list of objects gives none.
std::vector<platform::Rect> dragExclusions(const Json& arguments) {
    std::vector<platform::Rect> rects;
    const Json* list = json::array(arguments, "exclusions");
    if (!list) return rects;
    for (const Json& entry : *list) {
        if (!entry.is_object()) return {};
    }
    auto side = [](double v) { return v > 0 && v < Host::kMaxExclusionSide; };
    for (const Json& entry : *list) {
        double values[4];
        bool valid = true;
        const char* keys[4] = {"x", "y", "w", "h"};
        for (int i = 0; i < 4 && valid; ++i) {
            const Json* member = json::member(entry, keys[i]);
            auto number = member ? Host::bridgeCGFloat(*member) : std::nullopt;
            valid = number && std::isfinite(*number);
            if (valid) values[i] = *number;
        }
        if (!valid || !side(values[2]) || !side(values[3])) continue;
        rects.push_back(platform::Rect{values[0], values[1], values[2], values[3]});
    }
    return rects;
}

}  // namespace

void DesktopAgentHost::answerOnMain(const std::weak_ptr<Host>& weak, const std::string& id, HostResult<Json> result) {
    onMainWithHost(weak, [id, result = std::move(result)](Host& host) mutable { host.answer(id, std::move(result)); });
}

// --- Window chrome and drag region ------------------------------------------

std::optional<double> DesktopAgentHost::bridgeCGFloat(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    return std::nullopt;
}

void DesktopAgentHost::handleSetWindowChrome(const std::string& id, const Json* args) {
    const Json arguments = firstObject(args);
    const std::string mode =
        json::string(arguments, "mode") == std::string("collapsed") ? "collapsed" : "expanded";
    onMainWithHost(weak_from_this(), [id, mode](Host& host) {
        if (host.onWindowChromeChange_) host.onWindowChromeChange_(mode);
        host.resolve(id, Json{{"mode", mode}});
    });
}

void DesktopAgentHost::applyWindowDragRegion(const Json* args) {
    if (state_.webView.expired() || !shellServices_.applyDragRegion) return;
    const Json arguments = firstObject(args);
    const Json* heightValue = json::member(arguments, "height");
    const double height = (heightValue ? bridgeCGFloat(*heightValue) : std::nullopt).value_or(DesktopHostShellServices::kDefaultDragBandHeight);
    const Json* startValue = json::member(arguments, "contentStartX");
    const std::optional<double> contentStartX = startValue ? bridgeCGFloat(*startValue) : std::nullopt;
    auto exclusions = dragExclusions(arguments);

    onMainWithHost(weak_from_this(), [height, contentStartX, exclusions = std::move(exclusions)](Host& host) {
        if (host.shellServices_.applyDragRegion) host.shellServices_.applyDragRegion(height, exclusions, contentStartX);
    });
}

// --- Notifications ----------------------------------------------------------

void DesktopAgentHost::handleNotification(const std::string& id, const std::string& method, const Json& input) {
    if (!taskNotifications_) {
        reject(id, notAvailableError(method));
        return;
    }
    // The component calls back only while the host (its owner) is alive.
    taskNotifications_->handle(id, method, input, weak_from_this(),
                               [this](const std::string& replyId, Json value) { resolve(replyId, std::move(value)); });
}

// --- Provider keys ----------------------------------------------------------

void DesktopAgentHost::handleProviderCredential(const std::string& id, const std::string& method, const Json* args) {
    // Every keyring call blocks until the keyring daemon answers, and a
    // stalled daemon would freeze the window: the calls run on the owner
    // configuration queue, in call order with reveals, so replies keep the
    // order of the calls and a reveal sees every save made before it.
    std::weak_ptr<Host> weak = weak_from_this();
    DesktopOwnerConfiguration::queue().async(
        [weak, id, method, arguments = firstObject(args), store = credentialStore_] {
            if (weak.expired()) return;
            answerOnMain(weak, id, store->handleProviderCredential(method, arguments));
        });
}

void DesktopAgentHost::handleRevealUserApiKey(const std::string& id, const Json* args) {
    // A reveal may wait for the user to unlock the keyring: never on the main
    // thread, and behind every other change of the connection records.
    std::weak_ptr<Host> weak = weak_from_this();
    DesktopOwnerConfiguration::queue().async(
        [weak, id, arguments = firstObject(args), store = credentialStore_, folder = authorityDirectoryURL_] {
            if (weak.expired()) return;
            answerOnMain(weak, id, store->revealUserApiKey(arguments, folder));
        });
}

// --- Presentation, clipboard, login item ------------------------------------

void DesktopAgentHost::handleSetPresentationTheme(const std::string& id, const Json& arguments) {
    const auto theme = json::string(arguments, "theme");
    if (theme != std::string("light") && theme != std::string("dark")) {
        reject(id, DesktopBridgeError{"INVALID_REQUEST", "Invalid presentation theme."});
        return;
    }
    if (shellServices_.applyPresentationTheme) shellServices_.applyPresentationTheme(*theme);
    resolve(id, Json{{"theme", *theme}});
}

void DesktopAgentHost::handleWriteClipboardText(const std::string& id, const Json& arguments) {
    const auto text = json::string(arguments, "text");
    if (!text || text->empty() || text->size() > kMaxClipboardTextBytes) {
        reject(id, DesktopBridgeError{"INVALID_INPUT", "Expected local clipboard text up to 4 MB."});
        return;
    }
    const bool copied = shellServices_.writeClipboardText && shellServices_.writeClipboardText(*text);
    resolve(id, Json{{"copied", copied}});
}

void DesktopAgentHost::handleGetLaunchAtLogin(const std::string& id) {
    if (!shellServices_.loginItemSnapshot) {
        reject(id, notAvailableError("getLaunchAtLogin"));
        return;
    }
    resolve(id, shellServices_.loginItemSnapshot());
}

void DesktopAgentHost::handleSetLaunchAtLogin(const std::string& id, const Json& arguments) {
    const auto enabled = json::boolean(arguments, "enabled");
    if (!enabled) {
        reject(id, DesktopBridgeError{"INVALID_INPUT", "Expected enabled."});
        return;
    }
    if (!shellServices_.setLaunchAtLogin) {
        reject(id, notAvailableError("setLaunchAtLogin"));
        return;
    }
    answer(id, lift(shellServices_.setLaunchAtLogin(*enabled)));
}

void DesktopAgentHost::handleOpenLoginItemsSettings(const std::string& id) {
    if (!shellServices_.openLoginItemsSettings) {
        reject(id, notAvailableError("openLoginItemsSettings"));
        return;
    }
    shellServices_.openLoginItemsSettings();
    resolve(id, Json{{"ok", true}});
}

// --- Dropped files ------------------------------------------------------------

void DesktopAgentHost::handleTakeDroppedFiles(const std::string& id, const Json& arguments) {
    std::vector<std::string> names;
    if (const Json* list = json::array(arguments, "names")) {
        for (const Json& name : *list) {
            if (!name.is_string()) {
                names.clear();
                break;
            }
            names.push_back(name.get<std::string>());
        }
    }
    std::vector<std::filesystem::path> files;
    if (!state_.webView.expired() && shellServices_.takeDroppedFiles) files = shellServices_.takeDroppedFiles(names);

    // The host is kept until it has answered; its last reference is let go
    // on the main queue.
    dispatch::global(dispatch::QoS::UserInitiated)
        .async([host = shared_from_this(), id, files = std::move(files),
                describe = shellServices_.droppedFileDescriptors]() mutable {
            Json items = Json::array();
            if (!files.empty() && describe) {
                Json described = describe(files);
                if (described.is_array()) items = std::move(described);
            }
            dispatch::main().async([host = std::move(host), id, items = std::move(items)]() mutable {
                host->resolve(id, Json{{"items", std::move(items)}});
            });
        });
}

// --- Questions to the user --------------------------------------------------------

void DesktopAgentHost::askUser(const std::string& key, ConfirmationPrompt prompt,
                               DesktopConfirmationQueueSeam::Current current,
                               std::function<void(std::optional<std::string>)> answer) {
    auto window = state_.window.lock();
    if (state_.webView.expired() || !window) return answer(std::nullopt);
    auto completion = [answer](platform::PromptAnswer response) {
        if (response.response == kFirstButtonResponse) return answer(std::move(response.fieldText));
        answer(std::nullopt);
    };
    // The queue never answers a request it refused: that one counts as
    // declined here.
    if (!confirmationQueue_->enqueue(key, window, std::move(prompt), std::move(current), std::move(completion))) {
        answer(std::nullopt);
    }
}

// --- Local agent ----------------------------------------------------------------

void DesktopAgentHost::handleRestartLocalAgent(const std::string& id) {
    restartSidecarFromNativeMenu();
    resolve(id, Json{{"ok", true}});
}

void DesktopAgentHost::handleReconcileIdleRuns(const std::string& id) {
    if (runs_->startsPending()) {
        resolve(id, Json{{"quiescent", false}});
        return;
    }
    std::weak_ptr<Host> weak = weak_from_this();
    dispatch::global(dispatch::QoS::UserInitiated).async([weak, supervisor = supervisor_, id] {
        if (weak.expired()) return;
        answerOnMain(weak, id, supervisor->reconcileIdleRuns());
    });
}

}  // namespace velmora
