// The update manifest: the JSON document a release is announced by, its
// signed payload, and the exact bytes the signature covers. Known as
// DesktopUpdateController::Manifest and ::ManifestPayload.
//
// Decoding is strict about types (a number is never a string, nothing is
// coerced) and exact about keys (case-sensitive); members the tables do not
// name are ignored at both levels and are not signed. An optional member
// given as null counts as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/Json.h"
#include "updates/UpdateError.h"

namespace velmora::updates {

struct ManifestPayload {
    std::string product;
    std::string bundleIdentifier;
    std::string teamIdentifier;
    std::string version;
    std::string build;
    std::string artifactURL;
    std::string artifactSHA256;
    std::int64_t artifactSize = 0;
    std::optional<std::string> minimumSystemVersion;

    bool operator==(const ManifestPayload&) const = default;
    // The same keys, an absent optional member left out.
    Json toJson() const;
};

struct Manifest {
    ManifestPayload payload;
    std::string signature;
    std::optional<std::string> keyID;
    std::string signatureAlgorithm = "ed25519";
    std::int64_t schemaVersion = 1;

    bool operator==(const Manifest&) const = default;
    Json toJson() const;

    // Decodes a fetched document; fails with
    // malformedManifest("JSON could not be decoded.").
    static UpdateResult<Manifest> decode(std::string_view document);

    // The bytes the signature covers, rebuilt from the decoded values: one
    // JSON object, no white space, members in ascending key order
    // ("minimumSystemVersion" only when present), strings escaped with "/"
    // written plain, the size as plain decimal digits. Fails only when a
    // string is not valid UTF-8.
    std::optional<std::string> canonicalPayload() const;
};

}  // namespace velmora::updates
