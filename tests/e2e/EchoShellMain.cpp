// velmora-echo-shell: a test tool, not part of the product.
//
// A window around the packaged web folder whose bridge handler answers every
// call with what the platform layer saw of it: {id, ok: true, result: {echo,
// mainFrame, url, origin}}. It installs no bridge script and no agent host,
// so the end-to-end tests see the transport (frame reporting, stale frames,
// file access) on its own. It is built into the bundle folder next
// to velmora-desktop because it finds its bundle (Info.plist, Resources/web,
// lib/webext) beside its executable.
#include <memory>
#include <string>

#include "base/Bundle.h"
#include "base/Dispatch.h"
#include "base/Json.h"
#include "base/SystemLog.h"
#include "host/PageDeliveryScripts.h"
#include "platform/linux/LinuxApplication.h"
#include "platform/linux/LinuxWebView.h"

using namespace velmora;

namespace {

constexpr char kBridgeHandler[] = "velmoraDesktopAgentNative";

struct Shell {
    std::unique_ptr<platform::WebViewFactory> factory;
    std::shared_ptr<platform::WebView> webView;
    std::unique_ptr<platform::Window> window;
};

// {id, method, args} in, {id, ok: true, result: {echo, mainFrame, url, origin}} out.
void answer(std::weak_ptr<platform::WebView> webView, const platform::ScriptMessage& message) {
    const auto body = json::parse(message.body);
    if (!body) return;
    const auto id = json::string(*body, "id");
    const auto method = json::string(*body, "method");
    if (!id || !method) return;
    Json origin = Json::object();
    origin["protocol"] = message.frame.originProtocol;
    origin["host"] = message.frame.originHost;
    origin["port"] = message.frame.originPort;
    Json result = Json::object();
    result["echo"] = *method;
    result["mainFrame"] = message.frame.isMainFrame;
    result["url"] = message.frame.requestUrl;
    result["origin"] = std::move(origin);
    Json reply = Json::object();
    reply["id"] = *id;
    reply["ok"] = true;
    reply["result"] = std::move(result);
    // Delivered in the agent host's own form.
    auto script = page_delivery::script(page_delivery::kReplyPrefix, reply);
    if (!script) return;
    dispatch::main().async([webView, script = std::move(*script)] {
        if (auto view = webView.lock()) view->evaluateScript(script);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const auto bundle = Bundle::main();
    platform::LinuxApplication application({bundle ? bundle->identifier() : std::string(), false});
    Shell shell;

    return application.run(argc, argv, [&] {
        const auto resources = bundle ? bundle->resourceFolder() : std::nullopt;
        if (!resources) {
            systemLog(LogLevel::Error, "The bundled UI resources are missing.");
            application.quit();
            return;
        }
        shell.factory = std::make_unique<platform::LinuxWebViewFactory>();
        auto configuration = shell.factory->makeConfiguration();
        configuration->addScriptMessageHandler(
            kBridgeHandler, [&shell](const platform::ScriptMessage& message) { answer(shell.webView, message); });
        shell.webView = shell.factory->makeWebView(*configuration);
        shell.webView->setUnderPageBackground(0xf9f9f7);

        shell.window = application.makeWindow();
        shell.window->setTitle(bundle->info().string("ProductWindowTitle").value_or("Velmora"));
        shell.window->setContentSize({1200, 800});
        shell.window->setMinimumSize({720, 560});
        shell.window->setBackground(0xf9f9f7);
        shell.window->setContent(*shell.webView);
        shell.window->show(true);

        const auto web = *resources / "web";
        shell.webView->loadFile(web / "index.html", web);
    });
}
