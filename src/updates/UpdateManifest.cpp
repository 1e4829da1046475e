/*
 * Turns a fetched JSON document into a Manifest, turns a Manifest back into JSON, and rebuilds the
 * bytes that its signature covers. Decoding runs through small readers that write to an output
 * argument and return false on a mismatch, and one false rejects the whole document with the same
 * error. The checks cover presence and type, not what the values mean. The signed bytes come from
 * the decoded fields rather than the received text, so spacing, key order and unknown members in
 * the document do not change them.
 */
#include "updates/UpdateManifest.h"

#include "base/CanonicalJson.h"

namespace velmora::updates {

namespace {

// The member's value when it is there and not null; nullptr otherwise.
const Json* present(const Json& object, std::string_view key) {
    const Json* value = json::member(object, key);
    return value && !value->is_null() ? value : nullptr;
}

// Missing, null and wrongly typed members give the same false, and out is then left untouched. An
// empty string passes.
bool readString(const Json& object, std::string_view key, std::string& out) {
    const Json* value = present(object, key);
    if (!value || !value->is_string()) return false;
    out = value->get<std::string>();
    return true;
}

// The return value means "acceptable", not "found": with "keyID": null it is true and out stays as
// it was, while "keyID": 5 is false and fails the document.
bool readOptionalString(const Json& object, std::string_view key, std::optional<std::string>& out) {
    const Json* value = present(object, key);
    if (!value) return true;
    if (!value->is_string()) return false;
    out = value->get<std::string>();
    return true;
}

bool readInteger(const Json& object, std::string_view key, std::int64_t& out) {
    const Json* value = present(object, key);
    if (!value) return false;
    auto integer = json::asInteger(*value);
    if (!integer) return false;
    out = *integer;
    return true;
}

std::optional<ManifestPayload> decodePayload(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    ManifestPayload payload;
    // Evaluation stops at the first false; the half-filled payload is local and is dropped.
    if (!readString(object, "product", payload.product) ||
        !readString(object, "bundleIdentifier", payload.bundleIdentifier) ||
        !readString(object, "teamIdentifier", payload.teamIdentifier) ||
        !readString(object, "version", payload.version) || !readString(object, "build", payload.build) ||
        !readString(object, "artifactURL", payload.artifactURL) ||
        !readString(object, "artifactSHA256", payload.artifactSHA256) ||
        !readInteger(object, "artifactSize", payload.artifactSize) ||
        !readOptionalString(object, "minimumSystemVersion", payload.minimumSystemVersion)) {
        return std::nullopt;
    }
    return payload;
}

}  // namespace

Json ManifestPayload::toJson() const {
    Json object = Json::object();
    object["product"] = product;
    object["bundleIdentifier"] = bundleIdentifier;
    object["teamIdentifier"] = teamIdentifier;
    object["version"] = version;
    object["build"] = build;
    object["artifactURL"] = artifactURL;
    object["artifactSHA256"] = artifactSHA256;
    object["artifactSize"] = artifactSize;
    if (minimumSystemVersion) object["minimumSystemVersion"] = *minimumSystemVersion;
    return object;
}

// The key names are repeated as literals in decode, so renaming one means changing both.
Json Manifest::toJson() const {
    Json object = Json::object();
    object["schemaVersion"] = schemaVersion;
    object["payload"] = payload.toJson();
    object["signatureAlgorithm"] = signatureAlgorithm;
    object["signature"] = signature;
    if (keyID) object["keyID"] = *keyID;
    return object;
}

UpdateResult<Manifest> Manifest::decode(std::string_view document) {
    const auto undecodable = [] { return failure(UpdateError::malformedManifest("JSON could not be decoded.")); };
    auto value = json::parse(document);
    if (!value || !value->is_object()) return undecodable();
    Manifest manifest;
    // A missing or null payload stops here; one that is not an object is refused by decodePayload.
    const Json* payload = present(*value, "payload");
    if (!payload) return undecodable();
    auto decoded = decodePayload(*payload);
    if (!decoded) return undecodable();
    manifest.payload = std::move(*decoded);
    // schemaVersion and signatureAlgorithm must be in the document even though Manifest gives them
    // defaults, which therefore serve only manifests built in code.
    if (!readInteger(*value, "schemaVersion", manifest.schemaVersion) ||
        !readString(*value, "signatureAlgorithm", manifest.signatureAlgorithm) ||
        !readString(*value, "signature", manifest.signature) ||
        !readOptionalString(*value, "keyID", manifest.keyID)) {
        return undecodable();
    }
    return manifest;
}

std::optional<std::string> Manifest::canonicalPayload() const {
    const canonical::CanonicalJsonOptions plainSolidus{.escapeSolidus = false};
    std::string bytes = "{";
    bool first = true;
    // Appends the value as it is, so callers must pass finished JSON text.
    auto member = [&](std::string_view key, std::string value) {
        if (!first) bytes += ',';
        first = false;
        bytes += '"';
        bytes += key;
        bytes += "\":";
        bytes += value;
    };
    auto text = [&](const std::string& value) -> std::optional<std::string> {
        auto scalar = canonical::jsonScalar(value, plainSolidus);
        if (!scalar) return std::nullopt;
        return std::move(*scalar);
    };
    // Ascending key order, fixed: the keys are ASCII.
    const std::pair<std::string_view, const std::string*> strings[] = {
        {"artifactURL", &payload.artifactURL},   {"build", &payload.build},
        {"bundleIdentifier", &payload.bundleIdentifier}, {"minimumSystemVersion", nullptr},
        {"product", &payload.product},           {"teamIdentifier", &payload.teamIdentifier},
        {"version", &payload.version}};
    // These two go ahead of the table because they sort before "artifactURL": "S" precedes "U",
    // and within "artifactS" the "H" precedes "i".
    auto sha = text(payload.artifactSHA256);
    if (!sha) return std::nullopt;
    member("artifactSHA256", std::move(*sha));
    member("artifactSize", std::to_string(payload.artifactSize));
    for (const auto& [key, value] : strings) {
        const std::string* field = value;
        // The table holds nullptr for this key only to mark its place in the order, so it must be
        // replaced or skipped before field is dereferenced. Skipping leaves no stray comma, since
        // member writes the separator.
        if (key == "minimumSystemVersion") {
            if (!payload.minimumSystemVersion) continue;
            field = &*payload.minimumSystemVersion;
        }
        auto written = text(*field);
        if (!written) return std::nullopt;
        member(key, std::move(*written));
    }
    bytes += '}';
    return bytes;
}

}  // namespace velmora::updates
