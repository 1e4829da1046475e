// The archive checks on zips written at test time, the extraction with the
// real archive reader, and the bundle's Info.plist and code seal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/linux/LibarchiveZipArchives.h"
#include "support/TempDir.h"
#include "updates/DesktopUpdateController.h"
#include "updates/UpdatesTestSupport.h"

namespace velmora {
namespace {

using namespace testing;
using Case = updates::UpdateError::Case;
namespace fs = std::filesystem;

// Tests describe an archive as a list of entry specs, turn it into a zip file in the scratch
// folder and hand it to a controller with the real archive reader and seal verifier. The counters
// give each source bundle, archive and extraction root a name of its own, so that the rows of a
// table do not see each other's files.
class UpdateArchiveTest : public ::testing::Test {
protected:
    // Makes a new controller on each call, so no state passes from one row to the next. The
    // default limit is 1 GiB (1024 * 1024 * 1024 bytes).
    DesktopUpdateController controller(std::int64_t maxExpanded = 1'073'741'824) {
        auto c = testConfiguration(folder_.path() / "staging");
        c.archives = platform::makeLibarchiveZipArchives();
        c.codeSignature = std::make_shared<updates::CodeSealVerifier>(releaseKey());
        c.maxExpandedBytes = maxExpanded;
        return DesktopUpdateController(c);
    }

    // A sealed bundle of version 1.2.0, and its entries.
    std::vector<ZipEntrySpec> sealedEntries(const std::function<void(const fs::path&)>& afterSeal = nullptr) {
        const fs::path root = folder_.path() / ("source-" + std::to_string(++sources_));
        makeSealedBundle(root / "Velmora.app", "1.2.0",
                         {{"Resources/web/index.html", "<p>hi</p>"}, {"velmora-desktop", "#!/bin/sh\n"}});
        // The seal covers file modes, as the "a mode changed" row of CodeSealRules shows, so the
        // bundle is sealed again once the executable has its final mode.
        fs::permissions(root / "Velmora.app" / "velmora-desktop", fs::perms(0755));
        sealBundle(root / "Velmora.app");
        // Runs on the finished seal: a change made here breaks it unless the callback seals again.
        // Without a callback the bundle stays as sealed.
        if (afterSeal) afterSeal(root / "Velmora.app");
        return zipEntriesOf(root);
    }

    fs::path zip(const std::vector<ZipEntrySpec>& entries) {
        return writeZipFile(folder_.path() / ("archive-" + std::to_string(++archives_) + ".zip"), entries);
    }

    // Turns the result into one string for the tables: "ok", the full description for
    // extractionFailed, whose texts tell its causes apart, and the bare error name for the rest.
    std::string listing(const std::vector<ZipEntrySpec>& entries, std::int64_t maxExpanded = 1'073'741'824) {
        auto result = controller(maxExpanded).validateArchiveEntries(zip(entries));
        if (result) return "ok";
        return result.error().kind() == Case::extractionFailed ? result.error().description()
                                                               : std::string(result.error().name());
    }

    // The manifest is fixed at version 1.2.0, the version sealedEntries() builds. A test that
    // needs another version has to call the controller itself.
    updates::UpdateResult<fs::path> extract(const std::vector<ZipEntrySpec>& entries) {
        const fs::path root = folder_.path() / ("version-" + std::to_string(++versions_));
        fs::create_directories(root);
        return controller().extractAndValidate(zip(entries), signedManifest(testPayload("1.2.0")), root);
    }

    TempDir folder_;
    // GoogleTest makes a new fixture object for each test, so the counters start again at 0
    // together with an empty folder.
    int sources_ = 0;
    int archives_ = 0;
    int versions_ = 0;
};

// Nothing is extracted here, so the entries need neither a seal nor sensible contents. A row ends
// as "ok", as a broken rule about names or types, or as the `failed` text when the archive cannot
// be listed at all.
TEST_F(UpdateArchiveTest, ListingRules) {
    const auto bundle = [](std::string name, std::string data = "x") { return zipFile("Velmora.app/" + name, data); };
    const std::string failed = "The update archive could not be opened: Archive listing failed.";
    struct Row {
        const char* what;
        std::vector<ZipEntrySpec> entries;
        std::string expected;
    };
    // The bytes c3 a9 are one character in UTF-8, while ff can occur nowhere in it. Each name is
    // tried with and without the flag, and the expected result is the same both times.
    ZipEntrySpec flaggedUtf8 = bundle("caf\xc3\xa9");
    flaggedUtf8.utf8Flag = true;
    ZipEntrySpec flaggedBroken = bundle("bad\xff");
    flaggedBroken.utf8Flag = true;
    // The leading octal digits of a mode give the type: 020000 is a character device, 060000 a
    // block device and 0140000 a socket. In the last row the listed 4,000,000,000 bytes also pass
    // the default limit of 1,073,741,824, so the row shows that an unsafe name is reported ahead
    // of the size.
    const Row rows[] = {
        {"a bundle", {zipFolder("Velmora.app/"), bundle("Info.plist"), bundle("a b/c d")}, "ok"},
        {"the bundle's name alone", {zipFolder("Velmora.app")}, "ok"},
        {"resource forks", {zipFolder("Velmora.app/"), zipFile("__MACOSX/Velmora.app/._x", "r")}, "ok"},
        {"no entries", {}, "extractedBundleUnsafe"},
        {"another top-level name", {bundle("x"), zipFile("Other.app/x", "x")}, "extractedBundleUnsafe"},
        {"a prefix of the bundle's name", {zipFile("Velmora.apps/x", "x")}, "extractedBundleUnsafe"},
        {"the name in another case", {zipFile("velmora.app/x", "x")}, "extractedBundleUnsafe"},
        {"absolute", {zipFile("/Velmora.app/x", "x")}, "extractedBundleUnsafe"},
        {"parent piece", {zipFile("Velmora.app/../x", "x")}, "extractedBundleUnsafe"},
        {"parent piece at the end", {zipFile("Velmora.app/a/..", "x")}, "extractedBundleUnsafe"},
        {"backslash", {zipFile("Velmora.app/a\\b", "x")}, "extractedBundleUnsafe"},
        // The archive reader takes a name with backslashes and no slash for
        // one written on Windows, and reads its backslashes as slashes.
        {"backslashes only", {zipFile("Velmora.app\\x", "x")}, "ok"},
        {"tab", {bundle("a\tb")}, "extractedBundleUnsafe"},
        {"delete", {bundle("a\x7f")}, "extractedBundleUnsafe"},
        {"carriage return", {bundle("a\rb")}, "extractedBundleUnsafe"},
        {"line feed", {bundle("a\nb")}, "extractedBundleUnsafe"},
        {"next line", {bundle("a\xc2\x85")}, "extractedBundleUnsafe"},
        {"line separator", {bundle("a\xe2\x80\xa8")}, "extractedBundleUnsafe"},
        {"paragraph separator", {bundle("a\xe2\x80\xa9")}, "extractedBundleUnsafe"},
        {"UTF-8 with the flag", {flaggedUtf8}, "ok"},
        {"UTF-8 without the flag", {bundle("caf\xc3\xa9")}, "ok"},
        {"not UTF-8", {bundle("bad\xff")}, failed},
        {"not UTF-8 with the flag", {flaggedBroken}, failed},
        // A name that is not UTF-8 fails the whole listing, before any line's rule.
        {"unsafe, then not UTF-8", {zipFile("/x", "x"), bundle("bad\xff")}, failed},
        {"duplicate", {bundle("x"), bundle("x")}, "extractedBundleUnsafe"},
        {"link", {zipFolder("Velmora.app/"), zipLink("Velmora.app/l", "/etc/passwd")}, "extractedBundleUnsafe"},
        {"character device", {zipFile("Velmora.app/c", "", 020644)}, "extractedBundleUnsafe"},
        {"block device", {zipFile("Velmora.app/b", "", 060644)}, "extractedBundleUnsafe"},
        {"socket", {zipFile("Velmora.app/s", "", 0140644)}, "extractedBundleUnsafe"},
        {"unsafe before too large", {zipFile("/x", "x"), ZipEntrySpec{"Velmora.app/big", "x", 0100644, false, false, 4'000'000'000u}}, "extractedBundleUnsafe"},
    };
    // EXPECT lets the remaining rows run after a failure, and the row's label says which one
    // failed.
    for (const Row& row : rows) EXPECT_EQ(listing(row.entries), row.expected) << row.what;

    // A plain file with the bundle's exact name passes the listing, and its single byte just fits
    // the limit of 1.
    EXPECT_EQ(listing({zipFile("Velmora.app", "x")}, 1), "ok");
    // Sizes as listed: the total may reach the limit, not pass it.
    auto sized = [&](std::uint32_t a, std::uint32_t b) {
        // Each entry really holds one byte. Only the listed sizes vary, so the results depend on
        // what the archive claims.
        return std::vector<ZipEntrySpec>{ZipEntrySpec{"Velmora.app/a", "x", 0100644, false, false, a},
                                         ZipEntrySpec{"Velmora.app/b", "x", 0100644, false, false, b}};
    };
    EXPECT_EQ(listing(sized(600, 400), 1000), "ok");
    // 600 + 401 is 1001, one over the limit, though each entry alone is under it. The next line
    // passes the limit with a single entry.
    EXPECT_EQ(listing(sized(600, 401), 1000), "artifactTooLarge");
    EXPECT_EQ(listing(sized(1001, 0), 1000), "artifactTooLarge");

    const fs::path notZip = folder_.path() / "not.zip";
    writeText(notZip, "plain text");
    auto refused = controller().validateArchiveEntries(notZip);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description(), failed);

    // Without an archive reader nothing can be listed.
    auto c = testConfiguration(folder_.path());
    // The same file gives a different text here than above, so a missing reader can be told from
    // an archive that cannot be read.
    auto none = DesktopUpdateController(c).validateArchiveEntries(notZip);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), updates::UpdateError::extractionFailed("Archive listing could not be started."));
}

TEST_F(UpdateArchiveTest, EntryCountAndNameBytesAreBounded) {
    auto entries = [](std::size_t count) {
        std::vector<ZipEntrySpec> list;
        list.reserve(count);
        // The numbers keep the names distinct; a repeated name would be refused as a duplicate
        // before the count could matter.
        for (std::size_t i = 0; i < count; ++i) list.push_back(zipFile("Velmora.app/" + std::to_string(i), ""));
        return list;
    };
    // The highest count accepted. Both counts are above 65,535, so these archives carry the zip64
    // end record and the reader has to follow it.
    EXPECT_EQ(listing(entries(100'000)), "ok");
    EXPECT_EQ(listing(entries(100'001)), "extractedBundleUnsafe");

    // Names of 32 MiB together are read; one byte more is refused.
    auto longNames = [](std::uint64_t total) {
        std::vector<ZipEntrySpec> list;
        for (std::size_t i = 0; total > 0; ++i) {
            // The number keeps the names distinct and is part of the counted length.
            const std::string prefix = "Velmora.app/" + std::to_string(i) + "-";
            // At most 60,000 bytes for a name, below the 65,535 that a zip name length can hold.
            const std::uint64_t length = std::min<std::uint64_t>(total, 60'000);
            // The subtraction is unsigned, so the last, shorter name must still be longer than its
            // prefix. 33,554,432 is 559 * 60,000 + 14,432, which leaves 14,432 bytes for a prefix
            // of 16.
            list.push_back(zipFile(prefix + std::string(length - prefix.size(), 'n'), ""));
            total -= length;
        }
        return list;
    };
    EXPECT_EQ(listing(longNames(33'554'432)), "ok");
    // Both totals make 560 names, far from the limit on entries, so the one extra byte alone
    // decides the result.
    EXPECT_EQ(listing(longNames(33'554'433)), "The update archive could not be opened: Archive listing is too large.");
}

TEST_F(UpdateArchiveTest, ExtractsOneCheckedBundle) {
    auto entries = sealedEntries();
    // A set-user-id bit in the archive is never extracted.
    for (auto& entry : entries) {
        // Changed in the archive only: 0104755 is a regular file (0100000) with the set-user-id
        // bit (04000) and 0755, while the seal was made over a file with mode 0755.
        if (entry.name == "Velmora.app/velmora-desktop") entry.mode = 0104755;
    }
    // Lies outside the bundle, so the seal does not cover it. It must neither make the extraction
    // fail nor appear on disk.
    entries.push_back(zipFile("__MACOSX/Velmora.app/._Info.plist", "fork"));
    auto bundle = extract(entries);
    // The lines below read the path out of the result, so the test has to stop here if there is
    // none.
    ASSERT_TRUE(bundle) << bundle.error().description();
    EXPECT_EQ(bundle->filename(), "Velmora.app");
    // The bundle lands in a folder of its own below the root, which only its owner can enter
    // (0700).
    EXPECT_TRUE(bundle->parent_path().filename().string().starts_with("extracted-"));
    EXPECT_EQ(modeOf(bundle->parent_path()), 0700u);
    // modeOf() keeps the set-user-id bit, so a bit that survived would show as 04755 and fail
    // here.
    EXPECT_EQ(modeOf(*bundle / "velmora-desktop"), 0755u);
    EXPECT_FALSE(fs::exists(bundle->parent_path() / "__MACOSX"));
    std::ifstream in(*bundle / "Resources/web/index.html");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<p>hi</p>");
}

// Each row starts from a good sealed bundle and changes only its entries, so the error comes from
// that change.
TEST_F(UpdateArchiveTest, ExtractionAndBundleFailures) {
    struct Row {
        const char* what;
        std::function<void(std::vector<ZipEntrySpec>&)> change;
        std::string expected;
    };
    // The entry that lies holds 11 bytes and lists 3; the bomb expands to 8,388,608 bytes and
    // lists 100. Such small listed sizes stay far below the limit on the total, so the extraction
    // has to notice the real ones. Without Info.plist the seal would fail too, so the last row
    // also shows that the version is checked before the seal.
    const Row rows[] = {
        {"only resource forks", [](auto& e) { e = {zipFile("__MACOSX/._x", "r")}; }, "extractedBundleMissing"},
        {"data longer than listed",
         [](auto& e) { e.push_back(ZipEntrySpec{"Velmora.app/lie", "hello world", 0100644, false, false, 3u}); },
         "extractionFailed"},
        {"a deflate bomb",
         [](auto& e) { e.push_back(ZipEntrySpec{"Velmora.app/bomb", std::string(8 << 20, '\0'), 0100644, true, false, 100u}); },
         "extractionFailed"},
        {"a file where a folder goes",
         [](auto& e) {
             // The first entry makes x a file and the second needs x to be a folder. Their names
             // differ, so this is not the duplicate case.
             e.push_back(zipFile("Velmora.app/x", "x"));
             e.push_back(zipFile("Velmora.app/x/y", "y"));
         },
         "extractionFailed"},
        {"no Info.plist", [](auto& e) { std::erase_if(e, [](auto& x) { return x.name == "Velmora.app/Info.plist"; }); }, "bundleVersionMismatch"},
    };
    for (const Row& row : rows) {
        auto entries = sealedEntries();
        row.change(entries);
        auto result = extract(entries);
        // The error is read next, which needs a failed result, so an accepted archive ends the
        // test here.
        ASSERT_FALSE(result) << row.what;
        EXPECT_EQ(result.error().name(), row.expected) << row.what << ": " << result.error().description();
    }

    // The table compares error names only. The description shows that the entry was refused for
    // its extra data and not for some other extraction failure.
    auto lie = sealedEntries();
    lie.push_back(ZipEntrySpec{"Velmora.app/lie", "hello world", 0100644, false, false, 3u});
    auto refused = extract(lie);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().description(),
              "The update archive could not be opened: An archive entry holds more data than the archive lists.");
}

// The installer starts the new bundle's executable: a sealed bundle that
// cannot be started is refused before it is ever ready.
TEST_F(UpdateArchiveTest, TheExecutableMustBeThereAndExecutable) {
    // Relative to the bundle's root; each change joins it to the bundle it is given.
    const fs::path executable = "velmora-desktop";
    struct Row {
        const char* what;
        std::function<void(const fs::path&)> change;
        std::string expected;
    };
    const Row rows[] = {
        {"as built", [](const fs::path&) {}, "ok"},
        {"missing", [&](const fs::path& bundle) { fs::remove(bundle / executable); }, "extractedBundleMissing"},
        {"not executable", [&](const fs::path& bundle) { fs::permissions(bundle / executable, fs::perms(0644)); },
         "extractedBundleMissing"},
        {"a folder",
         [&](const fs::path& bundle) {
             // Puts a file below the executable's path, so that the path itself is a folder.
             // Folders usually carry execute bits, so a look at the permissions alone would not
             // catch this case.
             fs::remove(bundle / executable);
             writeText(bundle / executable / "main", "#!/bin/sh\n");
         },
         "extractedBundleMissing"},
    };
    for (const Row& row : rows) {
        // Sealing again after the change keeps the seal valid for what the bundle now holds, so a
        // refusal comes from the check on the executable and not from the seal.
        auto result = extract(sealedEntries([&](const fs::path& bundle) {
            row.change(bundle);
            sealBundle(bundle);
        }));
        EXPECT_EQ(result ? std::string("ok") : std::string(result.error().name()), row.expected) << row.what;
    }
    // Another name for the executable in this installation.
    auto c = testConfiguration(folder_.path() / "staging");
    c.archives = platform::makeLibarchiveZipArchives();
    c.codeSignature = std::make_shared<updates::CodeSealVerifier>(releaseKey());
    // The bundle still holds only velmora-desktop. The refusal shows that the path looked for
    // comes from the configuration and is not fixed.
    c.executablePath = "bin/velmora";
    fs::create_directories(folder_.path() / "renamed");
    auto renamed = DesktopUpdateController(c).extractAndValidate(zip(sealedEntries()), signedManifest(testPayload("1.2.0")),
                                                                 folder_.path() / "renamed");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().kind(), Case::extractedBundleMissing);
}

// The identifier is compared with the configuration and the version with the signed manifest; each
// failing row gets just one of the two wrong.
TEST_F(UpdateArchiveTest, InfoPlistMustMatchTheConfigurationAndManifest) {
    struct Row {
        const char* what;
        std::string identifier;
        std::string bundleVersion;
        std::string manifestVersion;
        std::string expected;
    };
    // The version must match exactly, including case: "1.2.0-RC" does not satisfy a manifest that
    // says "1.2.0-rc".
    const Row rows[] = {
        {"matching", std::string(kBundleIdentifier), "1.2.0-rc", "1.2.0-rc", "ok"},
        {"version in another case", std::string(kBundleIdentifier), "1.2.0-RC", "1.2.0-rc", "bundleVersionMismatch"},
        {"other version", std::string(kBundleIdentifier), "1.2.1", "1.2.0", "bundleVersionMismatch"},
        {"other identifier", "app.velmora.other", "1.2.0", "1.2.0", "bundleVersionMismatch"},
    };
    for (const Row& row : rows) {
        // The new Info.plist is sealed in, so that a mismatch is not hidden behind a broken seal.
        auto entries = sealedEntries([&](const fs::path& bundle) {
            writeText(bundle / "Info.plist", infoPlist(row.identifier, row.bundleVersion));
            sealBundle(bundle);
        });
        // Does the work of extract() by hand, because the manifest version changes with the row.
        // It shares the versions_ counter, and the "plist-" prefix keeps the folders apart.
        const fs::path root = folder_.path() / ("plist-" + std::to_string(++versions_));
        fs::create_directories(root);
        auto result = controller().extractAndValidate(zip(entries), signedManifest(testPayload(row.manifestVersion)), root);
        EXPECT_EQ(result ? std::string("ok") : std::string(result.error().name()), row.expected) << row.what;
    }
}

// The changes are made after sealing and mostly left unsealed. The rows that seal again do so with
// one wrong thing each: the key, the identifier or the team.
TEST_F(UpdateArchiveTest, CodeSealRules) {
    struct Row {
        const char* what;
        std::function<void(const fs::path&)> afterSeal;
        std::string expected;
    };
    // Contents, the set of files and modes all count: going from 0755 to 0777 breaks the seal with
    // no byte changed. A wrong team has an error of its own, while the other failures share one.
    // In the last row the old signature stays beside a seal file whose text it no longer matches.
    const Row rows[] = {
        {"sealed", nullptr, "ok"},
        {"no seal", [](const fs::path& b) { fs::remove(b / "CodeSeal.json"); }, "bundleSignatureInvalid"},
        {"no signature", [](const fs::path& b) { fs::remove(b / "CodeSeal.sig"); }, "bundleSignatureInvalid"},
        {"a file changed", [](const fs::path& b) { writeText(b / "Resources/web/index.html", "<p>evil</p>"); }, "bundleSignatureInvalid"},
        {"a file added", [](const fs::path& b) { writeText(b / "Resources/extra.js", "x"); }, "bundleSignatureInvalid"},
        {"a file removed", [](const fs::path& b) { fs::remove(b / "Resources/web/index.html"); }, "bundleSignatureInvalid"},
        {"a mode changed", [](const fs::path& b) { fs::permissions(b / "velmora-desktop", fs::perms(0777)); }, "bundleSignatureInvalid"},
        {"signed by another key", [](const fs::path& b) { sealBundle(b, kBundleIdentifier, kTeam, kOtherSeed); }, "bundleSignatureInvalid"},
        {"another identifier", [](const fs::path& b) { sealBundle(b, "app.velmora.other"); }, "bundleSignatureInvalid"},
        {"another team", [](const fs::path& b) { sealBundle(b, kBundleIdentifier, "ZZZZZ99999"); }, "teamMismatch"},
        {"seal edited after signing",
         [](const fs::path& b) { writeText(b / "CodeSeal.json", "{\"identifier\":\"x\"}"); }, "bundleSignatureInvalid"},
    };
    for (const Row& row : rows) {
        auto result = extract(sealedEntries(row.afterSeal));
        EXPECT_EQ(result ? std::string("ok") : std::string(result.error().name()), row.expected) << row.what;
    }

    // The default verifier accepts nothing.
    auto c = testConfiguration(folder_.path());
    // Only the reader is set, and codeSignature stays as the test configuration leaves it. The
    // bundle is properly sealed, so the refusal comes from the verifier and not from the contents.
    c.archives = platform::makeLibarchiveZipArchives();
    const fs::path root = folder_.path() / "unverified";
    fs::create_directories(root);
    auto unverified = DesktopUpdateController(c).extractAndValidate(zip(sealedEntries()), signedManifest(testPayload()), root);
    ASSERT_FALSE(unverified);
    EXPECT_EQ(unverified.error().kind(), Case::bundleSignatureInvalid);
}

TEST_F(UpdateArchiveTest, CodeSealOfABundleWithManyFolders) {
    // The seal walks the bundle holding open only the folders on its way
    // down: two hundred folders check under a limit of sixteen descriptors.
    const fs::path bundle = folder_.path() / "wide" / "Velmora.app";
    makeSealedBundle(bundle, "1.2.0", manyFolders(100));
    const updates::CodeSealVerifier verifier(releaseKey());
    // Starts as a failure, so that only the verifier's own result can make the check below pass.
    updates::UpdateResult<void> verified = updates::failure(Case::busy);
    {
        // The inner block limits descriptors for the verification alone; the object is gone before
        // the checks and the second walk below.
        DescriptorLimit limit(16);
        verified = verifier.verify(bundle, std::string(kBundleIdentifier), std::string(kTeam));
    }
    EXPECT_TRUE(verified) << verified.error().description();
    auto files = updates::sealedFilesOf(bundle);
    ASSERT_TRUE(files);
    // One file for each of the 100 packages, plus Info.plist. CodeSeal.json and CodeSeal.sig are
    // not in the count, since a seal cannot list itself or its own signature.
    EXPECT_EQ(files->size(), 101u);  // the packages' files and Info.plist
}

}  // namespace
}  // namespace velmora
