// The skill I/O executor: runs one skill file operation at a time off the
// main thread and answers on the main thread within a time limit.
//
// Contract
// - `perform` belongs to the main thread: called anywhere else it aborts the
//   process. Its completion is called on the main thread exactly once per
//   call.
// - While a work item is accepted and has not yet returned (and its result
//   hop to the main queue has not run), the executor is busy: a further
//   `perform` completes at once, before it returns, with SKILL_IO_BUSY.
// - A work item that has not answered `timeout` seconds (of the installed
//   clock) after it was accepted completes with SKILL_IO_TIMEOUT. The
//   executor stays busy until the work returns; its late result is dropped.
// - Work runs on the executor's own serial queue
//   ("app.velmora.desktop.skill-io"); two executors are independent. The
//   work takes whatever locks the store or the catalog needs.
#pragma once

#include <functional>
#include <memory>
#include <variant>

#include "base/Dispatch.h"
#include "base/Json.h"
#include "base/Result.h"
#include "skills/DesktopHostSkillCatalog.h"
#include "skills/DesktopSkillStore.h"

namespace velmora {

class DesktopSkillIO {
public:
    static constexpr double defaultTimeoutSeconds = 8;

    // A work item's error, passed on unchanged: the store's or the catalog's
    // (the executor's own errors are the catalog's type).
    using Error = std::variant<DesktopSkillStoreError, DesktopHostSkillCatalogError>;
    using Outcome = Result<Json, Error>;
    using Work = std::function<Outcome()>;
    using Completion = std::function<void(Outcome)>;

    explicit DesktopSkillIO(double timeoutSeconds = defaultTimeoutSeconds);
    DesktopSkillIO(const DesktopSkillIO&) = delete;
    DesktopSkillIO& operator=(const DesktopSkillIO&) = delete;

    void perform(Work work, Completion completion);

    double timeout() const { return timeout_; }
    // Main thread.
    bool busy() const { return *busy_; }

    // The code and message of an error, whichever its type.
    static const std::string& code(const Error& error);
    static const std::string& message(const Error& error);

private:
    std::shared_ptr<dispatch::Queue> queue_;
    const double timeout_;
    // Shared with the hops of work still running, which may outlive the
    // executor; only ever touched on the main thread.
    std::shared_ptr<bool> busy_ = std::make_shared<bool>(false);
};

}  // namespace velmora
