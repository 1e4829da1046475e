/*
 * Gives tests the path fixed at build time.
 */
#include "support/BundleRuntime.h"

namespace velmora::testing {

std::filesystem::path bundleNodeRuntime() { return VELMORA_TEST_BUNDLE_NODE; }

}  // namespace velmora::testing
