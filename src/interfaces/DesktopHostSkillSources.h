// Where a run reads the skill it was started with, and the MCP servers the
// user saved: the skill stores and their executors, as the host built them.
//
// Owns nothing. Given the host's skill components (src/skills): the host
// implements it and hands it to the runs, which hold it weakly. The types are
// only named here; their users include them from src/skills.
//
// Any thread; every member is set at construction.
#pragma once

#include <memory>

#include "base/Result.h"

namespace velmora {

class DesktopHostSkillCatalog;
class DesktopMCPConfigurationStore;
class DesktopSkillIO;
class DesktopSkillStore;
struct DesktopSkillStoreError;

class DesktopHostSkillSources {
public:
    virtual ~DesktopHostSkillSources() = default;
    // The imported-skill store, or why there is none.
    virtual Result<std::shared_ptr<DesktopSkillStore>, DesktopSkillStoreError> skillStoreOrError() const = 0;
    virtual const std::shared_ptr<DesktopHostSkillCatalog>& hostSkillCatalog() const = 0;
    // The executors of the host catalog's work and of the imported store's.
    virtual const std::shared_ptr<DesktopSkillIO>& skillIO() const = 0;
    virtual const std::shared_ptr<DesktopSkillIO>& importedSkillIO() const = 0;
    virtual const std::shared_ptr<DesktopMCPConfigurationStore>& mcpConfigurationStore() const = 0;
};

}  // namespace velmora
