/*
 * Lists and extracts zip archives with libarchive, over one descriptor that an archive object
 * holds from `open` on. Listing and extraction each rewind that descriptor and read through a
 * fresh reader. The entries of a listing come back to `extract`, which compares them in order with
 * what it reads and stops at the first difference. Extraction runs on a thread of its own because
 * it changes the working folder and the umask. Both loops check a deadline, and failures are
 * returned as ZipError values.
 */
#include "platform/linux/documents/DocumentsModule.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/PrivateFiles.h"

namespace velmora::platform::documents {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBlockBytes = 65'536;

// How names are read: as UTF-8 text kept byte for byte. libarchive converts a
// name flagged as UTF-8 into the thread's character set, so the thread
// reads under a UTF-8 locale of its own for the duration (the process's
// locale is left alone); "hdrcharset" keeps unflagged names from being taken
// as anything but UTF-8.
class Utf8Thread {
public:
    // Only the character type category is set. If the locale cannot be made, both members stay 0
    // and the thread goes on under the locale it had.
    Utf8Thread() {
        locale_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (locale_) previous_ = ::uselocale(locale_);
    }
    // The old locale goes back first, since a locale still in use by a thread must not be freed.
    // `uselocale` acts on the calling thread, so the object must end on the thread that made it.
    ~Utf8Thread() {
        if (locale_) {
            ::uselocale(previous_);
            ::freelocale(locale_);
        }
    }
    // A copy would free the same locale twice.
    Utf8Thread(const Utf8Thread&) = delete;
    Utf8Thread& operator=(const Utf8Thread&) = delete;

private:
    locale_t locale_ = static_cast<locale_t>(0);
    locale_t previous_ = static_cast<locale_t>(0);
};

struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

ZipError error(ZipError::Kind kind, std::string detail, int systemError = 0) {
    return ZipError{kind, std::move(detail), systemError};
}

// libarchive has no text when it recorded no error, so `fallback` must not be null. The text is
// copied, so it outlives the archive it came from.
std::string libraryText(archive* a, const char* fallback) {
    const char* text = archive_error_string(a);
    return text && *text ? text : fallback;
}

// The letters are those of a long `ls` listing. Extraction writes only '-' and 'd', so a type that
// ends as '?' is refused there.
char typeOf(archive_entry* entry) {
    switch (archive_entry_filetype(entry)) {
    case AE_IFREG: return '-';
    case AE_IFDIR: return 'd';
    case AE_IFLNK: return 'l';
    case AE_IFBLK: return 'b';
    case AE_IFCHR: return 'c';
    case AE_IFIFO: return 'p';
    case AE_IFSOCK: return 's';
    default: return '?';
    }
}

// Whether the file is an archive without any entry: only an end record
// (and its comment). libarchive does not recognise such a file as a zip.
bool isEmptyZip(int fd) {
    // An end record takes 22 bytes and its comment at most 65,535, the limit of a 16-bit length.
    // The size check also bounds the buffer read below.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 22 || st.st_size > 22 + 65'535) return false;
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    if (::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return false;
    // Little-endian: the bytes 0x05 0x01 give 0x0105, or 261. The casts through unsigned char keep
    // bytes from 0x80 up from being sign-extended.
    auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])) |
               (static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8);
    };
    const std::size_t commentLength = u16(20);
    // The comment must fill the file exactly: with a 5-byte comment the file has 22 + 5 = 27
    // bytes. Both entry counts (at 8 and 10) and the central directory's size and offset (from 12)
    // must be zero.
    return bytes.compare(0, 4, "PK\x05\x06") == 0 && 22 + commentLength == bytes.size() && u16(8) == 0 &&
           u16(10) == 0 && bytes.compare(12, 8, std::string(8, '\0')) == 0;
}

// A reader over the archive's open descriptor, from its start.
Result<Reader, ZipError> openReader(int fd) {
    // The offset is wherever the previous reader left it. Calls on one archive share it, so they
    // must not overlap.
    if (::lseek(fd, 0, SEEK_SET) != 0) return Failure<ZipError>{error(ZipError::Kind::unreadable, std::strerror(errno))};
    Reader reader(archive_read_new());
    if (!reader) return Failure<ZipError>{error(ZipError::Kind::unreadable, "out of memory")};
    archive_read_support_format_zip_seekable(reader.get());
    archive_read_set_options(reader.get(), "zip:hdrcharset=UTF-8");
    // libarchive does not close a descriptor opened this way; it stays with the archive object,
    // which can therefore list and extract repeatedly.
    if (archive_read_open_fd(reader.get(), fd, kReadBlockBytes) != ARCHIVE_OK) {
        return Failure<ZipError>{error(ZipError::Kind::unopenable, libraryText(reader.get(), "not a zip archive"))};
    }
    return reader;
}

// The next entry, nullptr at the end.
Result<archive_entry*, ZipError> nextEntry(archive* reader) {
    // The entry belongs to the reader and is reused by the next header read, so callers copy what
    // they keep with `describe`.
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader, &entry);
    // The end is a success holding a null pointer, so callers test the result first and the
    // pointer second.
    if (status == ARCHIVE_EOF) return static_cast<archive_entry*>(nullptr);
    // A warning is a name that could not be read as UTF-8 (or worse).
    if (status != ARCHIVE_OK) {
        return Failure<ZipError>{error(ZipError::Kind::unreadable, libraryText(reader, "the archive cannot be read"))};
    }
    if (!archive_entry_pathname(entry)) {
        return Failure<ZipError>{error(ZipError::Kind::unreadable, "an entry has no readable name")};
    }
    return entry;
}

// A size that is unset or negative counts as 0. As copyData takes this size as its bound, such an
// entry may not deliver a single byte. The name is not null here, because nextEntry has refused
// entries without one.
ZipEntry describe(archive_entry* entry) {
    ZipEntry described;
    described.type = typeOf(entry);
    const la_int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
    described.size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    described.name = archive_entry_pathname(entry);
    return described;
}

bool sameEntry(const ZipEntry& a, const ZipEntry& b) { return a.type == b.type && a.size == b.size && a.name == b.name; }

class LibarchiveZipArchive final : public ZipArchive {
public:
    explicit LibarchiveZipArchive(files::UniqueFd fd) : fd_(std::move(fd)) {}

    Result<ZipListing, ZipError> entries(const ZipListingLimits& limits) override {
        const auto deadline = deadlineFrom(limits.deadlineSeconds);
        // Made before the reader, so it is destroyed after it and covers each name conversion.
        Utf8Thread utf8;
        ZipListing listing;
        if (isEmptyZip(fd_.get())) return listing;
        auto reader = openReader(fd_.get());
        if (!reader) return Failure<ZipError>{reader.error()};
        std::uint64_t nameBytes = 0;
        for (;;) {
            if (Clock::now() > deadline) return Failure<ZipError>{error(ZipError::Kind::timedOut, "listing")};
            auto entry = nextEntry(reader->get());
            if (!entry) return Failure<ZipError>{entry.error()};
            if (!*entry) break;
            // Tested only once a further entry has been read: with a limit of 2, an archive of 2
            // entries is complete, and the third header of a longer one marks the listing
            // truncated.
            if (listing.entries.size() == limits.maxEntries) {
                listing.truncated = true;
                break;
            }
            ZipEntry described = describe(*entry);
            nameBytes += described.name.size();
            // Unlike too many entries, too many name bytes fail the whole listing: with a limit of
            // 10, names of 6 and 5 bytes make 11 and give tooLarge.
            if (nameBytes > limits.maxNameBytes) return Failure<ZipError>{error(ZipError::Kind::tooLarge, "names")};
            listing.entries.push_back(std::move(described));
            archive_read_data_skip(reader->get());
        }
        return listing;
    }

    Result<void, ZipError> extract(const std::filesystem::path& folder, const ZipExtraction& extraction) override {
        // The disk writer resolves names against the working folder, so the
        // extraction runs on a thread of its own whose working folder (and
        // umask) are its alone: the process's stay as they are.
        Result<void, ZipError> outcome = Failure<ZipError>{error(ZipError::Kind::writeFailed, "not run")};
        // The references stay valid because the caller waits in `join`. The `include` and
        // `progress` callbacks run on this worker, not on the caller's thread, and must not throw:
        // an exception leaving a thread's function ends the process.
        std::thread worker([&] { outcome = extractOnOwnThread(folder, extraction); });
        worker.join();
        return outcome;
    }

private:
    // Zero, negative and NaN all become 0, a deadline that passes at once. The cap of a million
    // seconds keeps the conversion to clock ticks from overflowing.
    static Clock::time_point deadlineFrom(double seconds) {
        const double bounded = seconds > 0 ? std::min(seconds, 1e6) : 0;
        return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bounded));
    }

    // Files written before a failure are not removed here.
    Result<void, ZipError> extractOnOwnThread(const std::filesystem::path& folder, const ZipExtraction& extraction) {
        const auto deadline = deadlineFrom(extraction.deadlineSeconds);
        // Must come before `fchdir` and `umask`: until then the thread shares both settings with
        // the whole process.
        if (::unshare(CLONE_FS) != 0) return Failure<ZipError>{error(ZipError::Kind::writeFailed, std::strerror(errno), errno)};
        files::UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folderFd.valid() || ::fchdir(folderFd.get()) != 0) {
            return Failure<ZipError>{error(ZipError::Kind::writeFailed, std::strerror(errno), errno)};
        }
        ::umask(022);
        Utf8Thread utf8;

        if (isEmptyZip(fd_.get())) {
            if (!extraction.entries.empty()) return Failure<ZipError>{error(ZipError::Kind::changed, "no entries")};
            return {};
        }
        auto reader = openReader(fd_.get());
        if (!reader) return Failure<ZipError>{reader.error()};
        Writer writer(archive_write_disk_new());
        if (!writer) return Failure<ZipError>{error(ZipError::Kind::writeFailed, "out of memory")};
        // No owners and no times; permissions exactly as prepared below.
        archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                         ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                         ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                                                         ARCHIVE_EXTRACT_NO_OVERWRITE);

        std::uint64_t written = 0;
        std::size_t index = 0;
        for (;; ++index) {
            if (Clock::now() > deadline) return Failure<ZipError>{error(ZipError::Kind::timedOut, "extraction")};
            auto next = nextEntry(reader->get());
            if (!next) return Failure<ZipError>{next.error()};
            archive_entry* entry = *next;
            if (!entry) break;
            const ZipEntry described = describe(entry);
            // `index` counts skipped entries too, since `continue` still runs the loop's
            // increment. It must, because the listing holds them as well.
            if (index >= extraction.entries.size() || !sameEntry(described, extraction.entries[index])) {
                return Failure<ZipError>{error(ZipError::Kind::changed, "the entries differ from the listing")};
            }
            // Without a filter everything is taken. The filter comes before the type check, so a
            // symbolic link it leaves out does not fail the extraction.
            if (extraction.include && !extraction.include(described)) {
                archive_read_data_skip(reader->get());
                continue;
            }
            if (described.type != '-' && described.type != 'd') {
                return Failure<ZipError>{error(ZipError::Kind::unsafe, "only folders and regular files are written")};
            }
            // Only the read, write and execute bits stay: 04755 becomes 0755. Folders also get
            // full owner access, 0555 becoming 0755, so that their contents can be written.
            const mode_t perm = archive_entry_perm(entry) & 0777;
            archive_entry_set_perm(entry, described.type == 'd' ? (perm | 0700) : perm);
            if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return Failure<ZipError>{writeError(writer.get())};
            if (described.type == '-') {
                if (auto data = copyData(reader->get(), writer.get(), described, deadline, written, extraction); !data) {
                    return data;
                }
            }
            if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return Failure<ZipError>{writeError(writer.get())};
        }
        // Catches an archive that ends early: after 2 entries against a listing of 3, `index` is
        // 2.
        if (index != extraction.entries.size()) {
            return Failure<ZipError>{error(ZipError::Kind::changed, "the entries differ from the listing")};
        }
        // Closed here because WriterDeleter would drop the result, and libarchive applies
        // postponed folder permissions at this point.
        if (archive_write_close(writer.get()) != ARCHIVE_OK) return Failure<ZipError>{writeError(writer.get())};
        return {};
    }

    static ZipError writeError(archive* writer) {
        // A full disk, for example, gives ENOSPC and so writeFailed with number 28.
        const int number = archive_errno(writer);
        // A refusal of the secure checks carries no system error number.
        if (number > 0) return error(ZipError::Kind::writeFailed, libraryText(writer, std::strerror(number)), number);
        return error(ZipError::Kind::unsafe, libraryText(writer, "unsafe entry"));
    }

    static Result<void, ZipError> copyData(archive* reader, archive* writer, const ZipEntry& entry,
                                           Clock::time_point deadline, std::uint64_t& written,
                                           const ZipExtraction& extraction) {
        for (;;) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int status = archive_read_data_block(reader, &block, &size, &offset);
            if (status == ARCHIVE_EOF) return {};
            if (status != ARCHIVE_OK) {
                return Failure<ZipError>{error(ZipError::Kind::unreadable, libraryText(reader, "the entry cannot be read"))};
            }
            // Checked before anything is written. The offset is compared first so that the
            // subtraction cannot wrap: for 100 bytes, a block of 5 at offset 96 exceeds the
            // remaining 4.
            if (offset < 0 || static_cast<std::uint64_t>(offset) > entry.size ||
                size > entry.size - static_cast<std::uint64_t>(offset)) {
                return Failure<ZipError>{error(ZipError::Kind::sizeExceeded, entry.name)};
            }
            if (size > 0 && archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
                return Failure<ZipError>{writeError(writer)};
            }
            // The count runs on across entries, so `progress` receives the total for the
            // extraction.
            written += size;
            if (extraction.progress) extraction.progress(written);
            if (Clock::now() > deadline) return Failure<ZipError>{error(ZipError::Kind::timedOut, "extraction")};
        }
    }

    files::UniqueFd fd_;
};

class LibarchiveZipArchives final : public ZipArchives {
public:
    Result<std::unique_ptr<ZipArchive>, ZipError> open(const std::filesystem::path& path) override {
        // A path whose last part is a symbolic link fails to open.
        files::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid()) return Failure<ZipError>{error(ZipError::Kind::unopenable, std::strerror(errno), errno)};
        struct stat st {};
        // Asks the open descriptor, not the path, so the answer concerns the very file that will
        // be read. Whether it is a zip shows only when it is listed or extracted.
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            return Failure<ZipError>{error(ZipError::Kind::unopenable, "not a regular file")};
        }
        return std::unique_ptr<ZipArchive>(std::make_unique<LibarchiveZipArchive>(std::move(fd)));
    }
};

}  // namespace

std::shared_ptr<ZipArchives> makeLibarchiveZipArchives() { return std::make_shared<LibarchiveZipArchives>(); }

}  // namespace velmora::platform::documents
