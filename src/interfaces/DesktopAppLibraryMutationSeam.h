// The app-library mutation journal, as the agent host holds it: every write an
// agent run makes to the page's app library goes through `execute`, which
// journals it, asks for approval and hands it to the page once.
//
// Thread safety: `execute` is called on a worker thread, never the main
// thread; it blocks while its callbacks run.
#pragma once

#include <functional>
#include <string>

#include "base/Json.h"

namespace velmora {

class DesktopAppLibraryMutationSeam {
public:
    // Whether the run, its conversation binding, the signed-in owner and the
    // approved permission revision all still hold.
    using Current = std::function<bool()>;
    // Asks the user to approve this write; blocks until answered.
    using Authorize = std::function<bool()>;
    // Sends an envelope to the page and returns its result object (or an
    // error result); blocks.
    using Dispatch = std::function<Json(const Json& envelope)>;

    virtual ~DesktopAppLibraryMutationSeam() = default;
    // The whole operation; the result is an object, an error being
    // {"isError": true, "code": ...}. Never throws.
    virtual Json execute(const std::string& owner, const std::string& conversation, const Json& input,
                         const Current& current, const Authorize& authorize, const Dispatch& dispatch) = 0;
};

// Stands in where no mutation journal is wired: no write can be journaled.
class UnavailableAppLibraryMutation final : public DesktopAppLibraryMutationSeam {
public:
    Json execute(const std::string&, const std::string&, const Json&, const Current&, const Authorize&,
                 const Dispatch&) override {
        return Json{{"isError", true}, {"code", "APP_JOURNAL_UNAVAILABLE"}};
    }
};

}  // namespace velmora
