// The libarchive zip port's own guarantees, with the entries handed to it
// unchecked: nothing is written outside the folder, through a link, or
// beyond an entry's listed size, and the process's working folder stays.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/linux/LibarchiveZipArchives.h"
#include "support/TempDir.h"
#include "support/ZipWriter.h"

namespace velmora {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Writes small zip files into a scratch folder and takes them through the port in its working
// order: open the file, list its entries, extract with that list. The open helper does the first
// step and extractAll chains all three, while single tests alter the list between listing and
// extraction. Results are judged by the error kind and by what is then found on disk.
class ZipArchivePortTest : public ::testing::Test {
protected:
    std::unique_ptr<platform::ZipArchive> open(const std::vector<ZipEntrySpec>& entries) {
        // The counter gives each archive a file name of its own, so a second open in one test does
        // not overwrite the first archive.
        const fs::path file = folder_ / ("a" + std::to_string(++count_) + ".zip");
        std::ofstream out(file, std::ios::binary);
        writeZip(out, entries);
        // The archive is opened by path on the next step, so the buffered bytes have to be in the
        // file by then.
        out.close();
        auto archive = archives_->open(file);
        EXPECT_TRUE(archive);
        return std::move(*archive);
    }

    // Extracts everything the archive lists into a new folder.
    Result<void, platform::ZipError> extractAll(const std::vector<ZipEntrySpec>& entries, const fs::path& into) {
        auto archive = open(entries);
        auto listing = archive->entries({});
        EXPECT_TRUE(listing);
        fs::create_directories(into);
        platform::ZipExtraction extraction;
        extraction.entries = listing->entries;
        return archive->extract(into, extraction);
    }

    TempDir folder_;
    std::shared_ptr<platform::ZipArchives> archives_ = platform::makeLibarchiveZipArchives();
    int count_ = 0;
};

TEST_F(ZipArchivePortTest, ListsRawEntries) {
    ZipEntrySpec flagged = zipFile("App.app/\xe2\x80\xa8", "");
    flagged.utf8Flag = true;
    auto archive = open({zipFolder("App.app/"), zipFile("App.app/caf\xc3\xa9", "abc", 0100755, true),
                         zipLink("App.app/l", "target"), flagged});
    auto listing = archive->entries({});
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->entries.size(), 4u);
    EXPECT_EQ(listing->entries[0].type, 'd');
    EXPECT_EQ(listing->entries[1].name, "App.app/caf\xc3\xa9");
    EXPECT_EQ(listing->entries[1].size, 3u);
    EXPECT_EQ(listing->entries[2].type, 'l');
    EXPECT_EQ(listing->entries[3].name, "App.app/\xe2\x80\xa8");  // flagged, whatever this process's locale
    EXPECT_FALSE(listing->truncated);
    // The byte 0xff cannot occur in UTF-8. One such name fails the whole listing; the entry is not
    // silently left out.
    auto broken = open({zipFile("App.app/n\xff", "x")})->entries({});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, platform::ZipError::Kind::unreadable);

    // The first limit counts entries: three against a limit of 2 gives two entries and the
    // truncated mark, not an error.
    auto limited = open({zipFile("a", ""), zipFile("b", ""), zipFile("c", "")})->entries({2, 100, 20});
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->entries.size(), 2u);
    EXPECT_TRUE(limited->truncated);
    // A zip without entries is a valid, empty listing.
    auto empty = open({})->entries({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.empty());
}

TEST_F(ZipArchivePortTest, NothingIsWrittenOutsideTheFolder) {
    const fs::path cwd = fs::current_path();
    struct Row {
        const char* what;
        std::vector<ZipEntrySpec> entries;
    };
    const Row rows[] = {
        {"parent piece", {zipFile("../escape", "x")}},
        {"nested parent piece", {zipFolder("a/"), zipFile("a/../../escape", "x")}},
        {"absolute", {zipFile((folder_.path() / "escape").string(), "x")}},
    };
    for (const Row& row : rows) {
        // The counter also names the output folders, and extractAll then raises it again for the
        // archive: out/1 goes with a2.zip, out/3 with a4.zip.
        const fs::path into = folder_ / "out" / std::to_string(++count_);
        auto result = extractAll(row.entries, into);
        ASSERT_FALSE(result) << row.what;
        EXPECT_EQ(result.error().kind, platform::ZipError::Kind::unsafe) << row.what;
        // Two places are checked because the rows aim at different ones. From out/1, "../escape"
        // would land in out/escape, as would "a/../../escape" from out/3, while the absolute row
        // names escape directly in the scratch folder.
        EXPECT_FALSE(fs::exists(folder_ / "escape")) << row.what;
        EXPECT_FALSE(fs::exists(folder_ / "out" / "escape")) << row.what;
    }

    // A link already in the folder is never followed.
    const fs::path into = folder_ / "linked";
    fs::create_directories(into);
    fs::create_directories(folder_ / "elsewhere");
    // The link is set up before extraction; extractAll's create_directories leaves the existing
    // folder and the link in it as they are.
    fs::create_directory_symlink(folder_ / "elsewhere", into / "App.app");
    auto linked = extractAll({zipFile("App.app/x", "x")}, into);
    ASSERT_FALSE(linked);
    EXPECT_TRUE(fs::is_empty(folder_ / "elsewhere"));
    EXPECT_EQ(fs::current_path(), cwd);
}

TEST_F(ZipArchivePortTest, ExtractionFollowsTheListing) {
    auto archive = open({zipFile("a", "1"), zipFile("b", "2")});
    auto listing = archive->entries({});
    ASSERT_TRUE(listing);
    platform::ZipExtraction extraction;
    extraction.entries = listing->entries;
    // The archive holds one byte for b, so a listed size of 5 has to be noticed during extraction
    // and reported as changed.
    extraction.entries[1].size = 5;  // not what the archive says
    fs::create_directories(folder_ / "x");
    auto changed = archive->extract(folder_ / "x", extraction);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().kind, platform::ZipError::Kind::changed);

    // Skipped entries are not written; set-id bits never are.
    auto modes = open({zipFile("keep", "k", 0106755), zipFile("skip", "s")});
    extraction.entries = modes->entries({})->entries;
    // Leaving an entry out through the filter is no error: the extraction still succeeds and
    // writes the others.
    extraction.include = [](const platform::ZipEntry& e) { return e.name != "skip"; };
    fs::create_directories(folder_ / "y");
    ASSERT_TRUE(modes->extract(folder_ / "y", extraction));
    EXPECT_TRUE(fs::exists(folder_ / "y" / "keep"));
    EXPECT_FALSE(fs::exists(folder_ / "y" / "skip"));
    EXPECT_EQ(modeOf(folder_ / "y" / "keep"), 0755u);
}

}  // namespace
}  // namespace velmora
