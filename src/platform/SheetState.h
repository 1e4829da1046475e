// Whether the main window carries a sheet of any origin.
//
// A prompt attached by the prompt presenter and an open or save panel modal
// on the main window both count: whatever wants to show a sheet of its own
// waits while either is there. Main-thread only.
#pragma once

#include "platform/FilePanel.h"
#include "platform/Prompt.h"

namespace velmora::platform {

inline bool isSheetShown(const PromptPresenter* prompts, const FilePanels* panels) {
    return (prompts && prompts->hasAttachedSheet()) || (panels && panels->hasAttachedPanel());
}

}  // namespace velmora::platform
