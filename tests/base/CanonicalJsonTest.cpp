/*
 * Pins the exact text of the canonical JSON writer, and the digests and idempotency keys built on
 * hashing. Tables of JSON text are parsed first and then written, so they cover how numbers are
 * read as well. Values that JSON text can't carry, such as infinities or broken UTF-8, are built
 * directly as Json. Texts are compared byte for byte, since one changed byte gives a different
 * digest.
 */
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/CanonicalJson.h"
#include "base/Json.h"

namespace velmora {
namespace {

// Parses and writes in one step for the tables below. A failure is reported but doesn't stop the
// test: unreadable input is replaced by null, and a failed write returns an empty string, which
// then also fails the caller's comparison.
std::string canonicalOf(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    auto written = canonical::canonicalJson(value.value_or(Json()));
    EXPECT_TRUE(written) << text;
    return written ? *written : std::string();
}

// Vectors a peer computes too: any difference here is a digest the service
// would refuse.
TEST(CanonicalJson, AgreedVectors) {
    struct Case {
        const char* input;
        const char* text;
        const char* sha;
    };
    // The first vector covers key order and the escaped slash, the second a fraction and a
    // negative zero, which is written as 0.
    const Case cases[] = {
        {R"({"b":1,"a":[true,null,"x/y"]})", R"({"a":[true,null,"x\/y"],"b":1})",
         "00031856537ccfa9322d221754e4f2a091a101153b0c4d42c01335125e8ee34a"},
        {R"({"path":"/tmp/a b","n":[1,2.5,-0.0]})", R"({"n":[1,2.5,0],"path":"\/tmp\/a b"})",
         "58b3220974cb5c0a48451fc1f2acc51d3fad4155e80ca97ef7679417d34e585a"},
    };
    for (const Case& c : cases) {
        // The text is compared before the digest, so a failure shows whether the form or only the
        // hash differs.
        EXPECT_EQ(canonicalOf(c.input), c.text);
        auto digest = canonical::canonicalInputDigest(*json::parse(c.input));
        ASSERT_TRUE(digest);
        EXPECT_EQ(*digest, c.sha);
    }
}

TEST(CanonicalJson, NumbersAreWrittenAsECMAScriptWritesThem) {
    struct Case {
        const char* input;  // as read from JSON
        const char* text;
    };
    // Integers go through a double as well: 9007199254740993 is 2^53 + 1, which a double can't
    // hold, so it comes out ending in 992. Plain digits are used below 1e21 and down to 0.000001;
    // outside that range an exponent is written, as 1e+21 and 1e-7 show.
    const Case cases[] = {
        {"5.0", "5"},
        {"123e-20", "1.23e-18"},
        {"1e21", "1e+21"},
        {"1e16", "10000000000000000"},
        {"1e-7", "1e-7"},
        {"0.000001", "0.000001"},
        {"0.0000015", "0.0000015"},
        {"12345678901234567890", "12345678901234567000"},
        {"-12345678901234567890", "-12345678901234567000"},
        {"-9223372036854775808", "-9223372036854776000"},
        {"9007199254740993", "9007199254740992"},
        {"123456789012345680000", "123456789012345680000"},
        {"-1.5", "-1.5"},
        {"-0", "0"},
        {"-0.0", "0"},
        {"0", "0"},
        {"100", "100"},
        {"0.1", "0.1"},
        {"1.7976931348623157e308", "1.7976931348623157e+308"},
        {"5e-324", "5e-324"},
        {"-2.5e-8", "-2.5e-8"},
        {"1.25e+25", "1.25e+25"},
        {"999999999999999900000", "999999999999999900000"},
    };
    for (const Case& c : cases) EXPECT_EQ(canonicalOf(c.input), c.text) << c.input;

    // The writer gives the shortest digits that read back as the same double; this sum is not the
    // double nearest 0.3, so it needs all 17.
    EXPECT_EQ(canonical::canonicalJson(Json(0.1 + 0.2)).value(), "0.30000000000000004");
    EXPECT_EQ(json::ecmascriptNumber(-0.0).value(), "0");
    // JSON has no number for infinity, so there is no text to return.
    EXPECT_FALSE(json::ecmascriptNumber(std::numeric_limits<double>::infinity()));
}

TEST(CanonicalJson, KeysSortByUtf16CodeUnits) {
    // U+D7FF sorts below a surrogate pair, which sorts below U+E000..U+FFFF;
    // a key that is a prefix of another comes first.
    const Json value = Json{{"\xEE\x80\x80", 1},  // U+E000
                            {"\xF0\x9F\x98\x80", 2},  // U+1F600
                            {"\xEF\xBF\xBD", 3},  // U+FFFD
                            {"\xED\x9F\xBF", 4},  // U+D7FF
                            {"\xC3\xA9", 5},  // é
                            {"ab", 6},
                            {"a", 7},
                            {"z", 8},
                            {"", 9},
                            {"B", 10}};
    // U+1F600 is the pair D83D DE00 in UTF-16, and D83D is below E000, so it comes before U+E000.
    // By UTF-8 bytes the order would be the reverse, as F0 is above EE.
    EXPECT_EQ(canonical::canonicalJson(value).value(),
              "{\"\":9,\"B\":10,\"a\":7,\"ab\":6,\"z\":8,\"\xC3\xA9\":5,\"\xED\x9F\xBF\":4,"
              "\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1,\"\xEF\xBF\xBD\":3}");
    // Nested objects inside arrays are sorted too.
    EXPECT_EQ(canonicalOf(R"([{"y":{"d":1,"c":2},"x":[]}])"), R"([{"x":[],"y":{"c":2,"d":1}}])");
    // Objects whose members are already partly in order.
    const std::pair<const char*, const char*> ordered[] = {
        {R"({"a":1,"b":{"d":1,"c":2}})", R"({"a":1,"b":{"c":2,"d":1}})"},
        {R"({"a":1,"b":2,"d":3,"c":4})", R"({"a":1,"b":2,"c":4,"d":3})"},
        {R"({"c":1,"a":2,"b":3})", R"({"a":2,"b":3,"c":1})"},
        // In the order of their UTF-8 bytes, not of their UTF-16 code units.
        {"{\"\xEE\x80\x80\":1,\"\xF0\x9F\x98\x80\":2}", "{\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1}"},
    };
    // These inputs would expose a writer that skips sorting when the first keys look ordered, or
    // that takes byte order for the canonical order.
    for (const auto& [input, text] : ordered) EXPECT_EQ(canonicalOf(input), text) << input;
}

TEST(CanonicalJson, StringsEscapeOnlyWhatTheFormAsks) {
    struct Case {
        Json value;
        const char* text;
    };
    const Case cases[] = {
        {Json("\x1f"), R"("\u001f")"},
        {Json(std::string("a\0b", 3)), R"("a\u0000b")"},
        {Json("\x7f"), "\"\x7f\""},
        {Json("tab\there"), R"("tab\there")"},
        {Json("\b\f\n\r"), R"("\b\f\n\r")"},
        {Json("q\"b\\s/"), R"("q\"b\\s\/")"},
        {Json("\xC3\xA9 \xF0\x9F\x98\x80"), "\"\xC3\xA9 \xF0\x9F\x98\x80\""},
        {Json::object(), "{}"},
        {Json::array(), "[]"},
        {Json{{"a/b", "c"}}, R"({"a\/b":"c"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(canonical::canonicalJson(c.value).value(), c.text);
    // A single string follows the same escaping rules as a string inside a document, slash
    // included.
    EXPECT_EQ(canonical::jsonScalar("a/\"\xC3\xA9\t").value(), "\"a\\/\\\"\xC3\xA9\\t\"");
    // The byte FF can't occur in UTF-8, so the string is refused rather than repaired.
    EXPECT_EQ(canonical::jsonScalar("\xFF").error().code, "INVALID_JSON");
}

TEST(CanonicalJson, SolidusCanBeWrittenPlain) {
    canonical::CanonicalJsonOptions plain;
    // Only the slash is affected: keys are still sorted and 1.0 is still written as 1.
    plain.escapeSolidus = false;
    EXPECT_EQ(canonical::canonicalJson(*json::parse(R"({"u":"https://x/y","a":1.0})"), plain).value(),
              R"({"a":1,"u":"https://x/y"})");
}

TEST(CanonicalJson, ValuesWithoutACanonicalTextFail) {
    // NaN and the infinities have no JSON number, alone or nested. The byte FF is not UTF-8, the
    // key ED A0 80 encodes the lone surrogate U+D800, and binary values have no JSON form.
    const Json cases[] = {
        Json(std::numeric_limits<double>::quiet_NaN()),
        Json::array({1, std::numeric_limits<double>::infinity()}),
        Json{{"k", -std::numeric_limits<double>::infinity()}},
        Json("\xFF"),
        Json{{"\xED\xA0\x80", 1}},
        Json::binary({1, 2}),
    };
    // Each cause gives the same code and message, so a caller can't tell from the error which
    // value was bad. The digest fails with the same code instead of hashing a partial text.
    for (const Json& value : cases) {
        auto written = canonical::canonicalJson(value);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().code, "INVALID_JSON");
        EXPECT_EQ(written.error().message, "Tool input is invalid.");
        EXPECT_EQ(canonical::canonicalInputDigest(value).error().code, "INVALID_JSON");
    }
}

// The key is the name, a colon and the SHA-256 of the values. The name is not hashed, and the zero
// byte stands only between values: a lone abc is hashed as it is, while a and b are hashed as
// three bytes and so differ from ab.
TEST(CanonicalJson, IdempotencyKeysHashTheValuesJoinedByNul) {
    EXPECT_EQ(canonical::idempotencyKey("desktop-dispatch", {"a", "b"}),
              "desktop-dispatch:59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
    const std::vector<std::string> one = {"abc"};
    EXPECT_EQ(canonical::idempotencyKey("desktop-result", one), "desktop-result:" + canonical::sha256Hex("abc"));
    const std::vector<std::string> none;
    EXPECT_EQ(canonical::idempotencyKey("n", none), "n:" + canonical::sha256Hex(""));
}

// The options change nothing when left at their defaults: the compact
// writer stays what stored files were written with.
TEST(CanonicalJson, DefaultWriterIsUnchanged) {
    // The slash and 100.0 are where the two writers part: the canonical form would give x\/y and
    // 100, so a default that drifted towards it would show here.
    const Json value = *json::parse(R"({"b":"x/y","a":1.5e-7,"c":100.0})");
    EXPECT_EQ(json::write(value).value(), value.dump());
}

}  // namespace
}  // namespace velmora
