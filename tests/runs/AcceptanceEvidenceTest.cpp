// The acceptance evidence log: the marker that switches it on, the records'
// allow-lists and limits, the runtime-event reduction and its de-duplication.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "base/Dispatch.h"
#include "base/Json.h"
#include "base/PrivateFiles.h"
#include "runs/DesktopAcceptanceEvidence.h"
#include "support/TempDir.h"

namespace velmora {
namespace {

// Follows the evidence log from the marker file that enables it to the JSON lines it appends.
// Tables check the static steps: finding the log's path, bounding integers and reducing an event
// to its recorded form. The fixture then runs the whole path: recordRuntimeEvents claims each
// polled event, hands it to the host callback, and the callback passes it to recordEvent, which
// writes the line. Claims keep an event seen in several polls from being written again, and
// further tests check that the claim tables stay bounded and that odd files in the log's place get
// nothing.
constexpr const char* kMarkerId = "20240506T070809Z-0a1b2c3d";

// A line that does not parse is kept as a text value, so it still counts towards the number of
// lines and shows up in a failed comparison. A missing file gives an empty list.
std::vector<Json> linesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<Json> lines;
    std::string line;
    while (std::getline(in, line)) {
        auto parsed = json::parse(line);
        lines.push_back(parsed ? *parsed : Json("unparsable: " + line));
    }
    return lines;
}

// The keys are sorted so that a comparison does not depend on the order in which the record was
// built.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST(AcceptanceEvidenceMarker, OnlyAnOwnerOnlyRegularMarkerWithARunIdSwitchesTheLogOn) {
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        bool link;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {"0600", kMarkerId, 0600, false, true},
        {"0400", kMarkerId, 0400, false, true},
        {"0644", kMarkerId, 0644, false, false},
        {"0620", kMarkerId, 0620, false, false},
        {"trailing line break", std::string(kMarkerId) + "\n", 0600, false, true},
        {"through a link", kMarkerId, 0600, true, false},
        {"upper-case hex", "20240506T070809Z-0A1B2C3D", 0600, false, false},
        {"no run id", "hello", 0600, false, false},
        {"empty", "", 0600, false, false},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh folder, so no marker of an earlier case can switch the log on.
        testing::TempDir support;
        const auto folder = support.path() / "desktop-agent";
        std::filesystem::create_directories(folder);
        // For the link case the text and mode belong to the target and would be accepted in a
        // plain file; the link alone is the reason for the refusal.
        const auto target = c.link ? support.write("elsewhere", c.text) : support.write("desktop-agent/acceptance-run-id", c.text);
        ::chmod(target.c_str(), c.mode);
        if (c.link) std::filesystem::create_symlink(target, folder / "acceptance-run-id");
        const auto url = DesktopAcceptanceEvidence::evidenceURL(support.path());
        EXPECT_EQ(url.has_value(), c.enabled) << c.name;
        if (url && c.enabled) {
            // The id in the file name is the bare one, also for the marker that ends in a line
            // break.
            EXPECT_EQ(*url, folder / (std::string("acceptance-events-") + kMarkerId + ".jsonl")) << c.name;
        }
    }
    // Here even the desktop-agent folder is missing, which means no log rather than an error.
    testing::TempDir empty;
    EXPECT_FALSE(DesktopAcceptanceEvidence::evidenceURL(empty.path()));
}

// The range is 0 to the given maximum, both included: with 10, the value 10 passes and 11 does
// not. A whole number stored as 3.0 counts as 3, but booleans, text, null and fractions give
// nothing.
TEST(AcceptanceEvidenceValues, BoundedIntegers) {
    struct Case {
        Json value;
        std::optional<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {3, 3}, {0, 0}, {3.0, 3}, {3.5, std::nullopt}, {-1, std::nullopt}, {11, std::nullopt},
        {true, std::nullopt}, {"3", std::nullopt}, {Json(), std::nullopt}, {10, 10},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DesktopAcceptanceEvidence::boundedInteger(&c.value, 10), c.expected) << c.value;
    }
}

TEST(AcceptanceEvidenceRecords, OnlyAllowListedValuesReachTheLine) {
    // The time is passed in milliseconds and comes out as UTC text in whole seconds.
    const double now = 1714979289000;  // 2024-05-06T07:08:09Z
    auto line = DesktopAcceptanceEvidence::record(
        Json{{"kind", "sidecar_ready"}, {"tool", "bash"}, {"mode", "coding"}, {"generation", 3},
             {"code", "RUN_START_REJECTED"}, {"prompt", "secret"}},
        now);
    ASSERT_TRUE(line);
    // The whole key set is compared, not single keys: "prompt" was in the event and must be gone
    // without making the record fail.
    EXPECT_EQ(keysOf(*line), (std::vector<std::string>{"at", "code", "generation", "kind", "mode", "tool"}));
    EXPECT_EQ((*line)["at"], "2024-05-06T07:08:09Z");

    struct Case {
        const char* name;
        Json event;
        // A null value in the expected object means that the key must be absent from the record.
        std::optional<Json> expected;  // the keys checked; nothing: not recorded
    };
    // A bad value mostly costs its own key, while a bad kind, run, runner, tool or terminal status
    // can cost the record. In the usage case prompt_tokens 5 is recorded as input 5, and output
    // 2.5 and sequence 0 are dropped. A requestAttempts of 2 is recorded as 0 instead of being
    // dropped, and messageItems 1001 is left out while searchItems 3 stays.
    const std::vector<Case> cases = {
        {"unknown kind", Json{{"kind", "page_loaded"}}, std::nullopt},
        {"host kind with a web tool", Json{{"kind", "tool_started"}, {"tool", "web_search"}},
         Json{{"tool", nullptr}}},
        {"tool started", Json{{"kind", "runtime_tool_started"}, {"runId", "run-1"}, {"toolName", "web_fetch"}},
         Json{{"tool", "web_fetch"}, {"status", "running"}}},
        {"tool from its descriptor",
         Json{{"kind", "runtime_tool_finished"}, {"runId", "run-1"}, {"tool", {{"displayName", "grep"}}},
              {"isError", true}},
         Json{{"tool", "grep"}, {"status", "failed"}}},
        {"unknown runtime tool", Json{{"kind", "runtime_tool_started"}, {"runId", "run-1"}, {"toolName", "mcp_call"}},
         std::nullopt},
        {"runtime event without run", Json{{"kind", "runtime_tool_started"}, {"toolName", "read"}}, std::nullopt},
        {"usage without the runner", Json{{"kind", "runtime_usage"}, {"runId", "run-1"}}, std::nullopt},
        {"usage", Json{{"kind", "runtime_usage"}, {"runId", "run-1"}, {"runner", "pi-coding-agent"},
                       {"sequence", 0}, {"reports", Json::array({Json{{"prompt_tokens", 5}, {"output", 2.5}}})}},
         Json{{"usage", Json::array({Json{{"input", 5}}})}, {"sequence", nullptr}}},
        {"terminal status not terminal", Json{{"kind", "runtime_terminal"}, {"runId", "run-1"}, {"status", "cancelled"}},
         std::nullopt},
        {"title attempts", Json{{"kind", "conversation_title"}, {"requestAttempts", 2}, {"status", "busy"}},
         Json{{"requestAttempts", 0}, {"status", "busy"}}},
        {"version and model", Json{{"kind", "runtime_search_summary"}, {"runId", "run-1"}, {"piVersion", "1.2.3\n"},
                                   {"modelDescriptor", {{"providerId", "deep/seek"}, {"modelId", "chat"}}},
                                   {"searchDiagnostics", {{"searchItems", 3}, {"messageItems", 1001}}}},
         Json{{"piVersion", nullptr}, {"provider", "deep/seek"}, {"modelId", "chat"}, {"searchItems", 3},
              {"messageItems", nullptr}}},
    };
    for (const auto& c : cases) {
        auto built = DesktopAcceptanceEvidence::record(c.event, now);
        // This has to end the test on a mismatch: a record built where none was expected would
        // lead the loop below to read an empty optional.
        ASSERT_EQ(built.has_value(), c.expected.has_value()) << c.name;
        if (!built) continue;
        for (const auto& [key, value] : c.expected->items()) {
            if (value.is_null()) {
                EXPECT_FALSE(json::member(*built, key)) << c.name << ": " << key;
            } else {
                EXPECT_EQ((*built)[key], value) << c.name << ": " << key;
            }
        }
    }
}

// A log writing into a scratch folder; events recorded "through the host"
// are kept and written.
class AcceptanceEvidenceLog : public ::testing::Test {
protected:
    AcceptanceEvidenceLog()
        : file(dir.path() / "events.jsonl"),
          log(file, dispatch::makeSerial("test.acceptance-evidence"), [this](const Json& event) {
              // The event is kept in full before recordEvent reduces it, so a test can see what
              // the host received as well as what reached the file.
              throughHost.push_back(event);
              log.recordEvent(event);
          }) {}

    // The declaration order matters: members are initialised in this order, so the folder exists
    // before the path is formed from it, and both the path and throughHost exist before the log
    // that uses them.
    testing::TempDir dir;
    std::filesystem::path file;
    std::vector<Json> throughHost;
    DesktopAcceptanceEvidence log;
};

TEST_F(AcceptanceEvidenceLog, ALineOf4095BytesIsWrittenAndOneOf4096Dropped) {
    // A title event whose usage list is long enough, then padded through the
    // conversation id to the exact length.
    const auto eventOf = [](std::size_t entries, std::size_t idLength) {
        return Json{{"kind", "conversation_title"},
                    {"conversationId", std::string(idLength, 'c')},
                    {"usage", Json(std::vector<Json>(entries, Json::object()))}};
    };
    // Measures the line as the log would write it, so the write options must match the log's. The
    // time differs between calls, but its text has a fixed length.
    const auto lengthOf = [](const Json& event) {
        json::WriteOptions options;
        options.escapeSolidus = true;
        return json::write(*DesktopAcceptanceEvidence::record(event, dispatch::nowMillis()), options)->size();
    };
    // The length with one usage entry and a one-character id, from which the two counts below are
    // worked out.
    const std::size_t base = lengthOf(eventOf(1, 1));
    // Each further empty entry adds three bytes, a comma and a pair of braces. With a base of 200,
    // (4095 - 200 - 100) / 3 gives 1265 more entries and a length of 3995, leaving 100 bytes to
    // the id, which then has 101 characters.
    const std::size_t entries = 1 + (4095 - base - 100) / 3;
    const std::size_t id = 1 + 4095 - lengthOf(eventOf(entries, 1));
    // Checks the arithmetic first; without it a wrong length could make the boundary test pass or
    // fail for another reason.
    ASSERT_EQ(lengthOf(eventOf(entries, id)), 4095u);
    log.recordEvent(eventOf(entries, id));
    // One more id character makes 4096 bytes, and the whole line is dropped, not cut short.
    log.recordEvent(eventOf(entries, id + 1));
    const auto lines = linesOf(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::string(lines[0], "conversationId")->size(), id);
    // The log file is created by the first append, readable and writable by its owner only.
    EXPECT_EQ(testing::modeOf(file), 0600);
}

TEST_F(AcceptanceEvidenceLog, RuntimeEventsAreRecordedOnce) {
    const Json usage{{"type", "runtime_usage"}, {"runId", "run-1"}, {"runner", "pi-coding-agent"}, {"eventId", "u-1"}};
    // These events have no eventId and differ in nothing but the sequence, so the sequence has to
    // be part of what tells them apart.
    const Json bySequence1{{"type", "runtime_usage"}, {"runId", "run-1"}, {"runner", "pi-coding-agent"}, {"sequence", 1}};
    Json bySequence2 = bySequence1;
    bySequence2["sequence"] = 2;
    log.recordRuntimeEvents(Json::array({usage, bySequence1}), Json::object(), "run-1");
    // The second poll repeats two events and adds one: two lines from the first poll and one from
    // this make three.
    log.recordRuntimeEvents(Json::array({usage, bySequence1, bySequence2}), Json::object(), "run-1");
    auto lines = linesOf(file);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["eventId"], "u-1");
    EXPECT_EQ(lines[1]["sequence"], 1);
    EXPECT_EQ(lines[2]["sequence"], 2);

    // An error, then the terminal result seen twice: one line, with the
    // error's code; its detail goes to the host's recording only.
    const Json error{{"type", "error"}, {"code", "PROVIDER_FAILED"}, {"detail", "connection reset"}};
    // The error writes no line of its own. Its code is remembered for the run until the terminal
    // result arrives in a later poll.
    log.recordRuntimeEvents(Json::array({error}), Json::object(), "run-1");
    log.recordRuntimeEvents(Json::array(), Json{{"terminal", true}, {"status", "failed"}}, "run-1");
    log.recordRuntimeEvents(Json::array(), Json{{"terminal", true}, {"status", "failed"}}, "run-1");
    lines = linesOf(file);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3]["kind"], "runtime_terminal");
    EXPECT_EQ(lines[3]["status"], "failed");
    EXPECT_EQ(lines[3]["code"], "PROVIDER_FAILED");
    EXPECT_FALSE(json::member(lines[3], "detail"));
    EXPECT_EQ(json::string(throughHost.back(), "detail"), "connection reset");

    // "cancelled" is no terminal status: no line, but the claim is used.
    log.recordRuntimeEvents(Json::array(), Json{{"terminal", true}, {"status", "cancelled"}}, "run-2");
    EXPECT_EQ(linesOf(file).size(), 4u);
    // The key is the one the log itself used for the run's terminal result, so a refusal here
    // proves that the claim was taken.
    EXPECT_FALSE(log.claimRuntimeEvent("runtime_terminal:run-2", std::string("run-2")));

    // A web search summary takes the poll's run id.
    log.recordRuntimeEvents(Json::array({Json{{"type", "tool_update"}, {"toolName", "web_search"}, {"sequence", 4},
                                              {"searchDiagnostics", {{"completedSearches", 2}}}}}),
                            Json::object(), "run-3");
    lines = linesOf(file);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4]["kind"], "runtime_search_summary");
    EXPECT_EQ(lines[4]["runId"], "run-3");
    EXPECT_EQ(lines[4]["completedSearches"], 2);
}

TEST_F(AcceptanceEvidenceLog, TheKeySetsAndFailureTableStayBounded) {
    for (int i = 0; i < 600; ++i) EXPECT_TRUE(log.claimRuntimeEvent("key-" + std::to_string(i), std::nullopt));
    int stillClaimed = 0;
    // Counts the refusals of a second pass. This pass makes claims too, which push out others: if
    // 512 of the 600 keys are held, key-0 is new again and takes the place of key-88, and so on.
    // That is why only an upper bound is checked.
    for (int i = 0; i < 600; ++i) stillClaimed += log.claimRuntimeEvent("key-" + std::to_string(i), std::nullopt) ? 0 : 1;
    EXPECT_LE(stillClaimed, 512);
    EXPECT_TRUE(log.claimRuntimeEvent("", std::nullopt)) << "an empty key is always claimed";
    EXPECT_TRUE(log.claimRuntimeEvent("", std::nullopt));
}

// Polls show events and a run's terminal result again. Once more of them
// were claimed than a table holds, the latest are still claimed: seen again,
// they are not handed on a second time; the oldest are let go.
TEST(AcceptanceEvidenceClaims, AFullTableLetsItsOldestClaimsGoNotItsLatest) {
    std::vector<Json> handed;
    // There is no file here, so the callback's list shows what passed the claims. It does not call
    // recordEvent, and the bare usage events, which record would refuse for lack of a run and
    // runner, are still counted.
    DesktopAcceptanceEvidence log(std::nullopt, dispatch::makeSerial("test.acceptance-evidence-claims"),
                                  [&handed](const Json& event) { handed.push_back(event); });
    constexpr std::size_t kKeys = DesktopAcceptanceEvidence::kMaxEventKeys;
    constexpr std::size_t kRuns = DesktopAcceptanceEvidence::kMaxTerminalRuns;
    const auto usage = [](std::size_t i) { return Json{{"type", "runtime_usage"}, {"eventId", "u-" + std::to_string(i)}}; };
    const auto run = [](std::size_t i) { return "run-" + std::to_string(i); };
    const Json terminal{{"terminal", true}, {"status", "completed"}};
    // The range is half open: from is included, to is not.
    const auto usages = [&](std::size_t from, std::size_t to) {
        Json events = Json::array();
        for (std::size_t i = from; i < to; ++i) events.push_back(usage(i));
        return events;
    };
    // With 88 events and 44 runs more than the tables hold, that many of the oldest claims are let
    // go in the first round.
    const std::size_t events = kKeys + 88;
    const std::size_t runs = kRuns + 44;
    log.recordRuntimeEvents(usages(0, events), Json::object(), "run-a");
    for (std::size_t i = 0; i < runs; ++i) log.recordRuntimeEvents(Json::array(), terminal, run(i));
    ASSERT_EQ(handed.size(), events + runs);

    // Repeats exactly the latest kKeys events, numbers 88 and up. They must have outlived the run
    // claims made in between, so the runs cannot share the events' table. This round comes before
    // the oldest are repeated, because a new claim would push another one out.
    log.recordRuntimeEvents(usages(events - kKeys, events), Json::object(), "run-a");
    for (std::size_t i = runs - kRuns; i < runs; ++i) log.recordRuntimeEvents(Json::array(), terminal, run(i));
    EXPECT_EQ(handed.size(), events + runs) << "the latest claims were forgotten";

    // Event 0 and run 0 were both let go, so each is handed on again: two more than before.
    log.recordRuntimeEvents(usages(0, 1), terminal, run(0));
    EXPECT_EQ(handed.size(), events + runs + 2) << "the oldest claims are let go";
}

TEST_F(AcceptanceEvidenceLog, ALinkOrAnotherKindOfFileInPlaceOfTheLogGetsNoLine) {
    const auto elsewhere = dir.write("elsewhere.jsonl", "");
    std::filesystem::create_symlink(elsewhere, file);
    log.recordEvent(Json{{"kind", "sidecar_ready"}});
    EXPECT_EQ(linesOf(elsewhere).size(), 0u);
    std::filesystem::remove(file);
    // For a directory there is nothing to compare; the call just has to return without failing the
    // test.
    std::filesystem::create_directory(file);
    log.recordEvent(Json{{"kind", "sidecar_ready"}});
    // A FIFO is refused at once: the append never waits for a reader (the
    // whole host records through it).
    std::filesystem::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    // Opening a FIFO for writing normally waits for a reader. The append runs on another thread so
    // that such a wait shows as a failure and does not hang the test.
    auto appended = std::async(std::launch::async, [this] { log.recordEvent(Json{{"kind", "sidecar_ready"}}); });
    // If the append is stuck it must be released before the test ends, because the future's
    // destructor would wait for it as well.
    if (appended.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the append waited for a reader of the FIFO";
        // A reader lets the waiting open go on.
        files::UniqueFd reader(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        appended.wait();
    }
    std::filesystem::remove(file);
    // The refusals before this did not switch the log off: with the path free again, the next
    // event is written.
    log.recordEvent(Json{{"kind", "sidecar_ready"}});
    EXPECT_EQ(linesOf(file).size(), 1u);
}

TEST(AcceptanceEvidenceDisabled, WithoutAFileNothingIsWrittenButClaimsAreKept) {
    // With neither a file nor a host callback, claiming is the one effect left to observe.
    DesktopAcceptanceEvidence log(std::nullopt, dispatch::makeSerial("test.acceptance-evidence-off"), nullptr);
    log.recordRuntimeEvents(Json::array(), Json{{"terminal", true}, {"status", "completed"}}, "run-1");
    EXPECT_FALSE(log.claimRuntimeEvent("runtime_terminal:run-1", std::string("run-1")));
}

}  // namespace
}  // namespace velmora
