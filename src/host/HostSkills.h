// The six skill page methods: the combined list, host discovery, lookup by
// name, resources beside a host skill, the file import and the catalog
// install.
//
// Owns nothing but its handlers.
// Given by the host: its replies, the imported-skill store (or why there is
// none), the host skill catalog, the executors of the catalog's and of the
// store's work, the main window (the host's weak slot, which `attach` fills)
// and the shell's services (the open panel).
//
// Contract
// - Main thread; the gates have passed. Argument checks answer at once; the
//   work runs on a skill executor and is answered on the main thread, and not
//   at all once the host is gone. The store's, the catalog's and the
//   executors' errors reach the page unchanged.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/Json.h"
#include "base/Result.h"
#include "interfaces/HostReplies.h"
#include "interfaces/DesktopHostShellServices.h"
#include "skills/DesktopHostSkillCatalog.h"
#include "skills/DesktopSkillIO.h"
#include "skills/DesktopSkillStore.h"

namespace velmora {

namespace platform {
class Window;
}

class HostSkills {
public:
    struct Given {
        // The imported-skill store, or why it could not be opened.
        Result<std::shared_ptr<DesktopSkillStore>, DesktopSkillStoreError> skillStore;
        std::shared_ptr<DesktopHostSkillCatalog> hostSkillCatalog;
        std::shared_ptr<DesktopSkillIO> skillIO;          // the host catalog's work
        std::shared_ptr<DesktopSkillIO> importedSkillIO;  // the imported store's work
        const std::weak_ptr<platform::Window>& window;
        const DesktopHostShellServices& shellServices;
    };
    HostSkills(HostReplies& replies, std::weak_ptr<HostReplies> weakReplies, Given given);

    // The imported skills, then the host skills: {"skills", "selectedId"?,
    // "hostCatalog"}. A failed host scan lists the imported skills only.
    void listSkills(const std::string& id);
    void discoverHostSkills(const std::string& id);
    void findHostSkill(const std::string& id, const Json* args);
    void readHostSkillResource(const std::string& id, const Json* args);
    // An open panel on the main window; the chosen SKILL.md is imported on
    // the main thread ({"skill"}), a cancelled panel answers null.
    void importSkill(const std::string& id);
    void installCatalogSkill(const std::string& id, const Json* args);
    // An executor's error as the page sees it.
    static HostError skillError(const DesktopSkillIO::Error& error);

private:
    // Runs catalog work on `skillIO` and answers request `id` with its result.
    void skillRequest(const std::string& id, std::function<DesktopHostSkillCatalog::Outcome<Json>()> work);

    HostReplies& replies_;
    std::weak_ptr<HostReplies> weakReplies_;
    Given given_;
};

}  // namespace velmora
