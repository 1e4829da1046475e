// Makes the application the desktop's handler of links of one URL scheme, so
// a browser that opens "<scheme>://…" starts it with the link (and a second
// start hands the link to the running instance).
//
// Writes the desktop entry "<desktopId>" into $XDG_DATA_HOME/applications
// (Exec: the executable with "%u", hidden from menus, MimeType
// "x-scheme-handler/<scheme>") and makes it the default application of that
// one type. Main thread; call before the desktop's application list is first
// read in this process (GIO scans it once and then follows changes). GIO
// lists an entry only when its program exists; it looks for the program
// before it turns "%%" back into "%", so an executable whose path holds a
// "%" cannot be registered.
// No GTK header.
#pragma once

#include <filesystem>
#include <string>

#include "base/Result.h"

namespace velmora::platform {

struct UrlSchemeHandler {
    std::string desktopId;  // "app.velmora.desktop.desktop"
    std::string displayName;
    std::filesystem::path executable;
    std::string scheme;
};

// "URL_SCHEME_UNREGISTERED" with what failed.
Status registerUrlSchemeHandler(const UrlSchemeHandler& handler);

}  // namespace velmora::platform
