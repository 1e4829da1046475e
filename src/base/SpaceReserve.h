// Room kept on the disk for a write that must not fail for want of it.
//
// A reserve is one owner-only file (0600, never followed through a link) in
// a private folder (one of the user's own found readable by others, as a
// restore that drops file modes leaves it, is made private again and used),
// made while the disk has room: a header of `kHeaderBytes`
// written in full, then `bytes` more taken from the file system
// (fallocate(2); written as zeros where the file system cannot allocate
// without writing). Its owner frees the room (`release`) just before the one
// write the room is kept for, and takes it back afterwards (`ensure`). On a
// full disk that write finds the room it needs without waiting for anyone.
//
// The header holds a short record (`writeRecord`), written in place over
// bytes the file already has, so that writing it needs no room: what the
// owner could not write elsewhere is there for the next start to read
// (`readRecord`). Releasing the room keeps the header and its record.
//
// What it cannot promise: on a copy-on-write file system (btrfs, ZFS) even a
// write in place may need new room and freed room may come back late; another
// process may take the freed room before the owner's write does. The owner
// treats every failure here as room it does not have.
//
// Thread safety: none; the owner serialises its calls. Every call opens the
// file afresh (no descriptor is held), so a reserve removed or replaced
// behind the owner's back is seen at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/Result.h"

namespace velmora::files {

class SpaceReserve {
public:
    static constexpr std::uint64_t kHeaderBytes = 4096;

    // The reserve at `path` (its folder must be a private folder of the
    // user) keeping `bytes` beyond its header.
    SpaceReserve(std::filesystem::path path, std::uint64_t bytes);

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t bytes() const { return bytes_; }

    // Makes the reserve, or grows it back to its full size: as much as the
    // disk has room for, in steps, so that a disk that is nearly full keeps
    // what could be taken. A reserve already whole is left as it is. Fails
    // (FILE_IO_FAILED, FILE_NOT_PRIVATE) when the file cannot be made or is
    // not a private file of the user, or when the room could not all be
    // taken (what was taken stays).
    Status ensure() const;
    // Frees the room, keeping the header and its record. A missing reserve
    // has nothing to free: FILE_NOT_FOUND.
    Status release() const;
    // Whether the reserve holds its full room now.
    bool whole() const;

    // Writes `record` (at most kHeaderBytes - 1 bytes, no NUL) over the start
    // of the header, the rest of the header cleared, and flushes it to the
    // disk; an empty record clears it. FILE_NOT_FOUND without a reserve.
    Status writeRecord(std::string_view record) const;
    // The record, or nothing when the header holds none or there is no
    // reserve; an error when the reserve is there but cannot be read.
    Result<std::optional<std::string>> readRecord() const;

private:
    std::filesystem::path path_;
    std::uint64_t bytes_;
};

}  // namespace velmora::files
