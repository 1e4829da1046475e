// One app-library write as the journal pays for it: begin, prepared ->
// dispatching, dispatching -> committed (three locked read-modify-writes of
// the scope's file), on a journal that already holds 1,000 committed records
// (and one more for every round before). Each access reads the file; the
// same process's earlier write is not parsed again.
// Its floor, measured in the same run: three atomic replacements of a file
// with the final journal bytes, written with bare system calls (create a
// temporary file, write, fsync, rename, fsync the folder), the least a
// durable journal of three steps can write.
//
//   bench_app_library_journal [writes]      (of each; default 56)
//
// The journal's write and the floor's take turns (which goes first turning
// each pair), in 7 rounds. Target: the median of the rounds' ratios (each
// round's median over the floor's median) <= 1.5; each round's ratio is
// printed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Stats.h"
#include "base/CanonicalJson.h"
#include "base/PrivateFiles.h"
#include "base/Uuid.h"
#include "runs/DesktopAppLibraryMutation.h"
#include "support/TempDir.h"

using namespace velmora;

namespace {

constexpr int kRecords = 1000;
constexpr int kRounds = 7;

// A committed record as the journal keeps one, with a page result of a
// realistic size.
Json committedRecord(int i) {
    const std::string id = uuid::make();
    return Json{{"operationId", id},
                {"operationKey", crypto::sha256Hex("key" + std::to_string(i))},
                {"digest", crypto::sha256Hex("digest" + std::to_string(i))},
                {"status", "committed"},
                {"instance", "00000000-0000-4000-8000-000000000000"},
                {"createdAt", 1765000000000.0 + i},
                {"deadline", 1765000009000.0 + i},
                {"result",
                 {{"status", "committed"},
                  {"id", "copy-" + std::to_string(i)},
                  {"revision", 1},
                  {"title", "A copy about https://example.com/item/" + std::to_string(i)}}}};
}

Json createInput(int round) {
    return Json{{"collection", "copies"},
                {"action", "create"},
                {"operationId", uuid::make()},
                {"record", {{"title", "Round " + std::to_string(round)}, {"body", "Body text of the new copy."}}}};
}

// One atomic replacement of `path` by `bytes`, as any program would write it.
bool replaceFile(const std::filesystem::path& path, const std::string& bytes) {
    const std::string temp = path.string() + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && folder >= 0 && ::fsync(folder) == 0;
    if (folder >= 0) ::close(folder);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const int perRound = std::max(4, (argc > 1 ? std::atoi(argv[1]) : 56) / kRounds);
    testing::TempDir dir;
    DesktopAppLibraryMutation journal(dir.path() / "journal");
    const auto path = journal.journalPath("bench-owner", "bench-conversation");
    if (auto made = files::ensurePrivateDirectory(path.parent_path()); !made) return 1;

    Json records = Json::array();
    for (int i = 0; i < kRecords; ++i) records.push_back(committedRecord(i));
    const std::string seed = *canonical::canonicalJson(records);

    // The journal grows by one record a round, as it does in use; the floor
    // writes the bytes each round ended with.
    if (!files::writeAtomically(path, seed)) return 1;
    std::vector<double> journalMicros, floorMicros, journalCpu, floorCpu;
    bench::RoundRatios rounds;
    const auto floorPath = dir.path() / "floor.json";
    // The floor writes the bytes the journal's previous write ended with
    // (the seed before the first), so that it may go first.
    std::string bytes = seed;
    auto floorWrite = [&] {
        const double cpu0 = bench::threadCpuMicros();
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i) {
            if (!replaceFile(floorPath, bytes)) return false;
        }
        floorMicros.push_back(bench::microsSince(t0));
        floorCpu.push_back(bench::threadCpuMicros() - cpu0);
        return true;
    };
    for (int write = 0; write < perRound * kRounds; ++write) {
        if (write % 2 == 1 && !floorWrite()) return 1;
        const Json input = createInput(write);
        const double cpu0 = bench::threadCpuMicros();
        auto t0 = std::chrono::steady_clock::now();
        const Json result = journal.execute(
            "bench-owner", "bench-conversation", input, [] { return true; }, [] { return true; },
            [](const Json&) { return Json{{"status", "committed"}, {"id", "copy-new"}, {"revision", 1}}; });
        journalMicros.push_back(bench::microsSince(t0));
        journalCpu.push_back(bench::threadCpuMicros() - cpu0);
        if (json::string(result, "status") != "committed") {
            std::fprintf(stderr, "write failed: %s\n", json::write(result).value_or("?").c_str());
            return 1;
        }
        if (write % 2 == 0 && !floorWrite()) return 1;
        bytes = *files::readBounded(path, DesktopAppLibraryMutation::kMaximumJournalBytes);
        if ((write + 1) % perRound == 0) rounds.addRound(journalMicros, floorMicros, journalMicros.size() - perRound);
    }
    const double journalMedian = bench::median(journalMicros);
    const double floorMedian = bench::median(floorMicros);
    std::printf("journal write (begin + 2 transitions, %d records, %zu bytes): median %.0f us\n", kRecords,
                seed.size(), journalMedian);
    std::printf("floor (3 bare atomic replacements with the same bytes):     median %.0f us\n", floorMedian);
    bench::Targets targets("app_library_journal");
    std::printf("  CPU time of the writing thread, median: journal %.0f us, floor %.0f us (not judged)\n",
                bench::median(journalCpu), bench::median(floorCpu));
    rounds.print("journal / floor");
    targets.ratio("journal / floor, median of the rounds' median ratios", rounds.median(), 1.5);
    return targets.finish();
}
