// Host skill discovery: DesktopHostSkillCatalog::discover() over the five
// skill roots holding 500 small skills (100 each), beside a floor measured in
// the same run: a bare walk that makes the same system calls in the same
// order (stat of each root, directory listings, lstat of each entry, the
// read-access check, realpath, open, fstat, read, close) and stops at the same
// record, but parses nothing and builds no answer.
//
//   bench_host_skills [rounds]      (default 300)
//
// Uses a throwaway home folder under /tmp. Target: discover median <= 1.5 x
// floor median.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Stats.h"
#include "skills/DesktopHostSkillCatalog.h"
#include "support/TempDir.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kRoots[] = {".pi/agent/skills", ".agents/skills", ".codex/skills", ".cursor/skills",
                                  ".claude/skills"};
constexpr int kSkillsPerRoot = 100;

void makeHome(const fs::path& home) {
    for (const char* root : kRoots) {
        for (int i = 0; i < kSkillsPerRoot; ++i) {
            const std::string name = "skill-" + std::to_string(1000 + i);
            const fs::path folder = home / root / name;
            fs::create_directories(folder);
            std::ofstream(folder / "SKILL.md")
                << "---\nname: " << name << "\ndescription: A small skill used to measure discovery, number "
                << i << ".\nlicense: MIT\n---\n\n# " << name
                << "\n\nFollow these steps when the user asks for it.\n1. Read the input.\n2. Answer briefly.\n";
        }
    }
}

std::vector<std::string> listed(const fs::path& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* item = ::readdir(dir)) {
        if (item->d_name[0] != '.') names.emplace_back(item->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The floor: the catalog's walk with its system calls and nothing else.
struct BareWalk {
    std::size_t bound = DesktopHostSkillCatalog::maxDiscoveredSkills + 1;
    std::size_t read = 0;
    std::string buffer = std::string(65537, '\0');

    void inspect(const fs::path& entry, int depth) {
        if (read >= bound) return;
        if (::access((entry / "SKILL.md").c_str(), R_OK) == 0) {
            if (char* real = ::realpath(entry.c_str(), nullptr)) {
                const std::string file = std::string(real) + "/SKILL.md";
                std::free(real);
                const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    struct stat st {};
                    ::fstat(fd, &st);
                    while (::read(fd, buffer.data(), buffer.size()) > 0) {
                    }
                    ::close(fd);
                    ++read;
                }
            }
        }
        if (depth >= 2 || read >= bound) return;
        for (const std::string& name : listed(entry)) {
            if (read >= bound) break;
            consider(entry / name, depth + 1);
        }
    }
    void consider(const fs::path& entry, int depth) {
        struct stat st {};
        if (::lstat(entry.c_str(), &st) != 0) return;
        if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return;
        inspect(entry, depth);
    }
    std::size_t run(const fs::path& home) {
        read = 0;
        for (const char* root : kRoots) {
            const fs::path url = home / root;
            struct stat st {};
            if (::stat(url.c_str(), &st) != 0) continue;
            if (read >= bound) break;
            for (const std::string& name : listed(url)) {
                if (read >= bound) break;
                consider(url / name, 0);
            }
        }
        return read;
    }
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(20, std::atoi(argv[1])) : 300;
    // Removed on every way out, a failed walk included.
    const velmora::testing::TempDir scratch("/tmp");
    const fs::path home = scratch / "home";
    makeHome(home);

    DesktopHostSkillCatalog catalog(home);
    BareWalk floor;
    auto first = catalog.discover();
    if (!first.ok() || (*first)["skills"].size() != 128 || floor.run(home) != 129) {
        std::fprintf(stderr, "unexpected walk\n");
        return 1;
    }
    std::vector<double> discoverMicros;
    std::vector<double> floorMicros;
    for (int i = 0; i < rounds; ++i) {
        // Alternating keeps both under the same cache and load.
        auto t0 = Clock::now();
        auto result = catalog.discover();
        discoverMicros.push_back(bench::microsSince(t0));
        if (!result.ok()) return 1;
        t0 = Clock::now();
        floor.run(home);
        floorMicros.push_back(bench::microsSince(t0));
    }
    const double d = bench::median(discoverMicros);
    const double f = bench::median(floorMicros);
    std::printf("host skill discovery, 5 roots x %d skills, window %zu (%d rounds)\n", kSkillsPerRoot,
                DesktopHostSkillCatalog::maxDiscoveredSkills, rounds);
    std::printf("  discover  median %8.1f us\n", d);
    std::printf("  bare walk median %8.1f us\n", f);
    bench::Targets targets("host_skills");
    targets.ratio("discover / bare walk, median", d / f, 1.5);
    return targets.finish();
}
