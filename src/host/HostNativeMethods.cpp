// The small native page methods: presentation theme, clipboard, login item,
// dropped files, sidecar restart and idle-run reconciliation, window chrome
// and drag region, notifications and the user's provider keys.
#include "host/HostNativeMethods.h"

#include <cmath>

#include "host/DesktopTaskNotifications.h"
#include "sidecar/DesktopOwnerConfiguration.h"

namespace velmora {

namespace {

using Host = HostNativeMethods;

// The exclusion rectangles of a drag region: entries whose four members are
// finite numbers with 0 < w < 4000 and 0 < h < 4000, in order. Anything but a
// list of objects gives none.
std::vector<platform::Rect> dragExclusions(const Json& arguments) {
    std::vector<platform::Rect> rects;
    const Json* list = json::array(arguments, "exclusions");
    if (!list) return rects;
    // The whole list is checked before a rectangle is built, so one entry that is not an object
    // discards the good ones too: [{"x":0,"y":0,"w":10,"h":10}, 5] gives none. An object with a
    // bad member only loses its own place, in the loop below.
    for (const Json& entry : *list) {
        if (!entry.is_object()) return {};
    }
    // Both bounds are strict: a width of 3999.5 is kept, while 0 and 4000 drop the entry. Only the
    // sides are bounded; x and y may be negative or large as long as they are finite.
    auto side = [](double v) { return v > 0 && v < Host::kMaxExclusionSide; };
    for (const Json& entry : *list) {
        double values[4];
        bool valid = true;
        const char* keys[4] = {"x", "y", "w", "h"};
        // Stops at the first bad member, which leaves the later slots of `values` unset. The test
        // after the loop must therefore look at `valid` before it reads the sides.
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

HostNativeMethods::HostNativeMethods(HostReplies& replies, std::weak_ptr<HostReplies> weakReplies, Given given)
    : replies_(replies), weakReplies_(std::move(weakReplies)), given_(std::move(given)) {
    // Left null when the desktop has no notification service; handleNotification takes that null
    // as "not available".
    if (given_.notifications) taskNotifications_ = std::make_unique<DesktopTaskNotifications>(given_.notifications);
}

// Defaulted here and not in the header, which only forward-declares DesktopTaskNotifications:
// destroying the unique_ptr needs the complete type.
HostNativeMethods::~HostNativeMethods() = default;

// --- Window chrome and drag region ------------------------------------------

std::optional<double> HostNativeMethods::bridgeCGFloat(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    // Numeric strings are not parsed: "12" gives nothing. The caller then decides what that means:
    // an exclusion is skipped, a band height falls back to its default.
    return std::nullopt;
}

void HostNativeMethods::handleSetWindowChrome(const std::string& id, const Json* args) {
    const Json arguments = pageArgumentObject(args);
    // An absent mode compares unequal to "collapsed", so it ends as "expanded"; this method never
    // rejects a call for its mode.
    const std::string mode =
        json::string(arguments, "mode") == std::string("collapsed") ? "collapsed" : "expanded";
    // Using `this` in the later turn is sound because the work runs only while the host locks, and
    // the host owns this object. The shell is told before the page gets its reply, and the reply
    // is sent even when no chrome callback is set.
    onMainWith<HostReplies>(weakReplies_, [this, id, mode](HostReplies& replies) {
        if (given_.onWindowChromeChange) given_.onWindowChromeChange(mode);
        replies.resolve(id, Json{{"mode", mode}});
    });
}

void HostNativeMethods::applyWindowDragRegion(const Json* args) {
    if (given_.webView.expired() || !given_.shellServices.applyDragRegion) return;
    const Json arguments = pageArgumentObject(args);
    const Json* heightValue = json::member(arguments, "height");
    // The default stands in only for a height that is absent or not a number; a boolean true
    // counts as 1.
    const double height = (heightValue ? bridgeCGFloat(*heightValue) : std::nullopt).value_or(DesktopHostShellServices::kDefaultDragBandHeight);
    const Json* startValue = json::member(arguments, "contentStartX");
    // Stays empty when absent or not a number, and is passed on that way, so the shell can tell
    // "no start given" from a start of 0.
    const std::optional<double> contentStartX = startValue ? bridgeCGFloat(*startValue) : std::nullopt;
    auto exclusions = dragExclusions(arguments);

    onMainWith<HostReplies>(weakReplies_,
                            [this, height, contentStartX, exclusions = std::move(exclusions)](HostReplies&) {
                                // Looked up again because the shell's services are held by
                                // reference and this turn runs after the check at the top of the
                                // method.
                                const auto& apply = given_.shellServices.applyDragRegion;
                                if (apply) apply(height, exclusions, contentStartX);
                            });
}

// --- Notifications ----------------------------------------------------------

void HostNativeMethods::handleNotification(const std::string& id, const std::string& method, const Json& input) {
    if (!taskNotifications_) {
        replies_.reject(id, notAvailableError(method));
        return;
    }
    // The component calls back only while the host (its owner) is alive.
    taskNotifications_->handle(id, method, input, weakReplies_, [this](const std::string& replyId, Json value) {
        replies_.resolve(replyId, std::move(value));
    });
}

// --- Provider keys ----------------------------------------------------------

void HostNativeMethods::handleProviderCredential(const std::string& id, const std::string& method, const Json* args) {
    // Every keyring call blocks until the keyring daemon answers, and a
    // stalled daemon would freeze the window: the calls run on the owner
    // configuration queue, in call order with reveals, so replies keep the
    // order of the calls and a reveal sees every save made before it.
    std::weak_ptr<HostReplies> weak = weakReplies_;
    // The arguments are copied out now, since `args` is a bare pointer that the queued work must
    // not rely on. The store is held by its own shared pointer, so the work does not touch `this`,
    // which may be gone by then.
    DesktopOwnerConfiguration::queue().async(
        [weak, id, method, arguments = pageArgumentObject(args), store = given_.credentialStore] {
            // Skips the keyring call when the host went away while this waited in the queue. If
            // the host goes during the call, the change still stands and only the reply is
            // dropped.
            if (weak.expired()) return;
            answerOnMain(weak, id, store->handleProviderCredential(method, arguments));
        });
}

void HostNativeMethods::handleRevealUserApiKey(const std::string& id, const Json* args) {
    // A reveal may wait for the user to unlock the keyring: never on the main
    // thread, and behind every other change of the connection records.
    std::weak_ptr<HostReplies> weak = weakReplies_;
    // Captures copies of the store and the folder, not `this`, for the same reason as the
    // credential calls above.
    DesktopOwnerConfiguration::queue().async(
        [weak, id, arguments = pageArgumentObject(args), store = given_.credentialStore,
         folder = given_.authorityDirectoryURL] {
            if (weak.expired()) return;
            answerOnMain(weak, id, store->revealUserApiKey(arguments, folder));
        });
}

// --- Presentation, clipboard, login item ------------------------------------

void HostNativeMethods::handleSetPresentationTheme(const std::string& id, const Json& arguments) {
    const auto theme = json::string(arguments, "theme");
    // An absent theme differs from both strings and is rejected here, so `theme` holds a value in
    // the lines below.
    if (theme != std::string("light") && theme != std::string("dark")) {
        replies_.reject(id, DesktopBridgeError{"INVALID_REQUEST", "Invalid presentation theme."});
        return;
    }
    if (given_.shellServices.applyPresentationTheme) given_.shellServices.applyPresentationTheme(*theme);
    replies_.resolve(id, Json{{"theme", *theme}});
}

void HostNativeMethods::handleWriteClipboardText(const std::string& id, const Json& arguments) {
    const auto text = json::string(arguments, "text");
    // The limit counts UTF-8 bytes, not characters: 1,398,101 three-byte characters make 4,194,303
    // bytes and pass, one more is rejected. Empty text is refused, so the page cannot use this to
    // clear the clipboard.
    if (!text || text->empty() || text->size() > kMaxClipboardTextBytes) {
        replies_.reject(id, DesktopBridgeError{"INVALID_INPUT", "Expected local clipboard text up to 4 MB."});
        return;
    }
    // A shell without a clipboard writer gives {"copied": false}, not a rejection, unlike the
    // login item methods.
    const bool copied = given_.shellServices.writeClipboardText && given_.shellServices.writeClipboardText(*text);
    replies_.resolve(id, Json{{"copied", copied}});
}

void HostNativeMethods::handleGetLaunchAtLogin(const std::string& id) {
    if (!given_.shellServices.loginItemSnapshot) {
        replies_.reject(id, notAvailableError("getLaunchAtLogin"));
        return;
    }
    replies_.resolve(id, given_.shellServices.loginItemSnapshot());
}

void HostNativeMethods::handleSetLaunchAtLogin(const std::string& id, const Json& arguments) {
    const auto enabled = json::boolean(arguments, "enabled");
    // Tests whether the argument is there, not its value: {"enabled": false} passes and turns the
    // login item off. This comes before the service check, so a call without the argument gets
    // INVALID_INPUT even where the service does not exist.
    if (!enabled) {
        replies_.reject(id, DesktopBridgeError{"INVALID_INPUT", "Expected enabled."});
        return;
    }
    if (!given_.shellServices.setLaunchAtLogin) {
        replies_.reject(id, notAvailableError("setLaunchAtLogin"));
        return;
    }
    replies_.answer(id, lift(given_.shellServices.setLaunchAtLogin(*enabled)));
}

void HostNativeMethods::handleOpenLoginItemsSettings(const std::string& id) {
    if (!given_.shellServices.openLoginItemsSettings) {
        replies_.reject(id, notAvailableError("openLoginItemsSettings"));
        return;
    }
    given_.shellServices.openLoginItemsSettings();
    replies_.resolve(id, Json{{"ok", true}});
}

// --- Dropped files ------------------------------------------------------------

void HostNativeMethods::handleTakeDroppedFiles(const std::string& id, const Json& arguments) {
    std::vector<std::string> names;
    if (const Json* list = json::array(arguments, "names")) {
        for (const Json& name : *list) {
            if (!name.is_string()) {
                // One entry that is not a string voids the whole list: ["a.txt", 7] leaves no
                // names. The shell is still asked, with an empty list.
                names.clear();
                break;
            }
            names.push_back(name.get<std::string>());
        }
    }
    std::vector<std::filesystem::path> files;
    const auto& take = given_.shellServices.takeDroppedFiles;
    // Taken during the call itself; only describing the files moves to the background. Without a
    // web view or the service the list stays empty and the page gets {"items": []}, not an error.
    if (!given_.webView.expired() && take) files = take(names);

    // The host is kept until it has answered; its last reference is let go
    // on the main queue.
    dispatch::global(dispatch::QoS::UserInitiated)
        .async([host = weakReplies_.lock(), id, files = std::move(files),
                describe = given_.shellServices.droppedFileDescriptors]() mutable {
            Json items = Json::array();
            if (!files.empty() && describe) {
                Json described = describe(files);
                // Anything but an array is discarded, so the page can count on "items" being a
                // list.
                if (described.is_array()) items = std::move(described);
            }
            dispatch::main().async([host = std::move(host), id, items = std::move(items)]() mutable {
                host->resolve(id, Json{{"items", std::move(items)}});
            });
        });
}

// --- Local agent ----------------------------------------------------------------

void HostNativeMethods::handleRestartLocalAgent(const std::string& id) {
    // The restart call returns nothing, so "ok" means it was asked for, not that the sidecar is
    // running again.
    given_.restartSidecar();
    replies_.resolve(id, Json{{"ok", true}});
}

void HostNativeMethods::handleReconcileIdleRuns(const std::string& id) {
    // A run start without an answer yet means the runs are not idle, so the page is told so at
    // once and the supervisor is not asked to reconcile.
    if (given_.runStartPending()) {
        replies_.resolve(id, Json{{"quiescent", false}});
        return;
    }
    std::weak_ptr<HostReplies> weak = weakReplies_;
    dispatch::global(dispatch::QoS::UserInitiated).async([weak, supervisor = given_.supervisor, id] {
        if (weak.expired()) return;
        answerOnMain(weak, id, supervisor->reconcileIdleRuns());
    });
}

}  // namespace velmora
