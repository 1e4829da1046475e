// Value types: their JSON form (the store file's and the page's), the status
// sets and the check of a model selection sent by the page.
#include <cmath>

#include "scheduler/DesktopScheduledTasks.h"

namespace velmora {

namespace {

using Self = DesktopScheduledTasks;

// Applied to each string of a selection sent by the page, counted in bytes: 512 passes and 513 is
// refused. decodeModel does not apply it to stored models.
constexpr std::size_t kMaxModelFieldBytes = 512;

// Strict reading of one JSON object: a required field must be present with
// its JSON type (integers integral, timestamps finite numbers); an optional
// one may be missing or null. The first failure sticks.
class FieldReader {
public:
    // A value that is not an object fails the reader from the start. The object is held by
    // reference and must outlive the reader.
    explicit FieldReader(const Json& object) : object_(object), ok_(object.is_object()) {}

    // Callers read all their fields first and ask once at the end; until then a returned value may
    // be just a default.
    bool ok() const { return ok_; }

    std::string string(std::string_view key) { return required<std::string>(key, json::asString); }
    bool boolean(std::string_view key) { return required<bool>(key, json::asBoolean); }
    std::int64_t integer(std::string_view key) { return required<std::int64_t>(key, json::asInteger); }
    double timestamp(std::string_view key) { return required<double>(key, asTimestamp); }

    std::optional<std::string> optionalString(std::string_view key) { return optional<std::string>(key, json::asString); }
    std::optional<std::int64_t> optionalInteger(std::string_view key) {
        return optional<std::int64_t>(key, json::asInteger);
    }
    std::optional<double> optionalTimestamp(std::string_view key) { return optional<double>(key, asTimestamp); }

    // A member that must be present and not null (an object or array the
    // caller reads further); nullptr, failing the reader, otherwise.
    const Json* child(std::string_view key) {
        // Also gives nullptr when an earlier field failed, even if this member is present. The
        // caller may therefore use the pointer only after checking it or ok().
        const Json* value = json::member(object_, key);
        if (!value || value->is_null()) ok_ = false;
        return ok_ ? value : nullptr;
    }
    // A member that may be missing or null.
    const Json* optionalChild(std::string_view key) {
        // Works outside the failure flag: it neither sets nor heeds it, and the caller has to
        // check the type of what it gets.
        const Json* value = json::member(object_, key);
        return value && !value->is_null() ? value : nullptr;
    }
private:
    static std::optional<double> asTimestamp(const Json& value) {
        auto number = json::asNumber(value);
        if (!number || !std::isfinite(*number)) return std::nullopt;
        return number;
    }

    // After the first failure nothing more is read. A missing member and one that `read` refuses
    // end alike, with the reader failed and an empty T returned, so the decoders can assign each
    // field without a test of its own.
    template <class T, class Read>
    T required(std::string_view key, Read read) {
        if (!ok_) return T{};
        const Json* value = json::member(object_, key);
        std::optional<T> got = value ? read(*value) : std::nullopt;
        if (!got) {
            ok_ = false;
            return T{};
        }
        return std::move(*got);
    }

    // Tells an absent value from a wrong one: "hour": null leaves the hour unset, while "hour":
    // "9" fails the reader and with it the whole schedule.
    template <class T, class Read>
    std::optional<T> optional(std::string_view key, Read read) {
        if (!ok_) return std::nullopt;
        const Json* value = json::member(object_, key);
        if (!value || value->is_null()) return std::nullopt;
        std::optional<T> got = read(*value);
        if (!got) ok_ = false;
        return got;
    }

    const Json& object_;
    bool ok_;
};

// Checks presence and types only. The known kinds and the ranges of hour, minute and weekdays are
// tested in schedule(), when the page saves a task.
std::optional<Self::Schedule> decodeSchedule(const Json& value) {
    FieldReader r(value);
    Self::Schedule s;
    s.kind = r.string("kind");
    s.timeZone = r.string("timeZone");
    s.hour = r.optionalInteger("hour");
    s.minute = r.optionalInteger("minute");
    if (const Json* days = r.optionalChild("weekdays")) {
        // optionalChild does not look at the type, so the list is tested here, and a single day
        // that is not an integer rejects the whole schedule.
        if (!days->is_array()) return std::nullopt;
        std::vector<std::int64_t> list;
        list.reserve(days->size());
        for (const Json& day : *days) {
            auto n = json::asInteger(day);
            if (!n) return std::nullopt;
            list.push_back(*n);
        }
        s.weekdays = std::move(list);
    }
    s.onceAt = r.optionalTimestamp("onceAt");
    if (!r.ok()) return std::nullopt;
    return s;
}

// All ten members are required, though a string may be empty. This fits toJson, which writes each
// of them whether or not it holds text.
std::optional<Self::Model> decodeModel(const Json& value) {
    FieldReader r(value);
    Self::Model m;
    m.catalogId = r.string("catalogId");
    m.connectionId = r.string("connectionId");
    m.modelId = r.string("modelId");
    m.provider = r.string("provider");
    m.modelLabel = r.string("modelLabel");
    m.source = r.string("source");
    m.sourceKind = r.string("sourceKind");
    m.thinkingLevel = r.string("thinkingLevel");
    m.serviceTier = r.string("serviceTier");
    m.useUserModel = r.boolean("useUserModel");
    if (!r.ok()) return std::nullopt;
    return m;
}

std::optional<Self::Job> decodeJob(const Json& value) {
    FieldReader r(value);
    Self::Job j;
    j.id = r.string("id");
    j.ownerId = r.string("ownerId");
    j.name = r.string("name");
    j.prompt = r.string("prompt");
    // These pointers may be null and are followed only after the ok() check below, which also
    // proves that both members were present.
    const Json* model = r.child("model");
    const Json* schedule = r.child("schedule");
    j.workspaceRootId = r.optionalString("workspaceRootId");
    j.enabled = r.boolean("enabled");
    j.pausedReason = r.optionalString("pausedReason");
    j.nextRunAt = r.optionalTimestamp("nextRunAt");
    j.createdAt = r.timestamp("createdAt");
    j.updatedAt = r.timestamp("updatedAt");
    j.deletedAt = r.optionalTimestamp("deletedAt");
    if (!r.ok()) return std::nullopt;
    auto m = decodeModel(*model);
    auto s = decodeSchedule(*schedule);
    if (!m || !s) return std::nullopt;
    j.model = std::move(*m);
    j.schedule = std::move(*s);
    return j;
}

// The run holds a full copy of its task, read by decodeJob, so a fault in that copy rejects the
// run as well. The status is taken as any string and is not compared with active() or terminal().
std::optional<Self::Run> decodeRun(const Json& value) {
    FieldReader r(value);
    Self::Run run;
    run.id = r.string("id");
    run.taskId = r.string("taskId");
    run.ownerId = r.string("ownerId");
    run.conversationId = r.string("conversationId");
    run.scheduledAt = r.timestamp("scheduledAt");
    run.createdAt = r.timestamp("createdAt");
    run.status = r.string("status");
    run.code = r.optionalString("code");
    run.dispatchedAt = r.optionalTimestamp("dispatchedAt");
    run.finishedAt = r.optionalTimestamp("finishedAt");
    run.generation = r.optionalInteger("generation");
    run.manual = r.boolean("manual");
    const Json* task = r.child("task");
    if (!r.ok()) return std::nullopt;
    auto job = decodeJob(*task);
    if (!job) return std::nullopt;
    run.task = std::move(*job);
    return run;
}

// One bad element fails the whole list and leaves `out` partly filled; decodeState then gives up
// the whole state, so the partial list is not used.
template <class T, class Decode>
bool decodeList(const Json* list, std::vector<T>& out, Decode decode) {
    if (!list || !list->is_array()) return false;
    out.reserve(list->size());
    for (const Json& element : *list) {
        auto value = decode(element);
        if (!value) return false;
        out.push_back(std::move(*value));
    }
    return true;
}

// An unset time counts as finite, because toJson leaves it out.
bool finite(const std::optional<double>& t) { return !t || std::isfinite(*t); }

// A string field of a page dictionary: its value when it is a string, else "".
std::string pageString(const Json& dictionary, std::string_view key) {
    return json::string(dictionary, key).value_or("");
}

}  // namespace

// "unknown" belongs here because such a run may still be going on. The set is built on the first
// call and the reference stays good; std::less<> allows a lookup by string_view without building a
// string.
const std::set<std::string, std::less<>>& DesktopScheduledTasks::active() {
    static const std::set<std::string, std::less<>> statuses{"pending", "dispatching", "running", "unknown"};
    return statuses;
}

// The end statuses; none of them is in active() too. observe does not match a run that has one of
// these.
const std::set<std::string, std::less<>>& DesktopScheduledTasks::terminal() {
    static const std::set<std::string, std::less<>> statuses{"completed", "failed",  "stopped",  "interrupted",
                                                             "missed",    "skipped", "cancelled"};
    return statuses;
}

Json DesktopScheduledTasks::Model::payload() const { return toJson(*this); }

// The lenient counterpart of decodeModel: missing fields and fields of the wrong type become "" or
// false, and the checks below decide what may stay empty. connectionId, provider, source,
// thinkingLevel and serviceTier may, as may the useUserModel flag be absent.
ScheduledTasksResult<DesktopScheduledTasks::Model> DesktopScheduledTasks::model(const Json& dictionary) {
    Model m;
    m.catalogId = pageString(dictionary, "catalogId");
    m.connectionId = pageString(dictionary, "connectionId");
    m.modelId = pageString(dictionary, "modelId");
    m.provider = pageString(dictionary, "provider");
    m.modelLabel = pageString(dictionary, "modelLabel");
    m.source = pageString(dictionary, "source");
    m.sourceKind = pageString(dictionary, "sourceKind");
    m.thinkingLevel = pageString(dictionary, "thinkingLevel");
    m.serviceTier = pageString(dictionary, "serviceTier");
    m.useUserModel = json::boolean(dictionary, "useUserModel").value_or(false);

    // Each failed check gives this same answer, so the page cannot tell which field was at fault.
    const Failure<DesktopScheduledTasksError> invalid{{"SCHEDULE_MODEL_INVALID", "Choose an available model."}};
    if (m.catalogId.empty() || m.modelId.empty() || m.modelLabel.empty()) return invalid;
    if (m.sourceKind != "velmora_managed" && m.sourceKind != "user_api" && m.sourceKind != "provider_subscription") {
        return invalid;
    }
    // The sizes are tested last, over pointers to the fields of the local `m`, and include the
    // label and the fields that may be empty.
    for (const std::string* field : {&m.catalogId, &m.connectionId, &m.modelId, &m.provider, &m.modelLabel, &m.source,
                                     &m.sourceKind, &m.thinkingLevel, &m.serviceTier}) {
        if (field->size() > kMaxModelFieldBytes) return invalid;
    }
    return m;
}

// Unset members are left out, not written as null; decodeSchedule reads both as unset. A weekly
// schedule for days 1 and 3 at 9:05 becomes hour 9, minute 5 and weekdays [1,3], with no onceAt.
Json DesktopScheduledTasks::toJson(const Schedule& s) {
    Json out = Json::object();
    out["kind"] = s.kind;
    out["timeZone"] = s.timeZone;
    if (s.hour) out["hour"] = *s.hour;
    if (s.minute) out["minute"] = *s.minute;
    if (s.weekdays) out["weekdays"] = *s.weekdays;
    if (s.onceAt) out["onceAt"] = *s.onceAt;
    return out;
}

// Writes empty strings too, because decodeModel rejects a model that lacks any of these members.
Json DesktopScheduledTasks::toJson(const Model& m) {
    Json out = Json::object();
    out["catalogId"] = m.catalogId;
    out["connectionId"] = m.connectionId;
    out["modelId"] = m.modelId;
    out["provider"] = m.provider;
    out["modelLabel"] = m.modelLabel;
    out["source"] = m.source;
    out["sourceKind"] = m.sourceKind;
    out["thinkingLevel"] = m.thinkingLevel;
    out["serviceTier"] = m.serviceTier;
    out["useUserModel"] = m.useUserModel;
    return out;
}

// The key names and the choice of optional members must stay in step with decodeJob, or a saved
// store could not be read back.
Json DesktopScheduledTasks::toJson(const Job& j) {
    Json out = Json::object();
    out["id"] = j.id;
    out["ownerId"] = j.ownerId;
    out["name"] = j.name;
    out["prompt"] = j.prompt;
    out["model"] = toJson(j.model);
    out["schedule"] = toJson(j.schedule);
    if (j.workspaceRootId) out["workspaceRootId"] = *j.workspaceRootId;
    out["enabled"] = j.enabled;
    if (j.pausedReason) out["pausedReason"] = *j.pausedReason;
    if (j.nextRunAt) out["nextRunAt"] = *j.nextRunAt;
    out["createdAt"] = j.createdAt;
    out["updatedAt"] = j.updatedAt;
    if (j.deletedAt) out["deletedAt"] = *j.deletedAt;
    return out;
}

// Keys must match decodeRun in the same way.
Json DesktopScheduledTasks::toJson(const Run& r) {
    Json out = Json::object();
    out["id"] = r.id;
    out["taskId"] = r.taskId;
    out["ownerId"] = r.ownerId;
    out["conversationId"] = r.conversationId;
    out["scheduledAt"] = r.scheduledAt;
    out["createdAt"] = r.createdAt;
    out["status"] = r.status;
    if (r.code) out["code"] = *r.code;
    if (r.dispatchedAt) out["dispatchedAt"] = *r.dispatchedAt;
    if (r.finishedAt) out["finishedAt"] = *r.finishedAt;
    if (r.generation) out["generation"] = *r.generation;
    out["manual"] = r.manual;
    // The run's own copy of the task is written in full, so the prompt and model it was created
    // with survive later edits of the job.
    out["task"] = toJson(r.task);
    return out;
}

Json DesktopScheduledTasks::toJson(const State& state) {
    Json tasks = Json::array();
    // Json has no reserve of its own, so the underlying array is reached to avoid regrowing it.
    tasks.get_ref<Json::array_t&>().reserve(state.tasks.size());
    for (const Job& job : state.tasks) tasks.push_back(toJson(job));
    Json runs = Json::array();
    runs.get_ref<Json::array_t&>().reserve(state.runs.size());
    for (const Run& run : state.runs) runs.push_back(toJson(run));
    Json out = Json::object();
    out["schemaVersion"] = state.schemaVersion;
    out["revision"] = state.revision;
    // The arrays are moved, which spares a deep copy of every task and run.
    out["tasks"] = std::move(tasks);
    out["runs"] = std::move(runs);
    return out;
}

// All or nothing: one unreadable task or run gives nullopt instead of a shortened state, which a
// later save could otherwise write over the full one. Only the type of schemaVersion is checked
// here, not its number.
std::optional<DesktopScheduledTasks::State> DesktopScheduledTasks::decodeState(const Json& value) {
    FieldReader r(value);
    State state;
    state.schemaVersion = r.integer("schemaVersion");
    state.revision = r.integer("revision");
    const Json* tasks = r.child("tasks");
    const Json* runs = r.child("runs");
    if (!r.ok()) return std::nullopt;
    if (!decodeList(tasks, state.tasks, decodeJob)) return std::nullopt;
    if (!decodeList(runs, state.runs, decodeRun)) return std::nullopt;
    return state;
}

// JSON has no NaN or infinity, and the library writes them as null. A createdAt of infinity would
// come back as null, fail decodeJob and so make decodeState reject the whole store; this test
// finds such a value beforehand.
bool DesktopScheduledTasks::encodable(const Job& j) {
    return finite(j.schedule.onceAt) && finite(j.nextRunAt) && std::isfinite(j.createdAt) &&
           std::isfinite(j.updatedAt) && finite(j.deletedAt);
}

// Includes the task copy inside the run, since its times are written along with the run's own.
bool DesktopScheduledTasks::encodable(const Run& r) {
    return std::isfinite(r.scheduledAt) && std::isfinite(r.createdAt) && finite(r.dispatchedAt) &&
           finite(r.finishedAt) && encodable(r.task);
}

}  // namespace velmora
