// The signed manifest: the published test vector, the canonical bytes, strict
// decoding and the order of the manifest checks.
#include <gtest/gtest.h>

#include "base/CanonicalJson.h"
#include "updates/DesktopUpdateController.h"
#include "updates/UpdatesTestSupport.h"

namespace velmora {
namespace {

using namespace testing;
using Case = updates::UpdateError::Case;
using Manifest = DesktopUpdateController::Manifest;
using Payload = DesktopUpdateController::ManifestPayload;

// The keys stand in byte order with no spaces, slashes are written plainly, and there is no
// minimumSystemVersion member, because vectorManifest leaves that value unset. The signature below
// covers exactly these bytes, so changing one character here, or a value that testPayload()
// supplies, breaks the vector.
constexpr std::string_view kVectorPayload =
    R"({"artifactSHA256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","artifactSize":1234,)"
    R"("artifactURL":"https://updates.example.com/a/Velmora-1.2.0.zip","build":"120","bundleIdentifier":)"
    R"("app.velmora.desktop","product":"Velmora","teamIdentifier":"ABCDE12345","version":"1.2.0"})";
// Base64 of the 64-byte Ed25519 signature over kVectorPayload, which verifies under releaseKey().
// It is fixed text rather than signed at run time, so a change in the canonical form cannot go
// unnoticed by altering signer and verifier together.
constexpr std::string_view kVectorSignature =
    "dRDVqzjyeZ+iaYDfoz/U0Yb/gxJreHOu+GNHVoHyoqgLSole480daGuc5Px9MF/j5HyjUjVZJ3Rn/UPP1DhNDg==";

// Starts from testPayload() and replaces only the checksum with the vector's. Schema version,
// algorithm and key id keep the defaults of Manifest, which the controller has to accept for the
// vector to pass.
Manifest vectorManifest() {
    Manifest manifest;
    manifest.payload = testPayload();
    manifest.payload.artifactSHA256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    manifest.signature = std::string(kVectorSignature);
    return manifest;
}

// Folds success into the string "ok", so one table column can hold both outcomes. The message is
// dropped: two malformedManifest errors with different causes look the same here.
std::string errorName(const updates::UpdateResult<void>& result) {
    return result ? std::string("ok") : std::string(result.error().name());
}

TEST(UpdateManifestTest, PublishedVectorVerifiesOverPlainSlashesOnly) {
    DesktopUpdateController controller(testConfiguration());
    const Manifest manifest = vectorManifest();
    EXPECT_EQ(manifest.canonicalPayload(), std::string(kVectorPayload));
    // The text after << is evaluated only when the expectation fails, so the second validation
    // serves just to name the error.
    EXPECT_TRUE(controller.validateManifest(manifest)) << errorName(controller.validateManifest(manifest));

    // The same payload written the way digests escape "/" is other bytes,
    // and the published signature does not cover them.
    auto escaped = canonical::canonicalJson(json::parse(kVectorPayload).value());
    // An assertion and not an expectation, since the lines below dereference the value.
    ASSERT_TRUE(escaped);
    // Proves the escaped form really differs. Without a "\/" in it, the failed verification below
    // would say nothing about slashes.
    EXPECT_NE(escaped->find("\\/"), std::string::npos);
    EXPECT_FALSE(crypto::ed25519Verify(releaseKey(), *escaped, crypto::base64Decode(kVectorSignature).value()));

    // A publisher who signed the escaped bytes is refused.
    Manifest signedEscaped = manifest;
    // This signature is genuine for the escaped bytes. Its refusal shows that validateManifest
    // rebuilds the plain-slash form from the payload and does not try a second spelling.
    signedEscaped.signature = crypto::base64Encode(ed25519Sign(*escaped));
    EXPECT_EQ(errorName(controller.validateManifest(signedEscaped)), "signatureInvalid");
}

TEST(UpdateManifestTest, CanonicalBytesComeFromDecodedValues) {
    // Member order, unknown members and the publisher's escapes do not count.
    const std::string document =
        R"({"signature":"x","payload":{"version":"1.2.0","product":"Velmora","extra":[1,2],)"
        R"("artifactURL":"https:\/\/updates.example.com\/a\/Velmora-1.2.0.zip","build":"120",)"
        R"("bundleIdentifier":"app.velmora.desktop","teamIdentifier":"ABCDE12345",)"
        R"("artifactSHA256":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
        R"("artifactSize":1234,"minimumSystemVersion":null},"signatureAlgorithm":"ed25519","schemaVersion":1,"keyID":null})";
    auto decoded = Manifest::decode(document);
    ASSERT_TRUE(decoded);
    // The document spells the URL with "\/", puts version first and carries an "extra" array, yet
    // the result equals the vector byte for byte. Re-encoding the decoded fields gives that;
    // reusing the received text would not.
    EXPECT_EQ(decoded->canonicalPayload(), std::string(kVectorPayload));
    EXPECT_FALSE(decoded->keyID.has_value());
    // A null optional reads as absent, so it adds no member to the signed bytes.
    EXPECT_FALSE(decoded->payload.minimumSystemVersion.has_value());

    // An empty minimum system version is a member of the signed bytes.
    Payload payload = decoded->payload;
    // Present but empty is distinct from unset: nullopt omits the member, while "" writes it and
    // so changes what a signature has to cover.
    payload.minimumSystemVersion = "";
    // The empty signature does no harm, because only canonicalPayload is called and nothing is
    // validated.
    Manifest withEmpty{payload, "", std::nullopt};
    // Searching up to the "product" key pins the position as well as the presence: the member
    // sorts directly before product.
    EXPECT_NE(withEmpty.canonicalPayload()->find(R"("minimumSystemVersion":"","product")"), std::string::npos);

    // Quotes, backslashes and non-ASCII text.
    payload.build = "a\"b\\c é";
    Manifest escaped{payload, "", std::nullopt};
    EXPECT_NE(escaped.canonicalPayload()->find(R"("build":"a\"b\\c é")"), std::string::npos);
}

TEST(UpdateManifestTest, DecodingIsStrictAboutTypesAndRequiredKeys) {
    const Json good = signedManifest(testPayload()).toJson();
    // Goes through written text, because decode takes the document as a string and not as a parsed
    // Json.
    auto decodes = [](const Json& document) { return Manifest::decode(json::write(document).value()).ok(); };
    // The baseline for the table: since the unchanged document decodes, a refusal below is due to
    // the row's own change.
    EXPECT_TRUE(decodes(good));

    struct Row {
        const char* what;
        std::function<void(Json&)> change;
    };
    // Wrong types are refused, not converted: 120 is no build and "1234" is no size. 1e30 is a
    // number, but far above the largest signed 64-bit value, about 9.2e18. Null counts as missing
    // for a required key such as product, although the test above accepts it for keyID.
    const Row rows[] = {
        {"build as a number", [](Json& d) { d["payload"]["build"] = 120; }},
        {"size as a string", [](Json& d) { d["payload"]["artifactSize"] = "1234"; }},
        {"size beyond 64 bits", [](Json& d) { d["payload"]["artifactSize"] = 1e30; }},
        {"missing version", [](Json& d) { d["payload"].erase("version"); }},
        {"missing signature", [](Json& d) { d.erase("signature"); }},
        {"null required", [](Json& d) { d["payload"]["product"] = nullptr; }},
        {"payload not an object", [](Json& d) { d["payload"] = Json::array(); }},
        {"keyID as a number", [](Json& d) { d["keyID"] = 7; }},
        {"schema as a boolean", [](Json& d) { d["schemaVersion"] = true; }},
    };
    for (const Row& row : rows) {
        // A fresh copy for each row, so that changes do not add up.
        Json document = good;
        row.change(document);
        auto decoded = Manifest::decode(json::write(document).value());
        ASSERT_FALSE(decoded) << row.what;
        // Equality includes the message, so the rows must all give this one general text,
        // whichever key was at fault.
        EXPECT_EQ(decoded.error(), updates::UpdateError::malformedManifest("JSON could not be decoded.")) << row.what;
        EXPECT_EQ(decoded.error().description(), "The update manifest is invalid: JSON could not be decoded.");
    }
    EXPECT_FALSE(Manifest::decode("[]"));
    EXPECT_FALSE(Manifest::decode("{"));
    // Unknown members are tolerated both inside the payload and beside it, so a publisher can add
    // keys without breaking this decoder.
    Json extra = good;
    extra["payload"]["unsigned"] = "ignored";
    extra["more"] = {1, 2};
    EXPECT_TRUE(decodes(extra));
}

// Each row breaks one step and every later one it can; the first broken
// step's error wins.
TEST(UpdateManifestTest, ChecksRunInOrderAndStopAtTheFirstFailure) {
    struct Row {
        const char* what;
        std::function<void(Manifest&, DesktopUpdateController::Configuration&)> change;
        // True where the payload is edited and the signature must match it again. It has to stay
        // false for rows that set their own signature, since signing again would overwrite it, and
        // for the row that changes the payload after signing.
        bool resign;
        std::string expected;
    };
    const std::string tooBig = std::to_string(536'870'912LL + 1);
    // Rows with two faults pin the order: a zero size with checksum "x" gives artifactTooLarge, so
    // size is checked before checksum. Others probe edges: 536,870,912 bytes (512 × 1024 × 1024)
    // passes and one more fails. Key ids compare without regard to case, and an empty configured
    // id still counts as configured, so "k1" does not match it. An artifact has to be on the
    // feed's host and, when one is set, on the allowed host too.
    const Row rows[] = {
        {"schema 2, bad algorithm", [](Manifest& m, auto&) { m.schemaVersion = 2; m.signatureAlgorithm = "rsa"; }, false, "unsupportedSchema"},
        {"algorithm rsa, untrusted key id", [](Manifest& m, auto& c) { m.signatureAlgorithm = "rsa"; c.trustedKeyID = "k1"; }, false, "malformedManifest"},
        {"algorithm in capitals", [](Manifest& m, auto&) { m.signatureAlgorithm = "ED25519"; }, false, "ok"},
        {"key id missing", [](Manifest&, auto& c) { c.trustedKeyID = "k1"; }, false, "signatureKeyMismatch"},
        {"key id in another case", [](Manifest& m, auto& c) { c.trustedKeyID = "k1"; m.keyID = "K1"; }, false, "ok"},
        {"empty configured key id", [](Manifest& m, auto& c) { c.trustedKeyID = ""; m.keyID = "k1"; }, false, "signatureKeyMismatch"},
        {"product and bundle", [](Manifest& m, auto&) { m.payload.product = "Other"; m.payload.bundleIdentifier = "x"; }, true, "productMismatch"},
        {"bundle and team", [](Manifest& m, auto&) { m.payload.bundleIdentifier = "x"; m.payload.teamIdentifier = "Z"; }, true, "bundleMismatch"},
        {"team and version", [](Manifest& m, auto&) { m.payload.teamIdentifier = "ZZZZZ99999"; m.payload.version = "1.2"; }, true, "teamMismatch"},
        {"version and build", [](Manifest& m, auto&) { m.payload.version = "v1.2.0"; m.payload.build = " "; }, true, "malformedManifest"},
        {"build blank", [](Manifest& m, auto&) { m.payload.build = " \n\t"; m.payload.artifactSize = 0; }, true, "malformedManifest"},
        {"size 0 and checksum", [](Manifest& m, auto&) { m.payload.artifactSize = 0; m.payload.artifactSHA256 = "x"; }, true, "artifactTooLarge"},
        {"size negative", [](Manifest& m, auto&) { m.payload.artifactSize = -5; }, true, "artifactTooLarge"},
        {"size above the limit", [](Manifest& m, auto&) { m.payload.artifactSize = 536'870'913; }, true, "artifactTooLarge"},
        {"size at the limit", [](Manifest& m, auto&) { m.payload.artifactSize = 536'870'912; }, true, "ok"},
        {"checksum of 63 digits", [](Manifest& m, auto&) { m.payload.artifactSHA256.pop_back(); m.payload.artifactURL = "http://x"; }, true, "malformedManifest"},
        {"checksum with g", [](Manifest& m, auto&) { m.payload.artifactSHA256[3] = 'g'; }, true, "malformedManifest"},
        {"checksum of 65 digits", [](Manifest& m, auto&) { m.payload.artifactSHA256 += "a"; }, true, "malformedManifest"},
        {"checksum in capitals", [](Manifest& m, auto&) { m.payload.artifactSHA256 = std::string(64, 'F'); }, true, "ok"},
        {"artifact over http", [](Manifest& m, auto&) { m.payload.artifactURL = "http://updates.example.com/a.zip"; }, true, "artifactURLInvalid"},
        {"artifact with a query", [](Manifest& m, auto&) { m.payload.artifactURL = "https://updates.example.com/a.zip?x"; }, true, "artifactURLInvalid"},
        {"artifact on port 8443", [](Manifest& m, auto&) { m.payload.artifactURL = "https://updates.example.com:8443/a.zip"; }, true, "artifactURLInvalid"},
        {"artifact with a user", [](Manifest& m, auto&) { m.payload.artifactURL = "https://u@updates.example.com/a.zip"; }, true, "artifactURLInvalid"},
        {"artifact on the allowed host, not the feed's",
         [](Manifest& m, auto& c) { m.payload.artifactURL = "https://cdn.example.com/a.zip"; c.allowedArtifactHost = "cdn.example.com"; }, true, "artifactURLInvalid"},
        {"artifact on the feed's host, not the allowed one",
         [](Manifest&, auto& c) { c.allowedArtifactHost = "cdn.example.com"; }, true, "artifactHostMismatch"},
        {"artifact host in capitals, port 443",
         [](Manifest& m, auto&) { m.payload.artifactURL = "HTTPS://UPDATES.example.com:443/a.zip"; }, true, "ok"},
        {"signed by another key", [](Manifest& m, auto&) { m.signature = crypto::base64Encode(ed25519Sign(m.canonicalPayload().value(), kOtherSeed)); }, false, "signatureInvalid"},
        {"signature of 63 bytes", [](Manifest& m, auto&) { m.signature = crypto::base64Encode(std::string(63, 'x')); }, false, "signatureInvalid"},
        {"signature of 65 bytes", [](Manifest& m, auto&) { m.signature = crypto::base64Encode(std::string(65, 'x')); }, false, "signatureInvalid"},
        {"signature with a line break", [](Manifest& m, auto&) { m.signature.insert(10, "\n"); }, false, "signatureInvalid"},
        {"trusted key of 31 bytes", [](Manifest&, auto& c) { c.trustedEd25519PublicKey->pop_back(); }, false, "signatureInvalid"},
        {"no trusted key", [](Manifest&, auto& c) { c.trustedEd25519PublicKey.reset(); }, false, "signatureInvalid"},
        {"payload changed after signing", [](Manifest& m, auto&) { m.payload.build = "121"; }, false, "signatureInvalid"},
    };
    for (const Row& row : rows) {
        auto configuration = testConfiguration();
        Manifest manifest = signedManifest(testPayload());
        row.change(manifest, configuration);
        if (row.resign) {
            // signedManifest builds a new manifest from the payload alone, so this copy keeps the
            // row's key id, algorithm and schema version to be put back. They can be restored
            // after signing because the signature covers only the payload.
            const Manifest changed = manifest;
            manifest = signedManifest(changed.payload);
            manifest.keyID = changed.keyID;
            manifest.signatureAlgorithm = changed.signatureAlgorithm;
            manifest.schemaVersion = changed.schemaVersion;
        }
        // Built after the row's change, so that it receives the altered configuration.
        DesktopUpdateController controller(configuration);
        EXPECT_EQ(errorName(controller.validateManifest(manifest)), row.expected) << row.what;
    }

    // The table compares only error names, and malformedManifest has several causes. This checks
    // the message that tells a refused algorithm from the others.
    DesktopUpdateController controller(testConfiguration());
    Manifest algorithm = signedManifest(testPayload());
    algorithm.signatureAlgorithm = "rsa";
    auto refused = controller.validateManifest(algorithm);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description(), "The update manifest is invalid: Only Ed25519 signatures are accepted.");
}

TEST(UpdateManifestTest, ErrorTextsAreTheUsersText) {
    using updates::UpdateError;
    EXPECT_EQ(UpdateError::downloadFailed("x").description(), "The update could not be downloaded: x");
    // An empty detail leaves the prefix with its colon and trailing space.
    EXPECT_EQ(UpdateError::extractionFailed("").description(), "The update archive could not be opened: ");
    // Here the message is the whole text, with no prefix.
    EXPECT_EQ(UpdateError::notConfigured("m").description(), "m");
    EXPECT_EQ(UpdateError(Case::extractedBundleUnsafe).description(), "The update archive contains an unsafe file layout.");
    EXPECT_EQ(UpdateError(Case::busy).description(), "Another update operation is already running.");
    // Equality is the case and the message, never the cause.
    EXPECT_EQ(UpdateError::downloadFailed("x", {28, 0}), UpdateError::downloadFailed("x"));
    // The same message under another case is still a different error.
    EXPECT_NE(UpdateError::downloadFailed("x"), UpdateError::extractionFailed("x"));
}

}  // namespace
}  // namespace velmora
