// The app-library mutation journal, as the agent host holds it. The host builds it in its
// initializer and calls nothing on it yet: operations join this interface as
// the page methods that need them are built.
#pragma once

namespace velmora {

class DesktopAppLibraryMutationSeam {
public:
    virtual ~DesktopAppLibraryMutationSeam() = default;
};

// Stands in until the real component is wired.
class UnavailableAppLibraryMutation final : public DesktopAppLibraryMutationSeam {};

}  // namespace velmora
