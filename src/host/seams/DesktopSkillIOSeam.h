// A skill I/O executor, as the agent host holds it. The host builds it in its
// initializer and calls nothing on it yet: operations join this interface as
// the page methods that need them are built.
#pragma once

namespace velmora {

class DesktopSkillIOSeam {
public:
    virtual ~DesktopSkillIOSeam() = default;
};

// Stands in until the real component is wired.
class UnavailableSkillIO final : public DesktopSkillIOSeam {};

}  // namespace velmora
