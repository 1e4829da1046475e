// The floor of the page bridge: a bare WebKitGTK window (GTK and WebKitGTK
// only) loading one page, with a script message handler named like the
// application's that answers every call at once by evaluating
// window.__velmoraDesktopAgentReceive({id, ok: true, result: {echo, mainFrame,
// url, origin}}) in the page: the reply the echo shell gives, of the same
// shape and size. With VELMORA_ECHO_PADDING_RECORDS set to a count, the
// result also carries that many start-up-stage-like records as "padding", so
// the reply can be made as large as runtimeStatus's.
//
//   bench_bridge_bare <file URL of the page>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr char kHandler[] = "velmoraDesktopAgentNative";

// `text` as a JSON string literal.
void appendQuoted(std::string& out, const char* text) {
    out += '"';
    for (const char* p = text; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

// The ",\"padding\":[...]" member, empty without VELMORA_ECHO_PADDING_RECORDS.
std::string paddingMember() {
    const char* count = std::getenv("VELMORA_ECHO_PADDING_RECORDS");
    const int n = count ? std::atoi(count) : 0;
    if (n <= 0) return {};
    std::string out = ",\"padding\":[";
    for (int i = 0; i < n && i < 1000; ++i) {
        if (i > 0) out += ',';
        out += "{\"kind\":\"runtime_stage\",\"stage\":\"ipc_health\",\"state\":\"complete\",\"generation\":1,"
               "\"elapsedMs\":" +
               std::to_string(i) + ",\"code\":\"OK\"}";
    }
    out += ']';
    return out;
}

struct Shell {
    WebKitWebView* view = nullptr;
    std::string padding;
    const char* uri = nullptr;
};

// A string member of the message's object, as a JSON literal; empty when
// missing or not a string.
std::string stringMember(JSCValue* message, const char* name) {
    std::string out;
    JSCValue* member = jsc_value_object_get_property(message, name);
    if (jsc_value_is_string(member)) {
        char* text = jsc_value_to_string(member);
        appendQuoted(out, text);
        g_free(text);
    }
    g_object_unref(member);
    return out;
}

void answer(WebKitUserContentManager*, JSCValue* message, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (!jsc_value_is_object(message)) return;
    const std::string id = stringMember(message, "id");
    const std::string method = stringMember(message, "method");
    if (id.empty() || method.empty()) return;
    const char* uri = webkit_web_view_get_uri(shell->view);
    const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;
    std::string script = "window.__velmoraDesktopAgentReceive({\"id\":";
    script.reserve(256 + shell->padding.size());
    script += id;
    script += ",\"ok\":true,\"result\":{\"echo\":";
    script += method;
    script += ",\"mainFrame\":true,\"url\":";
    appendQuoted(script, uri ? uri : "");
    script += ",\"origin\":{\"protocol\":";
    appendQuoted(script, scheme ? scheme : "");
    script += ",\"host\":\"\",\"port\":0}";
    script += shell->padding;
    script += "}});";
    webkit_web_view_evaluate_javascript(shell->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void activate(GtkApplication* application, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, kHandler, nullptr);
    g_signal_connect(content, "script-message-received::velmoraDesktopAgentNative", G_CALLBACK(answer), shell);
    shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);
    GtkWidget* window = gtk_application_window_new(application);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(shell->view));
    webkit_web_view_load_uri(shell->view, shell->uri);
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <file URL of the page>\n", argv[0]);
        return 2;
    }
    Shell shell;
    shell.uri = argv[1];
    shell.padding = paddingMember();
    GtkApplication* app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    g_signal_connect(app, "activate", G_CALLBACK(activate), &shell);
    char* programOnly[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(app), 1, programOnly);
    g_object_unref(app);
    return status;
}
