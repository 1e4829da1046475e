/*
 * Splits a page into its members and its shared events, and joins them again either as one value
 * or straight into text. The constructor leaves a null under "events", which marks where both ways
 * of joining put the array. As the fields are public, both also cope with members that have lost
 * that mark or are no longer an object.
 */
#include "interfaces/RunPage.h"

#include <utility>

namespace velmora {

namespace {

constexpr const char* kEvents = "events";

// A null pointer stands for a JSON null, in the value and in the text alike, so the two agree.
const Json& eventValue(const RunPage::Event& event) {
    static const Json kNull;
    return event ? *event : kNull;
}

}  // namespace

RunPage::RunPage(Json value) : members(std::move(value)) {
    if (!members.is_object()) members = Json::object();
    if (auto it = members.find(kEvents); it != members.end()) {
        if (it->is_array()) {
            auto& list = it->get_ref<Json::array_t&>();
            events.reserve(list.size());
            // Moving out of the elements leaves the old array hollow; the null assigned below then
            // replaces it.
            for (Json& event : list) events.push_back(std::make_shared<const Json>(std::move(event)));
        }
        *it = nullptr;
    } else {
        members[kEvents] = nullptr;
    }
}

Json RunPage::json() const {
    Json out = members;
    if (!out.is_object()) return out;
    Json list = Json::array();
    auto& items = list.get_ref<Json::array_t&>();
    items.reserve(events.size());
    for (const Event& event : events) items.push_back(eventValue(event));
    out[kEvents] = std::move(list);
    return out;
}

bool RunPage::appendTo(std::string& out) const {
    if (!members.is_object()) return json::appendTo(out, json());
    // The length on entry: a failure part way cuts `out` back to it, keeping what the caller had
    // already written.
    const std::size_t size = out.size();
    const auto refuse = [&] {
        out.resize(size);
        return false;
    };
    const auto writeEvents = [&] {
        out.push_back('[');
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (i != 0) out.push_back(',');
            // Leaves the bracket and the earlier events in `out`, so a caller must go through
            // `refuse` on false.
            if (!json::appendTo(out, eventValue(events[i]))) return false;
        }
        out.push_back(']');
        return true;
    };
    out.push_back('{');
    bool first = true;
    bool eventsWritten = false;
    for (const auto& [key, value] : members.get_ref<const Json::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (!json::appendString(out, key)) return refuse();
        out.push_back(':');
        if (key == kEvents) {
            eventsWritten = true;
            if (!writeEvents()) return refuse();
        } else if (!json::appendTo(out, value)) {
            return refuse();
        }
    }
    // As `json` puts it: last, when the members lack it.
    if (!eventsWritten) {
        if (!first) out.push_back(',');
        out.append("\"events\":");
        if (!writeEvents()) return refuse();
    }
    out.push_back('}');
    return true;
}

}  // namespace velmora
