// The shell's additions to the WebKitGTK web view: file inputs, downloads,
// the link context menu, dropped files and editing commands.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/LinuxShellGtk.h"

namespace velmora::platform {
namespace {

// Connects a WebKitGTK web view's signals to handlers the shell sets, and keeps the little state
// needed between signals. An injected script reports which kind of frame had the last input, and
// the file chooser handler reads that flag later. Downloads carry their own state from start to
// end, because they can outlive the wrapper. Dropped files are read from the moment a drag enters,
// then delivered when both the read and the drop have happened, in whichever order. Asynchronous
// callbacks that need the wrapper first check a weak token that expires with it.
constexpr char kShellWorld[] = "velmora-shell";
// This name is also spelled out in the script text below and in the detail of the
// "script-message-received" signal. All three must change together, or the reports no longer reach
// onActivation.
constexpr char kActivationHandler[] = "velmoraShellActivation";

// Runs in an isolated world of every frame, where the page cannot reach it:
// reports which kind of frame got the user's last trusted input, so a file
// chooser can be told apart from one a sub-frame asked for.
constexpr char kActivationScript[] = R"js((() => {
  const frame = window.top === window ? 'main' : 'sub';
  const handler = window.webkit.messageHandlers.velmoraShellActivation;
  const report = (event) => { if (event.isTrusted) handler.postMessage(frame); };
  for (const type of ['pointerdown', 'mousedown', 'touchstart', 'keydown']) {
    window.addEventListener(type, report, true);
  }
})();)js";

// Holds its own references on the view, the network session and the content manager, so the
// destructor can still disconnect from them whatever else has released them. Signal handlers and
// emission hooks receive a raw pointer to this object, so they must all be gone before it is.
class LinuxShellWebView final : public ShellWebView {
public:
    explicit LinuxShellWebView(WebKitWebView* view) : view_(view) {
        g_object_ref(view_);
        g_signal_connect(view_, "run-file-chooser", G_CALLBACK(onRunFileChooser), this);
        g_signal_connect(view_, "context-menu", G_CALLBACK(onContextMenu), this);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
        // The getter lends the session without a reference. It is kept in a field so that the
        // destructor disconnects from the same object that was connected here.
        session_ = webkit_web_view_get_network_session(view_);
        if (session_) {
            g_object_ref(session_);
            g_signal_connect(session_, "download-started", G_CALLBACK(onDownloadStarted), this);
        }

        contentManager_ = webkit_web_view_get_user_content_manager(view_);
        if (contentManager_) {
            g_object_ref(contentManager_);
            // The handler is registered in the isolated world, so page scripts in the normal world
            // do not see it and cannot post a false frame report. Registration and script must
            // name the same world, since the script looks the handler up there.
            webkit_user_content_manager_register_script_message_handler(contentManager_, kActivationHandler,
                                                                        kShellWorld);
            g_signal_connect(contentManager_, "script-message-received::velmoraShellActivation",
                             G_CALLBACK(onActivation), this);
            // All frames are needed because a sub-frame has to report itself. Injecting at
            // document start puts the capturing listeners on the window before the page's own
            // scripts run. The two null lists leave the script without URL limits.
            WebKitUserScript* script = webkit_user_script_new_for_world(
                kActivationScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                kShellWorld, nullptr, nullptr);
            webkit_user_content_manager_add_script(contentManager_, script);
            // The content manager keeps its own reference to the script, so the one from creation
            // is released here.
            webkit_user_script_unref(script);
        }

        watchDrops();
    }

    ~LinuxShellWebView() override {
        // Emission hooks belong to the signal, not to the view, so releasing the view would not
        // remove them. They go first because they hold a raw pointer to this object. An id of 0
        // means watchDrops installed none.
        if (dragEnterHook_) g_signal_remove_emission_hook(dragEnterSignal_, dragEnterHook_);
        if (dragLeaveHook_) g_signal_remove_emission_hook(dragLeaveSignal_, dragLeaveHook_);
        if (dropHook_) g_signal_remove_emission_hook(dropSignal_, dropHook_);
        while (!dropFiles_.empty()) forget(dropFiles_.begin());
        if (session_) {
            // Matches handlers connected with this object as their data. Handlers on running
            // downloads have a DownloadState as data and stay connected, so they rely on the weak
            // token instead.
            g_signal_handlers_disconnect_by_data(session_, this);
            g_object_unref(session_);
        }
        if (contentManager_) {
            g_signal_handlers_disconnect_by_data(contentManager_, this);
            // Frees the handler name in that world, so that another wrapper made later for the
            // same view can register it again.
            webkit_user_content_manager_unregister_script_message_handler(contentManager_, kActivationHandler,
                                                                          kShellWorld);
            g_object_unref(contentManager_);
        }
        // Disconnecting comes before the unref, because the view may live on in its window and
        // would otherwise emit signals into a destroyed object.
        g_signal_handlers_disconnect_by_data(view_, this);
        g_object_unref(view_);
    }

    void executeEditingCommand(EditingCommand command) override {
        // The starting value is a fallback for an enum value that no case matches; every listed
        // command overwrites it.
        const char* name = WEBKIT_EDITING_COMMAND_COPY;
        switch (command) {
            case EditingCommand::Undo: name = WEBKIT_EDITING_COMMAND_UNDO; break;
            case EditingCommand::Redo: name = WEBKIT_EDITING_COMMAND_REDO; break;
            case EditingCommand::Cut: name = WEBKIT_EDITING_COMMAND_CUT; break;
            case EditingCommand::Copy: name = WEBKIT_EDITING_COMMAND_COPY; break;
            case EditingCommand::Paste: name = WEBKIT_EDITING_COMMAND_PASTE; break;
            case EditingCommand::SelectAll: name = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
        }
        webkit_web_view_execute_editing_command(view_, name);
    }

    // While this handler is empty, file inputs are cancelled at once and no panel appears.
    void setOpenPanelHandler(std::function<void(const OpenPanelRequest&, PathsResponse)> handler) override {
        openPanel_ = std::move(handler);
    }
    // Replaces all the download callbacks together. Running downloads look them up again at each
    // event, so a change also applies to them. Without decideDestination a download is cancelled
    // when it asks where to go.
    void setDownloadHandlers(DownloadHandlers handlers) override { downloads_ = std::move(handlers); }
    // The provider's result has three cases: no value leaves WebKit's menu as it is, an empty list
    // only takes out the stock link items, and a filled list also puts its entries at the top.
    void setLinkMenuProvider(
        std::function<std::optional<std::vector<ContextMenuEntry>>(const std::string&)> provider) override {
        linkMenu_ = std::move(provider);
    }
    void setDropHandler(std::function<void(std::vector<std::filesystem::path>)> handler) override {
        drop_ = std::move(handler);
    }

    // Counts map entries, so a drag whose read has finished still counts until it leaves, is
    // dropped, or is cleared when another drag enters.
    std::size_t followedDrags() const { return dropFiles_.size(); }

private:
    // ---------------------------------------------------------------- activation

    static void onActivation(WebKitUserContentManager*, JSCValue* value, gpointer data) {
        auto* self = static_cast<LinuxShellWebView*>(data);
        // Messages that are not strings leave the last known frame unchanged.
        if (!jsc_value_is_string(value)) return;
        char* frame = jsc_value_to_string(value);
        // "sub" sets the flag and any other string clears it. A key press in an embedded frame
        // followed by a click in the main page therefore ends as false.
        self->lastInputInSubFrame_ = g_strcmp0(frame, "sub") == 0;
        g_free(frame);
    }

    // ---------------------------------------------------------------- file inputs

    static gboolean onRunFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
        auto* self = static_cast<LinuxShellWebView*>(data);
        // A chooser request has to be answered with files or a cancel. Returning TRUE tells WebKit
        // that it is handled here, so its default dialog does not open.
        if (!self->openPanel_) {
            webkit_file_chooser_request_cancel(request);
            return TRUE;
        }
        OpenPanelRequest panel;
        panel.allowsMultipleSelection = webkit_file_chooser_request_get_select_multiple(request);
        panel.allowsDirectories = false;  // file inputs here never ask for folders
        // WebKit does not name the requesting frame, so this is inferred from the last reported
        // input. Before any report the flag is false and the request counts as coming from the
        // main frame.
        panel.isMainFrame = !self->lastInputInSubFrame_;
        // This is the address of the page in the view, also when isMainFrame is false. It is null
        // before anything has loaded, which becomes an empty string.
        const char* uri = webkit_web_view_get_uri(self->view_);
        panel.frameUrl = uri ? uri : "";
        // The answer may come long after this signal returns, so the request is kept alive until
        // then. The response releases this reference, so it has to be called exactly once.
        g_object_ref(request);
        // A copy is called, so the running function stays alive even if it replaces the stored
        // handler or destroys this object.
        auto handler = self->openPanel_;
        // Captures the request but not this object, so an answer is still valid after the wrapper
        // is gone. No value and an empty list both count as a cancel.
        handler(panel, [request](std::optional<std::vector<std::filesystem::path>> paths) {
            if (paths && !paths->empty()) {
                // WebKit expects a null-terminated array: two chosen paths give three elements.
                // The pointers borrow from the paths, which must stay unchanged until the call
                // below returns.
                std::vector<const char*> files;
                for (const auto& path : *paths) files.push_back(path.c_str());
                files.push_back(nullptr);
                webkit_file_chooser_request_select_files(request, files.data());
            } else {
                webkit_file_chooser_request_cancel(request);
            }
            g_object_unref(request);
        });
        return TRUE;
    }

    // ---------------------------------------------------------------- responses

    // What cannot be shown, and attachments, are not loaded: downloads start
    // only from the navigation policy.
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
        // Navigation and new-window decisions are left to other handlers or WebKit's default by
        // returning FALSE.
        if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        bool refuse = !webkit_response_policy_decision_is_mime_type_supported(response);
        if (!refuse) {
            WebKitURIResponse* uriResponse = webkit_response_policy_decision_get_response(response);
            // Responses that did not come over HTTP may have no headers; then the MIME type alone
            // decides.
            SoupMessageHeaders* headers = uriResponse ? webkit_uri_response_get_http_headers(uriResponse) : nullptr;
            char* disposition = nullptr;
            // Yields the disposition type without its parameters, so "Attachment; filename=a.pdf"
            // gives "Attachment", which the comparison below matches regardless of case. The
            // string is set only on success and is then ours to free.
            if (headers && soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) {
                refuse = g_ascii_strcasecmp(disposition, "attachment") == 0;
                g_free(disposition);
            }
        }
        if (!refuse) return FALSE;
        // The decision must be settled before returning TRUE, since TRUE stops the default handler
        // from settling it.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // ---------------------------------------------------------------- downloads

    struct DownloadState {
        // May point to a destroyed object. Check alive before following it.
        LinuxShellWebView* owner;
        std::weak_ptr<const void> alive;
        // Set by the "failed" handler and read by the "finished" handler, so that one download
        // does not report both outcomes.
        bool failed = false;
    };

    static void onDownloadStarted(WebKitNetworkSession*, WebKitDownload* download, gpointer data) {
        auto* self = static_cast<LinuxShellWebView*>(data);
        // The session can serve several web views and signals the downloads of all of them. One
        // that belongs to another view, or to none, is ignored here.
        if (webkit_download_get_web_view(download) != self->view_) return;
        auto* state = new DownloadState{self, self->alive_};
        // The download owns the state and deletes it when it is itself finalised, so the state is
        // valid in all three handlers below, even after the wrapper is gone.
        g_object_set_data_full(G_OBJECT(download), "velmora-download",
                               state, [](gpointer p) { delete static_cast<DownloadState*>(p); });
        g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), state);
        g_signal_connect(download, "failed", G_CALLBACK(onDownloadFailed), state);
        g_signal_connect(download, "finished", G_CALLBACK(onDownloadFinished), state);
    }

    static gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer data) {
        auto* state = static_cast<DownloadState*>(data);
        // With nobody left to choose a path, the download is cancelled rather than left to
        // WebKit's default destination.
        if (state->alive.expired() || !state->owner->downloads_.decideDestination) {
            webkit_download_cancel(download);
            return TRUE;
        }
        // Keeps the download alive while the path is being chosen. The response gives this
        // reference back, so it must be called exactly once.
        g_object_ref(download);
        auto handler = state->owner->downloads_.decideDestination;
        handler(suggested ? suggested : "", [download](std::optional<std::filesystem::path> path) {
            if (path) {
                webkit_download_set_allow_overwrite(download, TRUE);  // the save panel asked already
                webkit_download_set_destination(download, path->c_str());
            } else {
                webkit_download_cancel(download);
            }
            g_object_unref(download);
        });
        // TRUE says the destination is handled here, possibly later: WebKit waits until the
        // response sets a path or cancels.
        return TRUE;
    }

    static void onDownloadFailed(WebKitDownload*, GError* error, gpointer data) {
        auto* state = static_cast<DownloadState*>(data);
        // Set before the early return, so that the later "finished" signal stays quiet even when
        // no failure handler is installed.
        state->failed = true;
        if (state->alive.expired() || !state->owner->downloads_.failed) return;
        DownloadFailure failure;
        // Tells a cancel, including the ones made in onDecideDestination, from a real failure such
        // as a lost connection.
        failure.cancelled = g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
        failure.message = error && error->message ? error->message : "";
        auto handler = state->owner->downloads_.failed;
        handler(failure);
    }

    static void onDownloadFinished(WebKitDownload*, gpointer data) {
        auto* state = static_cast<DownloadState*>(data);
        // WebKit also reports "finished" after a failure.
        if (state->failed || state->alive.expired() || !state->owner->downloads_.finished) return;
        auto handler = state->owner->downloads_.finished;
        handler();
    }

    // ---------------------------------------------------------------- link menu

    static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult* hit, gpointer data) {
        auto* self = static_cast<LinuxShellWebView*>(data);
        // FALSE lets WebKit show its menu. It is also the result at the end, after the menu has
        // been changed in place.
        if (!self->linkMenu_ || !webkit_hit_test_result_context_is_link(hit)) return FALSE;
        const char* link = webkit_hit_test_result_get_link_uri(hit);
        if (!link) return FALSE;
        auto provider = self->linkMenu_;
        auto entries = provider(link);
        if (!entries) return FALSE;

        // Items are collected first and removed afterwards, because removing one while walking the
        // list would break the walk.
        std::vector<WebKitContextMenuItem*> remove;
        for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
            auto* menuItem = WEBKIT_CONTEXT_MENU_ITEM(item->data);
            switch (webkit_context_menu_item_get_stock_action(menuItem)) {
                case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
                case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
                case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
                    remove.push_back(menuItem);
                    break;
                default:
                    break;
            }
        }
        for (auto* menuItem : remove) webkit_context_menu_remove(menu, menuItem);

        int position = 0;
        // Entries keep their order ahead of what is left of WebKit's menu: the first goes to
        // position 0, the second to 1, and the remaining stock items move down.
        for (auto& entry : *entries) webkit_context_menu_insert(menu, self->menuItem(entry), position++);
        return FALSE;
    }

    // Builds submenus by calling itself for each child. An entry with children becomes a plain
    // parent item, and its own activate function is not used.
    WebKitContextMenuItem* menuItem(const ContextMenuEntry& entry) {
        if (!entry.submenu.empty()) {
            WebKitContextMenu* submenu = webkit_context_menu_new();
            for (const auto& child : entry.submenu) webkit_context_menu_append(submenu, menuItem(child));
            return webkit_context_menu_item_new_with_submenu(entry.title.c_str(), submenu);
        }
        // The counter runs across all menus of this object, so the names differ: velmora-link-1,
        // velmora-link-2 and so on.
        const std::string name = "velmora-link-" + std::to_string(++actionCounter_);
        GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
        // The action owns this copy of the function, so it lives as long as the action does and
        // does not depend on the entry or on this object.
        auto* activate = new std::function<void()>(entry.activate);
        g_object_set_data_full(G_OBJECT(action), "velmora-activate", activate,
                               [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
        g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer) {
                             auto* fn = static_cast<std::function<void()>*>(
                                 g_object_get_data(G_OBJECT(a), "velmora-activate"));
                             if (fn && *fn) (*fn)();
                         }),
                         nullptr);
        WebKitContextMenuItem* item =
            webkit_context_menu_item_new_from_gaction(G_ACTION(action), entry.title.c_str(), nullptr);
        // The menu item holds its own reference to the action, so the creation reference can go.
        g_object_unref(action);
        return item;
    }

    // ---------------------------------------------------------------- drops

    // WebKit reads drops through its own GtkDropTargetAsync and stops the
    // signal there; emission hooks see each drop first without taking it.
    void watchDrops() {
        // Finds WebKit's drop target by its type among the view's controllers and stops at the
        // first match. Each item from the list comes with a reference, which is dropped at once:
        // the pointer kept serves to compare identities.
        GListModel* controllers = gtk_widget_observe_controllers(GTK_WIDGET(view_));
        for (guint i = 0; i < g_list_model_get_n_items(controllers) && !dropTarget_; ++i) {
            GObject* controller = G_OBJECT(g_list_model_get_item(controllers, i));
            if (GTK_IS_DROP_TARGET_ASYNC(controller)) dropTarget_ = controller;
            g_object_unref(controller);
        }
        g_object_unref(controllers);
        // Without a drop target no hooks are installed, the hook ids stay 0, and the drop handler
        // is not called.
        if (!dropTarget_) return;
        // The lookup needs the class to be initialised, which is certain here because an instance
        // was just found.
        dragEnterSignal_ = g_signal_lookup("drag-enter", GTK_TYPE_DROP_TARGET_ASYNC);
        dragLeaveSignal_ = g_signal_lookup("drag-leave", GTK_TYPE_DROP_TARGET_ASYNC);
        dropSignal_ = g_signal_lookup("drop", GTK_TYPE_DROP_TARGET_ASYNC);
        // A hook covers the signal on all instances in the process, so dropOfHook has to filter
        // out other widgets and other web views.
        dragEnterHook_ = g_signal_add_emission_hook(dragEnterSignal_, 0, onDragEnterHook, this, nullptr);
        dragLeaveHook_ = g_signal_add_emission_hook(dragLeaveSignal_, 0, onDragLeaveHook, this, nullptr);
        dropHook_ = g_signal_add_emission_hook(dropSignal_, 0, onDropHook, this, nullptr);
    }

    // The first parameter is the emitting drop target and the second is the drop. Returns null for
    // another target, which the hooks skip.
    static GdkDrop* dropOfHook(LinuxShellWebView* self, guint n, const GValue* params) {
        if (n < 2 || g_value_get_object(&params[0]) != self->dropTarget_) return nullptr;
        return GDK_DROP(g_value_get_object(&params[1]));
    }

    static gboolean onDragEnterHook(GSignalInvocationHint*, guint n, const GValue* params, gpointer data) {
        auto* self = static_cast<LinuxShellWebView*>(data);
        GdkDrop* drop = dropOfHook(self, n, params);
        if (!drop) return TRUE;
        // Reading starts on entry rather than at the drop, so the files are often ready by the
        // time the user lets go.
        self->readDroppedFiles(drop);
        // A hook that returns FALSE is removed by GLib, so the hooks return TRUE on every path,
        // including for drags that are not theirs.
        return TRUE;
    }

    // A drag that leaves is forgotten, unless it was dropped and its files
    // are still being read (they are delivered when the read ends).
    static gboolean onDragLeaveHook(GSignalInvocationHint*, guint n, const GValue* params, gpointer data) {
        auto* self = static_cast<LinuxShellWebView*>(data);
        GdkDrop* drop = dropOfHook(self, n, params);
        if (!drop) return TRUE;
        // Forgetting a drag does not stop a read in progress. Its callback later finds no entry
        // and throws the files away.
        auto known = self->dropFiles_.find(drop);
        if (known != self->dropFiles_.end() && !known->second.dropped) self->forget(known);
        return TRUE;
    }

    static gboolean onDropHook(GSignalInvocationHint*, guint n, const GValue* params, gpointer data) {
        auto* self = static_cast<LinuxShellWebView*>(data);
        GdkDrop* drop = dropOfHook(self, n, params);
        if (!drop) return TRUE;
        auto known = self->dropFiles_.find(drop);
        // Covers a drop whose entry is missing. The second lookup succeeds because
        // readDroppedFiles adds an entry whenever there is none.
        if (known == self->dropFiles_.end()) {
            self->readDroppedFiles(drop);
            known = self->dropFiles_.find(drop);
        }
        if (known->second.ready) {
            // The files are moved out before forget erases their entry, and the handler runs last,
            // so it sees the map already settled and may even destroy this object.
            auto files = std::move(known->second.files);
            self->forget(known);
            self->deliverDrop(std::move(files));
        } else {
            known->second.dropped = true;  // delivered when the read ends
        }
        return TRUE;
    }

    // Delivery needs both flags. If the read ends first, ready is set and the drop hook delivers;
    // if the drop comes first, dropped is set and the read callback delivers.
    struct DropRead {
        bool ready = false;
        bool dropped = false;
        std::vector<std::filesystem::path> files;
    };

    // Each followed drag holds a reference on its GdkDrop, so no later drag
    // can have the same address while its entry lives.
    void readDroppedFiles(GdkDrop* drop) {
        if (dropFiles_.count(drop)) return;
        // Forget reads of drags that ended without leaving or dropping.
        for (auto it = dropFiles_.begin(); it != dropFiles_.end();) {
            // Erasing from a map invalidates just the erased iterator, so the next one is taken
            // first. Entries still being read stay, as do dropped ones awaiting delivery.
            auto next = std::next(it);
            if (it->second.ready && !it->second.dropped) forget(it);
            it = next;
        }
        // The reference taken here is the one forget releases. The map does not move its entries,
        // so the C++ reference stays valid below.
        DropRead& read = dropFiles_[GDK_DROP(g_object_ref(drop))];
        // A drag without files, such as selected text, is ready at once with an empty list, and
        // dropping it passes that empty list to the handler.
        if (!gdk_content_formats_contain_gtype(gdk_drop_get_formats(drop), GDK_TYPE_FILE_LIST)) {
            read.ready = true;
            return;
        }
        struct Pending {
            LinuxShellWebView* self;
            std::weak_ptr<const void> alive;
            GdkDrop* drop;
        };
        // Ownership passes to the read callback, which frees it on every path. The drop is kept
        // here as a map key to look up, not as a reference.
        auto* pending = new Pending{this, alive_, drop};
        gdk_drop_read_value_async(
            drop, GDK_TYPE_FILE_LIST, G_PRIORITY_DEFAULT, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
                std::vector<std::filesystem::path> files;
                // Null when the read failed. The drag then still becomes ready with no files, so a
                // drop that is waiting for it is completed rather than left in the map.
                if (const GValue* value = gdk_drop_read_value_finish(GDK_DROP(source), result, nullptr)) {
                    if (auto* list = static_cast<GdkFileList*>(g_value_get_boxed(value))) {
                        GSList* entries = gdk_file_list_get_files(list);
                        for (GSList* e = entries; e; e = e->next) {
                            // Files without a local path give null and are skipped: a local file
                            // dropped together with a remote one yields a single path.
                            if (char* path = g_file_get_path(G_FILE(e->data))) {
                                files.emplace_back(path);
                                g_free(path);
                            }
                        }
                        // Frees the list cells; the files in them still belong to the value.
                        g_slist_free(entries);
                    }
                }
                // The token has to be checked before self is touched. The lookup after it covers a
                // drag that was forgotten while the wrapper lived on.
                if (pending->alive.expired()) return;
                auto* self = pending->self;
                auto it = self->dropFiles_.find(pending->drop);
                if (it == self->dropFiles_.end()) return;
                it->second.files = std::move(files);
                it->second.ready = true;
                // The drop came before the files, so delivery falls to this callback. If not
                // dropped yet, the files wait in the entry for the drop hook.
                if (it->second.dropped) {
                    auto delivered = std::move(it->second.files);
                    self->forget(it);
                    self->deliverDrop(std::move(delivered));
                }
            },
            pending);
    }

    // The one place where entries leave the map, so that each erase is paired with releasing its
    // reference. The iterator passed in is invalid afterwards, and the key is copied before the
    // erase destroys it.
    void forget(std::map<GdkDrop*, DropRead>::iterator entry) {
        GdkDrop* drop = entry->first;
        dropFiles_.erase(entry);
        g_object_unref(drop);
    }

    void deliverDrop(std::vector<std::filesystem::path> files) {
        if (!drop_) return;
        // Copied for the same reason as the other handlers: the call may replace drop_ or end this
        // object's life. Nothing here touches a member after it.
        auto handler = drop_;
        handler(std::move(files));
    }

    WebKitWebView* view_;
    // Expires with this object; async callbacks check it before using it.
    std::shared_ptr<const void> alive_ = std::make_shared<char>();
    WebKitNetworkSession* session_ = nullptr;
    WebKitUserContentManager* contentManager_ = nullptr;
    // Describes the latest reported input and is not reset by a file chooser or a page load.
    bool lastInputInSubFrame_ = false;
    unsigned actionCounter_ = 0;

    // Borrowed, without a reference, and compared by address in dropOfHook; null when the view has
    // no such controller.
    GObject* dropTarget_ = nullptr;
    guint dragEnterSignal_ = 0;
    guint dragLeaveSignal_ = 0;
    guint dropSignal_ = 0;
    gulong dragEnterHook_ = 0;
    gulong dragLeaveHook_ = 0;
    gulong dropHook_ = 0;
    // Holds one entry per followed drag. Add entries through readDroppedFiles and remove them
    // through forget, so the references stay balanced.
    std::map<GdkDrop*, DropRead> dropFiles_;

    std::function<void(const OpenPanelRequest&, PathsResponse)> openPanel_;
    DownloadHandlers downloads_;
    std::function<std::optional<std::vector<ContextMenuEntry>>(const std::string&)> linkMenu_;
    std::function<void(std::vector<std::filesystem::path>)> drop_;
};

}  // namespace

// Gives 0 for a ShellWebView of another class, as well as when no drag is followed.
std::size_t followedDrags(ShellWebView& shellWebView) {
    auto* own = dynamic_cast<LinuxShellWebView*>(&shellWebView);
    return own ? own->followedDrags() : 0;
}

// Returns null unless the web view's widget is a WebKitGTK view. The result holds its own
// reference to that widget, but not to the WebView passed in.
std::unique_ptr<ShellWebView> makeLinuxShellWebView(WebView& webView) {
    GtkWidget* widget = widgetOfWebView(webView);
    if (!widget || !WEBKIT_IS_WEB_VIEW(widget)) return nullptr;
    return std::make_unique<LinuxShellWebView>(WEBKIT_WEB_VIEW(widget));
}

}  // namespace velmora::platform
