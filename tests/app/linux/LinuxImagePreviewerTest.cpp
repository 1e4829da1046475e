// Previews of dropped images with the real decoder (gdk-pixbuf); the images
// are made with ImageMagick at test time.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <vector>

#include "support/TempDir.h"
#include "app/DesktopWebView.h"
#include "base/Crypto.h"
#include "base/PrivateFiles.h"
#include "platform/linux/LinuxShell.h"

// POSIX leaves this declaration to the program. makeImage passes it on so that the spawned tool
// sees the test's own environment, PATH included.
extern char** environ;

namespace velmora::app {
namespace {

namespace fs = std::filesystem;

// Runs ImageMagick's convert and waits for it. A missing tool, a death by signal and a failed
// conversion all give false, so the caller can't tell them apart.
bool makeImage(const std::vector<std::string>& convertArguments) {
    std::vector<std::string> argv{"convert"};
    argv.insert(argv.end(), convertArguments.begin(), convertArguments.end());
    // The spawn call wants a null-ended array of mutable pointers. These point into argv's
    // strings, so argv must not change until the spawn has returned.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "convert", nullptr, nullptr, args.data(), environ) != 0) return false;
    int status = 0;
    // WEXITSTATUS has a meaning only once WIFEXITED holds, so the order of these checks matters.
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The images are made once for the suite.
class LinuxImagePreviewerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new testing::TempDir;
        // The chain stops at the first failure, so made is true only when all four images were
        // written.
        made = makeImage({"-size", "4000x3000", "pattern:checkerboard", (*folder / "photo.jpg").string()}) &&
               makeImage({"-size", "300x200", "xc:#336699", (*folder / "small.png").string()}) &&
               makeImage({"-size", "64x64", "xc:none", (*folder / "clear.png").string()}) &&
               makeImage({"-size", "48x24", "xc:#ff000080", (*folder / "icon.ico").string()});
        folder->write("not-an-image.png", "these bytes are text");
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    // The images come from an outside tool, so without it each test is skipped rather than failed.
    void SetUp() override {
        if (!made) GTEST_SKIP() << "ImageMagick's convert is not available.";
    }

    static inline testing::TempDir* folder = nullptr;
    static inline bool made = false;
    // gtest runs SetUpTestSuite before it constructs a fixture, so folder is already set when this
    // reference is bound. Each test gets its own previewer but shares the images.
    const testing::TempDir& dir = *folder;
    std::unique_ptr<platform::ImagePreviewer> previewer = platform::makeLinuxImagePreviewer();
};

TEST_F(LinuxImagePreviewerTest, LargePhotosShrinkToTheLongestSideAndSmallOnesStay) {
    // The longest side sets the scale: 1280 / 4000 is 0.32, and 3000 * 0.32 gives the height of
    // 960.
    auto photo = previewer->thumbnail(dir / "photo.jpg", 1280);
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo->width(), 1280);
    EXPECT_EQ(photo->height(), 960);
    auto small = previewer->thumbnail(dir / "small.png", 1280);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width(), 300);
    EXPECT_EQ(small->height(), 200);
    // Both text under a .png name and a missing file give an empty result.
    EXPECT_FALSE(previewer->thumbnail(dir / "not-an-image.png", 1280));
    EXPECT_FALSE(previewer->thumbnail(dir / "missing.png", 1280));
}

TEST_F(LinuxImagePreviewerTest, JpegAtLowerQualityIsSmallerAndTransparentImagesEncode) {
    auto photo = previewer->thumbnail(dir / "photo.jpg", 1280);
    ASSERT_TRUE(photo);
    auto high = photo->jpeg(0.8);
    auto low = photo->jpeg(0.5);
    ASSERT_TRUE(high && low);
    // A JPEG starts with the marker FF D8, and the next marker again begins with FF.
    EXPECT_EQ(high->substr(0, 3), std::string("\xff\xd8\xff"));
    EXPECT_LT(low->size(), high->size());
    auto clear = previewer->thumbnail(dir / "clear.png", 1280);
    ASSERT_TRUE(clear);
    // JPEG has no alpha channel, so a fully transparent image is the case where encoding could
    // fail.
    EXPECT_TRUE(clear->jpeg(0.8));
}

TEST_F(LinuxImagePreviewerTest, DescriptorsCarryAJpegDataUrlWithinTheLimit) {
    auto items = DesktopWebView::droppedFileDescriptors({dir / "photo.jpg", dir / "not-an-image.png"}, *previewer);
    // A file that can't be decoded keeps its entry and its place in the list; it only lacks the
    // imageDataUrl field.
    ASSERT_EQ(items.size(), 2u);
    const std::string url = items[0].value("imageDataUrl", "");
    ASSERT_EQ(url.rfind("data:image/jpeg;base64,", 0), 0u);
    // 23 is the length of the prefix checked above, so only the base64 text is decoded.
    auto jpeg = crypto::base64Decode(url.substr(23));
    ASSERT_TRUE(jpeg);
    // The limit is checked on the decoded bytes; the base64 text in the URL is about a third
    // longer.
    EXPECT_LE(jpeg->size(), 440000u);
    EXPECT_FALSE(items[1].contains("imageDataUrl"));
}

// Icons come as bytes (any format the decoder knows) and leave as PNG that
// fits the asked size, transparency kept.
TEST_F(LinuxImagePreviewerTest, IconBytesBecomeSmallPngs) {
    for (const char* name : {"small.png", "icon.ico", "photo.jpg"}) {
        auto bytes = files::readBounded(dir / name, 16u << 20);
        ASSERT_TRUE(bytes.ok()) << name;
        auto icon = previewer->thumbnailFromBytes(*bytes, 32);
        ASSERT_TRUE(icon) << name;
        // All three sources are larger than 32 on their longest side, so each must shrink to
        // exactly 32; the 48x24 icon, for example, becomes 32 wide.
        EXPECT_EQ(std::max(icon->width(), icon->height()), 32) << name;
        auto png = icon->png();
        ASSERT_TRUE(png) << name;
        EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
        // The PNG already fits in 32, so decoding it again must leave its width as it is.
        auto again = previewer->thumbnailFromBytes(*png, 32);
        ASSERT_TRUE(again) << "the PNG decodes: " << name;
        EXPECT_EQ(again->width(), icon->width());
    }
    auto tiny = previewer->thumbnailFromBytes(*files::readBounded(dir / "small.png", 1u << 20), 1000);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(tiny->width(), 300) << "never scaled up";
    EXPECT_FALSE(previewer->thumbnailFromBytes("these bytes are text", 32));
    EXPECT_FALSE(previewer->thumbnailFromBytes("", 32));
}

}  // namespace
}  // namespace velmora::app
