/*
 * Builds HTTP session settings for bundles whose requests go to a test host, and gives nullopt for
 * the rest. accountNetworkConfiguration takes the host from the bundle's cloud origin and passes
 * it to testNetworkConfiguration, which checks it before reading any test key.
 */
#include "account/DesktopAccountNetwork.h"

#include "base/CloudOrigin.h"
#include "base/Unicode.h"

namespace velmora {

namespace {

bool isTestHost(std::string_view host) {
    const std::string lower = unicode::toLowerAscii(host);
    // The length test refuses a bare ".test"; "a.test", six characters, is the shortest match.
    return lower.size() > 5 && lower.ends_with(".test");
}

}  // namespace

std::optional<platform::HttpSessionConfiguration> testNetworkConfiguration(const Bundle& bundle, std::string_view host) {
    if (!isTestHost(host)) return std::nullopt;
    const InfoPlist& info = bundle.info();
    platform::HttpSessionConfiguration configuration;
    if (auto authority = info.string("VelmoraTestCertificateAuthority")) {
        const std::filesystem::path relative = std::filesystem::path(*authority).lexically_normal();
        // Normalizing first folds inner steps: "certs/../../ca.pem" becomes "../ca.pem" and is
        // skipped. The emptiness test must come before begin() is dereferenced.
        if (relative.is_relative() && !relative.empty() && *relative.begin() != "..") {
            configuration.caFile = bundle.root() / relative;
        }
    }
    std::vector<std::string> entries;
    if (auto single = info.string("VelmoraTestConnectTo")) entries.push_back(*single);
    if (const Json* list = json::member(info.values(), "VelmoraTestConnectTo"); list && list->is_array()) {
        for (const Json& item : *list) {
            if (item.is_string()) entries.push_back(item.get<std::string>());
        }
    }
    for (const std::string& entry : entries) {
        const std::size_t colon = entry.find(':');
        // The entry's own host is tested as well, so only names under ".test" are redirected;
        // other entries are dropped without an error.
        if (colon != std::string::npos && isTestHost(std::string_view(entry).substr(0, colon))) {
            configuration.connectTo.push_back(entry);
        }
    }
    if (!configuration.caFile && configuration.connectTo.empty()) return std::nullopt;
    return configuration;
}

std::optional<platform::HttpSessionConfiguration> accountNetworkConfiguration(const Bundle& bundle) {
    const auto text = bundle.info().string("VelmoraCloudOrigin");
    const auto origin = text ? CloudOrigin::parse(*text, CloudOrigin::SchemeCase::any) : std::nullopt;
    if (!origin) return std::nullopt;
    return testNetworkConfiguration(bundle, origin->host);
}

}  // namespace velmora
