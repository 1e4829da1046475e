/*
 * Reads, adds and watches the cookies of a WebKitGTK cookie manager, converting between libsoup's
 * cookies and the program's own. Reading and adding are asynchronous: the caller's completion is
 * moved to the heap, travels through WebKit as the callback's data, and is taken back and freed
 * when the result arrives. Errors are not passed on, so a completion runs after a failure too. The
 * store and each change observation hold their own reference to the manager, so neither depends on
 * the other's life.
 */
#include "platform/linux/LinuxCookieStore.h"

#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <algorithm>
#include <cmath>

namespace velmora::platform {
namespace {

// GDateTime ends with the year 9999.
constexpr double kLatestMillis = 253402300799000.0;

// Copies everything out, so the result does not depend on the libsoup cookie, which onAll frees
// right afterwards. Missing strings become empty ones.
cookies::Cookie fromSoup(SoupCookie* soup) {
    cookies::Cookie cookie;
    const char* name = soup_cookie_get_name(soup);
    const char* value = soup_cookie_get_value(soup);
    const char* domain = soup_cookie_get_domain(soup);
    const char* path = soup_cookie_get_path(soup);
    cookie.name = name ? name : "";
    cookie.value = value ? value : "";
    cookie.domain = domain ? domain : "";
    cookie.path = path ? path : "";
    cookie.secure = soup_cookie_get_secure(soup);
    cookie.httpOnly = soup_cookie_get_http_only(soup);
    // No expiry means a session cookie, and expiresMillis stays unset. The date still belongs to
    // the cookie, so it is not released here.
    if (GDateTime* expires = soup_cookie_get_expires(soup)) {
        // Seconds and microseconds are joined into milliseconds: 1700000000 s and 250000 µs give
        // 1700000000250.
        cookie.expiresMillis = static_cast<double>(g_date_time_to_unix(expires)) * 1000.0 +
                               g_date_time_get_microsecond(expires) / 1000.0;
    }
    switch (soup_cookie_get_same_site_policy(soup)) {
    case SOUP_SAME_SITE_POLICY_STRICT: cookie.sameSite = "Strict"; break;
    case SOUP_SAME_SITE_POLICY_LAX: cookie.sameSite = "Lax"; break;
    case SOUP_SAME_SITE_POLICY_NONE: cookie.sameSite = "None"; break;
    }
    return cookie;
}

// The opposite of fromSoup. The caller owns the result and has to free it with soup_cookie_free.
SoupCookie* toSoup(const cookies::Cookie& cookie) {
    // A maximum age of -1 makes a session cookie, which it remains unless an expiry is set below.
    SoupCookie* soup =
        soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(), cookie.path.c_str(), -1);
    if (cookie.expiresMillis) {
        // Keeps the time within what GDateTime can hold. A negative time becomes 0, the start of
        // 1970, which is still long expired. The fraction of a second is dropped: 1500 ms becomes
        // 1 s.
        const double millis = std::clamp(*cookie.expiresMillis, 0.0, kLatestMillis);
        GDateTime* expires = g_date_time_new_from_unix_utc(static_cast<gint64>(std::floor(millis / 1000.0)));
        if (expires) {
            soup_cookie_set_expires(soup, expires);
            g_date_time_unref(expires);
        }
    }
    soup_cookie_set_secure(soup, cookie.secure);
    soup_cookie_set_http_only(soup, cookie.httpOnly);
    // The names must match exactly, as fromSoup writes them. Any other value leaves libsoup's
    // default policy in place.
    if (cookie.sameSite == "Strict") soup_cookie_set_same_site_policy(soup, SOUP_SAME_SITE_POLICY_STRICT);
    if (cookie.sameSite == "Lax") soup_cookie_set_same_site_policy(soup, SOUP_SAME_SITE_POLICY_LAX);
    if (cookie.sameSite == "None") soup_cookie_set_same_site_policy(soup, SOUP_SAME_SITE_POLICY_NONE);
    return soup;
}

// One "changed" handler on a cookie manager. It keeps its own reference to
// the manager: the handle may outlive the store.
class CookieObservation {
public:
    CookieObservation(WebKitCookieManager* manager, std::function<void()> onChange)
        : manager_(WEBKIT_COOKIE_MANAGER(g_object_ref(manager))), onChange_(std::move(onChange)) {
        handler_ = g_signal_connect(manager_, "changed", G_CALLBACK(onChanged), this);
    }
    ~CookieObservation() {
        // Disconnects while the reference still keeps the manager alive; after this no signal can
        // reach the destroyed object.
        g_signal_handler_disconnect(manager_, handler_);
        g_object_unref(manager_);
    }
    // The signal holds this object's address, and a copy would disconnect the same handler and
    // release the same reference again.
    CookieObservation(const CookieObservation&) = delete;
    CookieObservation& operator=(const CookieObservation&) = delete;

private:
    static void onChanged(WebKitCookieManager*, gpointer data) {
        auto* self = static_cast<CookieObservation*>(data);
        if (self->onChange_) self->onChange_();
    }

    WebKitCookieManager* manager_;
    std::function<void()> onChange_;
    gulong handler_ = 0;
};

class LinuxCookieStore final : public CookieStore {
public:
    explicit LinuxCookieStore(WebKitCookieManager* manager)
        : manager_(WEBKIT_COOKIE_MANAGER(g_object_ref(manager))) {}
    ~LinuxCookieStore() override { g_object_unref(manager_); }

    void allCookies(std::function<void(std::vector<cookies::Cookie>)> completion) override {
        // The call returns before the answer is there, so the completion needs a life of its own
        // until onAll takes it over.
        auto* pending = new std::function<void(std::vector<cookies::Cookie>)>(std::move(completion));
        webkit_cookie_manager_get_all_cookies(manager_, nullptr, onAll, pending);
    }

    void setCookie(const cookies::Cookie& cookie, std::function<void()> completion) override {
        SoupCookie* soup = toSoup(cookie);
        auto* pending = new std::function<void()>(std::move(completion));
        webkit_cookie_manager_add_cookie(manager_, soup, nullptr, onAdded, pending);
        // toSoup handed this cookie over to us, and WebKit does not take ownership of it.
        soup_cookie_free(soup);
    }

    std::shared_ptr<void> observeChanges(std::function<void()> onChange) override {
        // The shared pointer remembers how to destroy the observation even as void. Watching lasts
        // as long as the caller keeps the handle; dropping the last copy disconnects it.
        return std::make_shared<CookieObservation>(manager_, std::move(onChange));
    }

private:
    // Works from the source and the data alone, never from the store, so the store may be gone by
    // the time the answer comes.
    static void onAll(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::vector<cookies::Cookie>)>> completion(
            static_cast<std::function<void(std::vector<cookies::Cookie>)>*>(data));
        // A failure gives a null list, so the completion receives an empty vector, just as when
        // there are no cookies.
        GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
        std::vector<cookies::Cookie> cookies;
        for (GList* item = list; item; item = item->next) cookies.push_back(fromSoup(static_cast<SoupCookie*>(item->data)));
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        if (*completion) (*completion)(std::move(cookies));
    }

    static void onAdded(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void()>> completion(static_cast<std::function<void()>*>(data));
        // Ends the operation and ignores its outcome; the completion says that the attempt is
        // over, not that the cookie was stored.
        webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
        if (*completion) (*completion)();
    }

    WebKitCookieManager* manager_;
};

}  // namespace

std::unique_ptr<CookieStore> makeLinuxCookieStore(WebKitCookieManager* manager) {
    return std::make_unique<LinuxCookieStore>(manager);
}

}  // namespace velmora::platform
