/*
 * Each accepted call becomes a race between two hops to the main queue: a timer set when the call
 * is accepted, and the hop carrying the work's result. They share one flag per call, so whichever
 * runs second finds it set and leaves the completion alone. The busy flag is separate and only the
 * result hop clears it, so a time-out answers the caller without freeing the executor.
 */
#include "skills/DesktopSkillIO.h"

namespace velmora {

namespace {

DesktopSkillIO::Error executorError(const char* code, const char* message) {
    return DesktopHostSkillCatalogError{code, message};
}

}  // namespace

DesktopSkillIO::DesktopSkillIO(double timeoutSeconds)
    : queue_(dispatch::makeSerial("app.velmora.desktop.skill-io")), timeout_(timeoutSeconds) {}

const std::string& DesktopSkillIO::code(const Error& error) {
    return std::visit([](const auto& e) -> const std::string& { return e.code; }, error);
}

const std::string& DesktopSkillIO::message(const Error& error) {
    return std::visit([](const auto& e) -> const std::string& { return e.message; }, error);
}

void DesktopSkillIO::perform(Work work, Completion completion) {
    dispatch::requireMainThread("DesktopSkillIO::perform called off the main thread");
    if (*busy_) {
        completion(Failure<Error>{executorError("SKILL_IO_BUSY", "本机 Skill 读取尚未结束，请稍后再试。")});
        return;
    }
    *busy_ = true;
    // Whichever of the result and the time-out reaches the main queue first
    // completes the call; both flags live on the main thread only.
    auto finished = std::make_shared<bool>(false);
    auto shared = std::make_shared<Completion>(std::move(completion));
    dispatch::main().asyncAfter(timeout_, [finished, shared] {
        if (*finished) return;
        *finished = true;
        (*shared)(Failure<Error>{executorError("SKILL_IO_TIMEOUT", "本机 Skill 文件读取超时，尚未发送模型请求。")});
    });
    queue_->async([work = std::move(work), finished, shared, busy = busy_]() mutable {
        auto outcome = std::make_shared<Outcome>(work());
        // Releases whatever the work captured here on the serial queue, before its result is
        // handed over, not whenever this closure happens to be destroyed.
        work = nullptr;
        dispatch::main().async([outcome, finished, shared, busy] {
            *busy = false;
            if (*finished) return;  // the time-out answered; this result is dropped
            *finished = true;
            (*shared)(std::move(*outcome));
        });
    });
}

}  // namespace velmora
