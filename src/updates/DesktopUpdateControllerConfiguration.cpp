// The controller's configuration from the main bundle.
#include <unistd.h>

#include <system_error>

#include "base/Bundle.h"
#include "base/Crypto.h"
#include "base/StandardFolders.h"
#include "base/Unicode.h"
#include "base/Url.h"
#include "updates/DesktopUpdateController.h"

namespace velmora {

namespace {

// Whether a configured text reads as a URL: an absolute one, or a relative
// reference (a bare path) made of URL characters.
bool readsAsUrl(const std::string& text) {
    // An empty text is refused here because the last test would accept it: the placeholder host
    // followed by nothing still forms a URL.
    if (text.empty()) return false;
    if (Url::parse(text)) return true;
    // A colon in a text that failed as an absolute URL points to a broken scheme or port. Without
    // this line such a text could still pass as a path once the placeholder host is put before it.
    if (text.find(':') != std::string::npos) return false;
    // Two joins cover both spellings of a path: "a/feed.json" reads after the added slash,
    // "/a/feed.json" directly after the host.
    return Url::parse("https://feed.invalid/" + text).has_value() || Url::parse("https://feed.invalid" + text).has_value();
}

// The lower-cased host of an absolute URL; none without one.
std::optional<std::string> hostOf(const std::string& text) {
    auto url = Url::parse(text);
    // A relative feed has no host, so allowedArtifactHost gets none from it; validatedFeedURL
    // later refuses such a feed before any request.
    if (!url || !url->hasAuthority || url->host.empty()) return std::nullopt;
    return unicode::toLowerAscii(url->host);
}

}  // namespace

DesktopUpdateController::Configuration DesktopUpdateController::Configuration::fromMainBundle(
    std::shared_ptr<updates::DesktopUpdateNetworking> networking, std::shared_ptr<platform::ZipArchives> archives,
    std::shared_ptr<updates::UpdateCodeSignatureVerifier> codeSignature) {
    const std::optional<Bundle> bundle = Bundle::main();
    const InfoPlist empty;
    // Without a main bundle every lookup below runs on the empty list and takes its fallback.
    const InfoPlist& info = bundle ? bundle->info() : empty;

    Configuration configuration;
    configuration.productName = info.string("CFBundleDisplayName").value_or("Velmora");
    configuration.bundleIdentifier = info.string("CFBundleIdentifier").value_or("app.velmora.desktop");
    configuration.currentVersion = info.string("CFBundleShortVersionString").value_or("0.0.0");
    if (auto feed = info.string("VelmoraUpdateFeedURL"); feed && readsAsUrl(*feed)) configuration.feedURL = *feed;
    // Only the base64 is decoded here. The length of 32 bytes is checked later, by
    // validateConfigurationForNetwork and validateManifest.
    if (auto key = info.string("VelmoraUpdateEd25519PublicKey")) configuration.trustedEd25519PublicKey = crypto::base64Decode(*key);
    configuration.trustedKeyID = info.string("VelmoraUpdateKeyID");
    if (configuration.feedURL) configuration.allowedArtifactHost = hostOf(*configuration.feedURL);
    configuration.stagingDirectoryURL = applicationSupportRoot() / configuration.productName / "Updates";
    configuration.isIsolatedCandidate = info.boolean("VelmoraIsolatedValidation").value_or(false);
    // An empty identifier is allowed at this point; validateConfigurationForNetwork turns it into
    // a notConfigured failure.
    configuration.teamIdentifier = info.string("VelmoraUpdateTeamIdentifier").value_or("");
    const std::filesystem::path executable = runningExecutable();
    configuration.currentApplicationURL = bundle ? bundle->root() : executable.parent_path();
    if (!executable.empty()) {
        // The result is computed from the texts alone: the root "/Applications/Velmora.app" and an
        // executable in its "Contents/MacOS/Velmora" give "Contents/MacOS/Velmora". Without a
        // bundle the root is the executable's own folder, so only the file name remains.
        configuration.executablePath = executable.lexically_relative(configuration.currentApplicationURL);
    }
    configuration.userDefaults = &UserDefaults::standard();
    configuration.networking = std::move(networking);
    configuration.archives = std::move(archives);
    configuration.codeSignature = std::move(codeSignature);
    return configuration;
}

}  // namespace velmora
