// The zip archive port on libarchive (seekable zip reader, disk writer).
// This header includes no libarchive header.
#pragma once

#include <memory>

#include "platform/ZipArchive.h"

namespace velmora::platform {

std::shared_ptr<ZipArchives> makeLibarchiveZipArchives();

}  // namespace velmora::platform
