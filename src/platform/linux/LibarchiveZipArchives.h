// The zip archive port on libarchive (seekable zip reader, disk writer), in
// the bundle's document module, opened at the first `open` (see
// LinuxDocuments.h); when it cannot be opened, `open` fails as "unopenable"
// with the loader's reason. This header includes no libarchive header.
#pragma once

#include <memory>

#include "platform/ZipArchive.h"

namespace velmora::platform {

std::shared_ptr<ZipArchives> makeLibarchiveZipArchives();

}  // namespace velmora::platform
