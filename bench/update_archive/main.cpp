// Extracting a release archive: DesktopUpdateController::extractAndValidate
// (the central-directory listing and its rules, the capped extraction, the
// link walk, the Info.plist check and the code seal, which hashes every file)
// of a 100 MiB, 3,000-entry zip, beside `bsdtar -xf` of the same file in the
// same run, rounds alternating so the machine's load weighs on both alike.
//
//   bench_update_archive [rounds]      (default 7)
//
// Works in a throwaway folder under /tmp. Target: extractAndValidate median
// <= 1.5 x bsdtar median.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "Stats.h"
#include "platform/linux/LibarchiveZipArchives.h"
#include "updates/UpdatesTestSupport.h"

extern char** environ;

using namespace velmora;
using namespace velmora::testing;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFolders = 40;
// With the bundle's 42 folders, Info.plist, the program and the two seal files:
// 3,000 entries.
constexpr int kFiles = 2'954;
constexpr std::size_t kTotalBytes = 100u * 1024 * 1024;

// Bytes that deflate about as well as an application's files: words of a
// small vocabulary with random runs between them.
std::string fileContents(std::mt19937_64& random, std::size_t size) {
    static const char* kWords[] = {"function ", "return ", "const ", "velmora ", "window.", "{\n", "}\n", "=> ",
                                   "import ", "export ", "this.", "await ", "string ", "(value) ", ";\n", "null "};
    std::string out;
    out.reserve(size + 16);
    while (out.size() < size) {
        if (random() % 3 == 0) {
            for (int i = 0; i < 12; ++i) out.push_back(static_cast<char>(random() & 0xff));
        } else {
            out += kWords[random() % 16];
        }
    }
    out.resize(size);
    return out;
}

fs::path makeArchive(const fs::path& scratch) {
    const fs::path root = scratch / "release";
    const fs::path bundle = root / "Velmora.app";
    std::mt19937_64 random(7);
    writeText(bundle / "Info.plist", infoPlist(kBundleIdentifier, "1.2.0"));
    // The program the installer starts: without it no update becomes ready.
    writeText(bundle / "velmora-desktop", "#!/bin/sh\n");
    fs::permissions(bundle / "velmora-desktop", fs::perms(0755));
    const std::size_t each = kTotalBytes / kFiles;
    for (int i = 0; i < kFiles; ++i) {
        const fs::path file =
            bundle / "Resources" / ("part-" + std::to_string(i % kFolders)) / ("file-" + std::to_string(i) + ".js");
        writeText(file, fileContents(random, each));
    }
    sealBundle(bundle);
    return writeZipFile(scratch / "Velmora-1.2.0.zip", zipEntriesOf(root));
}

// The microseconds `bsdtar -xf` took; nullopt, said on stderr, when it could
// not run or failed.
std::optional<double> runBsdtar(const fs::path& archive, const fs::path& into) {
    fs::create_directories(into);
    const std::string a = archive.string();
    const std::string c = into.string();
    char* argv[] = {const_cast<char*>("bsdtar"), const_cast<char*>("-xf"), const_cast<char*>(a.c_str()),
                    const_cast<char*>("-C"), const_cast<char*>(c.c_str()), nullptr};
    const auto t0 = Clock::now();
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "bsdtar", nullptr, nullptr, argv, environ) != 0) {
        std::fprintf(stderr, "bsdtar cannot start\n");
        return std::nullopt;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double micros = bench::microsSince(t0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bsdtar failed\n");
        return std::nullopt;
    }
    return micros;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    char pattern[] = "/tmp/velmora-bench-update-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path scratch = pattern;

    const fs::path archive = makeArchive(scratch);
    auto configuration = testConfiguration(scratch / "staging");
    configuration.archives = platform::makeLibarchiveZipArchives();
    configuration.codeSignature = std::make_shared<updates::CodeSealVerifier>(releaseKey());
    configuration.maxArtifactBytes = 1ll << 30;
    auto controller = DesktopUpdateController::make(configuration);
    const auto manifest = signedManifest(testPayload("1.2.0"));

    std::size_t entries = 0;
    {
        auto opened = configuration.archives->open(archive);
        if (opened) {
            if (auto listed = (*opened)->entries({})) entries = listed->entries.size();
        }
    }
    std::printf("archive: %.1f MiB, %zu entries, %.1f MiB expanded\n",
                static_cast<double>(fs::file_size(archive)) / 1048576.0, entries,
                static_cast<double>(kTotalBytes) / 1048576.0);

    std::vector<double> ours;
    std::vector<double> floor;
    for (int round = 0; round < rounds; ++round) {
        const fs::path into = scratch / ("ours-" + std::to_string(round));
        fs::create_directories(into);
        const auto t0 = Clock::now();
        auto extracted = controller->extractAndValidate(archive, manifest, into);
        ours.push_back(bench::microsSince(t0));
        if (!extracted) {
            std::fprintf(stderr, "extractAndValidate failed: %s\n", extracted.error().description().c_str());
            fs::remove_all(scratch);
            return 1;
        }
        fs::remove_all(into);

        const fs::path tar = scratch / ("bsdtar-" + std::to_string(round));
        const auto tarMicros = runBsdtar(archive, tar);
        if (!tarMicros) {
            fs::remove_all(scratch);
            return 1;
        }
        floor.push_back(*tarMicros);
        fs::remove_all(tar);
    }
    fs::remove_all(scratch);

    const double a = bench::median(ours) / 1000.0;
    const double b = bench::median(floor) / 1000.0;
    std::printf("extractAndValidate  median %8.1f ms\n", a);
    std::printf("bsdtar -xf          median %8.1f ms\n", b);
    bench::Targets targets("update_archive");
    targets.ratio("extractAndValidate / bsdtar -xf, median", a / b, 1.5);
    return targets.finish();
}
