// The cookie-store port: the cookies of a web view's network session, the
// store the web interface's own requests use.
//
// Main-thread only. Completions run on the main thread, always after the
// call returned, exactly once (also when the web view is gone meanwhile).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/Cookies.h"

namespace velmora::platform {

class CookieStore {
public:
    virtual ~CookieStore() = default;
    // Every cookie in the store (expired ones the store still holds
    // included).
    virtual void allCookies(std::function<void(std::vector<cookies::Cookie>)> completion) = 0;
    // Stores a cookie, replacing the one with the same name, domain and path;
    // an expired cookie removes that one instead.
    virtual void setCookie(const cookies::Cookie& cookie, std::function<void()> completion) = 0;
    // Calls `onChange` on the main thread whenever the store's cookies
    // changed (the page's, a reply's, `setCookie`), until the returned handle
    // is dropped.
    virtual std::shared_ptr<void> observeChanges(std::function<void()> onChange) = 0;
};

}  // namespace velmora::platform
