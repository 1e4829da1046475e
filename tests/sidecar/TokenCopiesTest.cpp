// No copy of the sidecar's IPC token goes back to the allocator unwiped.
//
// This executable replaces the global allocator: every block freed through
// operator delete is looked through for the token while a test watches, and
// is then cleared, so a block can never carry old bytes into a later
// allocation and be blamed for them.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <malloc.h>

#include "base/Json.h"
#include "sidecar/DesktopSidecarIpc.h"
#include "sidecar/SidecarTestSupport.h"

namespace {

std::atomic<bool> watching{false};
std::atomic<int> unwipedBlocks{0};
// Static storage: the needle itself is never a freed block.
char needle[128];
std::size_t needleSize = 0;
// The fake listener's thread reads the token from the socket; what it frees
// is the test's own copy, not the supervisor's.
thread_local bool ignoredThread = false;

void inspectAndClear(void* block) {
    if (!block) return;
    const std::size_t size = malloc_usable_size(block);
    if (watching.load() && !ignoredThread && needleSize > 0 && ::memmem(block, size, needle, needleSize)) {
        unwipedBlocks.fetch_add(1);
    }
    std::memset(block, 0, size);
}

}  // namespace

// The replacements are a matched pair over malloc and free; the compiler
// cannot tell once it has inlined them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* block) noexcept {
    inspectAndClear(block);
    std::free(block);
}
void operator delete[](void* block) noexcept { ::operator delete(block); }
void operator delete(void* block, std::size_t) noexcept { ::operator delete(block); }
void operator delete[](void* block, std::size_t) noexcept { ::operator delete(block); }

namespace velmora::sidecar_test {
namespace {

class TokenCopies : public SidecarTest {
protected:
    void TearDown() override {
        watching = false;
        SidecarTest::TearDown();
    }

    // Learns the token from a request line that a fake listener receives.
    void learnToken() {
        std::string token;
        {
            FakeListener listener(supervisor_->socketURL(), [](const std::string& line) {
                ignoredThread = true;
                auto request = json::parse(line);
                return Json{{"id", (*request)["id"]}, {"ok", true}, {"result", Json::object()}}.dump() + "\n";
            });
            ASSERT_TRUE(supervisor_->request("capabilities", Json::object(), 2).ok());
            auto request = json::parse(listener.lines().at(0));
            ASSERT_TRUE(request);
            token = (*request)["token"].get<std::string>();
        }
        ASSERT_EQ(token.size(), 64u);
        std::memcpy(needle, token.data(), token.size());
        needleSize = token.size();
        unwipedBlocks = 0;
    }
};

TEST_F(TokenCopies, RequestLinesAreWipedOnceSent) {
    ASSERT_NO_FATAL_FAILURE(learnToken());
    FakeListener listener(supervisor_->socketURL(), [](const std::string& line) {
        ignoredThread = true;
        auto request = json::parse(line);
        return Json{{"id", (*request)["id"]}, {"ok", true}, {"result", Json::object()}}.dump() + "\n";
    });

    watching = true;
    // Payloads large enough that the line grows past its first buffer, one
    // over the request limit, and an admission-carrying action.
    for (std::size_t size : {std::size_t{0}, std::size_t{300}, std::size_t{70000}}) {
        EXPECT_TRUE(supervisor_->request("capabilities", Json{{"text", std::string(size, 'x')}}, 2).ok()) << size;
    }
    EXPECT_TRUE(supervisor_->request("run.start", Json{{"runId", "r"}}, 2).ok());
    auto tooLarge = supervisor_->request("capabilities", Json{{"text", std::string(DesktopSidecarIpc::maxRequestBytes, 'x')}}, 2);
    ASSERT_FALSE(tooLarge.ok());
    EXPECT_EQ(tooLarge.error().code, "IPC_REQUEST_LIMIT");
    watching = false;
    EXPECT_EQ(unwipedBlocks.load(), 0) << "a request line was freed with the token in it";
}

TEST_F(TokenCopies, TheLaunchLeavesNoCopyBehind) {
    ASSERT_NO_FATAL_FAILURE(learnToken());
    watching = true;
    startReady();
    EXPECT_TRUE(supervisor_->request("health", Json::object(), 5).ok());
    supervisor_->stop();
    watching = false;
    EXPECT_EQ(unwipedBlocks.load(), 0) << "the launch freed a copy of the token unwiped";
}

}  // namespace
}  // namespace velmora::sidecar_test
