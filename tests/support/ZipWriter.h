// Writes zip archives at test time, with full control over what a hostile
// archive could hold: names as raw bytes (with or without the UTF-8 flag),
// entry types through the Unix mode (links, devices), listed sizes that lie,
// stored or deflated data. Entries and archives stay below 4 GiB; more than
// 65,535 entries get a zip64 end record.
// Needs zlib.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::testing {

struct ZipEntrySpec {
    std::string name;  // stored as these bytes
    std::string data;
    unsigned mode = 0100644;  // Unix type and permission bits
    bool deflate = false;
    // Sets bit 11 of the entry's flags (0x800). The bytes of the name stay the same either way.
    bool utf8Flag = false;
    // The expanded size the archive lists, when it lies.
    std::optional<std::uint32_t> listedSize;
};

// 040000 in the mode marks a folder. The name is stored as given, so a trailing slash is up to the
// caller.
inline ZipEntrySpec zipFolder(std::string name, unsigned mode = 040755) {
    return ZipEntrySpec{std::move(name), {}, mode, false, false, std::nullopt};
}
inline ZipEntrySpec zipFile(std::string name, std::string data, unsigned mode = 0100644, bool deflate = false) {
    return ZipEntrySpec{std::move(name), std::move(data), mode, deflate, false, std::nullopt};
}
// A link's target is stored as the entry's data; 0120000 in the mode marks it as a symbolic link.
inline ZipEntrySpec zipLink(std::string name, std::string target) {
    return ZipEntrySpec{std::move(name), std::move(target), 0120777, false, false, std::nullopt};
}

namespace zip_detail {

// Zip numbers are little-endian whatever the machine: 0x04034b50 goes out as the bytes 50 4b 03
// 04, which start with "PK".
inline void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}
inline void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
}
inline void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v & 0xffffffffu));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

inline std::string deflateRaw(const std::string& data) {
    z_stream stream{};
    // Negative window bits give raw deflate data, without the zlib header and checksum, which is
    // the form a zip entry holds.
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
    // The buffer has room for the worst case, so a single call with Z_FINISH can complete the
    // stream; it is cut to the real length afterwards.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

}  // namespace zip_detail

// Writes the archive to `out`.
inline void writeZip(std::ostream& out, const std::vector<ZipEntrySpec>& entries) {
    using namespace zip_detail;
    std::string central;
    // Where the next local header starts, counted from the first byte this call writes and not
    // from the stream's own position.
    std::uint64_t offset = 0;
    for (const ZipEntrySpec& entry : entries) {
        const std::string stored = entry.deflate ? deflateRaw(entry.data) : entry.data;
        // Taken over the expanded data, before any deflating, so it stays true even when the
        // listed size lies.
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
        // Goes into both the local and the central header. The stored size beside it stays true:
        // "hello world" listed as 3 still has 11 stored bytes.
        const std::uint32_t size = entry.listedSize.value_or(static_cast<std::uint32_t>(entry.data.size()));
        const std::uint32_t flags = entry.utf8Flag ? 0x800 : 0;
        const std::uint32_t method = entry.deflate ? 8 : 0;

        std::string local;
        put32(local, 0x04034b50);
        put16(local, 20);
        put16(local, flags);
        put16(local, method);
        put16(local, 0);  // time
        put16(local, 0x21);  // date: 1980-01-01
        put32(local, crc);
        put32(local, static_cast<std::uint32_t>(stored.size()));
        put32(local, size);
        put16(local, static_cast<std::uint32_t>(entry.name.size()));
        put16(local, 0);
        local += entry.name;
        out.write(local.data(), static_cast<std::streamsize>(local.size()));
        out.write(stored.data(), static_cast<std::streamsize>(stored.size()));

        put32(central, 0x02014b50);
        // The high byte names Unix as the host system, which tells a reader to look for a Unix
        // mode in the external attributes.
        put16(central, (3 << 8) | 20);  // made by Unix
        put16(central, 20);
        put16(central, flags);
        put16(central, method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, static_cast<std::uint32_t>(stored.size()));
        put32(central, size);
        put16(central, static_cast<std::uint32_t>(entry.name.size()));
        put16(central, 0);  // extra
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        // The Unix mode fills the upper half of the external attributes: 0100644 is 0x81a4 and is
        // written as 0x81a40000.
        put32(central, entry.mode << 16);
        put32(central, static_cast<std::uint32_t>(offset));
        central += entry.name;
        // Added only after the central header has recorded where this entry began.
        offset += local.size() + stored.size();
    }
    std::string end;
    const bool many = entries.size() > 0xffff;
    if (many) {
        // The zip64 record follows the central directory directly; the locator after it repeats
        // this position so that a reader can find it.
        const std::uint64_t record = offset + central.size();
        put32(end, 0x06064b50);
        // The bytes that follow this field: two versions (4), two disk numbers (8) and four 64-bit
        // values (32) make 44.
        put64(end, 44);
        put16(end, 45);
        put16(end, 45);
        put32(end, 0);
        put32(end, 0);
        put64(end, entries.size());
        put64(end, entries.size());
        put64(end, central.size());
        put64(end, offset);
        put32(end, 0x07064b50);
        put32(end, 0);
        put64(end, record);
        put32(end, 1);
    }
    // 0xffff in the 16-bit count sends the reader to the zip64 record for the real number.
    const std::uint32_t count = many ? 0xffff : static_cast<std::uint32_t>(entries.size());
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, count);
    put16(end, count);
    put32(end, static_cast<std::uint32_t>(central.size()));
    put32(end, static_cast<std::uint32_t>(offset));
    put16(end, 0);
    // The directory was collected during the loop and can only follow the last entry. The end
    // record goes last, because readers search for it from the end of the archive.
    out.write(central.data(), static_cast<std::streamsize>(central.size()));
    out.write(end.data(), static_cast<std::streamsize>(end.size()));
}

inline std::string makeZip(const std::vector<ZipEntrySpec>& entries) {
    std::ostringstream out;
    writeZip(out, entries);
    return out.str();
}

}  // namespace velmora::testing
