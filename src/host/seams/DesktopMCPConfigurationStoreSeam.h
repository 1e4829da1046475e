// The MCP connection store, as the agent host holds it. The host builds it in its
// initializer and calls nothing on it yet: operations join this interface as
// the page methods that need them are built.
#pragma once

namespace velmora {

class DesktopMCPConfigurationStoreSeam {
public:
    virtual ~DesktopMCPConfigurationStoreSeam() = default;
};

// Stands in until the real component is wired.
class UnavailableMCPConfigurationStore final : public DesktopMCPConfigurationStoreSeam {};

}  // namespace velmora
