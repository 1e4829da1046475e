/*
 * Builds the text of a desktop entry, stores it in the user's applications folder if it differs
 * from what is there, and then asks GIO to make it the default for the scheme's type. The order
 * matters: GIO finds the application by its identifier, so the file must exist first. The first
 * step that fails ends the work with its reason.
 */
#include "platform/linux/LinuxUrlSchemeHandler.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "base/StandardFolders.h"
#include "base/DesktopEntry.h"
#include "base/PrivateFiles.h"
#include "base/StoreFile.h"

namespace velmora::platform {

namespace {

Failure<DesktopBridgeError> unregistered(const std::string& why) {
    return fail("URL_SCHEME_UNREGISTERED", "The link handler could not be registered: " + why + ".");
}

}  // namespace

Status registerUrlSchemeHandler(const UrlSchemeHandler& handler) {
    // The identifier becomes a file name below, so a slash, which would lead into another folder,
    // is refused.
    if (handler.desktopId.empty() || !handler.desktopId.ends_with(".desktop") ||
        handler.desktopId.find('/') != std::string::npos) {
        return unregistered("no desktop identifier");
    }
    const auto exec = desktop_entry::execArgument(handler.executable.string());
    if (!exec) return unregistered("the executable's path cannot be written");
    // The scheme "myapp" gives "x-scheme-handler/myapp".
    const std::string type = "x-scheme-handler/" + handler.scheme;
    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=" + desktop_entry::escapeValue(handler.displayName) + "\n"
                              "Exec=" + *exec + " %u\n"
                              "Terminal=false\n"
                              "NoDisplay=true\n"
                              "MimeType=" + desktop_entry::escapeValue(type) + ";\n";

    const std::filesystem::path folder = applicationSupportRoot() / "applications";
    if (files::makeMissingFolders(folder)) return unregistered("the applications folder cannot be made");
    const std::filesystem::path file = folder / handler.desktopId;
    // Registered at every start: the temporary files of writes of the entry
    // cut off by a killed process go each time.
    files::removeWriteLeftovers(file);
    // An entry that already has this exact text is left untouched, so a repeated start with the
    // same values writes nothing.
    auto current = files::readBounded(file, 65536);
    if (!current || *current != entry) {
        if (auto written = files::writeAtomically(file, entry); !written) return unregistered("the entry cannot be written");
    }

    GDesktopAppInfo* info = g_desktop_app_info_new(handler.desktopId.c_str());
    if (!info) return unregistered("the desktop does not list the entry");
    GError* error = nullptr;
    const gboolean set = g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &error);
    g_object_unref(info);
    if (error) g_error_free(error);
    // The returned flag alone decides; the error's text is released unread.
    if (!set) return unregistered("the default application cannot be set");
    return {};
}

}  // namespace velmora::platform
