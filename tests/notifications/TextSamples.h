// Text that is cut at user-perceived characters: repeated units and clusters
// of more than one code point.
#pragma once

#include <string>

namespace velmora::testing {

inline std::string repeat(const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

// 👩‍👩‍👧‍👦: four emoji joined by ZWJ, one character.
inline const std::string kFamily =
    "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6";
// e + combining acute, one character.
inline const std::string kEAcute = "e\xCC\x81";

}  // namespace velmora::testing
