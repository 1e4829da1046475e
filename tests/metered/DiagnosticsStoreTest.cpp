/*
 * Checks what a recorded event turns into and what happens to the hourly files that hold the
 * lines. The first test calls the conversion from event to line directly; the others drive a store
 * with explicit times, so hour changes, the once-a-minute retention pass and the 90-day cutoff
 * need no real waiting. Files are then inspected on disk, and snapshot or recent shows the error
 * state kept between calls. Both calls can change files or that state, so the order of calls
 * within a test matters.
 */
#include <thread>

#include "metered/DiagnosticsTestSupport.h"

namespace velmora::testing {
namespace {

using Diagnostics = DesktopPublicDiagnostics;

// One run id in two spellings: events carry the lower-case form, and lines are expected to hold
// the upper-case one.
constexpr const char* kLowerRun = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kUpperRun = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";

// The line of an event without its time, as its written (sorted) text.
std::optional<std::string> lineWithoutTime(const Json& event) {
    // The time is checked and removed here, so the cases can leave it out. Comparing canonical
    // text makes the order of keys in a case irrelevant.
    auto line = Diagnostics::line(event, 10.5);
    if (!line) return std::nullopt;
    EXPECT_EQ((*line)["at"], 10.5);
    line->erase("at");
    return canonical::canonicalJson(*line).value();
}

TEST(DiagnosticsLines, OnlyAllowListedKeysAndValues) {
    struct Case {
        const char* name;
        Json event;
        // No value means that the event is not recorded at all, which differs from a line that
        // holds only its kind.
        std::optional<Json> line;
    };
    const Json digest = std::string(64, 'c');
    // A value outside its rule is dropped and the line is still written. A terminal event differs
    // in one point: an unlisted code in text form becomes RUNTIME_ERROR, while a numeric code is
    // dropped. Limits are inclusive: a phase keeps elapsedMs 600000 and drops 600001, while
    // diagnostics allow up to 1000000000. Accepted diagnostics values replace the event's own, so
    // stage http-response with status 0 becomes tls with 502. Budget values are read only from the
    // budget object, so a step beside it is ignored.
    const std::vector<Case> cases = {
        {"no kind", {{"status", "completed"}}, std::nullopt},
        {"kind not recorded", {{"kind", "runtime_delivery"}}, std::nullopt},
        {"empty event", Json::object(), std::nullopt},
        {"plain kind", {{"kind", "sidecar_ready"}, {"status", "completed"}, {"runId", kLowerRun}, {"extra", 1}},
         Json{{"kind", "sidecar_ready"}, {"status", "completed"}, {"runId", kUpperRun}}},
        {"status and run id outside their rules", {{"kind", "desktop_app_started"}, {"status", "done"}, {"runId", "r-1"}},
         Json{{"kind", "desktop_app_started"}}},
        {"terminal with an unlisted code",
         {{"kind", "runtime_terminal"}, {"code", "UNLISTED_CODE"}, {"providerStep", 10000}},
         Json{{"kind", "runtime_terminal"}, {"code", "RUNTIME_ERROR"}, {"providerStep", 10000}}},
        {"terminal keeps a listed code",
         {{"kind", "runtime_terminal"}, {"code", "task_stopped_by_service"}, {"providerStep", true}},
         Json{{"kind", "runtime_terminal"}, {"code", "task_stopped_by_service"}}},
        {"terminal with a numeric code and a fractional step",
         {{"kind", "runtime_terminal"}, {"code", 5}, {"providerStep", 2.5}}, Json{{"kind", "runtime_terminal"}}},
        {"terminal detail and provider failure",
         {{"kind", "runtime_terminal"},
          {"detail", "denied: Bearer abc.def"},
          {"providerFailure", {{"version", 1}, {"source", "transport"}, {"transportKind", "tls"}, {"x", 1}}}},
         Json{{"kind", "runtime_terminal"},
              {"detail", "denied: [redacted]"},
              {"providerFailure", {{"version", 1}, {"source", "transport"}, {"transportKind", "tls"}}}}},
        {"phase bounds kept",
         {{"kind", "runtime_phase"}, {"phase", "admitted"}, {"elapsedMs", 600000}, {"sequence", 4096},
          {"code", "IPC_TIMEOUT"}, {"toolName", "bash"}},
         Json{{"kind", "runtime_phase"}, {"phase", "admitted"}, {"elapsedMs", 600000}, {"sequence", 4096},
              {"code", "IPC_TIMEOUT"}, {"toolName", "bash"}}},
        {"phase bounds passed",
         {{"kind", "runtime_phase"}, {"phase", "other"}, {"elapsedMs", 600001}, {"sequence", 4097},
          {"code", "RUNTIME_ERROR"}, {"toolName", "rm"}},
         Json{{"kind", "runtime_phase"}}},
        {"transport keeps its own rules",
         {{"kind", "runtime_transport"}, {"endpoint", "poll"}, {"stage", "http-response"}, {"httpStatus", 599},
          {"requestBytes", 16777216}, {"code", "run_not_found"}, {"reason", "public-pricing-unavailable"}},
         Json{{"kind", "runtime_transport"}, {"endpoint", "poll"}, {"stage", "http-response"}, {"httpStatus", 599},
              {"requestBytes", 16777216}, {"code", "run_not_found"}}},
        {"transport status 600 and 0",
         {{"kind", "runtime_transport"}, {"endpoint", "start"}, {"httpStatus", 600}, {"requestBytes", -1},
          {"reason", "public-pricing-unavailable"}},
         Json{{"kind", "runtime_transport"}, {"endpoint", "start"}, {"reason", "public-pricing-unavailable"}}},
        {"transport status 0", {{"kind", "runtime_transport"}, {"httpStatus", 0}},
         Json{{"kind", "runtime_transport"}, {"httpStatus", 0}}},
        {"transport diagnostics replace the event's own",
         {{"kind", "runtime_transport"}, {"stage", "http-response"}, {"httpStatus", 0},
          {"diagnostics", {{"stage", "tls"}, {"httpStatus", 502}, {"systemCode", "ECONNRESET"},
                           {"timeoutTimer", "total"}, {"cancellation", "user"}, {"elapsedMs", 1000000000}}}},
         Json{{"kind", "runtime_transport"}, {"stage", "tls"}, {"httpStatus", 502}, {"systemCode", "ECONNRESET"},
              {"timeoutTimer", "total"}, {"cancellation", "user"}, {"elapsedMs", 1000000000}}},
        {"diagnostics outside their sets",
         {{"kind", "sidecar_failed"},
          {"diagnostics", {{"stage", "http-response"}, {"httpStatus", 99}, {"elapsedMs", 1000000001},
                           {"systemCode", "EOTHER"}}}},
         Json{{"kind", "sidecar_failed"}}},
        {"diagnostics status 600", {{"kind", "sidecar_failed"}, {"diagnostics", {{"httpStatus", 600}}}},
         Json{{"kind", "sidecar_failed"}}},
        {"budget counters at the top level",
         {{"kind", "runtime_budget"},
          {"budget", {{"step", 3}, {"wireBytes", 16777216}, {"historyBytes", 16777217}, {"systemBytes", -1},
                      {"reason", "priced-input-limit"}, {"estimator", "utf8-halves-v1"}, {"other", 1}}}},
         Json{{"kind", "runtime_budget"}, {"step", 3}, {"wireBytes", 16777216}, {"reason", "priced-input-limit"},
              {"estimator", "utf8-halves-v1"}}},
        {"budget that is no object", {{"kind", "runtime_budget"}, {"budget", Json::array({1})}, {"step", 3}},
         Json{{"kind", "runtime_budget"}}},
    };
    for (const Case& c : cases) {
        const auto expected = c.line ? std::optional(canonical::canonicalJson(*c.line).value()) : std::nullopt;
        EXPECT_EQ(lineWithoutTime(c.event), expected) << c.name;
    }
}

TEST_F(DiagnosticsStoreTest, LinesGoToTheHourOfTheirTime) {
    // The hour is the time divided by 3600 and rounded down. At 3599.95 seconds the line still
    // belongs to hour 482000, and at 3600.05 it opens hour 482001.
    store.record(Json{{"kind", "sidecar_ready"}}, kHourStart + 3599.9);
    store.record(Json{{"kind", "sidecar_failed"}}, kHourStart + 3599.95);
    store.record(Json{{"kind", "desktop_app_stopping"}}, kHourStart + 3600.05);
    EXPECT_EQ(mode(folder()), 0700u);
    ASSERT_TRUE(fs::exists(hourFile(482000)));
    EXPECT_EQ(mode(hourFile(482000)), 0600u);
    EXPECT_EQ(readFile(hourFile(482000)),
              "{\"at\":1735203599.9,\"kind\":\"sidecar_ready\"}\n{\"at\":1735203599.95,\"kind\":\"sidecar_failed\"}\n");
    ASSERT_EQ(linesOf(hourFile(482001)).size(), 1u);
    EXPECT_EQ(store.snapshot(kHourStart + 3600.1)["error"], nullptr);
}

TEST_F(DiagnosticsStoreTest, UnrecordedEventsLeaveTheLastErrorAlone) {
    fs::create_directories(folder().parent_path());
    // A regular file under the folder's name makes the folder impossible to create, which fails
    // the write whatever rights the test runs with.
    std::ofstream(folder()) << "a file where the folder should be";
    store.record(Json{{"kind", "sidecar_ready"}}, kHourStart);
    EXPECT_EQ(store.snapshot(kHourStart)["error"], "DIAGNOSTICS_STORAGE_UNAVAILABLE");
    fs::remove(folder());
    // Neither event yields a line, so the read after them finds no rows. The last record then
    // shows that writing works again once the path is free.
    store.record(Json{{"kind", "runtime_delivery"}}, kHourStart);
    store.record(Json::object(), kHourStart);
    EXPECT_EQ(store.recent(600, std::nullopt, std::nullopt, kHourStart)["rows"], Json::array());
    store.record(Json{{"kind", "sidecar_ready"}}, kHourStart);
    EXPECT_EQ(linesOf(hourFile(482000)).size(), 1u);
}

TEST_F(DiagnosticsStoreTest, ALineOfAtMost2048BytesIsWritten) {
    // Fill the detail until the line with its line feed is exactly `bytes`.
    auto eventOf = [](std::size_t bytes) {
        Json event = {{"kind", "runtime_terminal"},
                      {"runId", kLowerRun},
                      {"code", "acceptance_budget_balance_insufficient"},
                      {"providerFailure",
                       {{"version", 1}, {"source", "http-response"},
                        {"upstreamBodySHA256", std::string(64, 'a')},
                        {"upstreamRequestIdSHA256", std::string(64, 'b')},
                        {"providerMessageSHA256", std::string(64, 'c')}}},
                      {"detail", "a"}};
        // Measured with a detail of one byte, plus one for the line feed, and at the time used
        // later, so that the at member has the same length. bytes must not be below this base,
        // because the subtraction that follows is unsigned.
        const std::size_t base = canonical::canonicalJson(*Diagnostics::line(event, kHourStart)).value().size() + 1;
        const std::size_t detailBytes = 1 + (bytes - base);
        std::string detail;
        // The detail is cut at 480 characters, so four-byte characters are used: they can fill
        // 1920 bytes before the cut applies. Plain letters make up the remaining 0 to 3 bytes.
        for (std::size_t i = 0; i < detailBytes / 4; ++i) detail += "\xF0\x9F\x98\x80";
        detail += std::string(detailBytes % 4, 'a');
        event["detail"] = detail;
        return event;
    };
    store.record(eventOf(2048), kHourStart);
    ASSERT_EQ(readFile(hourFile(482000)).size(), 2048u);
    EXPECT_EQ(store.snapshot(kHourStart)["error"], nullptr);
    // One byte too many refuses the whole line instead of shortening it, so the file keeps its
    // size and the error is set.
    store.record(eventOf(2049), kHourStart);
    EXPECT_EQ(readFile(hourFile(482000)).size(), 2048u) << "not written";
    EXPECT_EQ(store.snapshot(kHourStart)["error"], "DIAGNOSTICS_STORAGE_UNAVAILABLE");
    store.record(Json{{"kind", "sidecar_ready"}}, kHourStart);
    EXPECT_EQ(store.snapshot(kHourStart)["error"], nullptr) << "a write that succeeds clears the error";
}

TEST_F(DiagnosticsStoreTest, NeverWritesThroughALink) {
    fs::create_directories(folder());
    const fs::path target = temp.path() / "elsewhere.jsonl";
    std::ofstream(target) << "";
    // The link takes the place of the hour file, so a write that followed it would put the line
    // into the target outside the folder.
    fs::create_symlink(target, hourFile(482000));
    store.record(Json{{"kind", "sidecar_ready"}}, kHourStart);
    EXPECT_EQ(readFile(target), "");
    EXPECT_EQ(store.snapshot(kHourStart)["error"], "DIAGNOSTICS_STORAGE_UNAVAILABLE");
    auto page = store.recent(600, std::nullopt, std::nullopt, kHourStart);
    EXPECT_EQ(page["rows"], Json::array());
    EXPECT_EQ(page["error"], "DIAGNOSTICS_STORAGE_UNAVAILABLE");

    fs::remove(hourFile(482000));
    ::mkfifo(hourFile(482000).c_str(), 0600);
    store.record(Json{{"kind", "sidecar_ready"}}, kHourStart);  // must not wait for a reader
    EXPECT_EQ(store.snapshot(kHourStart)["error"], "DIAGNOSTICS_STORAGE_UNAVAILABLE");
    // Opening a pipe for reading would normally wait for a writer, so this call has to avoid
    // blocking as well.
    EXPECT_EQ(store.recent(600, std::nullopt, std::nullopt, kHourStart)["error"], "DIAGNOSTICS_STORAGE_UNAVAILABLE");
}

TEST_F(DiagnosticsStoreTest, SwitchedOffNothingIsWrittenButOldFilesStillGo) {
    EXPECT_TRUE(store.enabled());
    writeLines(1, {row(3600, 1)});  // 1970
    auto snapshot = store.setEnabled(false, kHourStart);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ((*snapshot)["enabled"], false);
    EXPECT_FALSE(fs::exists(hourFile(1))) << "the snapshot ran a full pass";

    writeLines(2, {row(7200, 1)});
    // The first store has just run its pass at this same time and would not repeat it for a
    // minute. A second store on the same folder has no such mark, and it learns through the shared
    // defaults that recording is off.
    Diagnostics later(temp.path() / "support", defaults);  // no pass run yet
    later.record(Json{{"kind", "sidecar_ready"}}, kHourStart);
    EXPECT_FALSE(fs::exists(hourFile(482000)));
    EXPECT_FALSE(fs::exists(hourFile(2)));
    EXPECT_EQ(later.recent(600, std::nullopt, std::nullopt, kHourStart)["enabled"], false);

    EXPECT_EQ(store.setEnabled(true, kHourStart)->value("enabled", false), true);
    store.record(Json{{"kind", "sidecar_ready"}}, kHourStart);
    EXPECT_TRUE(fs::exists(hourFile(482000)));
    defaults.set(Diagnostics::kEnabledKey, "off");
    EXPECT_TRUE(store.enabled()) << "only the Boolean false turns recording off";
}

TEST_F(DiagnosticsStoreTest, ASwitchThatCannotBeStoredStaysAsItWas) {
    ASSERT_TRUE(store.enabled());
    // The defaults file's name is taken by a folder that is not empty: no
    // write can replace it.
    fs::create_directories(temp.path() / "defaults.json" / "occupied");
    auto switched = store.setEnabled(false, kHourStart);
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().code, "DIAGNOSTICS_STORAGE_UNAVAILABLE");
    // A failed switch must leave the value in force unchanged, so enabled and the snapshot both
    // still say true.
    EXPECT_TRUE(store.enabled());
    EXPECT_EQ(store.snapshot(kHourStart)["enabled"], true);
}

TEST_F(DiagnosticsStoreTest, RetentionKeepsNinetyDays) {
    const double now = kHourStart + 1800;  // the cutoff lies half way into hour 479840
    // 7776000 seconds are 90 days. The cutoff is 1727425800, which is hour 479840.5, so one file
    // can hold lines on both sides of it.
    const double cutoff = now - 7776000;
    const std::int64_t boundary = 479840;
    ASSERT_EQ(static_cast<std::int64_t>(cutoff / 3600), boundary);
    writeLines(boundary - 1, {row(cutoff - 4000, 1)});
    // The lines are not in time order, so each has to be judged by its own time. The one exactly
    // at the cutoff stays, and those 1 and 0.5 seconds before it go.
    const std::vector<Json> boundaryLines = {row(cutoff - 1, 1), row(cutoff, 2), row(cutoff - 0.5, 3),
                                             row(cutoff + 10, 4)};
    writeLines(boundary, boundaryLines);
    writeLines(boundary + 1, {row(cutoff + 3000, 5)});
    fs::create_directories(folder());
    std::ofstream(folder() / "notes.jsonl") << "free text";
    std::ofstream(folder() / "100.txt") << "other extension";
    // A fractional number still counts as an age here, so this file is removed, although such
    // names supply no rows to a page. Names without a number and other extensions are left alone.
    std::ofstream(folder() / "12.5.jsonl") << "old, not an integer";

    auto snapshot = store.snapshot(now);
    EXPECT_EQ(snapshot["error"], nullptr);
    EXPECT_FALSE(fs::exists(hourFile(boundary - 1)));
    EXPECT_FALSE(fs::exists(folder() / "12.5.jsonl"));
    EXPECT_EQ(readFile(hourFile(boundary)), linesText({boundaryLines[1], boundaryLines[3]}));
    EXPECT_EQ(mode(hourFile(boundary)), 0600u);
    EXPECT_TRUE(fs::exists(hourFile(boundary + 1)));
    EXPECT_TRUE(fs::exists(folder() / "notes.jsonl"));
    EXPECT_TRUE(fs::exists(folder() / "100.txt"));
    for (const auto& entry : fs::directory_iterator(folder())) {
        EXPECT_EQ(entry.path().filename().string().rfind(".prune-", 0), std::string::npos);
    }
    // notes.jsonl counts towards disk use because of its extension, and 100.txt does not.
    EXPECT_EQ(snapshot["diskBytes"], fs::file_size(hourFile(boundary)) + fs::file_size(hourFile(boundary + 1)) +
                                         fs::file_size(folder() / "notes.jsonl"));
}

TEST_F(DiagnosticsStoreTest, UnreadableBoundaryLinesAreDroppedAndNoted) {
    const double now = kHourStart + 1800;
    const double cutoff = now - 7776000;
    const std::int64_t boundary = 479840;
    const std::string good = canonical::canonicalJson(row(cutoff + 1, 1)).value() + "\n";
    // Two readable lines stand among an overlong line, an array, an empty line, a time given as
    // text and a last line cut short. That last one has a time inside retention, but it cannot be
    // parsed and is dropped too.
    writeRaw(boundary, good + std::string(3000, 'x') + "\n" + "[1,2]\n" + "\n" + good + "{\"at\":\"late\"}\n" +
                           "{\"at\":" + std::to_string(cutoff + 2) + ",\"partial\"");

    store.record(Json{{"kind", "sidecar_ready"}}, now);
    EXPECT_EQ(readFile(hourFile(boundary)), good + good);
    ASSERT_TRUE(fs::exists(hourFile(482000))) << "recording goes on";
    // A successful write normally clears the error, but not the note that the pass before it had
    // dropped lines.
    EXPECT_EQ(store.snapshot(now)["error"], "DIAGNOSTICS_STORAGE_UNAVAILABLE") << "the record's own write keeps the note";

    writeRaw(boundary, good + "not json\n");
    EXPECT_EQ(store.snapshot(now)["error"], "DIAGNOSTICS_STORAGE_UNAVAILABLE");
    EXPECT_EQ(readFile(hourFile(boundary)), good);

    // An old entry that is no regular file fails every pass.
    fs::create_directories(folder() / "3.jsonl");
    // After 120 seconds another pass is due. It fails on the folder named 3.jsonl and the event is
    // then not written, so the hour file still has one line. Dropped lines do not stop recording,
    // but a failed pass does.
    store.record(Json{{"kind", "sidecar_failed"}}, now + 120);
    EXPECT_EQ(linesOf(hourFile(482000)).size(), 1u);
    EXPECT_EQ(store.snapshot(now + 120)["error"], "DIAGNOSTICS_STORAGE_UNAVAILABLE");
}

TEST_F(DiagnosticsStoreTest, DroppedLinesStayNotedUntilAPageCarriesTheNote) {
    const double now = kHourStart + 1800;
    const double cutoff = now - 7776000;
    const std::string good = canonical::canonicalJson(row(cutoff + 1, 1)).value() + "\n";
    writeRaw(479840, good + "not json\n");

    // Written by the read's own pass, and by a write's: either way the
    // first page after the loss carries it, and the one after it is clean.
    (void)store.snapshot(now);
    // The snapshot has already dropped the bad line and rewritten the file. These writes and the
    // next snapshot find nothing wrong, yet none of them may clear the note.
    store.record(Json{{"kind", "sidecar_ready"}}, now + 1);
    store.record(Json{{"kind", "sidecar_ready"}}, now + 2);
    EXPECT_EQ(store.snapshot(now + 2)["error"], "DIAGNOSTICS_STORAGE_UNAVAILABLE");
    // A page hands the note over and clears it, which is why the next read reports none.
    const Json page = store.recent(10, std::nullopt, std::nullopt, now + 2);
    EXPECT_EQ(page["error"], "DIAGNOSTICS_STORAGE_UNAVAILABLE");
    EXPECT_EQ(store.recent(10, std::nullopt, std::nullopt, now + 2)["error"], nullptr);

    writeRaw(479840, good + "not json\n");
    // More than a minute has gone by since the last pass, so this read runs one, drops the line
    // and reports the loss in the same page.
    EXPECT_EQ(store.recent(10, std::nullopt, std::nullopt, now + 200)["error"], "DIAGNOSTICS_STORAGE_UNAVAILABLE");
    EXPECT_EQ(store.recent(10, std::nullopt, std::nullopt, now + 200)["error"], nullptr);
}

TEST_F(DiagnosticsStoreTest, UnforcedPassesRunOnceAMinute) {
    store.record(Json{{"kind", "sidecar_ready"}}, kHourStart);
    writeLines(1, {row(3600, 1)});
    // The first record ran a pass at second 0. At 59 the next one is not due yet, and at exactly
    // 60 it is.
    store.record(Json{{"kind", "sidecar_ready"}}, kHourStart + 59);
    EXPECT_TRUE(fs::exists(hourFile(1)));
    store.record(Json{{"kind", "sidecar_ready"}}, kHourStart + 60);
    EXPECT_FALSE(fs::exists(hourFile(1)));

    // The last pass ran one second before the coming snapshot, so only a forced pass can remove
    // this file.
    writeLines(2, {row(7200, 1)});
    (void)store.snapshot(kHourStart + 61);
    EXPECT_FALSE(fs::exists(hourFile(2))) << "a snapshot always runs the pass";
}

TEST_F(DiagnosticsStoreTest, ASnapshotOfNoFolderMakesIt) {
    auto snapshot = store.snapshot(kHourStart);
    EXPECT_EQ(snapshot, (Json{{"enabled", true}, {"retentionDays", 90}, {"diskBytes", 0}, {"error", nullptr}}));
    EXPECT_TRUE(fs::is_directory(folder()));
    EXPECT_EQ(mode(folder()), 0700u);
}

TEST_F(DiagnosticsStoreTest, ConcurrentRecordsNeverTearALine) {
    constexpr int kPerThread = 400;
    // Both threads share one store and one time, so all 800 lines go to the same file.
    auto writer = [this](const char* kind) {
        for (int i = 0; i < kPerThread; ++i) {
            store.record(Json{{"kind", kind}, {"runId", kLowerRun}, {"detail", std::string(300, 'd')}}, kHourStart);
        }
    };
    std::thread first(writer, "sidecar_ready");
    std::thread second(writer, "sidecar_failed");
    first.join();
    second.join();
    const auto lines = linesOf(hourFile(482000));
    ASSERT_EQ(lines.size(), 2u * kPerThread);
    // The exact count shows that no line was lost, and an intact run id in each shows that none
    // was mixed with another.
    for (const Json& line : lines) EXPECT_EQ(line["runId"], kUpperRun);
}

}  // namespace
}  // namespace velmora::testing
