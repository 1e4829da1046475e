// Helpers shared by the skill tests: skill texts, files with modes, a store
// whose writes fail on demand, and home folders with skill trees.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/Json.h"
#include "skills/DesktopSkillStore.h"
#include "support/TempDir.h"

namespace velmora::testing {

namespace fs = std::filesystem;

// A valid SKILL.md.
inline std::string skillText(const std::string& name, const std::string& description = "Does things.",
                             const std::string& body = "Use it well.\n") {
    return "---\nname: " + name + "\ndescription: " + description + "\n---\n" + body;
}

// Writes `bytes` to `path` (parents made), then sets `mode`.
inline fs::path writeSkillFile(const fs::path& path, const std::string& bytes, mode_t mode = 0600) {
    fs::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    ::chmod(path.c_str(), mode);
    return path;
}

// `piece` `times` times over.
inline std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

inline std::string readWholeFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names in a folder.
inline std::set<std::string> folderNames(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
    return names;
}

// The store's real file operations, of which the `failAt`-th call (counting
// every write and mode change from 1) and every later call listed in
// `alsoFail` fail.
struct FailingFileOperations {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::set<int>> failing = std::make_shared<std::set<int>>();
    std::shared_ptr<std::set<int>> landing = std::make_shared<std::set<int>>();

    DesktopSkillStore::FileOperations operations() const {
        auto real = DesktopSkillStore::FileOperations::system();
        DesktopSkillStore::FileOperations ops;
        auto counter = calls;
        auto fails = failing;
        auto lands = landing;
        ops.writeAtomically = [real, counter, fails, lands](const fs::path& p,
                                                            std::string_view bytes) -> files::AtomicWrite {
            const int call = ++*counter;
            if (fails->count(call)) return fail("FILE_IO_FAILED", "Could not write the file: Input/output error.");
            // A write whose folder flush fails after the rename: the file
            // holds the new bytes and the write took effect, not flushed.
            if (lands->count(call)) {
                if (auto written = real.writeAtomically(p, bytes); !written) return written;
                return files::AtomicWrite::unflushed({"FILE_IO_FAILED", "Could not flush the folder: Input/output error."});
            }
            return real.writeAtomically(p, bytes);
        };
        ops.setMode = [real, counter, fails](const fs::path& p, mode_t mode) {
            if (fails->count(++*counter)) return false;
            return real.setMode(p, mode);
        };
        return ops;
    }
    // From now on, fail the calls numbered `numbers` (counted from now).
    // `landed` are writes that take effect without their folder's flush.
    void failNext(std::set<int> numbers, std::set<int> landed = {}) {
        *calls = 0;
        *failing = std::move(numbers);
        *landing = std::move(landed);
    }
    void failNothing() {
        failing->clear();
        landing->clear();
    }
};

// A home folder with skill roots, for the host catalog.
class HomeTree {
public:
    HomeTree() : home_(dir_.path() / "home") { fs::create_directories(home_); }

    const fs::path& home() const { return home_; }
    // The root folder of a source ("pi", "agents", "codex", "cursor", "claude").
    fs::path root(const std::string& source) const {
        if (source == "pi") return home_ / ".pi" / "agent" / "skills";
        return home_ / ("." + source) / "skills";
    }
    // Writes `folder`/SKILL.md naming the skill `name` (the folder's last
    // component when empty); the folder's path.
    fs::path addSkill(const fs::path& folder, const std::string& name = "", const std::string& description =
                                                                                "Does things.") {
        writeSkillFile(folder / "SKILL.md", skillText(name.empty() ? folder.filename().string() : name, description));
        return folder;
    }
    // A shell script used as the probe program.
    fs::path probeScript(const std::string& name, const std::string& body) const {
        fs::path script = dir_.path() / name;
        writeSkillFile(script, "#!/bin/sh\n" + body + "\n", 0755);
        return script;
    }
    const fs::path& scratch() const { return dir_.path(); }

private:
    TempDir dir_;
    fs::path home_;
};

}  // namespace velmora::testing
