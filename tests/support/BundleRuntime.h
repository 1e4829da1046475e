// The bundle's own Node.js runtime, Resources/runtime/node as the build made
// it (the launcher of the system node). Tests whose scratch bundles must run
// what the application runs copy this file into them.
#pragma once

#include <filesystem>

namespace velmora::testing {

std::filesystem::path bundleNodeRuntime();

}  // namespace velmora::testing
