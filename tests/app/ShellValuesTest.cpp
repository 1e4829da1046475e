// Launch background, page zoom, preferred languages.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/LaunchBackground.h"
#include "app/PageZoom.h"
#include "interfaces/PreferredLanguages.h"
#include "support/TempDir.h"

namespace velmora::app {
namespace {

// Parsing either yields three channels or nothing. The prefix must be exactly "rgb(" at the start,
// in lower case, and what counts is the number of pieces that parse: "rgb(1.2.3, 2, 3, 4)" loses
// its first piece and is left with 2, 3, 4, while "rgb(1, 2, 3, 4)" has one too many.
TEST(LaunchBackground, OnlyOpaqueRgbTextsWithThreeChannelsInRangeParse) {
    struct Case {
        const char* text;
        std::optional<std::array<double, 3>> expected;
    };
    const Case cases[] = {
        {"rgb(20, 22, 24)", std::array<double, 3>{20, 22, 24}},
        {"rgb(0,0,0)", std::array<double, 3>{0, 0, 0}},
        {"rgb(255, 255, 255)", std::array<double, 3>{255, 255, 255}},
        {"rgb(10.5, 20, 30)", std::array<double, 3>{10.5, 20, 30}},
        {"rgb(1., .5, 3)", std::array<double, 3>{1, 0.5, 3}},
        {"rgba(20, 22, 24, 0)", std::nullopt},
        {"rgba(0, 0, 0, 0)", std::nullopt},
        {"RGB(1, 2, 3)", std::nullopt},
        {" rgb(1, 2, 3)", std::nullopt},
        {"rgb(256, 0, 0)", std::nullopt},
        {"rgb(1, 2)", std::nullopt},
        {"rgb(1, 2, 3, 4)", std::nullopt},
        {"rgb(1.2.3, 2, 3, 4)", std::array<double, 3>{2, 3, 4}},  // an unparsable piece is skipped
        {"rgb(-1, 2, 3)", std::array<double, 3>{1, 2, 3}},        // "-" splits, it is no sign
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(launch_background::parse(c.text), c.expected);
    }
}

TEST(LaunchBackground, StoredColourOrDefault) {
    using launch_background::colourFromStored;
    // No stored value gives the default colour, and so does a malformed one below; a partly valid
    // array is not patched up.
    EXPECT_EQ(colourFromStored(std::nullopt), 0xF9F9F7u);
    // The channels are packed as 0xRRGGBB: 20, 22 and 24 are 0x14, 0x16 and 0x18.
    EXPECT_EQ(colourFromStored(Json::array({20, 22, 24})), 0x141618u);
    // Fractions are rounded, not cut off: 22.4 becomes 22 (0x16) and 24.6 becomes 25 (0x19).
    EXPECT_EQ(colourFromStored(Json::array({20.0, 22.4, 24.6})), 0x141619u);
    EXPECT_EQ(colourFromStored(Json::array({20, 22})), 0xF9F9F7u);
    EXPECT_EQ(colourFromStored(Json::array({20, 22, "24"})), 0xF9F9F7u);
    EXPECT_EQ(colourFromStored(Json::array({20, 22, true})), 0xF9F9F7u);
    EXPECT_EQ(colourFromStored(Json("rgb(1,2,3)")), 0xF9F9F7u);
}

TEST(LaunchBackground, RememberStoresOnlyParsableColours) {
    testing::TempDir dir;
    UserDefaults defaults(dir.path() / "defaults.json");
    launch_background::remember(defaults, "rgb(20, 22, 24)");
    // Order matters: these two unparsable texts come after a good one, and must neither overwrite
    // nor remove it.
    launch_background::remember(defaults, "rgba(0, 0, 0, 0)");
    launch_background::remember(defaults, "");
    auto stored = defaults.value(launch_background::kDefaultsKey);
    ASSERT_TRUE(stored);
    EXPECT_EQ(launch_background::colourFromStored(stored), 0x141618u);
}

TEST(PageZoom, MenuStepsClampAndRound) {
    struct Case {
        double value;
        double expected;
    };
    // Steps land on one decimal between 0.5 and 2.0, with halves going up: 1.25 gives 1.3.
    // Rounding also absorbs floating-point drift, since 1.1 + 0.1 is slightly more than 1.2 and
    // would otherwise build up over repeated steps.
    const Case cases[] = {
        {2.1, 2.0}, {2.0 + 0.1, 2.0}, {0.5 - 0.1, 0.5}, {0.55 - 0.1, 0.5}, {0.5, 0.5}, {1.0 + 0.1, 1.1},
        {1.1 + 0.1, 1.2}, {0.96, 1.0}, {0.95, 1.0}, {1.25, 1.3}, {-3, 0.5}, {100, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_DOUBLE_EQ(page_zoom::applied(c.value), c.expected);
    }
}

TEST(PageZoom, StoredValuesAreClampedWithoutRounding) {
    EXPECT_DOUBLE_EQ(page_zoom::fromStored(std::nullopt), 1.0);
    // A stored 1.37 stays as it is, whereas a menu step would make it 1.4.
    EXPECT_DOUBLE_EQ(page_zoom::fromStored(Json(1.37)), 1.37);
    EXPECT_DOUBLE_EQ(page_zoom::fromStored(Json(0.1)), 0.5);
    EXPECT_DOUBLE_EQ(page_zoom::fromStored(Json(9)), 2.0);
    // A number written as a string, or a boolean, is not converted; the zoom falls back to 1.0.
    EXPECT_DOUBLE_EQ(page_zoom::fromStored(Json("1.5")), 1.0);
    EXPECT_DOUBLE_EQ(page_zoom::fromStored(Json(true)), 1.0);
}

TEST(PreferredLanguages, FromTheLocaleEnvironment) {
    // Looks variables up in a map in place of the process environment, so the results don't depend
    // on the machine's locale. A name not in the map counts as unset.
    auto languages = [](std::map<std::string, std::string> env) {
        return preferredLanguages([&](const char* name) -> std::optional<std::string> {
            auto it = env.find(name);
            if (it == env.end()) return std::nullopt;
            return it->second;
        });
    };
    // LANGUAGE is a colon-separated list in order of preference and outranks LANG, so de_DE does
    // not appear.
    EXPECT_EQ(languages({{"LANGUAGE", "zh_CN:en_US"}, {"LANG", "de_DE.UTF-8"}}),
              (std::vector<std::string>{"zh_CN", "en_US"}));
    EXPECT_EQ(languages({{"LANG", "en_GB.UTF-8"}}), (std::vector<std::string>{"en_GB"}));
    // LC_ALL outranks LANG, and both the encoding and the "@" modifier are cut off.
    EXPECT_EQ(languages({{"LC_ALL", "zh_TW.UTF-8@x"}, {"LANG", "en_GB.UTF-8"}}), (std::vector<std::string>{"zh_TW"}));
    // The C locale names no language, so the result is empty, as with no variables at all.
    EXPECT_EQ(languages({{"LANG", "C.UTF-8"}}), (std::vector<std::string>{}));
    EXPECT_EQ(languages({}), (std::vector<std::string>{}));
}

}  // namespace
}  // namespace velmora::app
