// The JSON form of the store's values (strict reading, optional fields left
// out, doubles that come back exactly) and the check of a page's model.
#include <cmath>
#include <limits>

#include "scheduler/SchedulerTestSupport.h"

namespace velmora::testing {
namespace {

// A hand-built state goes through toJson, json::write, json::parse and decodeState and must come
// back equal. The strictness table starts from the same sample, changes its JSON and looks only at
// whether decodeState yields a value. Two shapes of task and run are kept side by side, one with
// the optional fields set and one without, and the tests pick them by index, so their order in the
// sample matters. Page models take another route, Tasks::model, which checks contents as well as
// form and answers with an error instead of an empty optional.
Tasks::Job sampleJob() {
    Tasks::Job job;
    job.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    job.ownerId = "user-1";
    job.name = "Digest";
    job.prompt = "Summarise.";
    // Dereferenced unchecked, so validModel() must keep passing Tasks::model; the samples cannot
    // be built without it.
    job.model = *Tasks::model(validModel());
    job.schedule = Tasks::Schedule{"weekly", "Europe/Paris", 9, 30, std::vector<std::int64_t>{1, 5}, std::nullopt};
    job.enabled = true;
    // The .5 is exact in a double, while 0.1 on the next line is not, so a writer that rounds to a
    // few digits would fail the equality test on either.
    job.createdAt = 1704067200000.5;
    job.updatedAt = 0.1;
    return job;
}

Tasks::State sampleState() {
    Tasks::State state;
    state.revision = 7;
    // The bare task goes in at index 0 and the full one at index 1, while the runs below are the
    // other way round: runs[0] has its optional fields and runs[1] does not.
    Tasks::Job bare = sampleJob();
    Tasks::Job full = sampleJob();
    full.id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    full.workspaceRootId = "";
    full.enabled = false;
    full.pausedReason = "SCHEDULE_PAUSED";
    // One third has no finite binary form, so this needs nearly all the digits a double can carry;
    // the 1e-7 below brings in a very small value, which is often printed with an exponent.
    full.nextRunAt = 1.7e12 + 1.0 / 3;
    full.deletedAt = 1e-7;
    full.schedule = Tasks::Schedule{"once", "Etc/UTC", std::nullopt, std::nullopt, std::nullopt, 1800000000000.25};
    state.tasks = {bare, full};
    Tasks::Run run;
    run.id = "16fd2706-8baf-433b-82eb-8c7fada847da";
    run.taskId = bare.id;
    run.ownerId = "user-1";
    run.conversationId = "scheduled-" + run.id;
    run.scheduledAt = 1704067200000;
    run.createdAt = 1704067200001;
    run.status = "completed";
    run.code = "X";
    run.dispatchedAt = 1704067200002;
    run.finishedAt = 1704067200003;
    // This is 2^63 - 1, the largest signed 64-bit value. A double cannot hold it and would round
    // it to 2^63, so the test fails if integers pass through floating point on the way.
    run.generation = 9223372036854775807LL;
    run.manual = true;
    // A run carries a whole copy of its task, so the optional task fields are also tested one
    // level deeper.
    run.task = full;
    Tasks::Run bareRun = run;
    bareRun.id = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
    bareRun.code.reset();
    bareRun.dispatchedAt.reset();
    bareRun.finishedAt.reset();
    bareRun.generation.reset();
    bareRun.manual = false;
    bareRun.task = bare;
    state.runs = {run, bareRun};
    return state;
}

// An empty result can come from writing, parsing or decoding; callers cannot tell which step
// failed.
std::optional<Tasks::State> roundTrip(const Tasks::State& state) {
    auto text = json::write(Tasks::toJson(state));
    if (!text) return std::nullopt;
    auto parsed = json::parse(*text);
    if (!parsed) return std::nullopt;
    return Tasks::decodeState(*parsed);
}

TEST(ScheduledTaskJson, ValuesComeBackExactlyAndAbsentFieldsAreLeftOut) {
    const Tasks::State state = sampleState();
    auto back = roundTrip(state);
    ASSERT_TRUE(back);
    // Timestamps are compared with no tolerance, so a difference in the last bit fails.
    EXPECT_EQ(*back, state);

    const Json bare = Tasks::toJson(state.tasks[0]);
    for (const char* key : {"workspaceRootId", "pausedReason", "nextRunAt", "deletedAt"}) {
        EXPECT_FALSE(bare.contains(key)) << key;
    }
    EXPECT_FALSE(bare["schedule"].contains("onceAt"));
    const Json bareRun = Tasks::toJson(state.runs[1]);
    for (const char* key : {"code", "dispatchedAt", "finishedAt", "generation"}) EXPECT_FALSE(bareRun.contains(key));
    // Compact, with an empty workspace root kept as a value.
    const std::string text = *json::write(Tasks::toJson(state));
    // Parsing the text and dumping it again must give the same bytes, which would show up stray
    // whitespace.
    EXPECT_EQ(text, json::parse(text)->dump());
    EXPECT_NE(text.find("\"workspaceRootId\":\"\""), std::string::npos);
}

TEST(ScheduledTaskJson, ANonFiniteTimestampCannotBeWritten) {
    Tasks::State state = sampleState();
    // JSON has no form for NaN or infinity. The value sits in the run's copy of the task, so
    // encodable has to look inside that copy and not just at the run's own timestamps.
    state.runs[0].task.nextRunAt = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(Tasks::encodable(state.runs[0]));
    // The check is per run: the second run holds its own task copy and stays encodable, yet the
    // state as a whole cannot be written.
    EXPECT_TRUE(Tasks::encodable(state.runs[1]));
    EXPECT_FALSE(json::write(Tasks::toJson(state)).has_value());
    state.runs[0].task.nextRunAt = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(json::write(Tasks::toJson(state)).has_value());
}

// Each row changes one member of a stored task, run or state.
TEST(ScheduledTaskJson, ReadingIsStrictAboutFormOnly) {
    struct Case {
        const char* label;
        std::function<void(Json&)> change;
        bool reads;
    };
    // The explicit Json& return type matters: a plain lambda would return a copy, and the changes
    // made by the rows would be lost.
    auto task = [](Json& s) -> Json& { return s["tasks"][0]; };
    auto run = [](Json& s) -> Json& { return s["runs"][0]; };
    // Integers are judged by value, so 7.0 reads as 7 while 9.5 and 1e20 are refused. Booleans and
    // numbers never stand in for each other in these rows.
    const std::vector<Case> cases = {
        {"null workspace root", [&](Json& s) { task(s)["workspaceRootId"] = nullptr; }, true},
        {"key of a later version", [&](Json& s) { task(s)["colour"] = "blue"; }, true},
        {"weekdays on a daily schedule, hour 99",
         [&](Json& s) {
             // Ranges and zone names are left to save: hour 99 decodes here, whereas save refuses
             // hour 24.
             task(s)["schedule"] = Json{{"kind", "daily"}, {"timeZone", "x"}, {"hour", 99}, {"weekdays", {8}}};
         },
         true},
        {"integral double for an integer", [&](Json& s) { s["revision"] = 7.0; }, true},
        {"null optional timestamp", [&](Json& s) { run(s)["finishedAt"] = nullptr; }, true},
        {"integer timestamp", [&](Json& s) { task(s)["createdAt"] = 1704067200000; }, true},
        {"run task without prompt", [&](Json& s) { run(s)["task"].erase("prompt"); }, false},
        {"run without status", [&](Json& s) { run(s).erase("status"); }, false},
        {"null required string", [&](Json& s) { task(s)["name"] = nullptr; }, false},
        {"hour with a fraction", [&](Json& s) { task(s)["schedule"]["hour"] = 9.5; }, false},
        {"hour as text", [&](Json& s) { task(s)["schedule"]["hour"] = "9"; }, false},
        {"hour as boolean", [&](Json& s) { task(s)["schedule"]["hour"] = true; }, false},
        {"integer beyond 64 bits", [&](Json& s) { run(s)["generation"] = 1e20; }, false},
        {"weekday as text", [&](Json& s) { task(s)["schedule"]["weekdays"] = {"1"}; }, false},
        {"timestamp as text", [&](Json& s) { task(s)["updatedAt"] = "today"; }, false},
        {"boolean as number", [&](Json& s) { task(s)["enabled"] = 1; }, false},
        {"optional of another type", [&](Json& s) { task(s)["pausedReason"] = 5; }, false},
        {"model flag as text", [&](Json& s) { task(s)["model"]["useUserModel"] = "true"; }, false},
        {"model without a field", [&](Json& s) { task(s)["model"].erase("serviceTier"); }, false},
        {"tasks not a list", [&](Json& s) { s["tasks"] = Json::object(); }, false},
        {"state without runs", [&](Json& s) { s.erase("runs"); }, false},
    };
    for (const auto& c : cases) {
        // Built afresh for each row, so one change cannot hide or cause the result of the next.
        Json stored = Tasks::toJson(sampleState());
        c.change(stored);
        auto state = Tasks::decodeState(stored);
        EXPECT_EQ(state.has_value(), c.reads) << c.label;
    }

    // Read and written back: the null root and the unknown key are gone.
    Json stored = Tasks::toJson(sampleState());
    task(stored)["workspaceRootId"] = nullptr;
    task(stored)["colour"] = "blue";
    auto state = Tasks::decodeState(stored);
    ASSERT_TRUE(state);
    EXPECT_FALSE(state->tasks[0].workspaceRootId.has_value());
    const Json written = Tasks::toJson(state->tasks[0]);
    EXPECT_FALSE(written.contains("workspaceRootId"));
    EXPECT_FALSE(written.contains("colour"));
}

TEST(ScheduledTaskModel, PageModelsAreCheckedFieldByField) {
    struct Case {
        const char* label;
        std::function<void(Json&)> change;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"complete", [](Json&) {}, true},
        {"catalog as number", [](Json& m) { m["catalogId"] = 5; }, false},
        {"empty model id", [](Json& m) { m["modelId"] = ""; }, false},
        {"no label", [](Json& m) { m.erase("modelLabel"); }, false},
        {"source kind in capitals", [](Json& m) { m["sourceKind"] = "USER_API"; }, false},
        {"unknown source kind", [](Json& m) { m["sourceKind"] = "other"; }, false},
        {"512-byte provider", [](Json& m) { m["provider"] = std::string(512, 'p'); }, true},
        {"513-byte provider", [](Json& m) { m["provider"] = std::string(513, 'p'); }, false},
        {"600 bytes in 200 characters", [](Json& m) {
             std::string text;
             // Each character takes three bytes, so 200 of them make 600 bytes. That is over the
             // 512-byte limit, which shows that the limit counts bytes and not characters.
             for (int i = 0; i < 200; ++i) text += "\xe6\x97\xa5";
             m["serviceTier"] = text;
         }, false},
    };
    for (const auto& c : cases) {
        Json m = validModel();
        c.change(m);
        auto model = Tasks::model(m);
        EXPECT_EQ(model.ok(), c.valid) << c.label;
        if (!model.ok()) {
            // Whichever field is at fault, the error is the same and does not name it.
            EXPECT_EQ(model.error(), (DesktopScheduledTasksError{"SCHEDULE_MODEL_INVALID", "Choose an available model."}))
                << c.label;
        }
    }

    // The optional fields default to empty strings and false.
    auto minimal = Tasks::model(Json{{"catalogId", "c"}, {"modelId", "m"}, {"modelLabel", "l"},
                                     {"sourceKind", "velmora_managed"}, {"useUserModel", "yes"}});
    ASSERT_TRUE(minimal.ok());
    // The text "yes" for useUserModel becomes false here instead of an error, unlike decodeState,
    // which refuses a text flag in a stored model.
    EXPECT_EQ(*minimal, (Tasks::Model{"c", "", "m", "", "l", "", "velmora_managed", "", "", false}));
    const Json payload = minimal->payload();
    // All ten members are written even when empty; decodeState refuses a stored model that lacks
    // serviceTier.
    EXPECT_EQ(payload.size(), 10u);
    EXPECT_EQ(payload["useUserModel"], false);
}

}  // namespace
}  // namespace velmora::testing
