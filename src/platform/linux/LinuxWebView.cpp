// The web view port on WebKitGTK 6.0.
#include "platform/linux/LinuxWebView.h"

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/Bundle.h"
#include "base/Dispatch.h"
#include "base/PrivateFiles.h"
#include "platform/linux/LinuxCookieStore.h"
#include "base/SystemLog.h"
#include "platform/linux/FileAccess.h"
#include "platform/linux/FrameReport.h"
#include "platform/linux/GtkWidgets.h"
#include "platform/linux/WebExtensionProtocol.h"

namespace velmora::platform {
namespace {

namespace webext = velmora::platform::webext;

constexpr char kExtensionFile[] = "libvelmora-webext.so";

// Collects scripts and handlers until makeWebView swaps them out. After that it is empty, so a
// second view made from the same configuration starts without them.
class LinuxWebViewConfiguration final : public WebViewConfiguration {
public:
    void addUserScript(UserScript script) override { scripts.push_back(std::move(script)); }
    void addScriptMessageHandler(const std::string& name, MessageHandler handler) override {
        // A second handler under the same name replaces the first.
        handlers[name] = std::move(handler);
    }

    std::vector<UserScript> scripts;
    std::map<std::string, MessageHandler> handlers;
};

// A path as the file system names it: absolute, links resolved where the
// path exists.
std::string resolvedPath(const std::filesystem::path& path) {
    // The lexical form below serves paths that cannot be resolved, such as a file that does not
    // exist yet. An empty string means that no absolute form was found either, which loadFile
    // treats as a refusal.
    if (auto resolved = files::resolvedPath(path)) return resolved->string();
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    return error ? std::string() : absolute.lexically_normal().string();
}

NavigationType navigationTypeOf(WebKitNavigationType type) {
    switch (type) {
        case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return NavigationType::LinkActivated;
        case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return NavigationType::FormSubmitted;
        case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return NavigationType::BackForward;
        case WEBKIT_NAVIGATION_TYPE_RELOAD: return NavigationType::Reload;
        case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return NavigationType::FormResubmitted;
        case WEBKIT_NAVIGATION_TYPE_OTHER: break;
    }
    return NavigationType::Other;
}

// The result is a floating reference, which the surrounding g_variant_new takes over through
// "@as". Giving the type at the start makes an empty list a valid empty array.
GVariant* stringArray(const std::vector<std::string>& items) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& item : items) g_variant_builder_add(&builder, "s", item.c_str());
    return g_variant_builder_end(&builder);
}

// One message posted to a handler with reply, answered exactly once: by the
// handler, or with an empty reply (the page's promise rejects) when the
// handler dropped its reply function unanswered.
class PendingScriptReply {
public:
    // The reference keeps the message for as long as the handler holds on to its reply function,
    // which may be long after the signal has returned.
    explicit PendingScriptReply(WebKitUserMessage* message) : message_(WEBKIT_USER_MESSAGE(g_object_ref(message))) {}
    ~PendingScriptReply() {
        // Does nothing when the handler has already answered.
        send("");
        g_object_unref(message_);
    }
    PendingScriptReply(const PendingScriptReply&) = delete;
    PendingScriptReply& operator=(const PendingScriptReply&) = delete;

    void send(const std::string& json) {
        if (sent_) return;
        // Marks the message as answered first; later calls, the destructor's included, return
        // above.
        sent_ = true;
        webkit_user_message_send_reply(
            message_, webkit_user_message_new(webext::kScriptReply, g_variant_new(webext::kScriptReplyType, json.c_str())));
    }

private:
    WebKitUserMessage* message_;
    bool sent_ = false;
};

// Wraps one WebKit view and the web context that starts its web process. Page messages come in
// through the process extension, which learns handler names and readable folders in one of two
// ways: from the initialisation data when a process starts, or by message while one runs;
// processStarted_ picks the way. Navigations pass through decide(). Function calls wait in calls_
// until they are answered or their document goes. Callbacks from the application are copied before
// they run, because they may replace themselves or destroy this object.
class LinuxWebView final : public WebView {
public:
    LinuxWebView(std::filesystem::path extensionFolder, LinuxWebViewConfiguration configuration)
        : extensionFolder_(std::move(extensionFolder)), handlers_(std::move(configuration.handlers)) {
        // A context of its own lets the initialisation signal below carry this view's handlers and
        // folders and no others.
        context_ = webkit_web_context_new();
        g_signal_connect(context_, "initialize-web-process-extensions", G_CALLBACK(onInitializeExtensions), this);
        // The web process runs in a sandbox that sees only what it is given;
        // without this the extension is silently not loaded.
        if (extensionFolder_.is_absolute()) {
            // TRUE makes the folder read-only for the web process. This has to happen before the
            // process starts, since its sandbox is set up then.
            webkit_web_context_add_path_to_sandbox(context_, extensionFolder_.c_str(), TRUE);
        }

        contentManager_ = webkit_user_content_manager_new();
        for (const auto& script : configuration.scripts) {
            // The two null lists are the allowed and blocked addresses; without them the script
            // runs on every page.
            WebKitUserScript* userScript = webkit_user_script_new(
                script.source.c_str(),
                script.mainFrameOnly ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                script.atDocumentStart ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
                                       : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
                nullptr, nullptr);
            webkit_user_content_manager_add_script(contentManager_, userScript);
            // The content manager holds its own reference by now.
            webkit_user_script_unref(userScript);
        }

        // These properties can be set only at construction, hence g_object_new with all three. The
        // default network session is shared, so views made here use the same cookies.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                             contentManager_, "network-session",
                                             webkit_network_session_get_default(), nullptr));
        // A new widget's reference is floating. Sinking it makes this object an owner, so taking
        // the widget out of its GTK container does not destroy it.
        g_object_ref_sink(view_);
        cancellable_ = g_cancellable_new();

        g_signal_connect(view_, "user-message-received", G_CALLBACK(onUserMessage), this);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
        g_signal_connect(view_, "create", G_CALLBACK(onCreate), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
        g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
    }

    ~LinuxWebView() override {
        // Comes first: others may hold references to the view or the context, and a signal after
        // this destructor would be given a dangling pointer.
        g_signal_handlers_disconnect_by_data(view_, this);
        g_signal_handlers_disconnect_by_data(context_, this);
        // Function calls are settled here by posted tasks that hold only the completions. When
        // GLib's own answers arrive, onCalled sees that alive_ has expired and stops.
        failPendingCalls("The web view was closed.");
        // Pending evaluations complete with a cancellation error later, on
        // the main loop, without touching this object.
        g_cancellable_cancel(cancellable_);
        g_object_unref(cancellable_);
        g_object_unref(view_);
        g_object_unref(contentManager_);
        g_object_unref(context_);
    }

    GtkWidget* widget() const { return GTK_WIDGET(view_); }

    void loadUrl(const std::string& url, const UrlLoadOptions& options) override {
        WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
        if (options.ignoreCaches) {
            // Present for http and https requests only.
            if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request)) {
                soup_message_headers_replace(headers, "Cache-Control", "no-cache");
                soup_message_headers_replace(headers, "Pragma", "no-cache");
            }
        }
        // The number tells this load's timer from those of other loads. If load 1 has a limit of
        // 30 seconds and load 2, without a limit, follows after 5, timedLoad_ is 0 by the time the
        // first timer fires, and that timer does nothing.
        const std::uint64_t load = ++urlLoads_;
        timedLoad_ = options.timeoutSeconds ? load : 0;
        // Until WebKit reports a start, the end of an earlier load must not count as the end of
        // this one.
        timedLoadStarted_ = false;
        // The load's state is set before this call, so signals that it causes already find it in
        // place.
        webkit_web_view_load_request(view_, request);
        g_object_unref(request);
        if (!options.timeoutSeconds) return;
        // The task holds a bare pointer to the view, so it must test the weak reference before it
        // touches a member.
        dispatch::main().asyncAfter(*options.timeoutSeconds, [alive = std::weak_ptr<const void>(alive_), this, load] {
            if (alive.expired() || timedLoad_ != load) return;  // gone, ended, or another load came
            // Cleared before stopping, so the failure reported for the stopped load finds no
            // time-out pending.
            timedLoad_ = 0;
            webkit_web_view_stop_loading(view_);
        });
    }

    void loadFile(const std::filesystem::path& file, const std::filesystem::path& readAccessFolder) override {
        const std::string folder = resolvedPath(readAccessFolder);
        const std::string path = resolvedPath(file);
        // Both paths have their links resolved, so a link inside the folder that leads out of it
        // is judged by its target. A refused file leaves the present page as it is.
        if (folder.empty() || path.empty() || !files::isInside(path, folder)) {
            systemLog(LogLevel::Error, "A web view was asked to load a file outside the folder it may read.");
            return;
        }
        // One folder is readable at a time: a new one replaces the old, and asking for the same
        // one again sends nothing.
        if (readFolders_ != std::vector<std::string>{folder}) {
            readFolders_ = {folder};
            // A running web process learns it now; one started later takes it
            // from the initialisation data.
            if (processStarted_) {
                // "@as" puts the finished array into the tuple as it is.
                GVariant* parameters = g_variant_new("(@as)", stringArray(readFolders_));
                // Sent ahead of the load below, which needs the new folder.
                webkit_web_view_send_message_to_page(view_, webkit_user_message_new(webext::kReadAccessMessage, parameters),
                                                     nullptr, nullptr, nullptr);
            }
        }
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (!uri) return;
        webkit_web_view_load_uri(view_, uri);
        g_free(uri);
    }

    void reload() override { webkit_web_view_reload(view_); }

    std::string currentUrl() const override {
        const char* uri = webkit_web_view_get_uri(view_);
        return uri ? uri : "";
    }

    void evaluateScript(const std::string& script, std::function<void(Result<std::string>)> completion) override {
        if (!completion) {
            // With no callback, GLib drops the outcome, errors included.
            webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                                nullptr, cancellable_, nullptr, nullptr);
            return;
        }
        // GLib carries the completion as a bare pointer, and onEvaluated deletes it. It does not
        // refer to this object, so the completion runs even when the view has been closed
        // meanwhile.
        auto* pending = new std::function<void(Result<std::string>)>(std::move(completion));
        webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            cancellable_, onEvaluated, pending);
    }

    void callAsyncFunction(const std::string& body, const Json& arguments,
                           std::function<void(Result<std::string>)> completion) override {
        // Every argument travels as JSON text and is parsed before the body
        // runs, so any JSON value arrives whole (a GVariant cannot carry
        // null or mixed arrays).
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        std::string script;
        // Anything but an object counts as no arguments, and the body then runs alone.
        if (arguments.is_object()) {
            for (const auto& [name, value] : arguments.items()) {
                auto text = json::write(value);
                if (!text) {
                    // Frees the arguments collected so far. The failure is posted rather than
                    // called, so the completion never runs inside this method.
                    g_variant_builder_clear(&builder);
                    failLater(std::move(completion), "SCRIPT_FAILED", "An argument has no JSON form.");
                    return;
                }
                // The argument n with the value 5 is passed as the string "5", and the script
                // begins with "n=JSON.parse(n);", so the body sees the number 5. Names are written
                // into the script as variables and so must be plain JavaScript identifiers.
                g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(text->c_str()));
                script += name + "=JSON.parse(" + name + ");";
            }
        }
        script += body;
        const std::uint64_t id = ++lastCall_;
        // The completion stays here instead of travelling with GLib's callback, so that a page
        // change or the end of the web process can settle the call before WebKit answers.
        calls_.emplace(id, std::move(completion));
        // Deleted by onCalled.
        auto* token = new CallToken{alive_, this, id};
        webkit_web_view_call_async_javascript_function(view_, script.data(), static_cast<gssize>(script.size()),
                                                       g_variant_builder_end(&builder), nullptr, nullptr, cancellable_,
                                                       onCalled, token);
    }

    void addUserScript(UserScript script) override {
        WebKitUserScript* userScript = webkit_user_script_new(
            script.source.c_str(),
            script.mainFrameOnly ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
            script.atDocumentStart ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
            nullptr, nullptr);
        webkit_user_content_manager_add_script(contentManager_, userScript);
        webkit_user_script_unref(userScript);
    }

    void addScriptMessageHandlerWithReply(const std::string& name, ReplyMessageHandler handler) override {
        // A name belongs to one kind of handler, so the new one takes it over from a plain
        // handler.
        handlers_.erase(name);
        replyHandlers_[name] = std::move(handler);
        // Before a process starts there is nobody to tell, as onInitializeExtensions reads the
        // lists later. A running one gets both complete lists, not just the new name.
        if (processStarted_) {
            webkit_web_view_send_message_to_page(
                view_,
                webkit_user_message_new(webext::kHandlersMessage,
                                        g_variant_new("(@as@as)", stringArray(handlerNames()), stringArray(replyHandlerNames()))),
                nullptr, nullptr, nullptr);
        }
    }

    void setUserAgent(const std::string& userAgent) override {
        webkit_settings_set_user_agent(webkit_web_view_get_settings(view_), userAgent.c_str());
    }

    void setZoom(double zoom) override { webkit_web_view_set_zoom_level(view_, zoom); }
    double zoom() const override { return webkit_web_view_get_zoom_level(view_); }

    void setUnderPageBackground(unsigned rgb) override {
        // Reads 0xRRGGBB and drops higher bits. For 0x336699 the parts are 51, 102 and 153, which
        // give 0.2, 0.4 and 0.6; the colour is always opaque.
        GdkRGBA colour{static_cast<float>((rgb >> 16) & 0xff) / 255.0f, static_cast<float>((rgb >> 8) & 0xff) / 255.0f,
                       static_cast<float>(rgb & 0xff) / 255.0f, 1.0f};
        webkit_web_view_set_background_color(view_, &colour);
    }

    void setNavigationHandler(std::function<NavigationDecision(const NavigationAction&)> handler) override {
        // An empty handler allows every navigation that passes the file check in decide().
        navigationHandler_ = std::move(handler);
    }
    void setContentProcessTerminatedHandler(std::function<void()> handler) override {
        terminatedHandler_ = std::move(handler);
    }
    void setLoadFinishedHandler(std::function<void()> handler) override { loadFinishedHandler_ = std::move(handler); }

    // WebKitGTK has no flush: the network process writes cookie changes to
    // its store as they happen. Asking it for all cookies is a round trip
    // behind every change already sent, so its answer means they are stored.
    void flushCookies(std::function<void()> completion) override {
        WebKitNetworkSession* session = webkit_web_view_get_network_session(view_);
        WebKitCookieManager* cookies = session ? webkit_network_session_get_cookie_manager(session) : nullptr;
        if (!cookies) {
            if (completion) completion();
            return;
        }
        // May hold an empty function, which onCookiesAnswered checks for. No cancellable is
        // passed, so closing the view does not cancel the request.
        auto* pending = new std::function<void()>(std::move(completion));
        webkit_cookie_manager_get_all_cookies(cookies, nullptr, onCookiesAnswered, pending);
    }

    CookieStore* cookieStore() override {
        // Made on first use and owned by the view, so the returned pointer ends with it. Without a
        // cookie manager the result is null, and the next call tries again.
        if (!cookieStore_) {
            WebKitNetworkSession* session = webkit_web_view_get_network_session(view_);
            WebKitCookieManager* cookies = session ? webkit_network_session_get_cookie_manager(session) : nullptr;
            if (cookies) cookieStore_ = makeLinuxCookieStore(cookies);
        }
        return cookieStore_.get();
    }

private:
    std::vector<std::string> handlerNames() const {
        std::vector<std::string> names;
        for (const auto& [name, handler] : handlers_) names.push_back(name);
        return names;
    }
    std::vector<std::string> replyHandlerNames() const {
        std::vector<std::string> names;
        for (const auto& [name, handler] : replyHandlers_) names.push_back(name);
        return names;
    }

    static void onInitializeExtensions(WebKitWebContext* context, gpointer data) {
        // WebKit emits this signal when it is about to start a web process, so the lists are read
        // as they stand then, with handlers added since construction.
        auto* self = static_cast<LinuxWebView*>(data);
        webkit_web_context_set_web_process_extensions_directory(context, self->extensionFolder_.c_str());
        webkit_web_context_set_web_process_extensions_initialization_user_data(
            context, g_variant_new("(@as@as@as)", stringArray(self->handlerNames()),
                                   stringArray(self->replyHandlerNames()), stringArray(self->readFolders_)));
        // From here on, changes to handlers and folders must be sent as messages.
        self->processStarted_ = true;
    }

    // What an async function call's GLib callback needs to find its
    // completion, if the view and the call still exist.
    struct CallToken {
        // Must be checked before `view` is used, since the answer may come after the view is gone.
        std::weak_ptr<const void> alive;
        LinuxWebView* view;
        std::uint64_t id;
    };

    // Settles every pending function call with SCRIPT_CANCELLED: the
    // document they run in is gone. Their late GLib answers find nothing.
    void failPendingCalls(const char* message) {
        // Taken out first, so calls made afterwards enter an empty map and are not cancelled with
        // these. The clear is needed because a moved-from map has no guaranteed content.
        auto calls = std::move(calls_);
        calls_.clear();
        for (auto& [id, completion] : calls) failLater(std::move(completion), "SCRIPT_CANCELLED", message);
    }

    // Posts the failure to the main queue, so callers need not expect the completion to run within
    // their own call. The code is kept as a bare pointer and must be a string literal; the message
    // is owned by the task.
    static void failLater(std::function<void(Result<std::string>)> completion, const char* code, std::string message) {
        if (!completion) return;
        dispatch::main().async([completion = std::move(completion), code, message = std::move(message)] {
            completion(fail(code, message));
        });
    }

    static void onCalled(GObject* source, GAsyncResult* result, gpointer data) {
        // Frees the token on every way out.
        std::unique_ptr<CallToken> token(static_cast<CallToken*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        // Done before the checks below, because it also releases the value and the error when
        // nobody waits for them any more.
        Result<std::string> outcome = resultOf(value, error);
        if (token->alive.expired()) return;
        auto found = token->view->calls_.find(token->id);
        if (found == token->view->calls_.end()) return;  // already settled as cancelled
        auto completion = std::move(found->second);
        // Removed before the completion runs, as that may make another call or destroy the view.
        // Nothing of the view is used afterwards.
        token->view->calls_.erase(found);
        if (completion) completion(std::move(outcome));
    }

    // A script's value as JSON text, or its error; takes both references.
    static Result<std::string> resultOf(JSCValue* value, GError* error) {
        if (!value) {
            std::string message = error && error->message ? error->message : "The script failed.";
            const char* code = "SCRIPT_FAILED";
            // The destructor's cancel arrives here, which gives it the same code as calls settled
            // by failPendingCalls.
            if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                code = "SCRIPT_CANCELLED";
            } else if (error && g_error_matches(error, WEBKIT_JAVASCRIPT_ERROR, WEBKIT_JAVASCRIPT_ERROR_INVALID_RESULT)) {
                code = "SCRIPT_RESULT_UNSUPPORTED";  // a function, a symbol...
            }
            if (error) g_error_free(error);
            return fail(code, std::move(message));
        }
        if (error) g_error_free(error);
        std::string json = "null";  // undefined has no JSON form
        // A null text means the value has no JSON form, and "null" stays.
        if (char* text = jsc_value_to_json(value, 0)) {
            json = text;
            g_free(text);
        }
        g_object_unref(value);
        return json;
    }

    static gboolean onUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
        auto* self = static_cast<LinuxWebView*>(data);
        // FALSE leaves a message with another name to WebKit. Those with the right name return
        // TRUE even when they are malformed or have no handler.
        if (g_strcmp0(webkit_user_message_get_name(message), webext::kScriptMessage) != 0) return FALSE;
        GVariant* parameters = webkit_user_message_get_parameters(message);
        if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(webext::kScriptMessageType))) return TRUE;
        const char* name = nullptr;
        const char* body = nullptr;
        gboolean isMainFrame = FALSE;
        const char* url = nullptr;
        const char* origin = nullptr;
        // The format must match kScriptMessageType, which was checked above. "&s" borrows the
        // strings from the parameters, so these pointers hold only as long as the message does.
        g_variant_get(parameters, "(&s&sb&s&s)", &name, &body, &isMainFrame, &url, &origin);
        if (const auto withReply = self->replyHandlers_.find(name); withReply != self->replyHandlers_.end()) {
            // Shared by the copies of the reply function. When the last copy goes without an
            // answer, the destructor sends the empty reply.
            auto pending = std::make_shared<PendingScriptReply>(message);
            if (!withReply->second) return TRUE;  // answered empty as `pending` goes
            ScriptMessage scriptMessage{name, body, frameInfoFromReport(isMainFrame, url, origin), self};
            // A copy, because the handler may register another under this name or drop the view
            // while it runs.
            auto handler = withReply->second;
            handler(scriptMessage, [pending](const std::string& json) { pending->send(json); });
            return TRUE;
        }
        const auto found = self->handlers_.find(name);
        if (found == self->handlers_.end() || !found->second) return TRUE;
        ScriptMessage scriptMessage{name, body, frameInfoFromReport(isMainFrame, url, origin), self};
        // A copy: the handler may replace handlers or drop this view.
        auto handler = found->second;
        handler(scriptMessage);
        return TRUE;
    }

    static NavigationAction describe(WebKitNavigationAction* navigation, bool opensNewWindow) {
        NavigationAction action;
        WebKitURIRequest* request = webkit_navigation_action_get_request(navigation);
        // A missing request or address gives an empty URL, which onCreate checks before it
        // downloads.
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        action.url = uri ? uri : "";
        action.opensNewWindow = opensNewWindow;
        action.userGesture = webkit_navigation_action_is_user_gesture(navigation);
        action.type = navigationTypeOf(webkit_navigation_action_get_navigation_type(navigation));
        return action;
    }

    // The handler's answer; file URLs outside the readable folders (links
    // resolved) are refused without asking.
    NavigationDecision decide(const NavigationAction& action) {
        // Comes before the handler, so the application's answer cannot open a file that this check
        // refuses.
        if (!fileUrlAllowed(action.url, readFolders_, resolvedPath)) return NavigationDecision::Cancel;
        if (!navigationHandler_) return NavigationDecision::Allow;
        auto handler = navigationHandler_;  // may drop this view
        return handler(action);
    }

    // Navigations of every frame, and new-window requests from links.
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
        auto* self = static_cast<LinuxWebView*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // WebKit's own choice
        // WebKit uses this decision type for both navigations and new windows; responses, which
        // have another type, have left above.
        WebKitNavigationAction* navigation =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        // The handler may destroy this object, so from here on only the decision is used and not
        // `self`.
        const NavigationDecision answer = self->decide(describe(navigation, newWindow));
        if (answer == NavigationDecision::Download) {
            webkit_policy_decision_download(decision);
        } else if (answer == NavigationDecision::Allow && !newWindow) {
            webkit_policy_decision_use(decision);
        } else {
            // Takes Cancel and also Allow for a new window: such a request is never opened here,
            // so a handler that wants the page shown must do that itself.
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    // window.open and other script requests for a new web view: the handler
    // decides, and no second web view is ever made.
    static GtkWidget* onCreate(WebKitWebView* view, WebKitNavigationAction* navigation, gpointer data) {
        auto* self = static_cast<LinuxWebView*>(data);
        const NavigationAction action = describe(navigation, true);
        g_object_ref(view);  // the handler may drop this web view
        // A script can ask for a window without an address, and then there is nothing to download.
        if (self->decide(action) == NavigationDecision::Download && !action.url.empty()) {
            WebKitDownload* download = webkit_web_view_download_uri(view, action.url.c_str());
            // Gives back only the caller's reference; WebKit keeps its own while the download
            // runs.
            if (download) g_object_unref(download);
        }
        g_object_unref(view);
        // Null tells WebKit that no view was made.
        return nullptr;
    }

    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<LinuxWebView*>(data);
        // At commit the new document replaces the old one. Calls made between the start of a load
        // and its commit still ran in the old document, so they are cancelled as well.
        if (event == WEBKIT_LOAD_COMMITTED) self->failPendingCalls("The page left its document.");
        if (event == WEBKIT_LOAD_STARTED) {
            self->loadFailed_ = false;
            // If a timed load is requested while page A is loading, A's end arrives with this flag
            // still false and the timer stays. Once the new load has started, its own end clears
            // the timer.
            if (self->timedLoad_) self->timedLoadStarted_ = true;
        } else if (event == WEBKIT_LOAD_FINISHED) {
            self->timedLoadEnded();
        }
        // WebKit reports a finish after a failed load too. The flag set in onLoadFailed keeps that
        // one from the handler.
        if (event == WEBKIT_LOAD_FINISHED && !self->loadFailed_ && self->loadFinishedHandler_) {
            auto handler = self->loadFinishedHandler_;
            handler();
        }
    }

    // The view keeps what it showed; WebKit's own error page is not shown.
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
        auto* self = static_cast<LinuxWebView*>(data);
        self->loadFailed_ = true;
        self->timedLoadEnded();
        return TRUE;
    }

    // The load with a time-out ended before it. Only once it has started: a
    // load that a new one replaces ends after the new one was asked for.
    void timedLoadEnded() {
        // With timedLoad_ at 0, the waiting timer no longer matches its number and does nothing
        // when it fires.
        if (timedLoad_ && timedLoadStarted_) timedLoad_ = 0;
    }

    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        auto* self = static_cast<LinuxWebView*>(data);
        self->processStarted_ = false;  // the next one starts from the initialisation data
        // Settled before the handler runs, so calls it makes after a reload are not cancelled with
        // the old ones.
        self->failPendingCalls("The web process ended.");
        if (self->terminatedHandler_) {
            auto handler = self->terminatedHandler_;
            handler();
        }
    }

    static void onEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
        // Owns the function that evaluateScript allocated and frees it after the call.
        std::unique_ptr<std::function<void(Result<std::string>)>> completion(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        (*completion)(resultOf(value, error));
    }

    static void onCookiesAnswered(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void()>> completion(static_cast<std::function<void()>*>(data));
        // Errors are not asked for: a failed query gives an empty list, and the completion runs
        // all the same.
        GList* cookies = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
        g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        if (*completion) (*completion)();
    }

    std::filesystem::path extensionFolder_;
    // A name is moved from here to replyHandlers_ when a handler with reply is added under it.
    std::map<std::string, WebViewConfiguration::MessageHandler> handlers_;
    std::map<std::string, ReplyMessageHandler> replyHandlers_;
    // Async function calls not settled yet, by id.
    std::map<std::uint64_t, std::function<void(Result<std::string>)>> calls_;
    // Ids start at 1 and are not reused, so a late answer cannot settle another call.
    std::uint64_t lastCall_ = 0;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* contentManager_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // Shared by all script runs of this view and cancelled once, in the destructor.
    GCancellable* cancellable_ = nullptr;
    std::unique_ptr<CookieStore> cookieStore_;
    // Empty until loadFile accepts a file, then exactly one resolved folder.
    std::vector<std::string> readFolders_;
    // True from the initialisation signal until the web process ends.
    bool processStarted_ = false;
    // Reset when a load starts, set when it fails, and read when it finishes.
    bool loadFailed_ = false;
    // URL loads asked for so far; the one whose time-out is pending (0 for
    // none) and whether it has started.
    std::uint64_t urlLoads_ = 0;
    std::uint64_t timedLoad_ = 0;
    bool timedLoadStarted_ = false;
    // Expires with this object; delayed work checks it before using it.
    std::shared_ptr<const void> alive_ = std::make_shared<char>();
    // Empty until set; with no handler here decide() allows, and the two below are skipped.
    std::function<NavigationDecision(const NavigationAction&)> navigationHandler_;
    std::function<void()> terminatedHandler_;
    std::function<void()> loadFinishedHandler_;
};

}  // namespace

std::filesystem::path defaultWebExtensionFolder() {
    const auto executable = runningExecutable();
    if (executable.empty()) return {};
    // For "/opt/app/bin/program" this is "/opt/app/bin/lib/webext".
    return executable.parent_path() / "lib" / "webext";
}

LinuxWebViewFactory::LinuxWebViewFactory(std::filesystem::path extensionFolder)
    : extensionFolder_(std::move(extensionFolder)) {
    std::error_code error;
    // The error code keeps the check from throwing on an unreadable folder. A missing extension is
    // only logged: views are still made and can show pages.
    if (extensionFolder_.empty() || !std::filesystem::is_regular_file(extensionFolder_ / kExtensionFile, error)) {
        systemLog(LogLevel::Error, "The web-process extension is missing; pages cannot post script messages.");
    }
}

std::unique_ptr<WebViewConfiguration> LinuxWebViewFactory::makeConfiguration() {
    return std::make_unique<LinuxWebViewConfiguration>();
}

std::unique_ptr<WebView> LinuxWebViewFactory::makeWebView(WebViewConfiguration& configuration) {
    auto* own = dynamic_cast<LinuxWebViewConfiguration*>(&configuration);
    if (!own) {
        systemLog(LogLevel::Error, "A web view configuration of another platform was ignored.");
        // The view still works, but has none of the scripts or handlers given to the foreign
        // configuration.
        return std::make_unique<LinuxWebView>(extensionFolder_, LinuxWebViewConfiguration{});
    }
    LinuxWebViewConfiguration taken;
    // The swap hands everything to the new view and leaves the caller's configuration empty.
    std::swap(taken.scripts, own->scripts);
    std::swap(taken.handlers, own->handlers);
    return std::make_unique<LinuxWebView>(extensionFolder_, std::move(taken));
}

GtkWidget* widgetOfWebView(WebView& webView) {
    // A web view of another class gives null. The widget is borrowed: a caller that needs it
    // beyond the view's life must take its own reference.
    auto* own = dynamic_cast<LinuxWebView*>(&webView);
    return own ? own->widget() : nullptr;
}

}  // namespace velmora::platform
