// The bridge script, its installation and the trusted-sender check.
#include "host/DesktopAgentHost.h"

#include <mutex>

#include "base/PrivateFiles.h"
#include "base/Unicode.h"
#include "base/Url.h"
#include "platform/WebView.h"

namespace velmora {

namespace bridge_script {
extern const char kSource[];  // bridge-script.js, embedded at build time
}

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPublicV1Marker = "__VELMORA_PUBLIC_V1__";
constexpr std::string_view kDesktopDevMarker = "__VELMORA_DESKTOP_DEV__";
constexpr std::string_view kAccountConfiguredMarker = "__VELMORA_ACCOUNT_CONFIGURED__";
constexpr std::string_view kCredentialStorageMarker = "__VELMORA_CREDENTIAL_STORAGE__";
constexpr std::string_view kOwnerFinalizationScript =
    "Object.defineProperty(window,'__VELMORA_OWNER_FINALIZATION__',{value:'draft-final-v1'});";

void replaceAll(std::string& text, std::string_view marker, std::string_view value) {
    std::size_t at = 0;
    while ((at = text.find(marker, at)) != std::string::npos) {
        text.replace(at, marker.size(), value);
        at += value.size();
    }
}

// The page at `requestUrl` is a file inside the packaged web folder (already
// resolved), with links resolved on the page's side too.
bool isPackagedPage(const std::string& requestUrl, const std::optional<fs::path>& webFolder) {
    if (requestUrl.empty() || !webFolder) return false;
    auto page = Url::filePath(requestUrl);
    if (!page) return false;
    // The path has no dot segments left (see Url::filePath): otherwise
    // "web/missing/../link" would pass for a page in the folder where "link"
    // leads out of it.
    auto resolvedPage = files::resolvedPath(*page);
    return resolvedPage && files::isInside(resolvedPage->string(), webFolder->string());
}

}  // namespace

std::string_view DesktopAgentHost::bridgeScriptSource() { return bridge_script::kSource; }

std::string DesktopAgentHost::composeBridgeScript(bool accountConfigured, std::string_view credentialStorage) {
    // Three fixed pieces with the two values between them.
    std::string_view source = bridgeScriptSource();
    std::size_t account = source.find(kAccountConfiguredMarker);
    std::size_t storage = source.find(kCredentialStorageMarker);
    std::string_view first = source.substr(0, account);
    std::string_view second = source.substr(account + kAccountConfiguredMarker.size(),
                                            storage - account - kAccountConfiguredMarker.size());
    std::string_view third = source.substr(storage + kCredentialStorageMarker.size());
    // Only the two known names may land inside the script's string literal.
    std::string_view storageName = credentialStorage == "private-file" ? "private-file" : "keychain";

    std::string script;
    script.reserve(source.size());
    script.append(first).append(accountConfigured ? "true" : "false");
    script.append(second).append(storageName).append(third);
    return script;
}

const std::string& DesktopAgentHost::bridgeScript() const {
    // Built once per process, at the first install.
    static std::once_flag once;
    static std::string script;
    std::call_once(once, [this] {
        script = composeBridgeScript(bundleFacts_.cloudOrigin.has_value(),
                                     credentialStore_->persistentCredentialStorage());
    });
    return script;
}

void DesktopAgentHost::install(platform::WebViewConfiguration& configuration) {
    if (bundleFacts_.ownerFinalization) {
        configuration.addUserScript(platform::UserScript{std::string(kOwnerFinalizationScript), true, true});
    }

    std::weak_ptr<DesktopAgentHost> weak = weak_from_this();
    configuration.addScriptMessageHandler(std::string(kMessageHandlerName),
                                          [weak](const platform::ScriptMessage& message) {
                                              if (auto host = weak.lock()) host->userContentController(message);
                                          });

    std::string script = bridgeScript();
    replaceAll(script, kPublicV1Marker, bundleFacts_.publicV1 ? "true" : "false");
    replaceAll(script, kDesktopDevMarker, bundleFacts_.desktopDev ? "true" : "false");
    configuration.addUserScript(platform::UserScript{std::move(script), true, true});
}

bool DesktopAgentHost::isTrustedScriptMessage(const platform::ScriptMessage& message) const {
    const platform::FrameInfo& frame = message.frame;
    if (!frame.isMainFrame) return false;

    std::string protocol = unicode::toLowerAscii(frame.originProtocol);
    // A file document has an opaque origin; it is judged by its URL.
    if ((protocol.empty() || protocol == "null") && Url::isFileUrl(frame.requestUrl)) protocol = "file";
    if (protocol == "file") {
        // A document was read from its file when it loaded: resolving its path
        // again at every message cannot tell what was loaded, only what the
        // folder holds now, and costs a system call per path component. The
        // last page found inside is remembered by its exact URL.
        if (!trustedPackagedPageUrl_.empty() && frame.requestUrl == trustedPackagedPageUrl_) return true;
        if (!isPackagedPage(frame.requestUrl, bundleFacts_.webFolder)) return false;
        trustedPackagedPageUrl_ = frame.requestUrl;
        return true;
    }

    const auto& origin = bundleFacts_.cloudOrigin;
    if (!origin) return false;
    if (protocol != "https") return false;
    std::string host = unicode::toLowerAscii(frame.originHost);
    if (host != unicode::toLowerAscii(origin->host)) return false;
    if (host == "127.0.0.1" || host == "localhost") return false;
    int expectedPort = origin->effectivePort();
    if (frame.originPort != 0) return frame.originPort == expectedPort;
    return expectedPort == 443;
}

}  // namespace velmora
