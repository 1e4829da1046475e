// A run's page of events as a poll or an inspection hands it to the page:
// the page's members, with its events kept apart as shared, immutable values.
//
// The metered runtime keeps every event it retained for a run and answers
// each poll with all of them past the page's cursor; handing them on as
// shared values copies none of them on the way from the runtime to the reply
// text. An event is never changed once shared: a page that needs to change
// one makes its own.
//
// `members` is an object whose "events" member stands where the events go
// (it holds null); written, or made whole with `json`, the page is the object
// `members` with that member replaced by the array of the events. A value
// may be read from any thread; it is not changed by two threads at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/Json.h"

namespace velmora {

struct RunPage {
    using Event = std::shared_ptr<const Json>;

    Json members = Json::object();
    std::vector<Event> events;

    RunPage() : RunPage(Json::object()) {}
    // `members` as a page (an empty object when it is not an object), its
    // "events" member, if any, taken out into `events` as it is: an array's
    // elements each become one event, anything else no event. A page without
    // one gets its "events" member last.
    explicit RunPage(Json members);

    // The page as one value: every event copied into the "events" member.
    Json json() const;
    // The page's JSON text appended to `out`: the same text json::appendTo
    // writes for `json()`, without making it. False, with `out` as it was,
    // where that cannot be written.
    bool appendTo(std::string& out) const;
};

}  // namespace velmora
