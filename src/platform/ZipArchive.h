// The zip archive port: what a zip archive lists, entry by entry, and the
// extraction of the entries a caller chose. src/platform/linux implements it
// on libarchive.
//
// Contract
// - `open` opens the archive file once, without following a link in its
//   last component; listing and extraction then read that same open file,
//   whatever happens to the path meanwhile.
// - `entries` reads the archive's central directory: for each entry its
//   type, its expanded size as listed and its name exactly as stored (the
//   bytes, never converted from another character set: names are read as
//   UTF-8, and one that is not valid UTF-8 fails the listing as
//   `unreadable`). Two readings are the library's own: a name with
//   backslashes and no slash is taken for one written on Windows and read
//   with slashes, and a FIFO entry reads as a regular file.
// - `extract` writes the entries the caller includes below `folder` (an
//   existing, empty folder of the caller's), in archive order: folders and
//   regular files only. It refuses absolute names, names with ".." and any
//   path through a symbolic link, sets no owner, drops set-user-id,
//   set-group-id and sticky bits (folders are always searchable and writable
//   by their owner), and never writes more bytes for an entry than its
//   listed size: an entry whose data runs longer fails the extraction. The
//   entries must still be the ones listed (names, types and sizes, in
//   order). Whatever was written stays when extraction fails.
// - Both stop with `timedOut` once their deadline (seconds of real time
//   from the start of the call) has passed.
// - Each call blocks its thread; an archive object is used by one thread at
//   a time. Different archive objects are independent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Result.h"

namespace velmora::platform {

struct ZipEntry {
    // '-' regular file, 'd' folder, 'l' symbolic link, 'b' block device,
    // 'c' character device, 'p' FIFO, 's' socket, '?' anything else.
    char type = '?';
    std::uint64_t size = 0;  // expanded size, as listed
    std::string name;        // as stored
};

struct ZipError {
    enum class Kind {
        unopenable,   // the file cannot be opened or is no zip archive
        unreadable,   // the archive or a name in it cannot be read
        tooLarge,     // the names together pass the listing's limit
        timedOut,
        sizeExceeded, // an entry's data runs past its listed size
        unsafe,       // an entry names a place outside the folder
        changed,      // the entries differ from the listing
        writeFailed,  // the file system refused a write (`systemError` says why)
    };
    Kind kind = Kind::unreadable;
    std::string detail;   // the library's or the system's own text
    int systemError = 0;  // errno of a failed file-system call, else 0
};

struct ZipListingLimits {
    // At most this many entries are read; `ZipListing::truncated` says
    // whether there were more.
    std::size_t maxEntries = 100'000;
    // The names' bytes together; one byte more fails with `tooLarge`.
    std::uint64_t maxNameBytes = 33'554'432;
    double deadlineSeconds = 20;
};

struct ZipListing {
    std::vector<ZipEntry> entries;
    bool truncated = false;
};

struct ZipExtraction {
    // The listing the extraction must match.
    std::vector<ZipEntry> entries;
    // Whether an entry is written (all are when empty).
    std::function<bool(const ZipEntry&)> include;
    double deadlineSeconds = 90;
    // Bytes written so far, after each block (on the calling thread).
    std::function<void(std::uint64_t written)> progress;
};

class ZipArchive {
public:
    virtual ~ZipArchive() = default;
    virtual Result<ZipListing, ZipError> entries(const ZipListingLimits& limits) = 0;
    virtual Result<void, ZipError> extract(const std::filesystem::path& folder, const ZipExtraction& extraction) = 0;
};

class ZipArchives {
public:
    virtual ~ZipArchives() = default;
    virtual Result<std::unique_ptr<ZipArchive>, ZipError> open(const std::filesystem::path& path) = 0;
};

}  // namespace velmora::platform
