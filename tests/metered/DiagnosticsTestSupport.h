// A diagnostics store on a temporary folder with its own user defaults, and
// helpers to write and read its hourly files directly.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/CanonicalJson.h"
#include "base/UserDefaults.h"
#include "metered/DesktopPublicDiagnostics.h"
#include "support/TempDir.h"

namespace velmora::testing {

namespace fs = std::filesystem;

// 2024-12-26 08:00 UTC, the first second of hour 482000.
constexpr double kHourStart = 482000.0 * 3600;

// GoogleTest builds a new fixture object for each test, so files and defaults do not carry over
// from one test to the next.
class DiagnosticsStoreTest : public ::testing::Test {
protected:
    fs::path folder() const { return temp.path() / "support" / "diagnostics-v1"; }
    fs::path hourFile(std::int64_t hour) const { return folder() / (std::to_string(hour) + ".jsonl"); }

    static std::string readFile(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // A line that does not parse fails the test but is left out of the result, so the remaining
    // lines can still be compared. A missing file reads as empty text and gives no lines.
    static std::vector<Json> linesOf(const fs::path& path) {
        std::vector<Json> lines;
        std::istringstream text(readFile(path));
        for (std::string line; std::getline(text, line);) {
            auto parsed = json::parse(line);
            EXPECT_TRUE(parsed) << line;
            if (parsed) lines.push_back(*parsed);
        }
        return lines;
    }
    // Writes the lines (each a canonical JSON text and a line feed).
    void writeLines(std::int64_t hour, const std::vector<Json>& lines) const { writeRaw(hour, linesText(lines)); }
    // Replaces what the hour's file held, and takes text that need not be valid JSON. The
    // temporary stream closes at the end of the statement, so the bytes are written before the
    // store reads them.
    void writeRaw(std::int64_t hour, const std::string& text) const {
        fs::create_directories(folder());
        std::ofstream(hourFile(hour), std::ios::binary | std::ios::trunc) << text;
    }
    static std::string linesText(const std::vector<Json>& lines) {
        std::string text;
        for (const Json& line : lines) text += canonical::canonicalJson(line).value() + "\n";
        return text;
    }
    // Without a runId the key is absent, not null.
    static Json row(double at, int n, const char* runId = nullptr) {
        Json line = {{"at", at}, {"kind", "sidecar_ready"}, {"n", n}};
        if (runId) line["runId"] = runId;
        return line;
    }
    static unsigned mode(const fs::path& path) {
        // lstat reports on a symbolic link itself, not its target. For a missing path the zeroed
        // struct stays as it is and the mode reads 0.
        struct stat info {};
        ::lstat(path.c_str(), &info);
        return info.st_mode & 07777;
    }

    // Must stay the first member: defaults and store take their paths from it when constructed,
    // and both are destroyed before it.
    TempDir temp;
    UserDefaults defaults{temp.path() / "defaults.json"};
    DesktopPublicDiagnostics store{temp.path() / "support", defaults};
};

}  // namespace velmora::testing
