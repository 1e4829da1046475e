// The run start request that matches a stored scheduled run exactly, as the
// page sends it (shared by the tests, the store holder and the benchmark).
#pragma once

#include "base/Json.h"
#include "scheduler/DesktopScheduledTasks.h"

namespace velmora::testing {

inline Json startRequestFor(const DesktopScheduledTasks::Run& run) {
    Json request = run.task.model.payload();
    request["runId"] = run.id;
    request["scheduledTaskRunId"] = run.id;
    request["scheduledTaskId"] = run.taskId;
    request["conversationId"] = run.conversationId;
    request["prompt"] = run.task.prompt;
    request["productMode"] = "work";
    if (run.task.workspaceRootId) request["workspaceRootId"] = *run.task.workspaceRootId;
    return request;
}

}  // namespace velmora::testing
