// A release version: three numbers and pre-release identifiers, with the
// total order releases are compared by. Known as
// DesktopUpdateController::Version.
//
// Grammar: MAJOR.MINOR.PATCH, then optionally "-" and dot-separated
// pre-release identifiers, then optionally "+" and build metadata that is
// never looked at. Surrounding white space is ignored; a space anywhere else
// is not. Text identifiers are compared by Unicode scalars after canonical
// (NFC) normalisation, so canonically equivalent texts are equal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "updates/UpdateError.h"

namespace velmora::updates {

class Version {
public:
    struct Identifier {
        bool numeric = false;
        std::int64_t number = 0;  // when numeric
        std::string text;         // when not: as written
        std::string key;          // when not: the NFC form, what compares

        bool operator==(const Identifier& other) const {
            return numeric == other.numeric && (numeric ? number == other.number : key == other.key);
        }
    };

    // Fails with invalidConfiguration("The app version is invalid.").
    static UpdateResult<Version> parse(std::string_view text);

    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;
    std::vector<Identifier> prerelease;

    // "major.minor.patch" and "-" with the identifiers joined by ".".
    std::string description() const;

    bool operator==(const Version& other) const {
        return major == other.major && minor == other.minor && patch == other.patch && prerelease == other.prerelease;
    }
    bool operator<(const Version& other) const;
    bool operator>(const Version& other) const { return other < *this; }
    bool operator<=(const Version& other) const { return !(other < *this); }
    bool operator>=(const Version& other) const { return !(*this < other); }
};

}  // namespace velmora::updates
