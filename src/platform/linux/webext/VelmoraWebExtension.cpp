// Our web-process extension. WebKit loads it into every web process of a web
// view whose context points at the bundle's lib/webext folder.
//
// It does two things:
// - Script messages with their sender (and, for handlers with reply, the
//   reply). For each new document of every frame
//   (the page world's "window-object-cleared") it defines
//   `window.webkit.messageHandlers.<name>.postMessage(body)` for the handler
//   names the UI process registered: `webkit` is a non-writable,
//   non-configurable property of the window and every object under it is
//   frozen. Each `postMessage` is a native function bound to its frame. A call
//   serialises the body to JSON, reads the frame's URL and origin in an
//   isolated world (where the page's own overrides do not reach; reused
//   until the frame's document or URL changes), and sends them to the UI
//   process as one user message. A handler with reply returns
//   a promise (the engine's own, whatever the page did to `Promise`) that
//   settles with the UI process's reply, parsed from JSON, or rejects when
//   there is none.
// - File access. Requests for "file:" URLs outside the folders that the view's
//   file loads granted are cancelled, sub-resources included.
//
// Stale functions: a page can keep an iframe's `postMessage`, navigate the
// iframe elsewhere and call the old function. The function's own global
// object (its realm) then differs from the frame's current one; such calls are
// dropped, as are calls from a frame that has been destroyed or removed from
// its page (its window reads as closed).
//
// Everything runs on the web process's main thread.
#include <gmodule.h>
#include <webkit/webkit-web-process-extension.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/FileAccess.h"
#include "platform/linux/WebExtensionProtocol.h"

namespace {

namespace webext = velmora::platform::webext;

struct ExtensionState {
    WebKitWebProcessExtension* extension = nullptr;
    WebKitScriptWorld* originWorld = nullptr;
    std::vector<std::string> handlerNames;
    std::vector<std::string> replyHandlerNames;
    std::vector<std::string> readFolders;
};

// Lives as long as the web process.
ExtensionState& state() {
    static ExtensionState* value = new ExtensionState;
    return *value;
}

std::vector<std::string> stringsOf(GVariant* array) {
    std::vector<std::string> out;
    GVariantIter iter;
    const char* item = nullptr;
    g_variant_iter_init(&iter, array);
    while (g_variant_iter_next(&iter, "&s", &item)) out.emplace_back(item);
    return out;
}

// Counts the new documents of every frame (the page world's
// "window-object-cleared"): an identity read before the latest one is not
// reused.
guint64 documentsSeen = 0;

// The sender's URL and origin as last read in the isolated world, and what
// they were read under: the frame's document, its global object and the URL
// WebKit's loader gives the frame (which follows same-document navigations:
// fragments, pushState, replaceState).
struct FrameIdentity {
    bool read = false;
    guint64 document = 0;
    JSCContext* realm = nullptr;  // compared only, never dereferenced
    std::string frameUri;
    std::string url;
    std::string origin;
};

// What one `postMessage` function is bound to.
struct PostTarget {
    GWeakRef frame;
    guint64 pageId = 0;
    std::string handler;
    FrameIdentity identity;
};

void freePostTarget(gpointer data) {
    auto* target = static_cast<PostTarget*>(data);
    g_weak_ref_clear(&target->frame);
    delete target;
}

// The frame, when it still exists and still shows the document whose global
// object is `realm`. A new reference, or null.
WebKitFrame* currentFrame(PostTarget& target, JSCContext* realm) {
    auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&target.frame));
    if (!frame) return nullptr;
    JSCContext* now = webkit_frame_get_js_context(frame);
    const bool same = now == realm;
    if (now) g_object_unref(now);
    if (!same) {
        g_object_unref(frame);
        return nullptr;
    }
    return frame;
}

std::string stringProperty(JSCValue* object, const char* name) {
    std::string out;
    if (!object || !jsc_value_is_object(object)) return out;
    JSCValue* value = jsc_value_object_get_property(object, name);
    if (value && jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        if (text) out = text;
        g_free(text);
    }
    if (value) g_object_unref(value);
    return out;
}

// Whether the frame is still in its page (a removed iframe's window reads as
// closed), and, when `readIdentity`, its document URL and serialised origin,
// all read in our isolated world.
bool readFrame(WebKitFrame* frame, bool readIdentity, std::string& url, std::string& origin) {
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, state().originWorld);
    if (!context) return false;
    JSCValue* global = jsc_context_get_global_object(context);
    JSCValue* closed = jsc_value_object_get_property(global, "closed");
    const bool attached = closed && jsc_value_is_boolean(closed) && !jsc_value_to_boolean(closed);
    if (closed) g_object_unref(closed);
    if (attached && readIdentity) {
        origin = stringProperty(global, "origin");
        JSCValue* location = jsc_value_object_get_property(global, "location");
        url = stringProperty(location, "href");
        if (location) g_object_unref(location);
    }
    g_object_unref(global);
    jsc_context_clear_exception(context);
    g_object_unref(context);
    return attached;
}

// The frame's document URL and serialised origin for a message from `realm`:
// read afresh when the frame has had a new document or a same-document
// navigation since the last read, reused otherwise. An about: document
// (about:blank, about:srcdoc) is always read afresh: document.open() from
// another document gives it that document's URL, and the URL WebKit's loader
// gives the frame does not always follow (once under load it still said
// about:blank). False when the frame has left its page (checked on every
// message).
bool frameIdentity(PostTarget& target, WebKitFrame* frame, JSCContext* realm, std::string& url, std::string& origin) {
    FrameIdentity& known = target.identity;
    const char* uri = webkit_frame_get_uri(frame);
    const std::string_view frameUri = uri ? uri : "";
    const bool current = known.read && known.document == documentsSeen && known.realm == realm &&
                         known.frameUri == frameUri && known.url.rfind("about:", 0) != 0;
    if (!current) known.read = false;
    if (!readFrame(frame, !current, known.url, known.origin)) return false;
    if (!current) {
        known.read = true;
        known.document = documentsSeen;
        known.realm = realm;
        known.frameUri = frameUri;
    }
    url = known.url;
    origin = known.origin;
    return true;
}

// Sends one posted body from the function's frame; false (nothing sent, an
// exception possibly pending in `realm`) when the document is stale, the body
// cannot be serialised or the frame has left its page. `replied`, when given,
// receives the UI process's reply.
bool sendMessage(PostTarget& target, GPtrArray* args, JSCContext* realm, GAsyncReadyCallback replied,
                 gpointer replyData) {
    if (args->len < 1) {
        jsc_context_throw_with_name(realm, "TypeError", "postMessage needs a message body.");
        return false;
    }

    // Refuse early when the document is stale, before running any page code.
    WebKitFrame* frame = currentFrame(target, realm);
    if (!frame) return false;
    g_object_unref(frame);

    // Serialising may run the page's toJSON methods, which may navigate or
    // remove the frame: no frame reference is held across it.
    auto* body = static_cast<JSCValue*>(g_ptr_array_index(args, 0));
    std::string json;
    if (jsc_value_is_undefined(body)) {
        json = "null";
    } else {
        jsc_context_clear_exception(realm);
        char* text = jsc_value_to_json(body, 0);
        if (jsc_context_get_exception(realm)) {
            g_free(text);
            return false;  // the exception (a cycle, a BigInt...) reaches the caller
        }
        if (!text) {
            jsc_context_throw_with_name(realm, "TypeError", "The message body cannot be serialised.");
            return false;
        }
        json = text;
        g_free(text);
    }

    frame = currentFrame(target, realm);
    if (!frame) return false;
    const bool isMainFrame = webkit_frame_is_main_frame(frame);
    std::string url;
    std::string origin;
    const bool attached = frameIdentity(target, frame, realm, url, origin);
    g_object_unref(frame);
    if (!attached) return false;

    WebKitWebPage* page = webkit_web_process_extension_get_page(state().extension, target.pageId);
    if (!page) return false;
    GVariant* parameters = g_variant_new(webext::kScriptMessageType, target.handler.c_str(), json.c_str(),
                                         isMainFrame, url.c_str(), origin.c_str());
    WebKitUserMessage* message = webkit_user_message_new(webext::kScriptMessage, parameters);
    webkit_web_page_send_message_to_view(page, message, nullptr, replied, replyData);
    return true;
}

// window.webkit.messageHandlers.<name>.postMessage(body)
void onPostMessage(GPtrArray* args, gpointer data) {
    JSCContext* realm = jsc_context_get_current();
    if (!realm) return;
    sendMessage(*static_cast<PostTarget*>(data), args, realm, nullptr, nullptr);
}

// The settling functions of one reply promise.
struct PendingReply {
    JSCValue* resolve = nullptr;
    JSCValue* reject = nullptr;
};

void takeSettlers(JSCValue* resolve, JSCValue* reject, gpointer data) {
    auto* pending = static_cast<PendingReply*>(data);
    pending->resolve = JSC_VALUE(g_object_ref(resolve));
    pending->reject = JSC_VALUE(g_object_ref(reject));
}

void settle(PendingReply* pending, const char* json) {
    JSCValue* value = nullptr;
    if (json && *json) value = jsc_value_new_from_json(jsc_value_get_context(pending->resolve), json);
    JSCValue* result = nullptr;
    if (value) {
        result = jsc_value_function_call(pending->resolve, JSC_TYPE_VALUE, value, G_TYPE_NONE);
    } else {
        JSCContext* context = jsc_value_get_context(pending->reject);
        jsc_context_clear_exception(context);
        JSCValue* error = jsc_value_new_string(context, "The application gave no reply.");
        result = jsc_value_function_call(pending->reject, JSC_TYPE_VALUE, error, G_TYPE_NONE);
        g_object_unref(error);
    }
    if (result) g_object_unref(result);
    if (value) g_object_unref(value);
    jsc_context_clear_exception(jsc_value_get_context(pending->resolve));
    g_object_unref(pending->resolve);
    g_object_unref(pending->reject);
    delete pending;
}

void onReplied(GObject* source, GAsyncResult* result, gpointer data) {
    auto* pending = static_cast<PendingReply*>(data);
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
    const char* json = nullptr;
    GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
    if (reply && g_strcmp0(webkit_user_message_get_name(reply), webext::kScriptReply) == 0 && parameters &&
        g_variant_is_of_type(parameters, G_VARIANT_TYPE(webext::kScriptReplyType))) {
        g_variant_get(parameters, "(&s)", &json);
    }
    settle(pending, json);
    if (reply) g_object_unref(reply);
}

// window.webkit.messageHandlers.<name>.postMessage(body) of a handler with
// reply: a promise of the reply.
JSCValue* onPostMessageWithReply(GPtrArray* args, gpointer data) {
    JSCContext* realm = jsc_context_get_current();
    if (!realm) return nullptr;
    auto* pending = new PendingReply;
    JSCValue* promise = jsc_value_new_promise(realm, takeSettlers, pending);
    if (!pending->resolve) {  // the engine refused to make the promise
        delete pending;
        return promise;
    }
    if (!sendMessage(*static_cast<PostTarget*>(data), args, realm, onReplied, pending)) {
        if (JSCException* exception = jsc_context_get_exception(realm)) {
            // Thrown at the caller, as for a plain handler; the promise is
            // dropped unsettled.
            g_object_ref(exception);
            g_object_unref(pending->resolve);
            g_object_unref(pending->reject);
            delete pending;
            g_object_unref(promise);
            jsc_context_throw_exception(realm, exception);
            g_object_unref(exception);
            return nullptr;
        }
        settle(pending, nullptr);  // a stale or detached document: rejected
    }
    return promise;
}

void defineFrozen(JSCValue* object, const char* name, JSCValue* value) {
    jsc_value_object_define_property_data(object, name, JSC_VALUE_PROPERTY_ENUMERABLE, value);
}

void freeze(JSCValue* freezeFunction, JSCValue* object) {
    if (!freezeFunction) return;
    JSCValue* result = jsc_value_function_call(freezeFunction, JSC_TYPE_VALUE, object, G_TYPE_NONE);
    if (result) g_object_unref(result);
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    ++documentsSeen;
    auto& s = state();
    if (s.handlerNames.empty() && s.replyHandlerNames.empty()) return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!context) return;
    JSCValue* global = jsc_context_get_global_object(context);
    // A window kept across documents (an iframe's first empty document and
    // its same-origin successor) already has it.
    if (!jsc_value_object_has_property(global, "webkit")) {
        // No page script has run in this global yet, so its builtins are the
        // engine's own.
        JSCValue* objectConstructor = jsc_value_object_get_property(global, "Object");
        JSCValue* freezeFunction =
            objectConstructor ? jsc_value_object_get_property(objectConstructor, "freeze") : nullptr;

        JSCValue* handlers = jsc_value_new_object(context, nullptr, nullptr);
        std::vector<std::pair<std::string, bool>> names;
        for (const auto& name : s.handlerNames) names.emplace_back(name, false);
        for (const auto& name : s.replyHandlerNames) names.emplace_back(name, true);
        for (const auto& [name, withReply] : names) {
            auto* target = new PostTarget;
            g_weak_ref_init(&target->frame, frame);
            target->pageId = webkit_web_page_get_id(page);
            target->handler = name;
            JSCValue* post =
                withReply ? jsc_value_new_function_variadic(context, "postMessage", G_CALLBACK(onPostMessageWithReply),
                                                            target, freePostTarget, JSC_TYPE_VALUE)
                          : jsc_value_new_function_variadic(context, "postMessage", G_CALLBACK(onPostMessage), target,
                                                            freePostTarget, G_TYPE_NONE);
            JSCValue* handler = jsc_value_new_object(context, nullptr, nullptr);
            defineFrozen(handler, "postMessage", post);
            freeze(freezeFunction, handler);
            defineFrozen(handlers, name.c_str(), handler);
            g_object_unref(handler);
            g_object_unref(post);
        }
        freeze(freezeFunction, handlers);
        JSCValue* space = jsc_value_new_object(context, nullptr, nullptr);
        defineFrozen(space, "messageHandlers", handlers);
        freeze(freezeFunction, space);
        defineFrozen(global, "webkit", space);
        g_object_unref(space);
        g_object_unref(handlers);
        if (freezeFunction) g_object_unref(freezeFunction);
        if (objectConstructor) g_object_unref(objectConstructor);
        if (JSCException* exception = jsc_context_get_exception(context)) {
            g_warning("velmora-webext: could not define the message handlers: %s", jsc_exception_get_message(exception));
            jsc_context_clear_exception(context);
        }
    }
    g_object_unref(global);
    g_object_unref(context);
}

gboolean onSendRequest(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
    const char* uri = webkit_uri_request_get_uri(request);
    if (!uri) return FALSE;
    // TRUE cancels the request.
    return velmora::platform::fileUrlAllowed(uri, state().readFolders) ? FALSE : TRUE;
}

gboolean onPageMessage(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
    if (g_strcmp0(webkit_user_message_get_name(message), webext::kHandlersMessage) == 0) {
        GVariant* parameters = webkit_user_message_get_parameters(message);
        if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(webext::kHandlersType))) {
            GVariant* names = g_variant_get_child_value(parameters, 0);
            GVariant* replyNames = g_variant_get_child_value(parameters, 1);
            state().handlerNames = stringsOf(names);
            state().replyHandlerNames = stringsOf(replyNames);
            g_variant_unref(names);
            g_variant_unref(replyNames);
        }
        return TRUE;
    }
    if (g_strcmp0(webkit_user_message_get_name(message), webext::kReadAccessMessage) != 0) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(webext::kReadAccessType))) {
        GVariant* folders = g_variant_get_child_value(parameters, 0);
        state().readFolders = stringsOf(folders);
        g_variant_unref(folders);
    }
    return TRUE;
}

void onPageCreated(WebKitWebProcessExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "send-request", G_CALLBACK(onSendRequest), nullptr);
    g_signal_connect(page, "user-message-received", G_CALLBACK(onPageMessage), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize_with_user_data(
    WebKitWebProcessExtension* extension, const GVariant* userData) {
    auto& s = state();
    s.extension = extension;
    s.originWorld = webkit_script_world_new_with_name(webext::kOriginWorldName);
    auto* data = const_cast<GVariant*>(userData);
    if (data && g_variant_is_of_type(data, G_VARIANT_TYPE(webext::kInitDataType))) {
        GVariant* names = g_variant_get_child_value(data, 0);
        GVariant* replyNames = g_variant_get_child_value(data, 1);
        GVariant* folders = g_variant_get_child_value(data, 2);
        s.handlerNames = stringsOf(names);
        s.replyHandlerNames = stringsOf(replyNames);
        s.readFolders = stringsOf(folders);
        g_variant_unref(names);
        g_variant_unref(replyNames);
        g_variant_unref(folders);
    }
    g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                     nullptr);
}
