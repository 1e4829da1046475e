/*
 * Checks hashing, signature checking, text encodings, random bytes and UUIDs. Hashes and
 * signatures are held against fixed answers, encodings against round trips and tables of malformed
 * input, and random output against its length, shape and lack of repeats. Decoders return an
 * optional, so a refusal is told apart from an empty result.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/Crypto.h"
#include "base/Uuid.h"

namespace velmora {
namespace {

TEST(Crypto, Sha256KnownAnswers) {
    EXPECT_EQ(crypto::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(crypto::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The raw digest is 32 bytes, half the length of the 64 hex digits above.
    EXPECT_EQ(crypto::sha256("abc").size(), 32u);
}

// RFC 8032, test 2 (one-byte message).
TEST(Crypto, Ed25519Verify) {
    const std::string key =
        crypto::hexDecode("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c").value();
    const std::string msg = crypto::hexDecode("72").value();
    const std::string sig = crypto::hexDecode(
                                "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
                                "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00")
                                .value();
    EXPECT_TRUE(crypto::ed25519Verify(key, msg, sig));
    // The letter s is 0x73 and the signed byte is 0x72, so a single changed bit in the message
    // must fail, as must a single changed bit in the signature below.
    EXPECT_FALSE(crypto::ed25519Verify(key, "s", sig));
    std::string badSig = sig;
    badSig[10] ^= 1;
    EXPECT_FALSE(crypto::ed25519Verify(key, msg, badSig));
    // Dropping the first byte leaves a 31-byte key or a 63-byte signature; a wrong length yields
    // false, as do empty arguments.
    EXPECT_FALSE(crypto::ed25519Verify(key.substr(1), msg, sig));
    EXPECT_FALSE(crypto::ed25519Verify(key, msg, sig.substr(1)));
    EXPECT_FALSE(crypto::ed25519Verify("", "", ""));
}

TEST(Crypto, Base64RoundTripsEveryLength) {
    // The byte is appended after the checks, so lengths 0 to 69 are tried, with each remainder by
    // three and thus each padding form. The step 37 is odd, so the 70 byte values differ, and many
    // of them are above 127.
    std::string bytes;
    for (int i = 0; i < 70; ++i) {
        EXPECT_EQ(crypto::base64Decode(crypto::base64Encode(bytes)).value(), bytes);
        EXPECT_EQ(crypto::base64UrlDecode(crypto::base64UrlEncode(bytes)).value(), bytes);
        bytes += static_cast<char>(i * 37 + 250);
    }
    // These three bytes split into the six-bit groups 62, 63, 62, 63, the two values where the
    // alphabets differ.
    EXPECT_EQ(crypto::base64Encode("\xfb\xff\xbf"), "+/+/");
    EXPECT_EQ(crypto::base64UrlEncode("\xfb\xff\xbf"), "-_-_");
    EXPECT_EQ(crypto::base64Encode("ab"), "YWI=");
    EXPECT_EQ(crypto::base64UrlEncode("ab"), "YWI");
}

TEST(Crypto, Base64DecodingIsStrict) {
    struct Case {
        const char* text;
        std::optional<std::string> standard;
        std::optional<std::string> url;
    };
    // An empty pair of braces means refused, while an empty string is a successful decoding of
    // nothing. The standard form demands its padding and the URL form refuses any, so YWI= and YWI
    // each pass in one column only. A lone Y carries just six bits, too few for a byte.
    const Case cases[] = {
        {"", "", ""},
        {"YWJj", "abc", "abc"},
        {"YWI=", "ab", {}},
        {"YQ==", "a", {}},
        {"YWI", {}, "ab"},
        {"YQ", {}, "a"},
        {"Y", {}, {}},
        {"YQ=", {}, {}},
        {"YQ===", {}, {}},
        {"Y===", {}, {}},
        {"====", {}, {}},
        {"YW=j", {}, {}},
        {"YW I=", {}, {}},
        {"YWJj\n", {}, {}},
        {" YWJj", {}, {}},
        {"+/+/", "\xfb\xff\xbf", {}},
        {"-_-_", {}, "\xfb\xff\xbf"},
        {"YW*j", {}, {}},
        {"YWJj=", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crypto::base64Decode(c.text), c.standard) << "standard: " << c.text;
        EXPECT_EQ(crypto::base64UrlDecode(c.text), c.url) << "url: " << c.text;
    }
}

TEST(Crypto, HexAndRandom) {
    // The explicit length is needed because the first byte is NUL, at which a plain literal would
    // end.
    EXPECT_EQ(crypto::hexEncode(std::string("\x00\xab\xff", 3)), "00abff");
    EXPECT_EQ(crypto::hexDecode("00ABff").value(), std::string("\x00\xab\xff", 3));
    EXPECT_FALSE(crypto::hexDecode("abc"));
    EXPECT_FALSE(crypto::hexDecode("0g"));
    EXPECT_EQ(crypto::randomBytes(33).size(), 33u);
    // The argument counts bytes, and each byte gives two hex digits.
    EXPECT_EQ(crypto::randomHex(16).size(), 32u);
    EXPECT_NE(crypto::randomHex(16), crypto::randomHex(16));

    std::string secret = "hunter2-but-longer-than-small-string-buffer";
    crypto::wipe(secret);
    EXPECT_TRUE(secret.empty());
}

TEST(Uuid, MakesLowerCaseVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string u = uuid::make();
        // Stops the test on a malformed value, so that the indexing below stays within the string.
        ASSERT_TRUE(uuid::isValid(u)) << u;
        // Index 14 opens the third group and holds the version; index 19 opens the fourth, whose
        // top bits 10 allow only 8, 9, a or b.
        EXPECT_EQ(u[14], '4');
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
        EXPECT_EQ(uuid::parse(u).value(), u);
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, ParsesOnlyTheCanonicalShape) {
    EXPECT_EQ(uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E").value(), "0f8fad5b-d9cb-469f-a165-70867728950e");
    // The refused texts lack hyphens, wear braces, are one digit short or long, or hold an
    // underscore, a g or a space where something else belongs.
    for (const char* bad : {"", "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                            "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5b-d9cb-469f-a165-70867728950e0",
                            "0f8fad5b-d9cb-469f-a165_70867728950e", "0f8fad5g-d9cb-469f-a165-70867728950e",
                            " f8fad5b-d9cb-469f-a165-70867728950e"}) {
        EXPECT_FALSE(uuid::isValid(bad)) << bad;
        EXPECT_FALSE(uuid::parse(bad)) << bad;
    }
}

}  // namespace
}  // namespace velmora
