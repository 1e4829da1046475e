/*
 * Turns the locale variables into language names in order of preference, reading them through a
 * lookup function that the overload without arguments binds to the process environment.
 */
#include "interfaces/PreferredLanguages.h"

#include <cstdlib>

namespace velmora::app {

namespace {

std::optional<std::string> languageOf(std::string value) {
    // Cuts at whichever mark comes first, so "de_DE.UTF-8@euro" and "de_DE@euro" both give
    // "de_DE".
    auto cut = value.find_first_of(".@");
    if (cut != std::string::npos) value.erase(cut);
    if (value.empty() || value == "C" || value == "POSIX") return std::nullopt;
    return value;
}

}  // namespace

std::vector<std::string> preferredLanguages(const EnvironmentLookup& environment) {
    std::vector<std::string> languages;
    if (auto list = environment("LANGUAGE"); list && !list->empty()) {
        std::size_t start = 0;
        // `start` may equal the size: an empty last entry is then read as "" and dropped, and the
        // next `start` ends the loop.
        while (start <= list->size()) {
            auto end = list->find(':', start);
            if (end == std::string::npos) end = list->size();
            if (auto language = languageOf(list->substr(start, end - start))) languages.push_back(*language);
            start = end + 1;
        }
        if (!languages.empty()) return languages;
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        auto value = environment(name);
        if (!value || value->empty()) continue;
        if (auto language = languageOf(*value)) languages.push_back(*language);
        // The first variable that is not empty decides, even when it names no language: LC_ALL=C
        // hides LANG=fr_FR.
        break;
    }
    return languages;
}

std::vector<std::string> preferredLanguages() {
    return preferredLanguages([](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    });
}

}  // namespace velmora::app
