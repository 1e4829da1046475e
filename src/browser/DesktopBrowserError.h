// The agent browser's error value.
//
// What reaches the page (or an agent) is only the error's domain: the
// browser's own refusals carry their code as the domain ("browser_tab_invalid",
// number 1); failures of the file system (folders, writes, permissions) and of
// the JSON reader carry "NSCocoaErrorDomain", the domain the page has always
// been given for them; the engine's refusals carry "VelmoraChromium". Messages
// never cross: the numbers stay inside.
#pragma once

#include <string>
#include <utility>

#include "base/Result.h"

namespace velmora::browser {

struct DesktopBrowserError {
    std::string domain;
    int code = 1;

    bool operator==(const DesktopBrowserError&) const = default;
};

inline constexpr char kSystemErrorDomain[] = "NSCocoaErrorDomain";
// The numbers kept with a system failure (the page sees only the domain).
inline constexpr int kFileReadFailed = 256;
inline constexpr int kFileWriteFailed = 512;
inline constexpr int kJsonReadFailed = 3840;

template <class T>
using BrowserResult = Result<T, DesktopBrowserError>;

// A refusal of the browser itself: its code is its domain.
inline Failure<DesktopBrowserError> refusal(std::string code) {
    return Failure<DesktopBrowserError>{DesktopBrowserError{std::move(code), 1}};
}

inline Failure<DesktopBrowserError> systemFailure(int code) {
    return Failure<DesktopBrowserError>{DesktopBrowserError{kSystemErrorDomain, code}};
}

}  // namespace velmora::browser
