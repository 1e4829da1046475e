// Desktop entries (the freedesktop.org Desktop Entry Specification): the
// ".desktop" files through which the desktop starts an application, at login
// or to open a link of its scheme.
//
// Pure text functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::desktop_entry {

// A string value as the file holds it: backslash, line breaks and tab
// escaped.
std::string escapeValue(std::string_view value);

// One argument of an Exec line, quoted when it needs to be, "%" written as
// "%%", then escaped as a value; nothing for an empty argument or one with a
// line break or NUL.
std::optional<std::string> execArgument(const std::string& argument);

// The value of `key` in the [Desktop Entry] group, as written (trimmed).
std::optional<std::string> value(const std::string& text, std::string_view key);

}  // namespace velmora::desktop_entry
