// The three operations and the entry rules of the MCP connection store.
#include "skills/DesktopMCPConfigurationStore.h"

#include <algorithm>
#include <array>

#include "base/StoreFile.h"
#include "base/Unicode.h"
#include "base/Url.h"
#include "base/Uuid.h"

namespace velmora {

namespace {

using Store = DesktopMCPConfigurationStore;

// Without an argument the general message is used; callers pass their own where the user can act
// on the reason, such as a full list.
Failure<DesktopMCPConfigurationError> invalid(std::string_view message = Store::kInvalidMessage) {
    return Failure<DesktopMCPConfigurationError>{{std::string(Store::kInvalidCode), std::string(message)}};
}

// Last labels that name no public host.
constexpr std::array<std::string_view, 10> kReservedLastLabels = {
    "localhost", "local", "localdomain", "internal", "lan", "home", "arpa", "onion", "invalid", "test"};

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// 1 to 63 lower-case letters, digits and inner hyphens.
bool validLabel(std::string_view label) {
    // The length test must come first, because front and back are undefined on an empty view.
    if (label.empty() || label.size() > 63) return false;
    if (!isLowerAlnum(label.front()) || !isLowerAlnum(label.back())) return false;
    return std::all_of(label.begin(), label.end(), [](char c) { return isLowerAlnum(c) || c == '-'; });
}

// Keeps empty labels, so "a..b" gives "a", "" and "b", and validLabel then refuses the empty one.
// The views point into the host text, which must outlive them.
std::vector<std::string_view> splitLabels(std::string_view host) {
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return labels;
        start = dot + 1;
    }
}

// Expects a name that is already trimmed, so one made only of spaces arrives empty and is refused.
// Bytes and visible characters have separate limits, and both must hold.
bool validName(const std::string& trimmed) {
    // Every character takes a byte at least: a name of no more bytes than
    // the character limit needs no counting (the file is read at every call).
    return !trimmed.empty() && trimmed.size() <= Store::maxNameBytes &&
           (trimmed.size() <= Store::maxNameCharacters ||
            unicode::graphemeCount(trimmed) <= Store::maxNameCharacters) &&
           !unicode::containsCategory(trimmed, unicode::kControls | unicode::kFormats);
}

}  // namespace

DesktopMCPConfigurationStore::DesktopMCPConfigurationStore(std::filesystem::path applicationSupportURL)
    : applicationSupportURL_(applicationSupportURL.lexically_normal()) {
    // Clears what interrupted writes of the store file left behind. The folder is not created for
    // this, and a failure to open it is ignored here; the operations open it again and report the
    // error themselves.
    auto folder = openDirectory(false);
    if (folder && *folder) {
        files::removeWriteLeftoversIn((*folder)->get(), kFileName,
                                      files::formerUuidName(std::string(kFormerTempPrefix), "", false));
    }
}

bool DesktopMCPConfigurationStore::validID(std::string_view id) {
    auto canonical = uuid::parse(id);
    // Only the canonical spelling passes. IDs are compared as plain text elsewhere, so a second
    // spelling of the same UUID would count as a different entry.
    return canonical && *canonical == id;
}

// Accepts an https URL with a dotted public-looking host name and an optional port. The checks
// read the text alone; no name is resolved and no connection is made.
bool DesktopMCPConfigurationStore::validHttpsUrl(std::string_view url) {
    if (url.empty() || url.size() > maxUrlBytes) return false;
    if (unicode::containsCategory(url, unicode::kSeparators | unicode::kControls | unicode::kFormats)) return false;
    // Our own split of the URL into its RFC 3986 components: an empty "?" or
    // "#" still counts as a query or fragment, and user info is seen even
    // when it is empty.
    auto parsed = Url::parse(url);
    if (!parsed) return false;
    if (unicode::toLowerAscii(parsed->scheme) != "https") return false;
    if (parsed->hasUserInfo || parsed->hasQuery || parsed->hasFragment) return false;
    if (!parsed->hasAuthority || parsed->host.empty()) return false;
    // Lower-casing lets the reserved-word and label checks work on one spelling. It affects only
    // this copy; the URL is stored as it was given.
    const std::string host = unicode::toLowerAscii(parsed->host);
    // A final dot is refused outright: "example.com." would otherwise split into a last label that
    // is empty.
    if (host.back() == '.' || host.size() > maxHostBytes) return false;
    const auto labels = splitLabels(host);
    // A single label such as "intranet" is a local name, so at least one dot is required.
    if (labels.size() < 2) return false;
    const std::string_view last = labels.back();
    if (std::find(kReservedLastLabels.begin(), kReservedLastLabels.end(), last) != kReservedLastLabels.end()) {
        return false;
    }
    // A numeric last label is an address, not a name.
    if (std::none_of(last.begin(), last.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return false;
    if (!std::all_of(labels.begin(), labels.end(), validLabel)) return false;
    // No port is fine; port 0 is refused and 65535 is the highest accepted.
    return !parsed->port || (*parsed->port >= 1 && *parsed->port <= 65'535);
}

// Builds the entry in the form that is stored, with the name trimmed.
auto DesktopMCPConfigurationStore::validate(const std::string& id, const std::string& name, const std::string& url)
    -> Outcome<Server> {
    const std::string trimmed = unicode::trim(name, unicode::TrimSet::separatorsAndLineBreaks);
    if (!validID(id) || !validName(trimmed)) return invalid();
    // kQueltUrl is accepted by exact comparison, without having to meet the rules for other URLs.
    if (url != kQueltUrl && !validHttpsUrl(url)) return invalid();
    return Server{id, trimmed, url};
}

Json DesktopMCPConfigurationStore::catalog(const std::vector<Server>& servers) {
    Json list = Json::array();
    for (const Server& server : servers) {
        // The status is a fixed word: it says that the entry is stored, not that the server was
        // reached.
        list.push_back(Json{{"id", server.id}, {"name", server.name}, {"url", server.url}, {"status", "configured"}});
    }
    return Json{{"servers", std::move(list)}};
}

auto DesktopMCPConfigurationStore::listMcpConfigurations() -> Outcome<Json> {
    std::lock_guard<std::mutex> guard(lock_);
    auto directory = openDirectory(false);
    if (!directory) return Failure<DesktopMCPConfigurationError>{directory.error()};
    // No folder yet means nothing has been saved, so the list is empty and no error is given.
    // Listing does not create the folder.
    if (!*directory) return catalog({});
    auto loaded = load((*directory)->get());
    if (!loaded) return Failure<DesktopMCPConfigurationError>{loaded.error()};
    return catalog((*loaded)->servers);
}

// Adds an entry when the input has no "id" and replaces an existing one when it has. The input is
// checked in full before the folder is opened, so a refused request does not create it. The load,
// change and write happen under one lock, so two saves through this store cannot overwrite each
// other's entry.
auto DesktopMCPConfigurationStore::saveMcpConfiguration(const Json& input) -> Outcome<Json> {
    std::lock_guard<std::mutex> guard(lock_);
    if (!input.is_object()) return invalid();
    for (const auto& [key, value] : input.items()) {
        // Unknown keys are refused, not dropped, so a caller learns that a misspelt or unsupported
        // setting would have no effect.
        if (key != "id" && key != "name" && key != "url") return invalid();
    }
    auto name = json::string(input, "name");
    auto url = json::string(input, "url");
    if (!name || !url) return invalid();
    const Json* givenId = json::member(input, "id");
    // An "id" that is present but null or a number is an error. Treating it as absent would add a
    // new entry where a change was meant.
    if (givenId && !(givenId->is_string() && validID(givenId->get_ref<const std::string&>()))) return invalid();
    const std::string id = givenId ? givenId->get<std::string>() : uuid::make();

    auto server = validate(id, *name, *url);
    if (!server) return Failure<DesktopMCPConfigurationError>{server.error()};

    auto directory = openDirectory(true);
    if (!directory) return Failure<DesktopMCPConfigurationError>{directory.error()};
    if (!*directory) {
        return Failure<DesktopMCPConfigurationError>{{std::string(kUnavailableCode), std::string(kUnavailableMessage)}};
    }
    const int folder = (*directory)->get();
    auto loaded = load(folder);
    if (!loaded) return Failure<DesktopMCPConfigurationError>{loaded.error()};
    std::vector<Server> servers = (*loaded)->servers;

    if (server->url == kQueltUrl) {
        for (const Server& existing : servers) {
            // Only one entry may hold this URL. The entry being saved is left out of the
            // comparison, so it can be renamed while keeping the URL.
            if (existing.id != id && existing.url == kQueltUrl) return invalid(kQueltExistsMessage);
        }
    }
    if (givenId) {
        auto at = std::find_if(servers.begin(), servers.end(), [&](const Server& s) { return s.id == id; });
        // An unknown ID is refused, so callers cannot choose the ID of a new entry. A known one is
        // replaced in place, which keeps the order of the list.
        if (at == servers.end()) return invalid();
        *at = std::move(*server);
    } else {
        // The limit applies to additions only, so entries of a full list can still be edited.
        if (servers.size() >= maxServers) return invalid(kTooManyMessage);
        servers.push_back(std::move(*server));
    }
    // The new list is answered only once it has been written; on failure the caller gets the error
    // instead.
    if (auto saved = persist(servers, folder, (*loaded)->bytes); !saved) {
        return Failure<DesktopMCPConfigurationError>{saved.error()};
    }
    return catalog(servers);
}

auto DesktopMCPConfigurationStore::removeMcpConfiguration(const Json& input) -> Outcome<Json> {
    std::lock_guard<std::mutex> guard(lock_);
    // Exactly one member is allowed, and the next check requires it to be "id".
    if (!input.is_object() || input.size() != 1) return invalid();
    auto id = json::string(input, "id");
    if (!id || !validID(*id)) return invalid();

    auto directory = openDirectory(false);
    if (!directory) return Failure<DesktopMCPConfigurationError>{directory.error()};
    // Nothing was ever saved: there is nothing to remove.
    if (!*directory) return invalid();
    const int folder = (*directory)->get();
    auto loaded = load(folder);
    if (!loaded) return Failure<DesktopMCPConfigurationError>{loaded.error()};
    std::vector<Server> kept;
    for (const Server& server : (*loaded)->servers) {
        if (server.id != *id) kept.push_back(server);
    }
    // Equal sizes mean that no entry had this ID. The request is refused before persist, so the
    // file is not rewritten for nothing.
    if (kept.size() == (*loaded)->servers.size()) return invalid();
    if (auto saved = persist(kept, folder, (*loaded)->bytes); !saved) {
        return Failure<DesktopMCPConfigurationError>{saved.error()};
    }
    return catalog(kept);
}

}  // namespace velmora
