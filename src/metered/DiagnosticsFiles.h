// Internal to src/metered: small file helpers of the diagnostics store.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/PrivateFiles.h"
#include "base/Result.h"

namespace velmora::diagnostics_files {

// The store's one failure.
inline Failure<DesktopBridgeError> unavailable() {
    return fail("DIAGNOSTICS_STORAGE_UNAVAILABLE", "Diagnostics storage is unavailable.");
}

// Writes every byte (files::writeAll).
using files::writeAll;

// A decimal integer of 0 or more: an optional sign ("+" or "-", so "-0" is
// 0), then only digits, within 64 bits.
inline std::optional<std::int64_t> nonNegativeInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (negative && value != 0) return std::nullopt;
    return value;
}

}  // namespace velmora::diagnostics_files
