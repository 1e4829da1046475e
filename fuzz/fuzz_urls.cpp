// URLs from outside: the configured cloud origin, links and loads the web
// view asks about, and file URLs. Besides not failing hard, the readings must
// agree with themselves: a canonical origin is its own canonical form, a
// file URL made from a path reads back as that path, and a load is only ever
// allowed or handed outside for a URL that parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/DesktopWebView.h"
#include "app/NavigationPolicy.h"
#include "base/CloudOrigin.h"
#include "base/Url.h"

using namespace velmora;
using app::NavigationPolicy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    auto url = Url::parse(text);
    if (url) {
        (void)url->canonicalOrigin();
        if (auto path = url->filePath()) {
            if (path->empty() || path->string()[0] != '/') std::abort();
            auto again = Url::parse(Url::fileUrl(*path));
            if (!again || again->filePath() != *path) std::abort();
        }
    }
    if (Url::filePath(text) && !url) std::abort();

    for (auto schemeCase : {CloudOrigin::SchemeCase::exact, CloudOrigin::SchemeCase::any}) {
        if (auto origin = CloudOrigin::parse(text, schemeCase)) {
            if (origin->host.empty() || origin->effectivePort() < 0 || origin->effectivePort() > 65535) std::abort();
            const std::string canonical = origin->canonical();
            auto again = CloudOrigin::parse(canonical, CloudOrigin::SchemeCase::exact);
            if (!again || again->canonical() != canonical) std::abort();
            if (Url::canonicalOrigin(canonical) != canonical || url->canonicalOrigin() != canonical) std::abort();
        }
    }

    NavigationPolicy::Context context;
    context.packagedInterfaceInUse = flags & 1;
    if (flags & 2) context.cloudOrigin = "https://cloud.example.com";
    NavigationPolicy::Request request;
    request.url = text;
    request.shouldPerformDownload = flags & 4;
    request.linkActivated = flags & 8;
    auto decision = NavigationPolicy::decide(request, context);
    if (!url && (decision.answer != platform::NavigationDecision::Cancel || decision.openExternally)) std::abort();
    if (auto link = NavigationPolicy::newWindowLink(request)) {
        if (!url || *link != text) std::abort();
    }
    if (auto external = app::DesktopWebView::externalURL(text)) {
        if (!url) std::abort();
    }
    return 0;
}
