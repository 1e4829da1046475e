/*
 * Tests json::parse, json::write and the helpers around them, largely by using the JSON library
 * behind Json as the reference. The same text goes through both parsers, or the same value through
 * both writers, and the results must agree in value, kind and bytes. Other tests cover refusals:
 * malformed text, too much nesting, repeated names on request, invalid UTF-8 and non-finite
 * numbers. The last ones cover making room in an object and the typed accessors, which report a
 * mismatch instead of converting.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Json.h"

namespace velmora {
namespace {

TEST(JsonParse, AcceptsValidTextAndKeepsMemberOrder) {
    // The text is already compact, so writing the parsed value must return the same bytes. "z"
    // stands before "a" to show that members are not sorted.
    auto v = json::parse(R"({"z":1,"a":[true,null,"x\"]"],"m":{"k":-2.5}})");
    ASSERT_TRUE(v);
    EXPECT_EQ(json::write(*v).value(), R"({"z":1,"a":[true,null,"x\"]"],"m":{"k":-2.5}})");
}

TEST(JsonParse, RefusesBadInputWithoutCrashing) {
    // The brackets balance, so nothing but the depth can refuse this text. A parser that recursed
    // once per level without a limit could exhaust the stack here.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string deepObjects = [] {
        std::string s;
        for (int i = 0; i < 50000; ++i) s += "{\"a\":";
        s += "1";
        s += std::string(50000, '}');
        return s;
    }();
    struct Case {
        const char* name;
        std::string text;
    };
    // The cases holding a NUL give their length explicitly, because building a string from a bare
    // literal stops at the first NUL. "{}\0" would shrink to "{}", which is valid, and the case
    // would no longer test anything.
    const Case cases[] = {
        {"empty", ""},
        {"trailing garbage", "{} x"},
        {"two values", "1 2"},
        {"unterminated", "{\"a\":"},
        {"single quotes", "{'a':1}"},
        {"comment", "{/*c*/}"},
        {"deep arrays", deep},
        {"deep objects", deepObjects},
        {"invalid UTF-8 in string", "\"\xC3\x28\""},
        {"overlong UTF-8", "\"\xC0\xAF\""},
        {"encoded surrogate", "\"\xED\xA0\x80\""},
        {"lone escaped surrogate", "\"\\ud800\""},
        {"truncated UTF-8", "\"\xE2\x82\""},
        {"raw byte outside string", "[1,\xFF]"},
        {"control char in string", "\"a\nb\""},
        {"NUL after the value", std::string("{}\0", 3)},
        {"garbage after a NUL", std::string("[1]\0[2]", 7)},
        {"NUL inside a string", std::string("\"a\0b\"", 5)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(json::parse(c.text)) << c.name;
    }
}

TEST(JsonParse, DepthLimitCountsOnlyRealNesting) {
    // Each open array or object counts as one level and a scalar as none: three brackets around 1
    // fit a limit of 3, a fourth does not. An empty container counts as well, so swapping the
    // innermost 1 for {} takes the object case from three levels to four. A limit of 0 therefore
    // admits scalars only.
    EXPECT_TRUE(json::parse("[[[1]]]", 3));
    EXPECT_FALSE(json::parse("[[[[1]]]]", 3));
    EXPECT_TRUE(json::parse("[{\"a\":{\"b\":1}}]", 3));
    EXPECT_FALSE(json::parse("[{\"a\":{\"b\":{}}}]", 3));
    EXPECT_TRUE(json::parse("7", 0));
    EXPECT_FALSE(json::parse("[]", 0));
    // Brackets and escaped quotes inside strings do not count.
    EXPECT_TRUE(json::parse(R"(["[[[[[[", "\"[[[[[[[[", "\\", "{{{{{{"])", 2));
    // An escaped backslash before the closing quote ends the string.
    EXPECT_FALSE(json::parse(R"(["\\", [[[1]]]])", 3));
}

// Many members, some of them repeated after the parse has started indexing
// the object's names: a name again early, one in the middle, and the last.
std::string wideObjectWithRepeats(int members) {
    std::string text = "{";
    // 7919 is prime, so for a count that is not a multiple of it the product modulo the count
    // yields each name once, out of numeric order. With 16 members the names run m0, m15, m14 and
    // so on.
    for (int i = 0; i < members; ++i) text += "\"m" + std::to_string((i * 7919) % members) + "\":" + std::to_string(i) + ",";
    // The nested object repeats "m1" within itself. That repeat must resolve to 3 in its own scope
    // and leave the outer "m1" at "again".
    text += "\"m1\":\"again\",\"m" + std::to_string(members / 2) + "\":{\"nested\":[1,{\"m1\":2,\"m1\":3}]},";
    text += "\"m" + std::to_string(members - 1) + "\":null}";
    return text;
}

TEST(JsonParse, BuildsWhatTheLibrarysOwnParseBuilds) {
    // Member order, repeated names (the last value in the place of the
    // first), containers replacing scalars and the reverse, at every size,
    // below and above the point where names are indexed.
    std::string manyRepeats = "{";
    // Twenty names cycle ten times. "k0" is set at 0, 20, 40 and so on, so it must end as 180
    // while still standing first.
    for (int i = 0; i < 200; ++i) manyRepeats += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
    manyRepeats += "\"end\":true}";
    const std::string texts[] = {
        R"({"b":1,"a":2,"b":3})",
        R"({"a":{"x":1},"a":2,"c":[1],"c":{"y":[]}})",
        R"([{"a":1,"a":{"a":1,"a":2}},{"a":[{"b":1,"b":2}]}])",
        R"({"":1,"\u0000":2,"":3,"\u00e9":4,"é":5})",
        R"("just a string")",
        "-12.5e3",
        "[]",
        "{}",
        manyRepeats,
        wideObjectWithRepeats(15),
        wideObjectWithRepeats(16),
        wideObjectWithRepeats(17),
        wideObjectWithRepeats(5000),
    };
    for (const auto& text : texts) {
        // The library's parse throws on malformed text, so this list can hold valid texts only.
        const Json library = Json::parse(text);
        const auto ours = json::parse(text);
        ASSERT_TRUE(ours) << text.substr(0, 80);
        EXPECT_EQ(*ours, library) << text.substr(0, 80);
        // Comparing the written text catches what equality lets pass, such as 1 against 1.0.
        EXPECT_EQ(json::write(*ours), json::write(library)) << text.substr(0, 80);
    }
}

// Equal values with equal kinds all the way down: the library's equality
// takes 1 (unsigned) and 1 (signed) for the same, callers' accessors do not.
void expectSameKinds(const Json& ours, const Json& library, const std::string& where) {
    // A failed ASSERT leaves only this call, and the callers carry on with the next member. Each
    // level therefore checks type and size again before it touches any children.
    ASSERT_EQ(ours.type(), library.type()) << where;
    if (ours.is_object()) {
        // The loop below tests only the library's iterator for the end, so equal sizes are what
        // keep the other one in range. Walking both in step also makes member order part of the
        // comparison.
        ASSERT_EQ(ours.size(), library.size()) << where;
        auto a = ours.begin();
        for (auto b = library.begin(); b != library.end(); ++a, ++b) {
            ASSERT_EQ(a.key(), b.key()) << where;
            expectSameKinds(a.value(), b.value(), where + "." + a.key());
        }
    } else if (ours.is_array()) {
        ASSERT_EQ(ours.size(), library.size()) << where;
        for (std::size_t i = 0; i < ours.size(); ++i) expectSameKinds(ours[i], library[i], where + "[" + std::to_string(i) + "]");
    } else {
        EXPECT_EQ(ours, library) << where;
    }
}

TEST(JsonParse, EveryShapeOfTextReadsAsTheLibraryReadsIt) {
    // Common replies, and texts that sit at the edges of what is read
    // directly: integer widths and signs, escapes, \u escapes, fractions,
    // exponents, a byte order mark, many members, deep nesting, white space.
    std::string wide = "{";
    for (int i = 0; i < 70; ++i) wide += "\"w" + std::to_string(i) + "\":" + std::to_string(i) + (i < 69 ? "," : "}");
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += "[";
    deep += "1";
    for (int i = 0; i < 100; ++i) deep += "]";
    // Members holding containers and long strings, past each growth of an
    // object's room.
    std::string nested = "{";
    for (int i = 0; i < 20; ++i) {
        nested += "\"m" + std::to_string(i) + "\":{\"k\":[" + std::to_string(i) + ",\"" + std::string(40, 'a' + i % 26) +
                  "\"],\"o\":{\"s\":\"" + std::string(30, 'z') + "\"}}" + (i < 19 ? "," : "}");
    }
    const std::string texts[] = {
        nested,
        R"({"user":{"id":"5b0e3a52-7c1f-4d1e-9a59-4f2d3c1b8e01","email":"tester@velmora.test"}})",
        R"({"authenticated":true,"user":null,"items":[1,-2,0,[],{}],"n":false})",
        " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } }\n ",
        "0",
        "-1",
        "18446744073709551615",
        "-9223372036854775808",
        "999999999999999999",
        "1000000000000000000",
        "-999999999999999999",
        "-0",
        "1.5",
        "1e3",
        "-2E-2",
        R"(["a\"b\\c\/d\b\f\n\r\t", "é😀"])",
        R"(["\u00e9\ud83d\ude00"])",
        R"({"\n":1,"\u006e":2})",
        "\xEF\xBB\xBF{\"bom\":1}",
        wide,
        deep,
        "[true,false,null]",
        R"({"a":{"b":{"c":{"d":[{"e":"f"}]}}}})",
    };
    for (const auto& text : texts) {
        const Json library = Json::parse(text);
        // The explicit limit of 200 leaves space for the text nested 100 deep, so the comparison
        // does not hinge on the default limit.
        const auto ours = json::parse(text, 200);
        ASSERT_TRUE(ours) << text.substr(0, 80);
        expectSameKinds(*ours, library, text.substr(0, 40));
        EXPECT_EQ(json::write(*ours), json::write(library)) << text.substr(0, 80);
    }
    // Faults in the shape that is read directly are still refused.
    const char* refused[] = {
        "01", "-", "--1", "+1", "1.", "[1,]", "[,1]", "[1 2]", "{\"a\":1,}", "{\"a\" 1}", "{\"a\":}", "{a:1}",
        "{\"a\":1}}", "[1]]", "tru", "nul", "falsey", "\"abc", "\"a\\x\"", "\"tab\there\"", "[\"a\"", "{\"a\":[}",
        "1 2", "[01]", "[-]", "[1e]", "\u00a0[]",
    };
    // The last text starts with a no-break space, which JSON does not count as white space.
    for (const char* text : refused) {
        EXPECT_FALSE(json::parse(text)) << text;
    }
}

TEST(JsonParse, RepeatedNamesAreRefusedOnlyWhenAsked) {
    const json::ParseOptions strict{.rejectDuplicateNames = true};
    // A repeat at any depth, before and after names are indexed, and names
    // equal only once their escapes are read.
    const std::string refused[] = {
        R"({"b":1,"a":2,"b":3})",
        R"([{"a":1},{"x":{"a":1,"a":2}}])",
        R"({"a":1,"a":2})",
        wideObjectWithRepeats(15),
        wideObjectWithRepeats(5000),
    };
    // Each text is parsed a second time without the option. Its success there shows that the
    // repeated name alone caused the refusal.
    for (const auto& text : refused) {
        EXPECT_FALSE(json::parse(text, strict)) << text.substr(0, 80);
        EXPECT_TRUE(json::parse(text)) << text.substr(0, 80);
    }
    // The same name in sibling or nested objects is no repeat.
    const auto fine = json::parse(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", strict);
    ASSERT_TRUE(fine);
    EXPECT_EQ((*fine)["b"][1]["a"], 2);
    // The depth limit still holds beside it.
    EXPECT_FALSE(json::parse("[[[1]]]", json::ParseOptions{.maxDepth = 2, .rejectDuplicateNames = true}));
}

TEST(JsonWrite, RefusesInvalidUtf8AndNonFiniteNumbers) {
    // The byte 0xFF cannot occur in UTF-8. The next case puts a lead byte without its continuation
    // inside an array inside an object, so the check has to reach nested strings.
    EXPECT_FALSE(json::write(Json("\xFF")));
    EXPECT_FALSE(json::write(Json{{"a", Json::array({1, "ok", "\xC3"})}}));
    // JSON has no spelling for NaN or infinity. The library's dump would write null for them, so
    // here json::write is stricter than the library.
    EXPECT_FALSE(json::write(Json(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_FALSE(json::write(Json::array({1.0, std::numeric_limits<double>::infinity()})));
    EXPECT_EQ(json::write(Json{{"b", "é"}, {"a", 1}}).value(), "{\"b\":\"é\",\"a\":1}");
    EXPECT_FALSE(json::write(Json{{"ok", 1}, {"\xED\xA0\x80", 2}})) << "a key with a lone surrogate";
    EXPECT_FALSE(json::write(Json::array({"\xC0\xAF"}))) << "an overlong form";
}

// The writer must give exactly the library's compact text wherever the library
// succeeds: stored files and peers read what it wrote before.
TEST(JsonWrite, MatchesTheLibrarysCompactText) {
    std::string controls;
    // All 32 control characters, NUL included, are pushed one by one.
    for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
    Json manyRecords = Json::array();
    for (int i = 0; i < 500; ++i) manyRecords.push_back(Json{{"stage", "s" + std::to_string(i)}, {"n", i}});
    const Json cases[] = {
        Json(nullptr),
        Json(true),
        Json(false),
        Json(0),
        Json(std::numeric_limits<std::int64_t>::min()),
        Json(std::numeric_limits<std::uint64_t>::max()),
        Json(-2.5),
        Json(3.0),
        Json(1e300),
        Json(-0.0),
        Json(0.1),
        Json(""),
        Json(controls + "\x7F\"\\/"),
        Json("tab\tquote\"end"),
        Json("日本語 é 😀"),
        Json::array(),
        Json::object(),
        Json::array({Json::array(), Json::object(), Json::array({1, Json::array({2})})}),
        Json{{"z", 1}, {"a\n", Json{{"", nullptr}}}, {"m", Json::array({"x", 1.5, false})}},
        Json::binary({1, 2, 3}, 7),
        Json(std::string(5000, 'a') + "\n\"" + std::string(3000, '\x01')),
        Json(std::string(4095, 'a') + "é" + std::string(4094, '\x02') + "😀"),
        manyRecords,
    };
    for (const Json& value : cases) {
        // An indent of -1 gives compact text, false leaves non-ASCII characters as UTF-8, and
        // strict makes the library throw on invalid UTF-8 rather than replace it.
        const std::string expected = value.dump(-1, ' ', false, Json::error_handler_t::strict);
        auto written = json::write(value);
        ASSERT_TRUE(written) << expected;
        EXPECT_EQ(*written, expected);
        // Starting from existing text shows that appendTo adds at the end and neither clears nor
        // overwrites the buffer.
        std::string appended = "prefix(";
        ASSERT_TRUE(json::appendTo(appended, value));
        EXPECT_EQ(appended, "prefix(" + expected);
        // appendString takes a bare string and must quote and escape it just as a Json string is
        // written.
        if (value.is_string()) {
            std::string string = "prefix(";
            ASSERT_TRUE(json::appendString(string, value.get_ref<const std::string&>()));
            EXPECT_EQ(string, "prefix(" + expected);
        }
    }
    // Many small pieces appended to one text, as a writer of a larger text does.
    std::string pieces = "[";
    std::string expected = "[";
    for (int i = 0; i < 2000; ++i) {
        // The text length cycles from 0 to 299, so the pieces end at many different offsets in the
        // growing buffer.
        const Json piece{{"n", i}, {"s", std::string(static_cast<std::size_t>(i % 300), 'x')}};
        if (i != 0) {
            pieces.push_back(',');
            expected.push_back(',');
        }
        ASSERT_TRUE(json::appendTo(pieces, piece));
        expected += piece.dump();
    }
    EXPECT_EQ(pieces, expected);
}

TEST(JsonWrite, RefusalLeavesTheBufferAsItWasAndDeepNestingIsRefused) {
    std::string out = "kept";
    // Member "a" is valid and comes first, so the fault shows up only at "b". Anything appended by
    // then has to be taken back.
    EXPECT_FALSE(json::appendTo(out, Json{{"a", "fine"}, {"b", "\xFF"}}));
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(json::appendString(out, "fine \xC3"));
    EXPECT_EQ(out, "kept");

    Json deep = 1;
    // Each round moves the value into a new one-element array, so adding a level costs the same at
    // any depth. A copy would walk the whole nest each time.
    for (int i = 0; i < 20000; ++i) {
        Json wrapper = Json::array();
        wrapper.push_back(std::move(deep));
        deep = std::move(wrapper);
    }
    EXPECT_FALSE(json::write(deep));
    // Tearing the value down recurses too; flatten it first.
    while (deep.is_array() && !deep.empty()) {
        // The child is moved out before its parent is replaced. The parent then holds just a null,
        // so destroying it goes one level deep instead of thousands.
        Json inner = std::move(deep[0]);
        deep = std::move(inner);
    }
}

TEST(JsonBuild, MakeRoomKeepsEveryMemberInOrderAndMovesLargeValues) {
    // Objects of generated members, each with a large text whose buffer must
    // be moved, not copied, when the object gets its room.
    for (int size : {0, 1, 2, 7, 33}) {
        Json object = Json::object();
        for (int i = 0; i < size; ++i) {
            // The numeric suffix keeps names unique even if the scrambled part repeats. At 64
            // characters or more the text lies outside the string object in common library
            // implementations; a short text stored inside the object would change address even
            // when moved.
            object["m" + std::to_string((i * 7919) % 1000) + "_" + std::to_string(i)] = std::string(64 + i, 'a' + i % 26);
        }
        const Json before = object;
        std::vector<const char*> buffers;
        // These addresses are taken before the object gets its room. A moved string keeps its
        // buffer, while a copied one gets a new address.
        for (const auto& [name, value] : object.items()) buffers.push_back(value.get_ref<const std::string&>().data());
        json::makeRoom(object, 3);
        EXPECT_EQ(object.dump(), before.dump()) << size;
        // The second argument is the number of further members to make room for, on top of those
        // present: 33 members need a capacity of at least 36.
        EXPECT_GE(object.get_ref<const Json::object_t&>().capacity(), static_cast<std::size_t>(size) + 3);
        std::size_t i = 0;
        for (const auto& [name, value] : object.items()) {
            EXPECT_EQ(value.get_ref<const std::string&>().data(), buffers[i++]) << "member " << name << " was copied";
        }
    }
    // Anything but an object must come through unchanged; in particular, null must not turn into
    // an empty object.
    for (Json other : {Json(), Json::array({1, 2}), Json("text"), Json(5)}) {
        const Json before = other;
        json::makeRoom(other, 2);
        EXPECT_EQ(other, before);
    }
}

TEST(JsonAccess, RefusesMismatchedTypes) {
    const auto obj = json::parse(R"({
        "str": "5", "t": true, "f": false, "int": 7, "neg": -3, "whole": 3.0, "frac": 2.5,
        "big": 18446744073709551615, "huge": 1e300, "nul": null, "arr": [1], "obj": {"x": 1}
    })").value();

    // One row holds what every accessor should return for a key. An empty optional or a false flag
    // means that the accessor must refuse the value.
    struct Case {
        const char* key;
        std::optional<std::string> str;
        std::optional<bool> boolean;
        std::optional<std::int64_t> integer;
        std::optional<double> number;
        bool isObject, isArray;
    };
    // 3.0 reads as the integer 3 because it has no fraction, while 2.5 reads only as a number. The
    // value of "big" is beyond the signed 64-bit range, so integer refuses it and number returns
    // the nearest double. The string "5" is not converted, and an absent key gives the same
    // results as null.
    const Case cases[] = {
        {"str", "5", {}, {}, {}, false, false},
        {"t", {}, true, {}, {}, false, false},
        {"f", {}, false, {}, {}, false, false},
        {"int", {}, {}, 7, 7.0, false, false},
        {"neg", {}, {}, -3, -3.0, false, false},
        {"whole", {}, {}, 3, 3.0, false, false},
        {"frac", {}, {}, {}, 2.5, false, false},
        {"big", {}, {}, {}, 18446744073709551615.0, false, false},
        {"huge", {}, {}, {}, 1e300, false, false},
        {"nul", {}, {}, {}, {}, false, false},
        {"arr", {}, {}, {}, {}, false, true},
        {"obj", {}, {}, {}, {}, true, false},
        {"missing", {}, {}, {}, {}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::string(obj, c.key), c.str) << c.key;
        EXPECT_EQ(json::boolean(obj, c.key), c.boolean) << c.key;
        EXPECT_EQ(json::integer(obj, c.key), c.integer) << c.key;
        EXPECT_EQ(json::number(obj, c.key), c.number) << c.key;
        // object and array return a pointer, which is null when the key is absent or holds another
        // kind.
        EXPECT_EQ(json::object(obj, c.key) != nullptr, c.isObject) << c.key;
        EXPECT_EQ(json::array(obj, c.key) != nullptr, c.isArray) << c.key;
    }
    // Lookups on a non-object find nothing.
    const Json arr = Json::array({1});
    // The array does have an element at index 0, but "0" is looked up as a member name and must
    // not be taken for an index.
    EXPECT_EQ(json::member(arr, "0"), nullptr);
    EXPECT_FALSE(json::string(Json("s"), "s"));
}

}  // namespace
}  // namespace velmora
