// The ways a text leaves the application redacted, for the redaction tests:
// the redactor on a text, on a JSON value, and the shell summary the page is
// shown.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "metered/DesktopPublicDiagnostics.h"
#include "metered/runtime/DesktopPublicRuntime.h"

namespace velmora::testing {

inline std::string shellSummaryOf(const std::string& output) {
    return DesktopPublicRuntime::projectToolResult(Json::object(), "bash", std::nullopt, Json{{"output", output}},
                                                   std::nullopt)["tool"]
        .value("safeOutputSummary", "(no summary)");
}

// `text` comes out as `expected` on every path.
inline void expectEverywhere(const std::string& text, const std::string& expected) {
    SCOPED_TRACE(text);
    EXPECT_EQ(DesktopPublicDiagnostics::redactCredentials(text), std::optional<std::string>(expected));
    EXPECT_EQ(DesktopPublicDiagnostics::redactCredentialsIn(Json(text)), std::optional<Json>(Json(expected)));
    EXPECT_EQ(shellSummaryOf(text), expected);
}

}  // namespace velmora::testing
