/*
 * Builds and reads desktop entry text: an argument is quoted for an Exec line and then escaped as
 * a value, while lookup scans line by line and returns the value with neither step undone.
 */
#include "base/DesktopEntry.h"

#include <sstream>

#include "base/Unicode.h"

namespace velmora::desktop_entry {

std::string escapeValue(std::string_view value) {
    std::string out;
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out;
}

std::optional<std::string> execArgument(const std::string& argument) {
    if (argument.empty()) return std::nullopt;
    static const std::string reserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string out;
    bool quote = false;
    for (char c : argument) {
        if (c == '\n' || c == '\r' || c == '\0') return std::nullopt;
        if (reserved.find(c) != std::string::npos) quote = true;
    }
    for (char c : argument) {
        if (c == '%') {
            out += "%%";  // a literal percent sign, not a field code
        } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    if (quote) out = "\"" + out + "\"";
    // Escaping comes after quoting, so the backslashes quoting added are doubled here: a$b becomes
    // "a\$b" and then "a\\$b".
    return escapeValue(out);
}

// The first matching key wins, and a key with nothing after its '=' gives an empty string, not
// nullopt.
std::optional<std::string> value(const std::string& text, std::string_view key) {
    std::istringstream lines(text);
    std::string line;
    bool inGroup = false;
    while (std::getline(lines, line)) {
        // getline leaves the CR of a CRLF ending, which would make the header comparison below
        // fail.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            inGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inGroup) continue;
        // Splits at the first '=' only, so Exec=app --x=1 yields app --x=1.
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        if (unicode::trim(line.substr(0, eq)) == key) return unicode::trim(line.substr(eq + 1));
    }
    return std::nullopt;
}

}  // namespace velmora::desktop_entry
