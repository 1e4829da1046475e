// Import of one site's sign-in, exported from another browser by the
// login-import extension: the user picks the export file, it is checked
// strictly, the user confirms, and the cookies go into the browser of the
// signed-in account's selected session.
//
// The page's request is answered exactly once, at the end, whatever path the
// import takes; `importing_` is set from the panel until that answer.
#include <cmath>
#include <string>

#include "interfaces/DesktopPrompt.h"
#include "base/Json.h"
#include "base/PrivateFiles.h"
#include "base/Unicode.h"
#include "base/Url.h"
#include "browser/DesktopBrowserBridge.h"

namespace velmora::browser {

namespace {

// Compared exactly with the export's "format" member, so a cookie file in another layout is
// refused before its rows are looked at.
constexpr char kExportFormat[] = "velmora.chrome-site-cookies";
// These limits are compared with size(), so they count bytes; a name in a non-Latin script reaches
// them with fewer characters.
constexpr std::size_t kMaxDomainBytes = 253;
constexpr std::size_t kMaxNameBytes = 4096;
constexpr std::size_t kMaxValueBytes = 16384;
constexpr std::size_t kMaxPathBytes = 4096;
// 9999-12-31T23:59:59Z: the browser stores no later expiry, and would refuse
// the whole import for one row beyond it.
constexpr double kLatestExpiry = 253402300799.0;

constexpr char kPanelMessage[] =
    "选择由 Velmora Chrome 扩展导出的站点登录文件。 / Choose a site sign-in export from the Velmora Chrome extension.";
constexpr char kPromptMessage[] = "导入站点登录 / Import site sign-in";
// The leading space belongs to the text: the prompt puts the number of rows directly in front of
// it, after the host and a line break.
constexpr char kPromptDetail[] =
    " 条站点记录，仅存入当前账号的独立浏览器。这是部分登录记录，不包含分区 Cookie、跨站登录和网站存储，部分网站仍需登录。"
    " / Partial site records only; partitioned cookies, cross-site sign-ins and browser storage are excluded. "
    "Some sites still require sign-in.";

// Every reason for rejecting an export gives this same code, so the page learns that the file is
// unusable but not which check it failed.
Failure<DesktopBrowserError> invalidExport() { return refusal("browser_import_invalid"); }

// Compares the text with a copy stripped of control characters; any difference means that at least
// one was present.
bool hasControlCharacters(const std::string& text) { return unicode::removeControlCharacters(text) != text; }

// The lower-cased cookie domain without one leading dot must be the origin's
// host or a parent domain of it (never a bare top-level name); a host-only
// cookie must name the host itself.
bool domainFits(const std::string& domain, const std::string& host, bool hostOnly) {
    std::string d = unicode::toLowerAscii(domain);
    if (!d.empty() && d.front() == '.') d.erase(0, 1);
    // Tested before the comparison with the host, so a name without a dot is refused even when it
    // equals the host, as with "localhost".
    if (d.find('.') == std::string::npos) return false;
    const std::string h = unicode::toLowerAscii(host);
    if (h == d) return true;
    if (hostOnly) return false;
    // The size test comes first because the positions are unsigned: without it, a domain longer
    // than the host would make the subtractions wrap round to huge indexes.
    return h.size() > d.size() + 1 && h.compare(h.size() - d.size(), d.size(), d) == 0 &&
           h[h.size() - d.size() - 1] == '.';
}

// Judges one row completely; a missing member or one of the wrong type fails it, with no defaults
// filled in. The time is passed in so that the rows of a file are measured against the same
// moment.
bool validRow(const Json& row, const std::string& host, double nowSeconds) {
    if (!row.is_object()) return false;
    const auto domain = json::string(row, "domain");
    const auto name = json::string(row, "name");
    const auto value = json::string(row, "value");
    if (!domain || !name || !value) return false;
    if (domain->empty() || domain->size() > kMaxDomainBytes) return false;
    // A cookie may have an empty value but not an empty name.
    if (name->empty() || name->size() > kMaxNameBytes || value->size() > kMaxValueBytes) return false;
    if (hasControlCharacters(*name) || hasControlCharacters(*value)) return false;
    // Partitioned cookies are left out of an import entirely: the browser
    // cannot take them from this format.
    if (json::member(row, "partitionKey") || json::member(row, "partitioned")) return false;
    const auto path = json::string(row, "path");
    if (!path || path->empty() || path->front() != '/' || path->size() > kMaxPathBytes) return false;
    // The four flags must be present as booleans. A missing "secure" or "httpOnly" is not read as
    // false, since that would import a cookie with weaker rules than it may have had.
    const auto hostOnly = json::boolean(row, "hostOnly");
    const auto secure = json::boolean(row, "secure");
    const auto httpOnly = json::boolean(row, "httpOnly");
    const auto session = json::boolean(row, "session");
    if (!hostOnly || !secure || !httpOnly || !session) return false;
    // Only these four spellings pass, in lower case. A cookie without a stated policy must say
    // "unspecified"; leaving the member out fails the row.
    const auto sameSite = json::string(row, "sameSite");
    if (!sameSite || (*sameSite != "unspecified" && *sameSite != "no_restriction" && *sameSite != "lax" &&
                      *sameSite != "strict")) {
        return false;
    }
    // A cross-site cookie the browser would refuse unless it is secure.
    if (*sameSite == "no_restriction" && !*secure) return false;
    // Session and expiry exclude each other: a session cookie with an expirationDate fails here,
    // and a lasting cookie without one fails further down.
    const Json* expiry = json::member(row, "expirationDate");
    if (*session && expiry) return false;
    if (!domainFits(*domain, host, *hostOnly)) return false;
    if (expiry) {
        const auto seconds = json::asNumber(*expiry);
        // An expiry equal to the current second already counts as past, while one equal to
        // kLatestExpiry is still accepted. Infinity and not-a-number are turned away before the
        // comparisons, as comparisons with not-a-number are false and would let it through.
        if (!seconds || !std::isfinite(*seconds) || *seconds <= nowSeconds || *seconds > kLatestExpiry) return false;
    }
    if (!*session && !expiry) return false;
    return true;
}

}  // namespace

BrowserResult<DesktopBrowserBridge::CookieExport> DesktopBrowserBridge::validateCookieExport(std::string_view bytes,
                                                                                            double nowSeconds) {
    // Checked before parsing, so the size of the input bounds the parser's work for any caller,
    // including one that did not limit its read.
    if (bytes.size() > kMaxCookieExportBytes) return invalidExport();
    const auto document = json::parse(bytes);
    if (!document || !document->is_object()) return invalidExport();
    if (json::string(*document, "format") != kExportFormat) return invalidExport();
    // Compared as a number, so 1 and 1.0 are both accepted.
    if (json::number(*document, "version") != 1.0) return invalidExport();
    const auto origin = DesktopBrowserLibraryStore::safeURL(json::string(*document, "origin"));
    if (!origin) return invalidExport();
    const auto url = Url::parse(*origin);
    if (!url || unicode::toLowerAscii(url->scheme) != "https" || url->host.empty() ||
        (!url->path.empty() && url->path != "/") || url->hasQuery || url->hasFragment) {
        return invalidExport();
    }
    const Json* cookies = json::array(*document, "cookies");
    if (!cookies || cookies->empty() || cookies->size() > kMaxCookieRows) return invalidExport();
    for (const Json& row : *cookies) {
        if (!row.is_object()) return invalidExport();
    }
    // One bad row rejects the whole file; rows are not skipped, so the count shown to the user is
    // the count handed to the browser.
    for (const Json& row : *cookies) {
        if (!validRow(row, url->host, nowSeconds)) return invalidExport();
    }
    // Just the cookie list is written out again, not the surrounding document. Sorted keys make
    // the text independent of the order of members in the file.
    json::WriteOptions sorted;
    sorted.sortKeys = true;
    auto text = json::write(*cookies, sorted);
    if (!text) return invalidExport();
    return CookieExport{*origin, url->host, cookies->size(), std::move(*text)};
}

void DesktopBrowserBridge::chooseCookieExport(const std::string& id) {
    // A second request during an import is refused with a plain reply and not through finish,
    // which would clear importing_ while the first import is still running.
    if (importing_ || !owner_ || !parent_ || webView_.expired() || sheetShown() || !env_.filePanels ||
        !env_.prompts) {
        reply(id, Json::object(), "browser_import_unavailable");
        return;
    }
    importing_ = true;
    // Copied because owner_ may change while the panel or the prompt is open; the later steps
    // compare against the account that started the import.
    const std::string owner = *owner_;
    auto weakSelf = weak();
    // Clears `importing_` and answers the page; every way out goes through here.
    auto finish = [weakSelf, id](const Json& result, const std::optional<std::string>& error) {
        auto self = weakSelf.lock();
        if (!self) return;
        self->importing_ = false;
        self->reply(id, result, error);
    };
    // Both the stored owner and a fresh answer from identity_ must still name the starting
    // account. This is asked after the panel, after the prompt and after the import, since each of
    // these waits gives time for a sign-out or a switch of account.
    auto signedInAs = [weakSelf, owner] {
        auto self = weakSelf.lock();
        return self && self->owner_ == owner && self->identity_() == owner;
    };
    // Cancelling is a result and not an error, so the page can tell a change of mind from a
    // failure.
    auto cancelled = [finish] { finish(Json{{"cancelled", true}}, std::nullopt); };

    platform::OpenPanelOptions options;
    options.canChooseFiles = true;
    options.canChooseDirectories = false;
    options.allowsMultipleSelection = false;
    options.message = kPanelMessage;
    // The filter narrows what the panel offers; whether the file is an export is decided by
    // validateCookieExport from its contents.
    options.filters = {{"JSON", {"*.json"}}};
    env_.filePanels->runOpenPanel(options, [weakSelf, finish, signedInAs, cancelled](
                                               std::optional<std::vector<std::filesystem::path>> paths) {
        auto self = weakSelf.lock();
        if (!self) return;
        if (!paths || paths->empty()) return cancelled();
        if (!signedInAs()) return finish(Json::object(), "authentication_required");
        // Read without following a link, regular files only, bounded.
        const auto bytes = files::readBounded(paths->front(), kMaxCookieExportBytes);
        if (!bytes) return finish(Json::object(), "browser_import_invalid");
        // The clock gives milliseconds while expirationDate is in seconds, hence the division.
        auto checked = validateCookieExport(bytes.value(), dispatch::nowMillis() / 1000.0);
        if (!checked) return finish(Json::object(), "browser_import_invalid");
        // The prompt's callback takes its own copy, because this local is gone by the time the
        // user answers.
        const CookieExport cookies = std::move(checked.value());

        app::DesktopPrompt prompt;
        prompt.messageText = kPromptMessage;
        prompt.informativeText = cookies.host + "\n" + std::to_string(cookies.count) + kPromptDetail;
        prompt.addButton("导入 / Import");
        prompt.addButton("取消 / Cancel");
        prompt.beginSheet(*self->env_.prompts, [weakSelf, finish, signedInAs, cancelled,
                                                cookies](platform::PromptAnswer answer) {
            auto self = weakSelf.lock();
            if (!self) return;
            // Only the first button added, Import, goes on. Any other response counts as
            // cancelling.
            if (answer.response != app::DesktopPrompt::kFirstButtonReturn) return cancelled();
            if (!signedInAs()) return finish(Json::object(), "authentication_required");
            // Opened only now, after the user has agreed, so a cancelled import does not open a
            // browser.
            if (!self->ensureBrowser() || !self->browser_) return finish(Json::object(), "browser_import_failed");
            self->browser_->importCookiesJSON(
                cookies.cookiesJSON, cookies.origin,
                [weakSelf, finish, signedInAs, count = cookies.count](bool ok, const std::string& resultJSON) {
                    if (!weakSelf.lock()) return;
                    if (!signedInAs()) return finish(Json::object(), "authentication_required");
                    std::int64_t imported = 0;
                    auto requested = static_cast<std::int64_t>(count);
                    const auto parsed = json::parse(resultJSON);
                    bool counted = parsed && parsed->is_object();
                    if (counted) {
                        for (const auto& [key, value] : parsed->items()) {
                            if (!json::asInteger(value)) counted = false;
                        }
                    }
                    // The engine's numbers are used only if each value in its result is an
                    // integer. For 12 rows, {"imported": 10, "requested": 12} reports 10 of 12,
                    // while {"imported": "10"} falls back to 0 of 12.
                    if (counted) {
                        imported = json::integer(*parsed, "imported").value_or(0);
                        requested = json::integer(*parsed, "requested").value_or(requested);
                    }
                    // A refused import also arrives here without an error: "imported" is then
                    // false, so the page has to read that flag and not just the absence of an
                    // error.
                    finish(Json{{"imported", ok}, {"importedCount", imported}, {"requestedCount", requested}},
                           std::nullopt);
                });
        });
    });
}

}  // namespace velmora::browser
