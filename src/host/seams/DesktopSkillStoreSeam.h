// The imported-skill store, as the agent host holds it. The host builds it in its
// initializer and calls nothing on it yet: operations join this interface as
// the page methods that need them are built.
#pragma once

namespace velmora {

class DesktopSkillStoreSeam {
public:
    virtual ~DesktopSkillStoreSeam() = default;
};

// Stands in until the real component is wired.
class UnavailableSkillStore final : public DesktopSkillStoreSeam {};

}  // namespace velmora
